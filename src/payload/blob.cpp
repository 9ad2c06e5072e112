#include "blob.h"

#include "../diagnostics/fatal.h"
#include "../format/device_names.h"
#include "../platform/platform.h"

namespace {

// Fields follow each other without alignment, so every integer is read byte by byte.
uint64_t readU64(const unsigned char* p) {
    uint64_t value = 0;
    // Starts at the top byte, so p[0] ends up lowest: bytes 01 02 and six zeros give 0x0201.
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | p[i];
    return value;
}

uint32_t readU32(const unsigned char* p) {
    // The casts come before the shifts because a byte of 0x80 or more moved up by 24 would not fit
    // a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Scans a zero-terminated name starting at offset within the record; returns its length in units. The
// terminator must lie within the record, after one to MAX_NAME_UNITS units.
uint32_t scanName(const unsigned char* record, uint64_t offset, uint64_t remaining) {
    uint64_t room = offset <= remaining ? (remaining - offset) / 2 : 0;
    uint64_t limit = room < MAX_NAME_UNITS + 1 ? room : MAX_NAME_UNITS + 1;
    const unsigned char* name = record + offset;
    uint32_t j = 0;
    while (j < limit && (name[2 * j] | name[2 * j + 1]) != 0)
        j++;
    if (j == limit || j == 0)
        fatalNoBlobHeader();
    return j;
}

// Tables of the reflected polynomial 0xEDB88320 for eight bytes at a time, built by the compiler: a
// byte-at-a-time check would take a tenth of a kept folder's whole start on a table of a thousand files.
constexpr int CHECK_SLICES = 8;

struct CheckTable {
    uint32_t entries[CHECK_SLICES][256];
};

constexpr CheckTable makeCheckTable() {
    CheckTable table = {};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t value = i;
        // Eight steps push the byte out through the low end. For i = 128, seven plain shifts leave
        // 1, and the eighth gives 0xEDB88320.
        for (int bit = 0; bit < 8; bit++)
            value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table.entries[0][i] = value;
    }
    for (int slice = 1; slice < CHECK_SLICES; slice++)
        for (uint32_t i = 0; i < 256; i++) {
            // Each slice carries the previous one past one more zero byte, so slice k is a byte's
            // effect with k bytes after it.
            uint32_t previous = table.entries[slice - 1][i];
            table.entries[slice][i] = (previous >> 8) ^ table.entries[0][previous & 0xFF];
        }
    return table;
}

constexpr CheckTable CHECK_TABLE = makeCheckTable();

bool isDeviceName(const unsigned char* name, uint32_t start, uint32_t end) {
    return isWindowsDeviceName([name, start](uint32_t i) { return entryNameUnit(name, start + i); },
                               end - start);
}

bool isDotComponent(const unsigned char* name, uint32_t start, uint32_t end) {
    uint32_t length = end - start;
    // The length test comes first, so end - 1 is not read for an empty component. With length 1
    // both comparisons see the same unit.
    return (length == 1 || length == 2) && entryNameUnit(name, start) == u'.' &&
           entryNameUnit(name, end - 1) == u'.';
}

// Names separate folders with a backslash on every target. A name must stay a plain relative path
// below the per-run folder, whatever the system would make of it.
bool isPlainRelativeName(const unsigned char* name, uint32_t length) {
    uint32_t start = 0;
    // Runs one step past the name with an imaginary backslash, so the last component is checked
    // like the others. For "a\" that step finds i == start == 2, and the trailing separator is
    // refused.
    for (uint32_t i = 0; i <= length; i++) {
        char16_t unit = i < length ? entryNameUnit(name, i) : u'\\';
        if (unit == u'/' || unit == u':')
            return false;
        if (unit != u'\\')
            continue;
        if (i == start || isDotComponent(name, start, i) || (BRALIX_WINDOWS && isDeviceName(name, start, i)))
            return false;
        start = i + 1;
    }
    return true;
}

} // namespace

char16_t entryNameUnit(const unsigned char* name, uint32_t index) {
    return static_cast<char16_t>(name[2 * index] | name[2 * index + 1] << 8);
}

