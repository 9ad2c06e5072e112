// The data a launcher carries: found in the launcher's own loaded image, where its stub record says
// (format/stub.h), and only there.
#pragma once

#include "../format/locator.h"

#include <cstdint>

struct CarriedData {
    const unsigned char* archive;
    uint64_t archiveSize;
    // spec, company, product, version, archive id: zero-terminated, inside the range.
    const char16_t* texts[LOCATOR_TEXTS];
    bool keepsCache;
};

// Whether the range [offset, offset + size) of the image that starts at `image` (its ELF header or PE
// DOS header, as loaded) lies within the file-backed bytes of one range the image's own headers map (a
// PT_LOAD segment, a PE section), and the locator at its end holds together: the archive and every
// text inside the range before it, the texts aligned and terminated there, the flag 0 or 1. Reads the
// headers and the range alone.
bool findCarriedData(const unsigned char* image, uint64_t offset, uint64_t size, CarriedData* out);

// Finds the running launcher's own carried data and points the build-time strings (paths/spec.h) and
// the archive (blob.h) at it; a launcher whose data is missing or does not hold together ends with the
// header message. First thing the program does.
void loadCarriedData();
