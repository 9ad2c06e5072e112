// Archives for the tests over the fake platform: files named and filled as given, the last flagged as
// such, their contents in one zstd frame.
#pragma once

#include "format/archive.h"
#include "payload/blob.h"

#include <string>
#include <utility>
#include <vector>
#include <zstd.h>

typedef std::vector<unsigned char> Bytes;

// Writes the lowest byte first, whatever the host's byte order; value bits above the given byte
// count are dropped.
inline void putLittleEndian(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Layout: table size (8 bytes), payload size (8), table check (4), table, payload. An entry holds
// flags (4), content size (8) and the name in UTF-16 with a zero unit, so a file named a takes 16
// bytes.
inline Bytes archive(const std::vector<std::pair<std::u16string, std::string>>& files) {
    Bytes table;
    std::string contents;
    for (size_t i = 0; i < files.size(); i++) {
        putLittleEndian(table, i + 1 == files.size() ? FILE_ENTRY_LAST : 0, 4);
        putLittleEndian(table, files[i].second.size(), 8);
        for (char16_t unit : files[i].first)
            putLittleEndian(table, unit, 2);
        putLittleEndian(table, 0, 2);
        contents += files[i].second;
    }
    Bytes payload(ZSTD_compressBound(contents.size()));
    // The bound is only the worst case; shrinking to the frame's real length keeps the payload
    // size in the header exact.
    payload.resize(ZSTD_compress(payload.data(), payload.size(), contents.data(), contents.size(), 1));
    Bytes out;
    putLittleEndian(out, table.size(), 8);
    putLittleEndian(out, payload.size(), 8);
    putLittleEndian(out, tableCheck(table.data(), table.size()), 4);
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
