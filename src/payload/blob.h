// The archive linked into the launcher: its header, its file table and the reader over them.
#pragma once

#include <cstdint>

// Placed by the packer's generated stub.
extern "C" const unsigned char attachedBlobData[];
extern "C" const uint64_t attachedBlobSize;

constexpr uint32_t FILE_ENTRY_SECOND_NAME = 2;
constexpr uint32_t FILE_ENTRY_LAST = 4;
constexpr uint64_t MAX_HEADER_SIZE = 0x10000000;
constexpr uint32_t MAX_NAME_UNITS = 4095;

struct FileTableEntry {
    uint32_t flags;
    uint64_t size;
    // Little-endian UTF-16 in the blob, not aligned: read through entryNameUnit.
    const unsigned char* name;
    uint32_t nameLength;
    const unsigned char* secondName;
    uint32_t secondNameLength;
};

// Reader state, set by openAttachedBlob.
extern uint64_t headerSize;
extern uint64_t payloadSize;
extern const unsigned char* tableCursor;
extern const unsigned char* tableEnd;

// Over an explicit blob, for tests and fuzzing; openAttachedBlob uses the linked-in one.
void openBlob(const unsigned char* data, uint64_t size);
void openAttachedBlob();
FileTableEntry readFileTableEntry();
void finishFileTable();
char16_t entryNameUnit(const unsigned char* name, uint32_t index);
