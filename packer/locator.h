// The record the packer links after the archive and the build-time strings, from which --list,
// --extract and --verify find them again in a launcher of either target, stripped or not. Every field
// is a little-endian u64; offsets count from the record's first byte and are negative (two's
// complement), as everything they point at comes before the record in the same section.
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
