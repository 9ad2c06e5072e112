// Expansion of a target-directory spec: literal text and {PLACEHOLDER}s.
#pragma once

#include <cstdint>

// The build-time strings, which the packer places beside the archive; they point into the launcher's
// own image once loadCarriedData (payload/carried.h) has found them, before anything reads them.
extern const char16_t* targetDirectorySpec;
extern const char16_t* buildCompany;
extern const char16_t* buildProduct;
extern const char16_t* buildVersion;
// {ARCHIVE_ID}: 16 lowercase hexadecimal digits of the XXH3-64 hash of the whole archive.
extern const char16_t* buildArchiveId;
// 1 for a launcher packed with --cache, which keeps its folder between runs; 0 otherwise.
extern unsigned char buildKeepsCache;

// True when the whole spec was expanded; false on an unknown placeholder, a failed folder query or
// literal text that did not fit (the output holds what was produced). A value that does not fit ends
// the process.
bool expandSpec(char16_t* output, const char16_t* spec, uint32_t capacity);
// The same with the path separator given: the one that {TEMP}, {HOME} and {CACHE_DIR} lose at the end
// of the output and at which {PROGRAM_DIR} is cut.
bool expandSpecWith(char16_t* output, const char16_t* spec, uint32_t capacity, char16_t separator);
// Whether a path has a "." or ".." component: an expanded folder must name the folder it shows, not
// climb out of it.
bool hasDotComponent(const char16_t* path);
