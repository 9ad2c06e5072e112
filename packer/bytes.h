// Little-endian numbers in byte buffers: how the PE and ELF headers, the archive and the carried
// range store them. The callers check bounds first.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline uint64_t getLittleEndian(const Bytes& data, uint64_t at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = (value << 8) | data[at + i];
    return value;
}

inline void putLittleEndian(Bytes& data, uint64_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        data[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void appendLittleEndian(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
