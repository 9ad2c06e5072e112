// The record that closes the data a launcher carries, after the archive and the build-time settings.
// The launcher reads it at the end of the range its stub record declares; --list, --extract and
// --verify find it in a launcher file of either target by its magic, searched from the end. Every field
// is a little-endian u64; offsets count from the record's first byte and are negative (two's
// complement), as everything they point at comes before the record in the same range.
//
//   magic        LOCATOR_MAGIC
//   record size  LOCATOR_SIZE
//   archive      offset, then size in bytes
//   spec, company, product, version, archive id
//                offsets of zero-terminated UTF-16 texts
//   kept folder  offset of one byte, 1 for a launcher that keeps its folder
#pragma once

#include <cstdint>

constexpr unsigned char LOCATOR_MAGIC[16] = {0x89, 'b', 'r', 'a', 'l', 'i', 'x', '-',
                                             'a',  'r', 'c', 'h', 'i', 'v', 'e', 0x1A};
constexpr uint64_t LOCATOR_MAGIC_SIZE = sizeof LOCATOR_MAGIC;
constexpr int LOCATOR_TEXTS = 5;
constexpr uint64_t LOCATOR_SIZE = LOCATOR_MAGIC_SIZE + 8 * (3 + LOCATOR_TEXTS + 1);
// Field offsets within the record.
constexpr uint64_t LOCATOR_RECORD_SIZE_AT = LOCATOR_MAGIC_SIZE;
constexpr uint64_t LOCATOR_ARCHIVE_AT = LOCATOR_MAGIC_SIZE + 8;
constexpr uint64_t LOCATOR_ARCHIVE_SIZE_AT = LOCATOR_MAGIC_SIZE + 16;
constexpr uint64_t LOCATOR_TEXTS_AT = LOCATOR_MAGIC_SIZE + 24;
constexpr uint64_t LOCATOR_KEEPS_AT = LOCATOR_TEXTS_AT + 8 * LOCATOR_TEXTS;
// The launcher's texts are far shorter; a longer run of units is not one of them.
constexpr uint64_t LOCATOR_MAX_TEXT_UNITS = 32768;
