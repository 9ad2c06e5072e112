#include "carried.h"

#include <cstring>

namespace {

uint64_t readLittle(const unsigned char* p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = (value << 8) | p[i];
    return value;
}

// Headers are a few hundred bytes; anything that points further is not a header of ours.
constexpr uint64_t MAX_HEADERS_SIZE = 1 << 16;

constexpr unsigned char ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint32_t ELF_LOAD = 1;
constexpr uint64_t ELF_HEADER_SIZE = 64;
constexpr uint64_t ELF_PROGRAM_HEADER_SIZE = 56;

// Whether one PT_LOAD segment's file bytes hold the range. Offsets count from the segment that maps
// the ELF header itself (file offset 0), whose address is the image's first byte.
bool elfMaps(const unsigned char* image, uint64_t offset, uint64_t size) {
    if (image[4] != 2 || image[5] != 1) // 64-bit, little-endian
        return false;
    uint64_t table = readLittle(image + 32, 8);
    uint64_t entrySize = readLittle(image + 54, 2);
    uint64_t count = readLittle(image + 56, 2);
    if (entrySize != ELF_PROGRAM_HEADER_SIZE || table < ELF_HEADER_SIZE ||
        table + count * entrySize > MAX_HEADERS_SIZE)
        return false;
    bool based = false;
    uint64_t base = 0;
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char* entry = image + table + i * entrySize;
        if (readLittle(entry, 4) == ELF_LOAD && readLittle(entry + 8, 8) == 0) {
            base = readLittle(entry + 16, 8);
            based = true;
        }
    }
    if (!based)
        return false;
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char* entry = image + table + i * entrySize;
        if (readLittle(entry, 4) != ELF_LOAD)
            continue;
        uint64_t address = readLittle(entry + 16, 8);
        uint64_t fileSize = readLittle(entry + 32, 8);
        uint64_t memorySize = readLittle(entry + 40, 8);
        if (address < base || fileSize > memorySize)
            continue;
        uint64_t start = address - base;
        if (offset >= start && offset - start <= fileSize && size <= fileSize - (offset - start))
            return true;
    }
    return false;
}

constexpr uint64_t PE_SIGNATURE_SIZE = 4;
constexpr uint64_t COFF_HEADER_SIZE = 20;
constexpr uint64_t PE_SECTION_HEADER_SIZE = 40;

// Whether one section's loaded bytes that come from the file hold the range.
bool peMaps(const unsigned char* image, uint64_t offset, uint64_t size) {
    uint64_t signature = readLittle(image + 0x3C, 4);
    if (signature > MAX_HEADERS_SIZE || std::memcmp(image + signature, "PE\0\0", 4) != 0)
        return false;
    const unsigned char* coff = image + signature + PE_SIGNATURE_SIZE;
    uint64_t count = readLittle(coff + 2, 2);
    uint64_t optional = readLittle(coff + 16, 2);
    uint64_t table = signature + PE_SIGNATURE_SIZE + COFF_HEADER_SIZE + optional;
    if (table + count * PE_SECTION_HEADER_SIZE > MAX_HEADERS_SIZE)
        return false;
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char* section = image + table + i * PE_SECTION_HEADER_SIZE;
        uint64_t virtualSize = readLittle(section + 8, 4);
        uint64_t address = readLittle(section + 12, 4);
        uint64_t rawSize = readLittle(section + 16, 4);
        uint64_t held = virtualSize < rawSize ? virtualSize : rawSize;
        if (offset >= address && offset - address <= held && size <= held - (offset - address))
            return true;
    }
    return false;
}

// Where a field of the locator points: strictly before it, or nowhere.
bool pointsBack(uint64_t at, uint64_t field, uint64_t* target) {
    uint64_t back = 0 - field;
    if (back == 0 || back > at)
        return false;
    *target = at - back;
    return true;
}

} // namespace

bool findCarriedData(const unsigned char* image, uint64_t offset, uint64_t size, CarriedData* out) {
    if (offset == 0 || size < LOCATOR_SIZE)
        return false;
    bool elf = std::memcmp(image, ELF_MAGIC, sizeof ELF_MAGIC) == 0;
    bool pe = image[0] == 'M' && image[1] == 'Z';
    if (!(elf ? elfMaps(image, offset, size) : pe && peMaps(image, offset, size)))
        return false;
    const unsigned char* range = image + offset;
    uint64_t at = size - LOCATOR_SIZE;
    const unsigned char* locator = range + at;
    if (std::memcmp(locator, LOCATOR_MAGIC, LOCATOR_MAGIC_SIZE) != 0 ||
        readLittle(locator + LOCATOR_RECORD_SIZE_AT, 8) != LOCATOR_SIZE)
        return false;
    uint64_t archive = 0;
    uint64_t archiveSize = readLittle(locator + LOCATOR_ARCHIVE_SIZE_AT, 8);
    if (!pointsBack(at, readLittle(locator + LOCATOR_ARCHIVE_AT, 8), &archive) || archiveSize > at - archive)
        return false;
    out->archive = range + archive;
    out->archiveSize = archiveSize;
    for (int i = 0; i < LOCATOR_TEXTS; i++) {
        uint64_t text = 0;
        if (!pointsBack(at, readLittle(locator + LOCATOR_TEXTS_AT + 8 * i, 8), &text) ||
            reinterpret_cast<uintptr_t>(range + text) % alignof(char16_t) != 0)
            return false;
        // Terminated before the locator.
        uint64_t end = text;
        while (end + 2 <= at && readLittle(range + end, 2) != 0)
            end += 2;
        if (end + 2 > at)
            return false;
        out->texts[i] = reinterpret_cast<const char16_t*>(range + text);
    }
    uint64_t keeps = 0;
    if (!pointsBack(at, readLittle(locator + LOCATOR_KEEPS_AT, 8), &keeps) || range[keeps] > 1)
        return false;
    out->keepsCache = range[keeps] == 1;
    return true;
}
