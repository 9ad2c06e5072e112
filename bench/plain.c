/*
 * The limit of a kept folder's start: a plain program that loads the main library from an unpacked
 * folder and calls its entry, as the launcher does in-process from a kept folder, with nothing else.
 * Usage: plain LIBRARY
 */
#include <bralix/onefile_entry.h>

#include <stdio.h>

#ifdef _WIN32
#include <windows.h>

typedef int (*Entry)(int, const BRALIX_CHAR* const*, const BRALIX_CHAR*);

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    HMODULE library = LoadLibraryExW(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    Entry entry = library ? (Entry)(void*)GetProcAddress(library, MAKEINTRESOURCEA(1)) : NULL;
    if (entry == NULL) {
        fprintf(stderr, "plain: cannot load the entry (%lu)\n", GetLastError());
        return 2;
    }
    return entry(1, (const BRALIX_CHAR* const*)argv, argv[1]);
}
#else
#include <dlfcn.h>
#include <string.h>

typedef int (*Entry)(int, const BRALIX_CHAR* const*, const BRALIX_CHAR*);

int main(int argc, char** argv) {
    if (argc != 2 || strlen(argv[1]) >= 4096)
        return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    Entry entry = library ? (Entry)dlsym(library, "bralix_onefile_entry") : NULL;
    if (entry == NULL) {
        fprintf(stderr, "plain: %s\n", library ? "no entry" : dlerror());
        return 2;
    }
    /* The bench's paths are ASCII: the UTF-16 text is the bytes widened, as the launcher would give it. */
    static BRALIX_CHAR path[4096];
    for (size_t i = 0; argv[1][i] != 0; i++)
        path[i] = (unsigned char)argv[1][i];
    const BRALIX_CHAR* arguments[] = {path, NULL};
    return entry(1, arguments, path);
}
#endif
