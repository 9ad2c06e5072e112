/* The example application's main library. The launcher calls bralix_onefile_entry in its child
   process; whatever it returns is the exit status of the whole run. It shows the three things an
   application usually needs: its arguments, where it runs from (its data files travel with it) and
   its own libraries. */
#include <bralix/onefile_entry.h>

#include "greet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#define BRALIX_WINDOWS_SEPARATOR 1
#else
#define BRALIX_WINDOWS_SEPARATOR 0
#endif

/* UTF-16 to UTF-8, for printing. */
static void toUtf8(const BRALIX_CHAR* text, char* out, size_t capacity) {
#ifdef _WIN32
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, (int)capacity, NULL, NULL) == 0)
        out[0] = '\0';
#else
    size_t n = 0;
    for (; *text; ++text) {
        unsigned long c = *text;
        if (c >= 0xd800 && c < 0xdc00 && text[1] >= 0xdc00 && text[1] < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (text[1] - 0xdc00);
            ++text;
        }
        char bytes[4];
        size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        static const unsigned char lead[] = {0, 0, 0xc0, 0xe0, 0xf0};
        for (size_t i = length - 1; i > 0; --i, c >>= 6)
            bytes[i] = (char)(0x80 | (c & 0x3f));
        bytes[0] = (char)(lead[length] | c);
        if (n + length >= capacity)
            break;
        memcpy(out + n, bytes, length);
        n += length;
    }
    out[n] = '\0';
#endif
}

static void printVariable(const char* name) {
#ifdef _WIN32
    wchar_t wide[64];
    mbstowcs(wide, name, 64);
    const wchar_t* value = _wgetenv(wide);
    static char text[32768 * 3];
    if (value)
        toUtf8(value, text, sizeof text);
    printf("  %-25s %s\n", name, value ? text : "(not set)");
#else
    const char* value = getenv(name);
    printf("  %-25s %s\n", name, value ? value : "(not set)");
#endif
}

/* Opens a file of the application's folder: the folder of self_path, then `name`. */
static FILE* openBeside(const BRALIX_CHAR* self_path, const char* name) {
    static BRALIX_CHAR path[8192];
    size_t length = 0, cut = 0;
    for (; self_path[length] && length + 64 < sizeof path / sizeof path[0]; ++length) {
        path[length] = self_path[length];
        if (path[length] == '/' || (BRALIX_WINDOWS_SEPARATOR && path[length] == '\\'))
            cut = length + 1;
    }
    for (size_t i = 0; name[i]; ++i)
        path[cut++] = (BRALIX_CHAR)name[i];
    path[cut] = 0;
#ifdef _WIN32
    return _wfopen(path, L"r");
#else
    static char bytes[8192 * 3];
    toUtf8(path, bytes, sizeof bytes);
    return fopen(bytes, "r");
#endif
}

int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv, const BRALIX_CHAR* self_path) {
    static char text[8192];
    toUtf8(self_path, text, sizeof text);
    printf("hello from %s\n", text);

    printf("arguments (%d):\n", argc);
    for (int i = 0; i < argc; ++i) {
        toUtf8(argv[i], text, sizeof text);
        printf("  [%d] %s\n", i, text);
    }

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
