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
// {ARCHIVE_ID}: the XXH3-64 hash of an archive file's every byte, as 16 lowercase hexadecimal digits.
constexpr size_t ARCHIVE_ID_DIGITS = 16;
std::string archiveId(const std::filesystem::path& archive);
// Throws InputError as soon as the archive grows past the limit: its compressed size is known only
// while it is written.
ArchiveSummary writeArchive(const std::vector<PackEntry>& entries, const Compression& compression,
                            const std::filesystem::path& destination, const Progress& progress,
                            const std::optional<ArchiveLimit>& limit);
