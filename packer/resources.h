// The Windows resources of a launcher: its application manifest, its version block and its icon.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern const char* const APPLICATION_MANIFEST;

struct VersionInfo {
    std::u16string company;
    std::u16string product;
    std::u16string description; // empty: the product
    std::u16string copyright;   // empty: left out
    std::u16string version;
    std::array<uint16_t, 4> numeric;
    uint64_t fileTime; // FILETIME of the file date, 0 for none
};

// The binary VS_VERSIONINFO block, as a resource of type 16 holds it.
std::vector<unsigned char> versionResource(const VersionInfo& info);
// The bytes of a PE resource section placed at `address` (an image offset): the manifest (type 24, id
// 1), the version block (type 16, id 1) and, given an .ico file's bytes that readIcon took, its images
// (type 3, ids 1...) and their group (type 14, id 1); all U.S. English.
std::vector<unsigned char> resourceSection(uint32_t address, const std::vector<unsigned char>& version,
                                           const std::vector<unsigned char>& icon);
// Icons of every size together take a few hundred KiB; a file far larger is not one.
constexpr uint64_t MAX_ICON_SIZE = 16 << 20;
// The bytes of an .ico file; throws InputError when it is not a regular file of at most MAX_ICON_SIZE
// bytes, or its directory or one of its images (PNG, or a bitmap whose sizes fit) is not an icon's.
std::vector<unsigned char> readIcon(const std::filesystem::path& file);
