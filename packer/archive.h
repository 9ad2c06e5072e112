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
// The window log actually used for this amount of content.
int chooseWindowLog(const Compression& compression, uint64_t contentSize);
// {ARCHIVE_ID}: the XXH3-64 hash of an archive file's every byte, as 16 lowercase hexadecimal digits.
constexpr size_t ARCHIVE_ID_DIGITS = 16;
std::string archiveId(const std::filesystem::path& archive);
// The smallest archive that content of this size can make, however well it compresses.
uint64_t smallestArchiveSize(uint64_t tableSize, uint64_t contentSize);
// Throws InputError (one line) when even that archive would not fit the limit.
void checkArchiveCanFit(uint64_t tableSize, uint64_t contentSize, const ArchiveLimit& limit);
// Writes the archive into destination (made anew) from byte `offset` on. With a limit, refuses up front
// what cannot fit (checkArchiveCanFit) and throws InputError as soon as the archive grows past it:
// what fits is known only once it is compressed.
ArchiveSummary writeArchive(const std::vector<PackEntry>& entries, const Compression& compression,
                            const std::filesystem::path& destination, const Progress& progress,
                            const std::optional<ArchiveLimit>& limit, uint64_t offset = 0);
