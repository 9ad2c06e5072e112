// Writing the archive: header, file table, one zstd frame of all contents, and the closing trailer.
#pragma once

#include "tree.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct Compression {
    int level;
    std::optional<int> windowLog; // nullopt: the level's own, capped at DEFAULT_WINDOW_LOG_CAP
    // zstd's workers (files.h's usableCores()); never 0, whose single-threaded mode writes other bytes.
    int workers = 1;
};

struct ArchiveSummary {
    uint64_t files;
    uint64_t decodedSize;
    uint64_t archiveSize;
};

// The most an archive may take, and what it is for ("a windows launcher"), named in the refusal.
struct ArchiveLimit {
    uint64_t bytes;
    std::string carrier;
};

// Called with bytes compressed so far and the total.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// The file table's bytes: one record per entry, FILE_ENTRY_LAST on the last.
std::vector<unsigned char> fileTable(const std::vector<PackEntry>& entries);
// How zstd's workers split the content: a job's size and how much of the job before it each starts
// from. It is chosen from the content's size and window alone, never the core count, so that the same
// frame comes out for any number of workers of one or more.
struct JobLayout {
    size_t jobSize;
    int overlapLog;
};
JobLayout jobLayout(uint64_t total, int windowLog);
// The window log actually used for this amount of content.
int chooseWindowLog(const Compression& compression, uint64_t contentSize);
// {ARCHIVE_ID}: the XXH3-64 hash of an archive file's every byte, as 16 lowercase hexadecimal digits
// (archive_files.cpp).
constexpr size_t ARCHIVE_ID_DIGITS = 16;
std::string archiveId(const std::filesystem::path& archive);
// The smallest archive that content of this size can make, however well it compresses.
uint64_t smallestArchiveSize(uint64_t tableSize, uint64_t contentSize);
// Throws InputError (one line) when even that archive would not fit the limit.
void checkArchiveCanFit(uint64_t tableSize, uint64_t contentSize, const ArchiveLimit& limit);
// Where the archive's bytes go: appended in order, then the header's payload size written over its
// place once it is known. Each throws for a failed write.
struct ArchiveSink {
    std::function<void(const void* data, size_t size)> append;
    std::function<void(uint64_t at, const void* data, size_t size)> overwrite;
};
// An entry's bytes in order: how many it put into the buffer, 0 at the end. Throws InputError for a
// failed read.
using EntryReader = std::function<size_t(unsigned char* buffer, size_t size)>;
using OpenEntry = std::function<EntryReader(const PackEntry& entry)>;
// The archive of the entries, without a file: throws InputError as soon as it grows past the limit
// (its compressed size is known only while it is written), or when an entry's size is not the one the
// tree saw.
ArchiveSummary composeArchive(const std::vector<PackEntry>& entries, const Compression& compression,
                              const ArchiveSink& sink, const OpenEntry& open, const Progress& progress,
                              const std::optional<ArchiveLimit>& limit);
// The same into a file, the entries read from their sources (archive_files.cpp).
ArchiveSummary writeArchive(const std::vector<PackEntry>& entries, const Compression& compression,
                            const std::filesystem::path& destination, const Progress& progress,
                            const std::optional<ArchiveLimit>& limit, uint64_t offset = 0);
