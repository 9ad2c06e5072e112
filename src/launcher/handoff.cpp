#include "../diagnostics/fatal.h"
#include "launcher.h"

void runMainDll(const char16_t* mainDllPath) {
    // Without it the main library finds its neighbours all the same; nothing to report.
    platformAddLibraryDirectory(run.targetDirectory);
    char detail[1024] = "";
    LibraryHandle library = nullptr;
    PlatformError error = platformLoadLibrary(mainDllPath, &library, detail, sizeof detail);
    if (error != 0)
        fatalLoadError(mainDllPath, error, detail);
    MainEntry entry = platformFindEntry(library);
    if (entry.kind == ENTRY_NONE)
        fatalError("Error, DLL entry point not found.");
    // From here on the application exists, and the signals only it acts on are its own.
    platformAdmitApplicationSignals(run.parentId);
    platformExit(platformCallEntry(entry, run.argc, run.argv, mainDllPath));
}