uint32_t tableCheck(const unsigned char* data, uint64_t size) {
    const auto& table = CHECK_TABLE.entries;
    uint32_t value = 0xFFFFFFFFu;
    for (; size >= CHECK_SLICES; size -= CHECK_SLICES, data += CHECK_SLICES) {
        // The running value only affects the first four bytes. The first byte has seven more
        // behind it in this block, hence table 7, down to table 0 for the last.
        uint32_t low = readU32(data) ^ value;
        uint32_t high = readU32(data + 4);
        value = table[7][low & 0xFF] ^ table[6][(low >> 8) & 0xFF] ^ table[5][(low >> 16) & 0xFF] ^
                table[4][low >> 24] ^ table[3][high & 0xFF] ^ table[2][(high >> 8) & 0xFF] ^
                table[1][(high >> 16) & 0xFF] ^ table[0][high >> 24];
    }
    // The up to seven bytes left over: 19 bytes take two rounds above and three here. Empty data
    // skips both loops and gives 0.
    for (; size > 0; size--, data++)
        value = table[0][(value ^ *data) & 0xFF] ^ (value >> 8);
    return value ^ 0xFFFFFFFFu;
}

BlobReader openBlob(const unsigned char* data, uint64_t size) {
    if (size < ARCHIVE_HEADER_SIZE)
        fatalNoBlobHeader();
    BlobReader reader;
    reader.inExecutable = false;
    reader.headerSize = readU64(data);
    reader.payloadSize = readU64(data + 8);
    // Compared by subtraction, since adding to a huge headerSize could wrap around. The checks
    // build on each other: this one keeps the subtraction for payloadSize from going below zero,
    // and the checksum reads only bytes already known to be there.
    if (reader.headerSize > size - ARCHIVE_HEADER_SIZE)
        fatalNoBlobHeader();
    if (reader.headerSize > MAX_HEADER_SIZE)
        fatalNoBlobHeader();
    if (reader.payloadSize > size - ARCHIVE_HEADER_SIZE - reader.headerSize)
        fatalNoBlobHeader();
    if (tableCheck(data + ARCHIVE_HEADER_SIZE, reader.headerSize) != readU32(data + TABLE_CHECK_OFFSET))
        fatalNoBlobHeader();
    reader.cursor = data + ARCHIVE_HEADER_SIZE;
    reader.tableEnd = data + ARCHIVE_HEADER_SIZE + reader.headerSize;
    return reader;
}

namespace {

FileTableEntry readEntry(BlobReader* reader, bool applyNameRules) {
    const unsigned char* tableCursor = reader->cursor;
    uint64_t remaining = static_cast<uint64_t>(reader->tableEnd - tableCursor);
    if (remaining < RECORD_FIXED_SIZE)
        fatalNoBlobHeader();
    FileTableEntry entry = {};
    entry.flags = readU32(tableCursor);
    if (entry.flags > FILE_ENTRY_KNOWN_FLAGS)
        fatalNoBlobHeader();
    entry.name = tableCursor + RECORD_FIXED_SIZE;
    entry.nameLength = scanName(tableCursor, RECORD_FIXED_SIZE, remaining);
    if (applyNameRules && !isPlainRelativeName(entry.name, entry.nameLength))
        fatalNoBlobHeader();
    // The extra unit is the terminator, which nameLength leaves out.
    uint64_t next = RECORD_FIXED_SIZE + 2 * (static_cast<uint64_t>(entry.nameLength) + 1);
    if (entry.flags & FILE_ENTRY_SECOND_NAME) {
        entry.secondName = tableCursor + next;
        entry.secondNameLength = scanName(tableCursor, next, remaining);
        next += 2 * (static_cast<uint64_t>(entry.secondNameLength) + 1);
    }
    entry.size = readU64(tableCursor + 4);
    reader->cursor = tableCursor + next;
    return entry;
}

} // namespace

FileTableEntry readFileTableEntry(BlobReader* reader) {
    return readEntry(reader, true);
}

FileTableEntry readCheckedFileTableEntry(BlobReader* reader) {
    return readEntry(reader, false);
}

void finishFileTable(const BlobReader* reader) {
    // scanName keeps the cursor from passing tableEnd, so a difference means bytes left after the
    // last record. An empty table passes at once.
    if (reader->cursor != reader->tableEnd)
        fatalNoBlobHeader();
}
