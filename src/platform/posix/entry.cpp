// The program entry on POSIX: the argument vector becomes UTF-16 without losing a byte.
#include "../../payload/carried.h"
#include "posix.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (!keepArguments(argc, argv))
        abort();
    loadCarriedData();
    return launcherMain(keptArgumentCount, launcherArguments);
}
