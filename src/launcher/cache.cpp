// A launcher that keeps its folder between runs. A folder that proves ours and whole is loaded from
// in this process; otherwise this run unpacks into a sibling, which takes the folder's place in one
// rename when it can, and else serves this run alone as a per-run folder would.
#include "../paths/cache.h"
#include "../diagnostics/fatal.h"
#include "../paths/directories.h"
#include "../paths/environment.h"
#include "../paths/ownership.h"
#include "../paths/remove.h"
#include "../paths/spec.h"
#include "../paths/text.h"
#include "../payload/extract.h"
#include "launcher.h"

#include <cstdlib>

namespace {

enum CachePlan { PLAN_FIRST, PLAN_REPAIR, PLAN_BESIDE };

char16_t cacheFolder[PATH_CAPACITY];
CachePlan plan;
ArchiveTotals totals;

// The files are then looked at relative to the open folder, never through a link.
bool anchorCacheFolder() {
    uint32_t error = 0;
    return platformAnchorFolder(cacheFolder, &error);
}

// Nothing found there is looked at, let alone trusted or removed, unless nobody else can change the
// way to it (a way still to be made is checked as the sibling is made).
void requireTrustedParent() {
    char16_t parent[PATH_CAPACITY];
    wideCopy(parent, PATH_CAPACITY, cacheFolder);
    int32_t cut = wideFindLast(parent, PATH_SEPARATOR);
    if (cut > 0)
        parent[cut] = 0;
    if (platformFileAttributes(parent) != ATTRIBUTES_NOT_FOUND)
        requireTrustedPath(parent);
}

bool cacheFolderIsWhole(BlobReader reader) {
    return isOurCacheFolder(cacheFolder, buildArchiveId, totals) && folderHoldsEntries(reader, cacheFolder);
}

// The child finds the sibling by the part it adds to the folder's name; the folder goes at the end.
void runFromSibling() {
    setEnvironmentEverywhere(SIBLING_VARIABLE, run.targetDirectory + wideLength(cacheFolder));
}

// The sibling is the folder now, and stays.
void keepSibling() {
    run.removeTargetOnExit = false;
}

void replaceDamagedFolder() {
    char16_t aside[PATH_CAPACITY];
    makeSiblingPath(cacheFolder, SIBLING_OLD, aside);
    uint32_t error = 0;
    // Windows refuses while a file inside is in use.
    if (!platformRenameFolder(cacheFolder, aside, &error))
        return runFromSibling();
    if (!platformRenameFolder(run.targetDirectory, cacheFolder, &error))
        runFromSibling();
    else
        keepSibling();
    // Best effort: a folder that a run still runs from is removed by a later run once it has ended. One
    // without a lock file (an older launcher's) is this run's to remove.
    if (!removeIfAbandoned(aside) && !hasFolderLock(aside))
        removeTree(aside);
}

void publishFirstFolder(BlobReader reader) {
    uint32_t error = 0;
    if (platformRenameFolder(run.targetDirectory, cacheFolder, &error))
        return keepSibling();
    // Another first run finished first: its folder serves this run too, once it proves whole.
    if (error == ERROR_EXISTS && cacheFolderIsWhole(reader)) {
        removeTargetDirectory();
        run.removeTargetOnExit = false;
        return;
    }
    runFromSibling();
}

} // namespace

void prepareCachedFolder(BlobReader reader, ArchiveTotals archiveTotals) {
    wideCopy(cacheFolder, PATH_CAPACITY, run.targetDirectory);
    requireTrustedParent();
    removeAbandonedSiblings(cacheFolder);
    totals = archiveTotals;
    if (platformFileAttributes(cacheFolder) == ATTRIBUTES_NOT_FOUND) {
        plan = PLAN_FIRST;
    } else if (!isOurCacheFolder(cacheFolder, buildArchiveId, totals)) {
        // Someone else's folder, a file or a link: never touched.
        plan = PLAN_BESIDE;
    } else if (anchorCacheFolder() && folderHoldsEntries(reader, cacheFolder)) {
        runFromCacheFolder(reader);
    } else {
        plan = PLAN_REPAIR;
    }
    makeSiblingPath(cacheFolder, plan == PLAN_BESIDE ? SIBLING_RUN : SIBLING_PARTIAL, run.targetDirectory);
}

void publishCachedFolder(BlobReader reader) {
    if (plan == PLAN_BESIDE)
        return runFromSibling();
    writeCacheMarker(run.targetDirectory, buildArchiveId, totals);
    // Later runs trust it by its sizes alone: after a power loss it must not hold files of the right
    // size and the wrong contents.
    uint32_t error = 0;
    if (!platformFlushFolder(run.targetDirectory, &error))
        fatalSystemError(MESSAGE_UNPACK_FAILED, error);
    if (plan == PLAN_REPAIR)
        replaceDamagedFolder();
    else
        publishFirstFolder(reader);
}

// As a child would run it, with this process as its own parent: an application that starts itself
// again gets a child that finds the same folder.
void runFromCacheFolder(BlobReader reader) {
    wideCopy(run.targetDirectory, PATH_CAPACITY, cacheFolder);
    // Kept from a swap by another run that finds it damaged, while this one runs from it.
    uint32_t error = 0;
    holdFolderWhileRunning(run.targetDirectory, &error);
    publishLaunchVariables(run.argv);
    char16_t mainDllPath[PATH_CAPACITY];
    firstEntryPath(reader, run.targetDirectory, mainDllPath);
    runMainDll(mainDllPath);
}

// The child of a parent that runs from a sibling of the kept folder loads from that sibling.
void addSiblingSuffix() {
    char16_t* suffix = readEnvironmentNarrow(SIBLING_VARIABLE);
    if (suffix == nullptr)
        return;
    if (!isSiblingSuffix(suffix) || wideLength(run.targetDirectory) + wideLength(suffix) + 1 > PATH_CAPACITY)
        fatalBadSpec(targetDirectorySpec);
    wideAppend(run.targetDirectory, PATH_CAPACITY, suffix);
    free(suffix);
}
