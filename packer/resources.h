// The Windows resources of a launcher: its application manifest and its version block.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

extern const char* const APPLICATION_MANIFEST;

struct VersionInfo {
    std::u16string company;
    std::u16string product;
    std::u16string version;
    std::array<uint16_t, 4> numeric;
    uint64_t fileTime; // FILETIME of the file date, 0 for none
};

// The binary VS_VERSIONINFO block, as a resource of type 16 holds it.
std::vector<unsigned char> versionResource(const VersionInfo& info);
