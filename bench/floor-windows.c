/*
 * The Windows floor: what unpacking cannot do without, under Wine or Windows. It reads a plain
 * archive (bench/run writes it: per file a u32 count of UTF-16 units, the backslash-separated name,
 * a u64 size, the bytes) into memory in one read, makes every folder of the tree in a new folder
 * below %TEMP%, writes every file with CreateFileW and WriteFile, then deletes them all. THREADS
 * (default 1) threads write the files and delete them, each taking whole files in turn; the folders
 * are made before any file and removed after the last one.
 * Usage: floor-windows PLAIN_ARCHIVE [THREADS]
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plain-archive.h"

#define MAX_FILES 65536
#define MAX_THREADS 64

typedef struct {
    wchar_t* path;
    const unsigned char* contents;
    DWORD bytes;
} Entry;

/* The tree, made once before the threads start and only read by them. */
static Entry files[MAX_FILES];
static size_t fileCount;
/* Folders in the order they were made, so that the deepest come last. */
static wchar_t* folders[MAX_FILES];
static size_t folderCount;
/* The next file a thread takes, in the pass that runs. */
static volatile LONG next;

static void fail(const char* what) {
    fprintf(stderr, "floor-windows: %s (%lu)\n", what, GetLastError());
    exit(2);
}

/* Every folder above the file, made once. */
static void makeParents(wchar_t* path, size_t start) {
    for (wchar_t* p = path + start; *p; p++) {
        if (*p != L'\\')
            continue;
        *p = 0;
        if (CreateDirectoryW(path, NULL)) {
            if (folderCount == MAX_FILES)
                fail("too many folders");
            folders[folderCount] = _wcsdup(path);
            if (folders[folderCount++] == NULL)
                fail("out of memory");
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            fail("cannot make a folder");
        }
        *p = L'\\';
    }
}

static DWORD WINAPI writeFiles(void* unused) {
    (void)unused;
    for (LONG i; (i = InterlockedIncrement(&next) - 1) < (LONG)fileCount;) {
        const Entry* entry = &files[i];
        HANDLE out = CreateFileW(entry->path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        DWORD written = 0;
        if (out == INVALID_HANDLE_VALUE ||
            (entry->bytes > 0 &&
             (!WriteFile(out, entry->contents, entry->bytes, &written, NULL) || written != entry->bytes)))
            fail("cannot write a file");
        if (!CloseHandle(out))
            fail("cannot close a file");
    }
    return 0;
}

static DWORD WINAPI removeFiles(void* unused) {
    (void)unused;
    for (LONG i; (i = InterlockedIncrement(&next) - 1) < (LONG)fileCount;)
        if (!DeleteFileW(files[i].path))
            fail("cannot remove a file");
    return 0;
}

/* One pass over the files by `threads` threads, this one among them. */
static void runPass(LPTHREAD_START_ROUTINE work, int threads) {
    HANDLE started[MAX_THREADS];
    next = 0;
    for (int i = 1; i < threads; i++) {
        started[i] = CreateThread(NULL, 0, work, NULL, 0, NULL);
        if (started[i] == NULL)
            fail("cannot start a thread");
    }
    work(NULL);
    for (int i = 1; i < threads; i++) {
        if (WaitForSingleObject(started[i], INFINITE) != WAIT_OBJECT_0)
            fail("cannot wait for a thread");
        CloseHandle(started[i]);
    }
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 3)
        return 2;
    int threads = argc == 3 ? _wtoi(argv[2]) : 1;
    if (threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "floor-windows: threads must be 1 to %d\n", MAX_THREADS);
        return 2;
    }
    HANDLE in = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER size;
    if (in == INVALID_HANDLE_VALUE || !GetFileSizeEx(in, &size) || size.QuadPart > MAXDWORD)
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
    size_t rootLength = wcslen(root);

    for (size_t at = 0, end = (size_t)size.QuadPart; at < end;) {
        PlainEntry entry;
        if (!nextPlainEntry(data, end, &at, &entry))
            fail("a cut entry");
        if (fileCount == MAX_FILES)
            fail("too many files");
        wchar_t* path = malloc((rootLength + 2 + entry.units) * sizeof(wchar_t));
        if (path == NULL)
            fail("out of memory");
        memcpy(path, root, rootLength * sizeof(wchar_t));
        path[rootLength] = L'\\';
        memcpy(path + rootLength + 1, entry.name, entry.units * sizeof(wchar_t));
        path[rootLength + 1 + entry.units] = 0;
        makeParents(path, rootLength + 1);
        files[fileCount++] = (Entry){path, entry.bytes, (DWORD)entry.size};
    }
    runPass(writeFiles, threads);
    runPass(removeFiles, threads);
    /* The folders, deepest first: the reverse of their making. */
    for (size_t i = folderCount; i-- > 0;)
        if (!RemoveDirectoryW(folders[i]))
            fail("cannot remove a folder");
    if (!RemoveDirectoryW(root))
        fail("cannot remove the folder");
    return 0;
}
