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

// One run's unpacking: the stream it decodes, the path being written and the file open there (a
// failure ends the process while it is open, and Windows removes no open file), and the folders made
// for it, its own folder and those on the way included. Only the thread that unpacks touches it.
struct Extraction {
    FolderRecord folders;
    PayloadStream stream;
    char16_t entryPath[PATH_CAPACITY];
    FileHandle openEntry;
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
// Whether every entry of the table is a regular file below folder with its size. Reads no contents:
// it tells a folder that lost or cut a file from a whole one, not a changed byte. The table must have
// passed checkFileTable in this run. anchor: the one that holds the folder, if any.
bool folderHoldsEntries(BlobReader reader, FolderAnchor anchor, const char16_t* folder);
// The path of the first entry, the main library, below folder. An empty table ends the process with the
// header message.
void firstEntryPath(BlobReader reader, const char16_t* folder, char16_t out[PATH_CAPACITY]);
enum ExtractOutcome { EXTRACT_DONE, EXTRACT_STOPPED, EXTRACT_FAILED };
// Writes every entry below folder from the payload stream, checks the table end and closes the stream;
// the table must have passed checkFileTable. Stops at once, with the stream still open, when stop is
// set between two writes; fails, with the failure and the stream and a file perhaps still open, on
// the first fault: a file that cannot be made or written, the stream's decode or memory.
ExtractOutcome extractFiles(Extraction* extraction, BlobReader* reader, const char16_t* folder,
                            const std::atomic<bool>& stop, Failure* failure);
// Closes the file extraction was writing when a failure ended it, so that the folder can go.
void abandonExtraction(Extraction* extraction);
