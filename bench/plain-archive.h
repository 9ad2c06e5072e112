/*
 * The plain archive that the floors read (bench/run writes it): per file a u32 count of UTF-16 units,
 * the backslash-separated name, a u64 size, the bytes. Shared by floor-linux.c and floor-windows.c.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef struct {
    const unsigned char* name; /* `units` UTF-16 units, little-endian, not terminated */
    uint32_t units;
    const unsigned char* bytes;
    uint64_t size;
} PlainEntry;

/* The entry at *at of data[0, end), every length checked against the bytes; *at moves past it.
   0 when the entry is cut. */
static inline int nextPlainEntry(const unsigned char* data, size_t end, size_t* at, PlainEntry* entry) {
    size_t here = *at;
    if (end - here < 4)
        return 0;
    memcpy(&entry->units, data + here, 4);
    if ((end - here - 4) / 2 < entry->units || end - here - 4 - 2 * (size_t)entry->units < 8)
        return 0;
    memcpy(&entry->size, data + here + 4 + 2 * (size_t)entry->units, 8);
    size_t head = 12 + 2 * (size_t)entry->units;
    if (entry->size > end - here - head)
        return 0;
    entry->name = data + here + 4;
    entry->bytes = data + here + head;
    *at = here + head + (size_t)entry->size;
    return 1;
}
