#include "../diagnostics/fatal.h"
#include "launcher.h"

void runMainDll(const char16_t* mainDllPath) {
    uint32_t error = 0;
    // Without it the main library finds its neighbours all the same; nothing to report.
    platformAddLibraryDirectory(run.targetDirectory, &error);
    char detail[1024] = "";
    LibraryHandle library = platformLoadLibrary(mainDllPath, &error, detail, sizeof detail);
    if (library == nullptr)
        fatalLoadError(mainDllPath, error, detail);
    MainEntry entry = platformFindEntry(library);
    if (entry.kind == ENTRY_NONE)
        fatalError("Error, DLL entry point not found.");
    platformExit(platformCallEntry(entry, run.argc, run.argv, mainDllPath));
}
