// The program entry on POSIX: the argument vector becomes UTF-16 without losing a byte.
#include "posix.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (!keepArguments(argc, argv))
        abort();
    return launcherMain(keptArgumentCount, launcherArguments);
}
