// The program entry: the arguments come from the platform as UTF-16 and the settings from the
// launcher's own image, before anything else runs.
#include "../diagnostics/fatal.h"
#include "../payload/carried.h"
#include "../platform/platform.h"
#include "launcher.h"

namespace {

int enter(int argc, NativeArgument** argv) {
    int32_t count = 0;
    char16_t** arguments = platformProgramArguments(argc, argv, &count);
    if (arguments == nullptr)
        abortLauncher();
    loadCarriedData();
    return launcherMain(count, arguments);
}

} // namespace

#if BRALIX_WINDOWS
extern "C" int wmain(int argc, wchar_t** argv) {
    return enter(argc, argv);
}
#else
int main(int argc, char** argv) {
    return enter(argc, argv);
}
#endif
