// The file-table reader over arbitrary bytes: every input is either walked to a clean end or rejected
// with the header message, and nothing it returns points outside the table. Each input is walked as it
// is and again with its table check made to match, so that the records behind the check are reached.
// A well-formed table built from the same bytes is always walked to its end, giving back its names and
// sizes.
#include "fatal_return.h"
#include "payload/blob.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const HEADER_MESSAGE = "Error, couldn't find attached data header.";

// Kept outside the frame that setjmp returns to.
BlobReader reader;

uint32_t readU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void checkName(const unsigned char* name, uint32_t length, const unsigned char* tableStart) {
    REQUIRE(length >= 1 && length <= MAX_NAME_UNITS);
    REQUIRE(name >= tableStart && name + 2 * (static_cast<uint64_t>(length) + 1) <= reader.tableEnd);
    for (uint32_t i = 0; i < length; i++)
        REQUIRE(entryNameUnit(name, i) != 0);
    REQUIRE(entryNameUnit(name, length) == 0);
}

// An accepted name stays below the folder: backslash-separated components, none empty, "." or "..",
// and no '/' or ':' anywhere.
void checkPlainName(const unsigned char* name, uint32_t length) {
    uint32_t start = 0;
    for (uint32_t i = 0; i <= length; i++) {
        char16_t unit = i < length ? entryNameUnit(name, i) : u'\\';
        REQUIRE(unit != u'/' && unit != u':');
        if (unit != u'\\')
            continue;
        uint32_t size = i - start;
        REQUIRE(size > 0);
        bool dots = size <= 2 && entryNameUnit(name, start) == u'.' && entryNameUnit(name, i - 1) == u'.';
        REQUIRE(!dots);
        start = i + 1;
    }
}

void walk(const unsigned char* data, size_t size) {
    reader = openBlob(data, size);
    REQUIRE(reader.headerSize <= MAX_HEADER_SIZE &&
            ARCHIVE_HEADER_SIZE + reader.headerSize + reader.payloadSize <= size);
    REQUIRE(reader.cursor == data + ARCHIVE_HEADER_SIZE &&
            reader.tableEnd == data + ARCHIVE_HEADER_SIZE + reader.headerSize);
    REQUIRE(tableCheck(reader.cursor, reader.headerSize) == readU32(data + TABLE_CHECK_OFFSET));
    if (reader.headerSize == 0) {
        finishFileTable(&reader);
        return;
    }
    // Each record takes at least 14 bytes, so the walk ends.
    while (true) {
        const unsigned char* start = reader.cursor;
        FileTableEntry entry = readFileTableEntry(&reader);
        REQUIRE(entry.flags <= 7 && entry.name == start + 12);
        checkName(entry.name, entry.nameLength, start);
        checkPlainName(entry.name, entry.nameLength);
        if (entry.flags & FILE_ENTRY_SECOND_NAME) {
            REQUIRE(entry.secondName == entry.name + 2 * (entry.nameLength + 1));
            checkName(entry.secondName, entry.secondNameLength, start);
        }
        uint64_t size64 = 0;
        memcpy(&size64, start + 4, 8); // the fuzz machine is little-endian like the format
        REQUIRE(entry.size == size64);
        REQUIRE(reader.cursor > start && reader.cursor <= reader.tableEnd);
        if (entry.flags & FILE_ENTRY_LAST)
            break;
    }
    finishFileTable(&reader);
    REQUIRE(reader.cursor == reader.tableEnd);
}

// The input with the check its stated table size calls for, where that size fits the input.
std::vector<uint8_t> withMatchingCheck(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    if (size < ARCHIVE_HEADER_SIZE)
        return copy;
    uint64_t tableSize = 0;
    memcpy(&tableSize, data, 8);
    if (tableSize > size - ARCHIVE_HEADER_SIZE)
        return copy;
    uint32_t check = tableCheck(data + ARCHIVE_HEADER_SIZE, tableSize);
    for (int i = 0; i < 4; i++)
        copy[TABLE_CHECK_OFFSET + i] = static_cast<uint8_t>(check >> (8 * i));
    return copy;
}

