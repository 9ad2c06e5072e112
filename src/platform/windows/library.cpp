#include "../platform.h"
#include "wide.h"

#include <windows.h>

void platformRemoveCurrentDirectoryFromSearch() {
    SetDllDirectoryW(L"");
}

bool platformStartedThroughLoader() {
    return false;
}

// Every later load by bare name, by the application or by a library it loads, then searches the
// folders added here and the system folder alone: never the launcher's own folder (a Downloads folder
// where anyone may have put a DLL of that name), the current directory or PATH.
PlatformError platformAddLibraryDirectory(const char16_t* path) {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
    return AddDllDirectory(asWide(path)) != nullptr ? 0 : GetLastError();
}

// The main library's own folder, the folders added for it, and the system folder; never the current one.
constexpr DWORD MAIN_LIBRARY_SEARCH =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;

PlatformError platformLoadLibrary(const char16_t* path, LibraryHandle* library, char* detail,
                                  size_t detailCapacity) {
    if (detailCapacity > 0) {
        detail[0] = '\0';
    }
    HMODULE module = LoadLibraryExW(asWide(path), nullptr, MAIN_LIBRARY_SEARCH);
    if (module == nullptr) {
        return GetLastError();
    }
    *library = module;
    return 0;
}

// Windows has the UTF-16 entry alone: its command line is UTF-16 text.
MainEntry platformFindEntry(LibraryHandle library) {
    FARPROC entry = GetProcAddress(static_cast<HMODULE>(library), MAKEINTRESOURCEA(1));
    // Through the generic function pointer type, which the compiler accepts as a cast to any other.
    void (*address)() = reinterpret_cast<void (*)()>(entry);
    return {address != nullptr ? ENTRY_UTF16 : ENTRY_NONE, address};
}

typedef int (*Utf16Entry)(int argc, const char16_t* const* argv, const char16_t* selfPath);

int platformCallEntry(MainEntry entry, int32_t argc, char16_t** argv, const char16_t* selfPath) {
    return reinterpret_cast<Utf16Entry>(entry.address)(argc, argv, selfPath);
}
