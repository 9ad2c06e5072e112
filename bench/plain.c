/*
 * The limit of a kept folder's start: a plain program that loads the main library from an unpacked
 * folder and calls its entry, as the launcher does in-process from a kept folder, with nothing else.
 * Usage: plain LIBRARY [SIZES]
 * With SIZES (Linux; lines of "<size> <path relative to the library's folder>"), it first checks that
 * every file listed is a regular file of that size, one fstatat each relative to the folder: the
 * system calls that the launcher's check of a kept folder cannot do without.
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
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*Entry)(int, const BRALIX_CHAR* const*, const BRALIX_CHAR*);

/* Whether every file that the list names has its size; the list is read whole before the first call. */
static int sizesMatch(const char* library, const char* list) {
    static char text[1 << 20];
    FILE* file = fopen(list, "r");
    size_t length = file ? fread(text, 1, sizeof text - 1, file) : 0;
    if (file == NULL || !feof(file))
        return 0;
    fclose(file);
    text[length] = 0;
    char folderPath[4096];
    strcpy(folderPath, library);
    char* slash = strrchr(folderPath, '/');
    if (slash == NULL)
        return 0;
    *slash = 0;
    int folder = open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    for (char* line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        char* name = strchr(line, ' ');
        struct stat status;
        if (name == NULL || fstatat(folder, name + 1, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_size != strtoll(line, NULL, 10))
            return 0;
    }
    close(folder);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || strlen(argv[1]) >= 4096)
        return 2;
    if (argc == 3 && !sizesMatch(argv[1], argv[2])) {
        fprintf(stderr, "plain: a file of %s is missing or of another size\n", argv[2]);
        return 3;
    }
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
