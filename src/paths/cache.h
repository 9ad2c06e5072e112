// A kept folder (a launcher packed with --cache): the marker that makes it ours, the checks before a
// run loads from it, and the siblings a run unpacks into beside it.
#pragma once

#include "../diagnostics/fatal.h"
#include "../format/limits.h"
#include "../platform/platform.h"

#include <cstdint>

// Written last into a complete folder, so that a folder with it holds the whole archive it names.
constexpr char16_t CACHE_MARKER_NAME[] = u".bralix-cache";
constexpr uint32_t CACHE_MARKER_CAPACITY = 96;

// What a folder must hold: the number of files and their bytes, from the file table.
struct ArchiveTotals {
    uint64_t files;
    uint64_t bytes;
};

// "<archive id> <files> <bytes>\n"; its length in bytes.
uint32_t formatCacheMarker(const char16_t* archiveId, ArchiveTotals totals, char out[CACHE_MARKER_CAPACITY]);
// Whether this run may trust an existing folder as its own kept folder: a real folder (no link) of
// this user that nobody else may write to, labelled at least at this run's own integrity level when
// it runs elevated, and holding the marker of this very archive.
bool isOurCacheFolder(const char16_t* folder, const char16_t* archiveId, ArchiveTotals totals);
// Writes the marker into a folder being filled; false with the failure (the unpack message, the open
// message naming the marker) when it cannot. anchor: the one that holds the folder.
bool writeCacheMarker(FolderAnchor anchor, const char16_t* folder, const char16_t* archiveId,
                      ArchiveTotals totals, Failure* failure);

// The sibling kinds: a folder being filled, a per-run folder beside one that is not ours, and a
// damaged folder moved aside to be removed.
constexpr char16_t SIBLING_PARTIAL[] = u"partial";
constexpr char16_t SIBLING_RUN[] = u"run";
constexpr char16_t SIBLING_OLD[] = u"old";
// folder + "." + kind + "-" + process id + "-" + random: unique to this run. A folder too long for it
// is a bad spec.
void makeSiblingPath(const char16_t* folder, const char16_t* kind, char16_t out[PATH_CAPACITY]);
// Whether a text is the part that a sibling adds to its folder's name (".run-12-AbC..."), as a child
// receives it from its parent.
bool isSiblingSuffix(const char16_t* suffix);
// Removes the siblings of a folder that nobody holds the lock of any more: a run that was killed
// leaves them. Called before this run makes a sibling of its own.
void removeAbandonedSiblings(const char16_t* folder);
