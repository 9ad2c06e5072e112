#include "blob.h"

#include "../diagnostics/fatal.h"

uint64_t headerSize;
uint64_t payloadSize;
const unsigned char* tableCursor;
const unsigned char* tableEnd;

namespace {

// Fields follow each other without alignment, so every integer is read byte by byte.
uint64_t readU64(const unsigned char* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | p[i];
    return value;
}

uint32_t readU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Scans a zero-terminated name starting at offset within the record; returns its length in units.
uint32_t scanName(const unsigned char* record, uint64_t offset, uint64_t remaining) {
    uint32_t j = 0;
    for (;;) {
        if (offset + 2 * (static_cast<uint64_t>(j) + 1) > remaining)
            fatalNoBlobHeader();
        if (entryNameUnit(record + offset, j) == 0)
            break;
        j++;
        if (j > MAX_NAME_UNITS)
            fatalNoBlobHeader();
    }
    if (j == 0)
        fatalNoBlobHeader();
    return j;
}

} // namespace

char16_t entryNameUnit(const unsigned char* name, uint32_t index) {
    return static_cast<char16_t>(name[2 * index] | name[2 * index + 1] << 8);
}

void openBlob(const unsigned char* data, uint64_t size) {
    if (size < 16)
        fatalNoBlobHeader();
    headerSize = readU64(data);
    payloadSize = readU64(data + 8);
    if (headerSize > size - 16)
        fatalNoBlobHeader();
    if (headerSize > MAX_HEADER_SIZE)
        fatalNoBlobHeader();
    if (payloadSize > size - 16 - headerSize)
        fatalNoBlobHeader();
    tableCursor = data + 16;
    tableEnd = data + 16 + headerSize;
}

void openAttachedBlob() {
    openBlob(attachedBlobData, attachedBlobSize);
}

FileTableEntry readFileTableEntry() {
    uint64_t remaining = static_cast<uint64_t>(tableEnd - tableCursor);
    if (remaining < 12)
        fatalNoBlobHeader();
    FileTableEntry entry = {};
    entry.flags = readU32(tableCursor);
    if (entry.flags > 7)
        fatalNoBlobHeader();
    entry.name = tableCursor + 12;
    entry.nameLength = scanName(tableCursor, 12, remaining);
    uint64_t next = 12 + 2 * (static_cast<uint64_t>(entry.nameLength) + 1);
    if (entry.flags & FILE_ENTRY_SECOND_NAME) {
        entry.secondName = tableCursor + next;
        entry.secondNameLength = scanName(tableCursor, next, remaining);
        next += 2 * (static_cast<uint64_t>(entry.secondNameLength) + 1);
    }
    entry.size = readU64(tableCursor + 4);
    tableCursor += next;
    return entry;
}

void finishFileTable() {
    if (tableCursor != tableEnd)
        fatalNoBlobHeader();
}
