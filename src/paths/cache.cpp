#include "cache.h"

#include "../diagnostics/fatal.h"
#include "../platform/platform.h"
#include "directories.h"
#include "identity.h"
#include "ownership.h"
#include "remove.h"
#include "spec.h"
#include "text.h"

#include <cstdio>
#include <cstring>

namespace {

// The suffix below comes to 1 + 7 + 1 + 10 + 1 + 11 = 31 units, with "partial" as the longest
// kind; a longer kind has to raise it.
constexpr uint32_t RANDOM_UNITS = 11;
// "." + the longest kind + "-" + ten digits + "-" + the random value.
constexpr uint32_t SIBLING_SUFFIX_UNITS = 1 + 7 + 1 + 10 + 1 + RANDOM_UNITS;

// Has to accept the same 64 characters as RANDOM_ALPHABET in identity.cpp, or siblings would no
// longer be recognised.
bool isRandomUnit(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'-' || unit == u'_';
}

// A text shorter than the prefix differs at its NUL, so the scan ends there.
bool startsWith(const char16_t* text, const char16_t* prefix, uint32_t length) {
    for (uint32_t i = 0; i < length; i++)
        if (text[i] != prefix[i])
            return false;
    return true;
}

// After the kind: "-<digits>-<random>"; the process id, or 0 when the text is not that.
uint32_t siblingProcessId(const char16_t* text) {
    if (*text++ != u'-')
        return 0;
    uint64_t processId = 0;
    uint32_t digits = 0;
    for (; *text >= u'0' && *text <= u'9'; text++, digits++)
        processId = processId * 10 + static_cast<uint32_t>(*text - u'0');
    // More than ten digits are refused, which also discards a sum that wrapped; 4294967296 has ten
    // but exceeds 32 bits. The dash is consumed last, only when the number holds.
    if (digits == 0 || digits > 10 || processId > UINT32_MAX || *text++ != u'-')
        return 0;
    uint32_t units = 0;
    for (; *text != 0; text++, units++)
        if (!isRandomUnit(*text))
            return 0;
    return units == RANDOM_UNITS ? static_cast<uint32_t>(processId) : 0;
}

// The process id that a sibling's suffix (the text after the folder's name) names, or 0.
uint32_t suffixProcessId(const char16_t* suffix) {
    if (*suffix++ != u'.')
        return 0;
    static const char16_t* const KINDS[] = {SIBLING_PARTIAL, SIBLING_RUN, SIBLING_OLD};
    for (const char16_t* kind : KINDS) {
        uint32_t length = wideLength(kind);
        // No kind begins another, so the first match decides; "running-..." matches "run" and then
        // fails for want of the dash.
        if (startsWith(suffix, kind, length))
            return siblingProcessId(suffix + length);
    }
    return 0;
}

void composeInside(const char16_t* folder, const char16_t* name, char16_t out[PATH_CAPACITY]) {
    const char16_t separator[2] = {PATH_SEPARATOR, 0};
    wideCopy(out, PATH_CAPACITY, folder);
    wideAppend(out, PATH_CAPACITY, separator);
    wideAppend(out, PATH_CAPACITY, name);
}

} // namespace

uint32_t formatCacheMarker(const char16_t* archiveId, ArchiveTotals totals, char out[CACHE_MARKER_CAPACITY]) {
    char id[24] = {};
    // At most 23 id characters are taken, so the line needs no more than 23 + 1 + 20 + 1 + 20 + 1
    // = 66 bytes and fits the buffer with its NUL.
    for (uint32_t i = 0; i < sizeof id - 1 && archiveId[i] != 0; i++)
        id[i] = archiveId[i] < 0x80 ? static_cast<char>(archiveId[i]) : '?';
    int length = snprintf(out, CACHE_MARKER_CAPACITY, "%s %llu %llu\n", id,
                          static_cast<unsigned long long>(totals.files),
                          static_cast<unsigned long long>(totals.bytes));
    return length < 0 ? 0 : static_cast<uint32_t>(length);
}

