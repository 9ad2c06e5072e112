/*
 * The Linux floor, twin of floor-windows.c: it reads the same plain archive (per file a u32 count of
 * UTF-16 units, the backslash-separated name, a u64 size, the bytes) into memory, makes every folder
 * of the tree in a new folder below $TMPDIR (or /tmp), writes every file with openat, write and
 * close relative to that open folder, then removes them all. THREADS (default 1) threads write the
 * files and remove them, each taking whole files in turn; the folders are made before any file and
 * removed after the last one. Usage: floor-linux PLAIN_ARCHIVE [THREADS]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plain-archive.h"
#include <sys/stat.h>
#include <unistd.h>

#define MAX_FILES 65536
#define MAX_THREADS 64

typedef struct {
    char* path;
    const unsigned char* contents;
    size_t bytes;
} Entry;

/* The tree, made once before the threads start and only read by them. */
static Entry files[MAX_FILES];
static size_t fileCount;
/* Folders in the order they were made, so that the deepest come last. */
static char* folders[MAX_FILES];
static size_t folderCount;
/* The open folder that every path is relative to. */
static int rootFd = -1;
/* The next file a thread takes, in the pass that runs. */
static atomic_size_t next;

static void fail(const char* what) {
    fprintf(stderr, "floor-linux: %s (%s)\n", what, strerror(errno));
    exit(2);
}

/* The name as UTF-8 with slashes, into a buffer of 3 bytes per unit and one more. */
static void utf8Name(const unsigned char* units, uint32_t count, char* out) {
    for (uint32_t i = 0; i < count; i++) {
        uint32_t c = units[2 * i] | (uint32_t)units[2 * i + 1] << 8;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
            uint32_t low = units[2 * i + 2] | (uint32_t)units[2 * i + 3] << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i++;
            }
        }
        if (c == '\\')
            c = '/';
        if (c < 0x80) {
            *out++ = (char)c;
        } else if (c < 0x800) {
            *out++ = (char)(0xC0 | c >> 6);
            *out++ = (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out++ = (char)(0xE0 | c >> 12);
            *out++ = (char)(0x80 | (c >> 6 & 0x3F));
            *out++ = (char)(0x80 | (c & 0x3F));
        } else {
            *out++ = (char)(0xF0 | c >> 18);
            *out++ = (char)(0x80 | (c >> 12 & 0x3F));
            *out++ = (char)(0x80 | (c >> 6 & 0x3F));
            *out++ = (char)(0x80 | (c & 0x3F));
        }
    }
    *out = 0;
}

/* Every folder above the file, made once. */
static void makeParents(char* path) {
    for (char* p = path; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        if (mkdirat(rootFd, path, 0700) == 0) {
            if (folderCount == MAX_FILES)
                fail("too many folders");
            folders[folderCount] = strdup(path);
            if (folders[folderCount++] == NULL)
                fail("out of memory");
        } else if (errno != EEXIST) {
            fail("cannot make a folder");
        }
        *p = '/';
    }
}

static void* writeFiles(void* unused) {
    (void)unused;
    for (size_t i; (i = atomic_fetch_add(&next, 1)) < fileCount;) {
        const Entry* entry = &files[i];
        int out = openat(rootFd, entry->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (out < 0)
            fail("cannot create a file");
        for (size_t done = 0; done < entry->bytes;) {
            ssize_t wrote = write(out, entry->contents + done, entry->bytes - done);
            if (wrote < 0 && errno != EINTR)
                fail("cannot write a file");
            done += wrote > 0 ? (size_t)wrote : 0;
        }
        if (close(out) != 0)
            fail("cannot close a file");
    }
    return NULL;
}

static void* removeFiles(void* unused) {
    (void)unused;
    for (size_t i; (i = atomic_fetch_add(&next, 1)) < fileCount;)
        if (unlinkat(rootFd, files[i].path, 0) != 0)
            fail("cannot remove a file");
    return NULL;
}

/* One pass over the files by `threads` threads, this one among them. */
static void runPass(void* (*work)(void*), int threads) {
    pthread_t started[MAX_THREADS];
    atomic_store(&next, 0);
    for (int i = 1; i < threads; i++)
        if ((errno = pthread_create(&started[i], NULL, work, NULL)) != 0)
            fail("cannot start a thread");
    work(NULL);
    for (int i = 1; i < threads; i++)
        if ((errno = pthread_join(started[i], NULL)) != 0)
            fail("cannot wait for a thread");
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3)
        return 2;
    int threads = argc == 3 ? atoi(argv[2]) : 1;
    if (threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "floor-linux: threads must be 1 to %d\n", MAX_THREADS);
        return 2;
    }
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0)
        fail("cannot open the plain archive");
    size_t end = (size_t)status.st_size;
    unsigned char* data = malloc(end ? end : 1);
    if (data == NULL)
        fail("out of memory");
    for (size_t got = 0; got < end;) {
        ssize_t read_ = read(in, data + got, end - got);
        if (read_ == 0 || (read_ < 0 && errno != EINTR))
            fail("cannot read the plain archive");
        got += read_ > 0 ? (size_t)read_ : 0;
    }
    close(in);

    const char* temp = getenv("TMPDIR");
    char root[64];
    snprintf(root, sizeof root, "floor_%ld", (long)getpid());
    int tempFd = open(temp && *temp ? temp : "/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFd < 0 || mkdirat(tempFd, root, 0700) != 0)
        fail("cannot make the folder");
    rootFd = openat(tempFd, root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0)
        fail("cannot open the folder");

    for (size_t at = 0; at < end;) {
        PlainEntry entry;
        errno = 0;
        if (!nextPlainEntry(data, end, &at, &entry))
            fail("a cut entry");
        if (fileCount == MAX_FILES)
            fail("too many files");
        char* path = malloc(3 * (size_t)entry.units + 1);
        if (path == NULL)
            fail("out of memory");
        utf8Name(entry.name, entry.units, path);
        makeParents(path);
        files[fileCount++] = (Entry){path, entry.bytes, (size_t)entry.size};
    }
    runPass(writeFiles, threads);
    runPass(removeFiles, threads);
    /* The folders, deepest first: the reverse of their making. */
    for (size_t i = folderCount; i-- > 0;)
        if (unlinkat(rootFd, folders[i], AT_REMOVEDIR) != 0)
            fail("cannot remove a folder");
    close(rootFd);
    if (unlinkat(tempFd, root, AT_REMOVEDIR) != 0)
        fail("cannot remove the folder");
    return 0;
}
