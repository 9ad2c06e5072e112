#include "posix.h"

#include <cstdio>
#include <dlfcn.h>
#include <sys/auxv.h>

// A packaged library finds its neighbours through its own RUNPATH of $ORIGIN, and dlopen never
// searches the current directory for a path with a slash.
void platformRemoveCurrentDirectoryFromSearch() {}

bool platformStartedThroughLoader() {
    return getauxval(AT_BASE) == 0;
}

PlatformError platformAddLibraryDirectory(const char16_t*) {
    return 0;
}

PlatformError platformLoadLibrary(const char16_t* path, LibraryHandle* library, char* detail,
                                  size_t detailCapacity) {
    if (detailCapacity > 0)
        detail[0] = 0;
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return errno;
    errno = 0;
    *library = dlopen(narrow, RTLD_NOW | RTLD_GLOBAL);
    if (*library != nullptr)
        return 0;
    PlatformError error = errno != 0 ? errno : ENOEXEC;
    const char* text = dlerror();
    if (text != nullptr && detailCapacity > 0)
        snprintf(detail, detailCapacity, "%s", text);
    return error;
}

namespace {

typedef int (*Utf16Entry)(int argc, const char16_t* const* argv, const char16_t* selfPath);
typedef int (*ByteEntry)(int argc, char** argv, const char* selfPath);

void (*symbolOf(LibraryHandle library, const char* name))() {
    return reinterpret_cast<void (*)()>(dlsym(library, name));
}

} // namespace

// The byte entry first: a library that defines both asked for the arguments as they came.
MainEntry platformFindEntry(LibraryHandle library) {
    if (void (*bytes)() = symbolOf(library, "bralix_onefile_main"))
        return {ENTRY_BYTES, bytes};
    if (void (*text)() = symbolOf(library, "bralix_onefile_entry"))
        return {ENTRY_UTF16, text};
    return {ENTRY_NONE, nullptr};
}

int platformCallEntry(MainEntry entry, int32_t argc, char16_t** argv, const char16_t* selfPath) {
    if (entry.kind == ENTRY_UTF16)
        return reinterpret_cast<Utf16Entry>(entry.address)(argc, argv, selfPath);
    static char narrow[NARROW_PATH_CAPACITY];
    // A path the launcher composed always fits.
    if (!narrowText(selfPath, narrow, sizeof narrow))
        platformAbort();
    return reinterpret_cast<ByteEntry>(entry.address)(keptArgumentCount, keptArgumentBytes, narrow);
}