bool isOurCacheFolder(const char16_t* folder, const char16_t* archiveId, ArchiveTotals totals) {
    if (platformCheckPrivateDirectory(folder) != 0)
        return false;
    // An elevated run loads nothing that a process of lower integrity could have written.
    uint32_t ownLevel = platformOwnLabelLevel();
    if (ownLevel != 0 && platformFolderLabelLevel(folder) < ownLevel)
        return false;
    char16_t markerPath[PATH_CAPACITY];
    composeInside(folder, CACHE_MARKER_NAME, markerPath);
    char expected[CACHE_MARKER_CAPACITY];
    char found[CACHE_MARKER_CAPACITY];
    uint32_t expectedLength = formatCacheMarker(archiveId, totals, expected);
    uint32_t foundLength = 0;
    return platformReadSmallFile(markerPath, found, sizeof found, &foundLength) == 0 &&
           foundLength == expectedLength && memcmp(found, expected, expectedLength) == 0;
}

bool writeCacheMarker(FolderAnchor anchor, const char16_t* folder, const char16_t* archiveId,
                      ArchiveTotals totals, Failure* failure) {
    char marker[CACHE_MARKER_CAPACITY];
    uint32_t length = formatCacheMarker(archiveId, totals, marker);
    // The folder was made before its names were known to fit below it.
    if (wideLength(folder) + 1 + wideLength(CACHE_MARKER_NAME) + 1 > PATH_CAPACITY)
        return failWithAbort(failure);
    char16_t markerPath[PATH_CAPACITY];
    composeInside(folder, CACHE_MARKER_NAME, markerPath);
    FileHandle file = 0;
    if (platformCreateFile(anchor, markerPath, &file) != 0)
        return failWithOpenForWriting(failure, markerPath);
    PlatformError error = platformWriteFile(file, marker, length);
    if (error == 0)
        error = platformFlushFile(file);
    bool written = error == 0;
    PlatformError closeError = platformCloseFile(file);
    if (closeError != 0 && written) {
        written = false;
        error = closeError;
    }
    if (!written)
        return failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
    return true;
}

void makeSiblingPath(const char16_t* folder, const char16_t* kind, char16_t out[PATH_CAPACITY]) {
    // Room is asked for the longest kind whichever one is given, so the appends below fit.
    if (wideLength(folder) + SIBLING_SUFFIX_UNITS + 1 > PATH_CAPACITY)
        fatalBadSpec(targetDirectorySpec);
    char number[16];
    snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(platformProcessId()));
    char16_t random[RANDOM_UNITS + 1];
    makeRandomValue(randomSeed(), random);
    wideCopy(out, PATH_CAPACITY, folder);
    wideAppend(out, PATH_CAPACITY, u".");
    wideAppend(out, PATH_CAPACITY, kind);
    wideAppend(out, PATH_CAPACITY, u"-");
    uint32_t length = wideLength(out);
    for (const char* digit = number; *digit != 0; digit++)
        out[length++] = static_cast<char16_t>(*digit);
    out[length] = 0;
    wideAppend(out, PATH_CAPACITY, u"-");
    wideAppend(out, PATH_CAPACITY, random);
}

bool isSiblingSuffix(const char16_t* suffix) {
    return suffixProcessId(suffix) != 0;
}

void removeAbandonedSiblings(const char16_t* folder) {
    char16_t parent[PATH_CAPACITY];
    int32_t cut = 0;
    if (wideLength(folder) + SIBLING_SUFFIX_UNITS + 1 > PATH_CAPACITY ||
        !parentFolder(folder, parent, PATH_CAPACITY, &cut))
        return;
    const char16_t* base = folder + cut + 1;
    uint32_t baseLength = wideLength(base);
    FolderCursor cursor = 0;
    if (platformOpenFolder(0, parent, &cursor) != 0)
        return;
    char16_t name[LISTING_NAME_CAPACITY];
    ListingHandle listing = 0;
    for (bool more = platformListFolder(cursor, &listing, name) == 0; more;
         more = platformFindNext(listing, name) == 0) {
        if (!startsWith(name, base, baseLength))
            continue;
        if (suffixProcessId(name + baseLength) == 0)
            continue;
        char16_t path[PATH_CAPACITY];
        wideCopy(path, PATH_CAPACITY, folder);
        wideAppend(path, PATH_CAPACITY, name + baseLength);
        // Only a folder that could be ours, and only once nobody runs from it or fills it: the lock
        // tells, whichever host or PID namespace its run is in.
        if (platformCheckPrivateDirectory(path) == 0)
            removeIfAbandoned(path);
    }
    platformFindClose(listing);
    platformCloseFolder(cursor);
}
