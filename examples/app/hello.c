/* The example application's main library. The launcher calls its entry in its child process; whatever
   it returns is the exit status of the whole run. It shows the three things an application usually
   needs: its arguments, where it runs from (its data files travel with it) and its own libraries.

   Linux: bralix_onefile_main gets the arguments and its own path as bytes, as a program's main does.
   Windows: bralix_onefile_entry (ordinal 1, see hello.def) gets them as UTF-16 and turns them into
   UTF-8 for the same code. */
#include <bralix/onefile_entry.h>

#include "greet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#endif

static void printVariable(const char* name) {
#ifdef _WIN32
    wchar_t wide[64];
    mbstowcs(wide, name, 64);
    const wchar_t* value = _wgetenv(wide);
    static char text[32768 * 3];
    if (value && WideCharToMultiByte(CP_UTF8, 0, value, -1, text, (int)sizeof text, NULL, NULL) == 0)
        text[0] = '\0';
    printf("  %-25s %s\n", name, value ? text : "(not set)");
#else
    const char* value = getenv(name);
    printf("  %-25s %s\n", name, value ? value : "(not set)");
#endif
}

/* Opens a file of the application's folder: the folder of self_path, then `name`. */
static FILE* openBeside(const char* self_path, const char* name) {
    static char path[8192 * 3];
    const char* slash = strrchr(self_path, '/');
#ifdef _WIN32
    const char* backslash = strrchr(self_path, '\\');
    if (backslash && (!slash || backslash > slash))
        slash = backslash;
#endif
    size_t folder = slash ? (size_t)(slash - self_path) + 1 : 0;
    if (folder + strlen(name) + 1 > sizeof path)
        return NULL;
    memcpy(path, self_path, folder);
    strcpy(path + folder, name);
#ifdef _WIN32
    static wchar_t wide[8192 * 3];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, (int)(sizeof wide / sizeof wide[0])) == 0)
        return NULL;
    return _wfopen(wide, L"r");
#else
    return fopen(path, "r");
#endif
}

static int run(int argc, char** argv, const char* self_path) {
    printf("hello from %s\n", self_path);

    printf("arguments (%d):\n", argc);
    for (int i = 0; i < argc; ++i)
        printf("  [%d] %s\n", i, argv[i]);

    printf("environment:\n");
    static const char* const names[] = {"BRALIX_ONEFILE_PARENT",    "BRALIX_ONEFILE_START",
                                        "BRALIX_ONEFILE_TIME_US",   "BRALIX_ONEFILE_RANDOM",
                                        "BRALIX_ONEFILE_DIRECTORY", "BRALIX_ORIGINAL_ARGV0"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        printVariable(names[i]);

    /* Data files travel with the library: they are found beside self_path. */
    FILE* data = openBeside(self_path, "data/greeting.txt");
    if (data == NULL) {
        fprintf(stderr, "hello: cannot read data/greeting.txt beside the library\n");
        return 1;
    }
    char line[512];
    printf("data/greeting.txt:\n");
    while (fgets(line, sizeof line, data))
        printf("  %s", line);
    fclose(data);

    /* A library of the application's own folder. */
    char greeting[256];
    greet(argc > 1 ? "world and arguments" : "world", greeting, sizeof greeting);
    printf("%s\n", greeting);
    fflush(stdout);
    return 0;
}

#ifdef _WIN32
/* UTF-16 to a new UTF-8 text (never released: the process ends with the entry). */
static char* toUtf8(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* out = size > 0 ? malloc((size_t)size) : NULL;
    if (out == NULL || WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL) == 0) {
        fprintf(stderr, "hello: cannot convert a text\n");
        exit(1);
    }
    return out;
}

int bralix_onefile_entry(int argc, const wchar_t* const* argv, const wchar_t* self_path) {
    char** arguments = calloc((size_t)argc + 1, sizeof(char*));
    if (arguments == NULL)
        return 1;
    for (int i = 0; i < argc; ++i)
        arguments[i] = toUtf8(argv[i]);
    return run(argc, arguments, toUtf8(self_path));
}
#else
int bralix_onefile_main(int argc, char** argv, const char* self_path) {
    return run(argc, argv, self_path);
}
#endif
