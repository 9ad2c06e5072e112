#include "../diagnostics/fatal.h"
#include "../payload/extract.h"
#include "launcher.h"

void runMainDll() {
    platformAddLibraryDirectory(targetDirectory);
    uint32_t error = 0;
    char detail[1024] = "";
    LibraryHandle library = platformLoadLibrary(mainDllPath, &error, detail, sizeof detail);
    if (library == nullptr)
        fatalSystemErrorWithText("Error, load DLL.", error, detail);
    MainEntry entry = platformFindEntry(library);
    if (entry == nullptr)
        fatalError("Error, DLL entry point not found.");
    platformExit(entry(launcherArgc, launcherArgv, mainDllPath));
}
