#include "../../payload/carried.h"
#include "../platform.h"

// The runtime expands wildcards in the arguments before wmain sees them.
extern "C" {
int _dowildcard = -1;
}

extern "C" int wmain(int argc, wchar_t** argv) {
    loadCarriedData();
    return launcherMain(argc, reinterpret_cast<char16_t**>(argv));
}
