// The file-table reader over arbitrary bytes: every input is either walked to a clean end or rejected
// with the header message, and nothing it returns points outside the table.
#include "fatal_return.h"
#include "payload/blob.h"

#include <cstdlib>
#include <cstring>

// openAttachedBlob's symbols; the harness opens its own input instead.
extern "C" const unsigned char attachedBlobData[1] = {0};
extern "C" const uint64_t attachedBlobSize = 0;

namespace {

const char* const HEADER_MESSAGE = "Error, couldn't find attached data header.";

// Kept outside the frame that setjmp returns to.
BlobReader reader;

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
    REQUIRE(reader.headerSize <= MAX_HEADER_SIZE && 16 + reader.headerSize + reader.payloadSize <= size);
    REQUIRE(reader.cursor == data + 16 && reader.tableEnd == data + 16 + reader.headerSize);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lastFatalMessage = nullptr;
    if (setjmp(fatalReturn) == 0) {
        fatalReturnArmed = true;
        walk(data, size);
        fatalReturnArmed = false;
    } else {
        REQUIRE(lastFatalMessage != nullptr && strcmp(lastFatalMessage, HEADER_MESSAGE) == 0);
    }
    return 0;
}
