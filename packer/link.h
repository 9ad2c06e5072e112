// Linking a launcher executable around an archive: an assembler stub that places the archive and the
// build-time strings in read-only data, the Windows resources, and the target's compiler driver.
#pragma once

#include "options.h"
#include "spec_check.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct LinkInput {
    Target target;
    std::filesystem::path workDir;  // private folder for generated files; the tools run in it
    std::filesystem::path blobFile; // inside workDir
    uint64_t blobSize;
    BuildStrings strings;
    std::string archiveId; // ARCHIVE_ID_DIGITS hexadecimal digits of the archive's hash
    bool keepsCache;       // --cache: the launcher keeps its folder between runs
    std::array<uint16_t, 4> numericVersion;
    std::optional<uint32_t> sourceDateEpoch;
    bool console; // Windows: console subsystem instead of GUI
    std::u16string description;
    std::u16string copyright;
    std::vector<unsigned char> icon; // Windows: an .ico file's bytes, or empty
};

// The largest archive a launcher of the target can carry. The archive is linked into the read-only
// data between the launcher's code and the rest of its data (its own constants, .bss, the imports),
// which the code reaches with signed 32-bit offsets: the link fails once the archive and the launcher's
// own code and data (under 1 MiB) pass 2 GiB, on both targets, well before the 4 GiB of a PE image.
// 16 MiB are left to the launcher.
constexpr uint64_t MAX_LINKED_ARCHIVE_SIZE = (uint64_t(1) << 31) - (uint64_t(16) << 20);

// Throws PackError when a tool or the launcher library is missing or a step fails; the tools' output
// is shown only then.
void checkToolchain(Target target);
void linkLauncher(const LinkInput& input, const std::filesystem::path& output);
// The assembler source that defines the archive, string and flag symbols.
std::string assemblerStub(const LinkInput& input);