void walkOrReject(const uint8_t* data, size_t size) {
    lastFatalMessage = nullptr;
    if (setjmp(fatalReturn) == 0) {
        fatalReturnArmed = true;
        walk(data, size);
        fatalReturnArmed = false;
    } else {
        REQUIRE(lastFatalMessage != nullptr && strcmp(lastFatalMessage, HEADER_MESSAGE) == 0);
    }
    fatalReturnArmed = false;
}

// Takes the next input byte, zero once the input is used up.
struct Source {
    const uint8_t* data;
    size_t size;
    uint8_t next() {
        if (size == 0)
            return 0;
        size--;
        return *data++;
    }
};

// A name that stays inside the folder: components of one to eight units, each behind a '_' so that
// none is ".", ".." or a device name, with ASCII and units beyond it (no surrogates).
std::u16string plainName(Source& in) {
    static const char16_t units[] = u"abcz09.-_ \u00e9\u4e2d\uffef";
    std::u16string name;
    int components = 1 + in.next() % 4;
    for (int c = 0; c < components; c++) {
        if (c > 0)
            name += u'\\';
        name += u'_';
        for (int n = in.next() % 8; n > 0; n--)
            name += units[in.next() % (sizeof units / sizeof units[0] - 1)];
    }
    return name;
}

struct Record {
    uint32_t flags;
    uint64_t size;
    std::u16string name, second;
};

void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putName(std::vector<uint8_t>& out, const std::u16string& name) {
    for (char16_t unit : name)
        put(out, unit, 2);
    put(out, 0, 2);
}

void checkWellFormed(const uint8_t* data, size_t size) {
    Source in = {data, size};
    std::vector<Record> records(1 + in.next() % 8);
    for (size_t i = 0; i < records.size(); i++) {
        Record& r = records[i];
        r.flags = (in.next() & FILE_ENTRY_SECOND_NAME) | (i + 1 == records.size() ? FILE_ENTRY_LAST : 0);
        for (int b = 0; b < 8; b++)
            r.size |= static_cast<uint64_t>(in.next()) << (8 * b);
        r.name = plainName(in);
        if (r.flags & FILE_ENTRY_SECOND_NAME)
            r.second = plainName(in);
    }
    std::vector<uint8_t> table;
    for (const Record& r : records) {
        put(table, r.flags, 4);
        put(table, r.size, 8);
        putName(table, r.name);
        if (r.flags & FILE_ENTRY_SECOND_NAME)
            putName(table, r.second);
    }
    std::vector<uint8_t> blob;
    put(blob, table.size(), 8);
    put(blob, 0, 8);
    put(blob, tableCheck(table.data(), table.size()), 4);
    blob.insert(blob.end(), table.begin(), table.end());

    lastFatalMessage = nullptr;
    if (setjmp(fatalReturn) != 0) {
        fprintf(stderr, "a well-formed table was rejected: %s\n", lastFatalMessage ? lastFatalMessage : "?");
        abort();
    }
    fatalReturnArmed = true;
    reader = openBlob(blob.data(), blob.size());
    for (const Record& r : records) {
        FileTableEntry entry = readFileTableEntry(&reader);
        REQUIRE(entry.flags == r.flags && entry.size == r.size);
        REQUIRE(entry.nameLength == r.name.size());
        for (uint32_t i = 0; i < entry.nameLength; i++)
            REQUIRE(entryNameUnit(entry.name, i) == r.name[i]);
        if (r.flags & FILE_ENTRY_SECOND_NAME) {
            REQUIRE(entry.secondNameLength == r.second.size());
            for (uint32_t i = 0; i < entry.secondNameLength; i++)
                REQUIRE(entryNameUnit(entry.secondName, i) == r.second[i]);
        }
    }
    finishFileTable(&reader);
    fatalReturnArmed = false;
    REQUIRE(reader.cursor == reader.tableEnd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walkOrReject(data, size);
    std::vector<uint8_t> matching = withMatchingCheck(data, size);
    walkOrReject(matching.data(), matching.size());
    checkWellFormed(data, size);
    return 0;
}
