// The launcher stub: the launcher built once per target, which the packer copies and completes. The
// stub holds one record, found by its magic, that stamps it with the release and the layout it was
// built for, and that the packer fills with where the carried data lies once loaded: an offset from
// the image's first byte (its ELF header or PE DOS header) and a size. The carried data is the
// archive, the build-time texts and the locator (locator.h) that closes them, in one read-only
// range that the image's own headers map: on Windows a section of its own, on Linux a loadable
// segment of its own (see packer/stub.h for why).
//
//   magic     STUB_MAGIC
//   format    u32 STUB_FORMAT, u32 zero
//   release   the project's version, zero-padded to STUB_RELEASE_SIZE bytes
//   offset    u64, 0 while the stub carries nothing
//   size      u64
#pragma once

#include <cstdint>

constexpr unsigned char STUB_MAGIC[16] = {0x89, 'b', 'r', 'a', 'l',  'i',  'x',  '-',
                                          's',  't', 'u', 'b', '\r', '\n', 0x1A, '\n'};
constexpr uint64_t STUB_MAGIC_SIZE = sizeof STUB_MAGIC;
// One more whenever the record, the carried range or the locator changes shape.
constexpr uint32_t STUB_FORMAT = 1;
constexpr uint64_t STUB_RELEASE_SIZE = 16;

struct StubRecord {
    unsigned char magic[STUB_MAGIC_SIZE];
    uint32_t format;
    uint32_t reserved;
    char release[STUB_RELEASE_SIZE];
    uint64_t carriedOffset;
    uint64_t carriedSize;
};

constexpr uint64_t STUB_FORMAT_AT = 16;
constexpr uint64_t STUB_RELEASE_AT = 24;
constexpr uint64_t STUB_OFFSET_AT = 40;
constexpr uint64_t STUB_SIZE_AT = 48;
constexpr uint64_t STUB_RECORD_SIZE = 56;
static_assert(sizeof(StubRecord) == STUB_RECORD_SIZE);
