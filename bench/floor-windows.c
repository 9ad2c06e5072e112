/*
 * The Windows floor: what unpacking cannot do without, under Wine or Windows. It reads a plain
 * archive (bench/run writes it: per file a u32 count of UTF-16 units, the backslash-separated name,
 * a u64 size, the bytes) into memory in one read, writes every file into a new folder below %TEMP%
 * with CreateFileW and WriteFile, then deletes them all. Usage: floor-windows PLAIN_ARCHIVE
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FILES 65536

static wchar_t* paths[MAX_FILES];
static size_t count;

static void fail(const char* what) {
    fprintf(stderr, "floor-windows: %s (%lu)\n", what, GetLastError());
    exit(2);
}

/* Every folder above the file, made once; remembered in paths for the removal, deepest last. */
static void makeParents(wchar_t* path, size_t start) {
    for (wchar_t* p = path + start; *p; p++) {
        if (*p != L'\\')
            continue;
        *p = 0;
        if (CreateDirectoryW(path, NULL)) {
            if (count == MAX_FILES)
                fail("too many entries");
            paths[count++] = _wcsdup(path);
        }
        *p = L'\\';
    }
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    HANDLE in = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER size;
    if (in == INVALID_HANDLE_VALUE || !GetFileSizeEx(in, &size))
        fail("cannot open the plain archive");
    unsigned char* data = malloc((size_t)size.QuadPart);
    DWORD got = 0;
    if (data == NULL || !ReadFile(in, data, (DWORD)size.QuadPart, &got, NULL) || got != size.QuadPart)
        fail("cannot read the plain archive");
    CloseHandle(in);

    wchar_t root[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, root);
    if (length == 0 || length > MAX_PATH - 40)
        fail("no temporary folder");
    swprintf(root + length, MAX_PATH - length, L"floor_%lu", GetCurrentProcessId());
    if (!CreateDirectoryW(root, NULL))
        fail("cannot make the folder");

    for (size_t at = 0; at < (size_t)size.QuadPart;) {
        uint32_t units;
        uint64_t bytes;
        memcpy(&units, data + at, 4);
        wchar_t* path = malloc((wcslen(root) + 2 + units) * sizeof(wchar_t));
        size_t rootLength = wcslen(root);
        memcpy(path, root, rootLength * sizeof(wchar_t));
        path[rootLength] = L'\\';
        memcpy(path + rootLength + 1, data + at + 4, units * sizeof(wchar_t));
        path[rootLength + 1 + units] = 0;
        memcpy(&bytes, data + at + 4 + 2 * units, 8);
        const unsigned char* contents = data + at + 12 + 2 * units;
        makeParents(path, rootLength + 1);
        HANDLE out = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        DWORD written = 0;
        if (out == INVALID_HANDLE_VALUE || (bytes > 0 && !WriteFile(out, contents, (DWORD)bytes, &written, NULL)))
            fail("cannot write a file");
        CloseHandle(out);
        if (count == MAX_FILES)
            fail("too many entries");
        paths[count++] = path;
        at += 12 + 2 * (size_t)units + (size_t)bytes;
    }
    /* Files first, then the folders, deepest first: the reverse of their making. */
    for (size_t i = count; i-- > 0;)
        if (!DeleteFileW(paths[i]) && !RemoveDirectoryW(paths[i]))
            fail("cannot remove an entry");
    if (!RemoveDirectoryW(root))
        fail("cannot remove the folder");
    return 0;
}
