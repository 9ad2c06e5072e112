// The argument vector on POSIX: UTF-16 without losing a byte.
#include "posix.h"

char16_t** platformProgramArguments(int argc, char** argv, int32_t* count) {
    if (!keepArguments(argc, argv))
        return nullptr;
    *count = keptArgumentCount;
    return launcherArguments;
}
