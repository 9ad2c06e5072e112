#include "posix.h"

#include <cstdio>
#include <dlfcn.h>

// A packaged library finds its neighbours through its own RUNPATH of $ORIGIN, and dlopen never
// searches the current directory for a path with a slash.
void platformRemoveCurrentDirectoryFromSearch() {}

bool platformAddLibraryDirectory(const char16_t*, uint32_t*) {
    return true;
}

LibraryHandle platformLoadLibrary(const char16_t* path, uint32_t* error, char* detail,
                                  size_t detailCapacity) {
    if (detailCapacity > 0)
        detail[0] = 0;
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow)) {
        *error = errno;
        return nullptr;
    }
    errno = 0;
    void* library = dlopen(narrow, RTLD_NOW);
    if (library != nullptr)
        return library;
    *error = errno;
    const char* text = dlerror();
    if (text != nullptr && detailCapacity > 0)
        snprintf(detail, detailCapacity, "%s", text);
    return nullptr;
}

MainEntry platformFindEntry(LibraryHandle library) {
    return reinterpret_cast<MainEntry>(dlsym(library, "bralix_onefile_entry"));
}
