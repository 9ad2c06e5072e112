// The archive a launcher carries, as the packer writes it and the launcher reads it. All integers are
// little-endian and unaligned.
//
//   header    u64 table size, u64 payload size, u32 table check    (ARCHIVE_HEADER_SIZE bytes)
//             the check is the CRC-32 (zlib's) of the table's bytes: a changed name or size ends the
//             run before anything is written, where the payload's own checksums are met only later
//   table     records, back to back:
//               u32 flags, u64 decoded size                        (RECORD_FIXED_SIZE bytes)
//               name: UTF-16 units, then a zero unit; backslash-separated, relative
//               second name, the same way, when FILE_ENTRY_SECOND_NAME is set
//   payload   zstd frames holding every file's bytes in table order
//   trailer   two zero bytes, then a u64 holding the trailer's own offset (ARCHIVE_TRAILER_SIZE
//             bytes); written for tools, never read by the launcher
#pragma once

#include "limits.h"

#include <cstdint>

constexpr uint64_t ARCHIVE_HEADER_SIZE = 20;
constexpr uint64_t TABLE_CHECK_OFFSET = 16;
constexpr uint64_t RECORD_FIXED_SIZE = 12;
constexpr uint64_t ARCHIVE_TRAILER_SIZE = 10;

constexpr uint32_t FILE_ENTRY_SECOND_NAME = 2;
constexpr uint32_t FILE_ENTRY_LAST = 4;
// Flags beyond these make a record unreadable.
constexpr uint32_t FILE_ENTRY_KNOWN_FLAGS = 7;

// The table may take at most 256 MiB.
constexpr uint64_t MAX_HEADER_SIZE = 0x10000000;
