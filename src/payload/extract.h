// Unpacking the file table's entries into the per-run folder.
#pragma once

#include "../diagnostics/fatal.h"
#include "../format/limits.h"
#include "../paths/cache.h"
#include "../paths/directories.h"
#include "../platform/platform.h"
#include "blob.h"
#include "stream.h"

#include <atomic>
#include <cstdint>

// Writers beside the thread that unpacks: files of at most WRITE_JOB_BYTES are handed to them, their
// bytes copied out of the stream, so that creating, writing and closing small files overlaps; a larger
// file is written by the unpacking thread from where the decoder put it. A tree of fewer files than
// WRITERS_AFTER_FILES starts none.
constexpr uint32_t MAX_WRITERS = 3;
constexpr uint32_t WRITE_JOBS = 8;
constexpr uint32_t WRITE_JOB_BYTES = 64 << 10;
constexpr uint32_t WRITERS_AFTER_FILES = 32;
// Set in WritePool::queued once no more jobs come.
constexpr uint32_t POOL_CLOSED = 0x80000000u;
constexpr uint32_t NO_FAILURE = 0xFFFFFFFFu;

struct WritePool;

// One file for a writer. `busy` is set by the unpacking thread when it fills the job and cleared by
// the writer once the file is done (or skipped); the unpacking thread waits for it before reuse.
struct WriteJob {
    std::atomic<uint32_t> busy;
    uint32_t index; // in table order
    uint32_t size;
    char16_t path[PATH_CAPACITY];
    unsigned char bytes[WRITE_JOB_BYTES];
};

// A writer's own: its hold on the run's folder (with its own folders held on the way) and the first
// failure it met, with the table position it met it at.
struct WriterRecord {
    WritePool* pool;
    FolderAnchor anchor;
    ThreadHandle thread;
    uint32_t failedAt;
    Failure failure;
};

struct WritePool {
    const std::atomic<bool>* stop;
    // Jobs published by the unpacking thread and jobs claimed by writers, counted from the start.
    std::atomic<uint32_t> queued;
    std::atomic<uint32_t> claimed;
    // The lowest table position any writer failed at: the unpacking thread hands out no more files,
    // and writers skip the files after it.
    std::atomic<uint32_t> firstFailure;
    uint32_t writerCount;
    WriterRecord writers[MAX_WRITERS];
    WriteJob jobs[WRITE_JOBS];
};

// One run's unpacking: the stream it decodes, the path being written and the file open there (a
// failure ends the process while it is open, and Windows removes no open file), and the folders made
// for it, its own folder and those on the way included. Only the thread that unpacks touches it,
// apart from the writers' part of the pool, which is theirs between starting and being joined; no
// writer runs once extractFiles has returned.
struct Extraction {
    FolderRecord folders;
    PayloadStream stream;
    char16_t entryPath[PATH_CAPACITY];
    FileHandle openEntry;
    WritePool* pool;
    uint32_t filesSeen;
    bool poolTried;
};

// folder + separator + the entry's name, with the platform's separator; a name that would not fit is
// an archive fault, which ends the process with the header message.
void composeEntryPath(const char16_t* folder, const FileTableEntry& entry, char16_t out[PATH_CAPACITY]);
// The same, the fault given back as the header message's failure; folder + separator must fit.
bool composeEntryPath(const char16_t* folder, const FileTableEntry& entry, char16_t out[PATH_CAPACITY],
                      Failure* failure);
// Walks a copy of the reader over the whole table before anything is written: every record readable,
// every name plain, no second names, the last record where the table ends. An empty table passes.
// Returns the number of files and their bytes, and the length of the longest name when asked.
ArchiveTotals checkFileTable(BlobReader reader, uint32_t* longestName = nullptr);
// The same walk without the name rules, for a look that writes nothing: records readable, no second
// names, the last record where the table ends.
ArchiveTotals measureFileTable(BlobReader reader, uint32_t* longestName = nullptr);
// Whether every entry of the table is a regular file below folder with its size. Reads no contents:
// it tells a folder that lost or cut a file from a whole one, not a changed byte. The table must have
// passed checkFileTable or measureFileTable in this run. anchor: the one that holds the folder, if any.
bool folderHoldsEntries(BlobReader reader, FolderAnchor anchor, const char16_t* folder);
// The path of the first entry, the main library, below folder. An empty table ends the process with the
// header message.
void firstEntryPath(BlobReader reader, const char16_t* folder, char16_t out[PATH_CAPACITY]);
enum ExtractOutcome { EXTRACT_DONE, EXTRACT_STOPPED, EXTRACT_FAILED };
// Writes every entry below folder from the payload stream, checks the table end and closes the stream;
// the table must have passed checkFileTable. Stops, with the stream still open, when stop is set: every
// writer at its next write, and returns once none is left. Fails, with the failure and the stream and
// a file perhaps still open, on the first fault in table order: a file that cannot be made or
// written, the stream's decode or memory; the writers are done by then too.
ExtractOutcome extractFiles(Extraction* extraction, BlobReader* reader, const char16_t* folder,
                            const std::atomic<bool>& stop, Failure* failure);
// Closes the file extraction was writing when a failure ended it, so that the folder can go.
void abandonExtraction(Extraction* extraction);
