// The archive the launcher carries: its header, its file table and the reader over them.
#pragma once

#include "../format/archive.h"

#include <cstdint>

// The archive the launcher carries, found in its own image by loadCarriedData (carried.h).
extern const unsigned char* attachedBlobData;
extern uint64_t attachedBlobSize;

struct FileTableEntry {
    uint32_t flags;
    uint64_t size;
    // Little-endian UTF-16 in the blob, not aligned: read through entryNameUnit.
    const unsigned char* name;
    uint32_t nameLength;
    const unsigned char* secondName;
    uint32_t secondNameLength;
};

// Where a walk over the file table stands. A copy walks the same table again from where it was.
struct BlobReader {
    uint64_t headerSize;
    uint64_t payloadSize;
    const unsigned char* cursor;
    const unsigned char* tableEnd; // the compressed stream starts here
    // The archive carried in the executable, whose pages the system can read again from the file.
    bool inExecutable;
};

// Over an explicit blob, for tests, fuzzing and the packer; openAttachedBlob uses the carried one.
// A header whose sizes do not fit the blob, or whose table check does not match the table's bytes, ends
// the process with the header message.
BlobReader openBlob(const unsigned char* data, uint64_t size);
BlobReader openAttachedBlob();
// The table check the header carries: CRC-32 of the table's bytes (zlib's crc32).
uint32_t tableCheck(const unsigned char* data, uint64_t size);
// The next record. Every fault of the table ends the process with the header message, and so does a
// name that would not stay inside the per-run folder: an empty, "." or ".." component, a leading or
// doubled separator, a drive or any ':', a '/', and on Windows a device name (CON, NUL, COM1...).
FileTableEntry readFileTableEntry(BlobReader* reader);
// The next record of a table that checkFileTable or measureFileTable has walked in this run: the same
// record, read within the table's bounds, without the name rules.
FileTableEntry readCheckedFileTableEntry(BlobReader* reader);
void finishFileTable(const BlobReader* reader);
char16_t entryNameUnit(const unsigned char* name, uint32_t index);
