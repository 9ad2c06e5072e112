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

// The files are then looked at relative to the open folder, never through a link.
bool anchorCacheFolder() {
    return platformOpenAnchor(run.kept.folder, &run.extraction.folders.anchor) == 0;
}

// Nothing found there is looked at, let alone trusted or removed, unless nobody else can change the
// way to it (a way still to be made is checked as the sibling is made).
void requireTrustedParent() {
    char16_t parent[PATH_CAPACITY];
    wideCopy(parent, PATH_CAPACITY, run.kept.folder);
    int32_t cut = wideFindLast(parent, PATH_SEPARATOR);
    if (cut > 0)
        parent[cut] = 0;
    if (!pathIsMissing(parent))
        requireTrustedPath(parent);
}

bool keptFolderIsWhole(BlobReader reader) {
    // Held by no anchor: the sibling's is no way to it.
    return isOurCacheFolder(run.kept.folder, buildArchiveId, run.kept.totals) &&
           folderHoldsEntries(reader, 0, run.kept.folder);
}

// The child finds the sibling by the part it adds to the folder's name; the folder goes at the end.
void runFromSibling() {
    setEnvironmentEverywhere(SIBLING_VARIABLE, run.targetDirectory + wideLength(run.kept.folder));
}

// The sibling is the folder now, and stays.
void keepSibling() {
    run.removeTargetOnExit = false;
}

void replaceDamagedFolder() {
    char16_t aside[PATH_CAPACITY];
    makeSiblingPath(run.kept.folder, SIBLING_OLD, aside);
    // Windows refuses while a file inside is in use.
    if (platformRenameFolder(run.kept.folder, aside) != 0)
        return runFromSibling();
    if (platformRenameFolder(run.targetDirectory, run.kept.folder) != 0)
        runFromSibling();
    else
        keepSibling();
    // Best effort: a folder that a run still runs from is removed by a later run once it has ended. One
    // without a lock file (an older launcher's) is this run's to remove.
    if (!removeIfAbandoned(aside) && !hasFolderLock(aside))
        removeTree(aside);
}

void publishFirstFolder(BlobReader reader) {
    PlatformError error = platformRenameFolder(run.targetDirectory, run.kept.folder);
    if (error == 0)
        return keepSibling();
    // Another first run finished first: its folder serves this run too, once it proves whole.
    if (error == ERROR_EXISTS && keptFolderIsWhole(reader)) {
        removeTargetDirectory();
        run.removeTargetOnExit = false;
        return;
    }
    runFromSibling();
}

} // namespace

void prepareCachedFolder(BlobReader reader, ArchiveTotals archiveTotals) {
    wideCopy(run.kept.folder, PATH_CAPACITY, run.targetDirectory);
    requireTrustedParent();
    removeAbandonedSiblings(run.kept.folder);
    run.kept.totals = archiveTotals;
    if (pathIsMissing(run.kept.folder)) {
        run.kept.plan = PLAN_FIRST;
    } else if (!isOurCacheFolder(run.kept.folder, buildArchiveId, run.kept.totals)) {
        // Someone else's folder, a file or a link: never touched.
        run.kept.plan = PLAN_BESIDE;
    } else if (anchorCacheFolder() &&
               folderHoldsEntries(reader, run.extraction.folders.anchor, run.kept.folder)) {
        runFromCacheFolder(reader);
    } else {
        run.kept.plan = PLAN_REPAIR;
    }
    makeSiblingPath(run.kept.folder, run.kept.plan == PLAN_BESIDE ? SIBLING_RUN : SIBLING_PARTIAL,
                    run.targetDirectory);
}

void publishCachedFolder(BlobReader reader) {
    if (run.kept.plan == PLAN_BESIDE)
        return runFromSibling();
    if (!writeCacheMarker(run.extraction.folders.anchor, run.targetDirectory, buildArchiveId, run.kept.totals,
                          &run.failure))
        failRun(&run.failure);
    // Later runs trust it by its sizes alone: after a power loss it must not hold files of the right
    // size and the wrong contents.
    PlatformError error = platformFlushFolder(run.targetDirectory);
    if (error != 0)
        failRunWithSystemError(MESSAGE_UNPACK_FAILED, error);
    if (run.kept.plan == PLAN_REPAIR)
        replaceDamagedFolder();
    else
        publishFirstFolder(reader);
}

// As a child would run it, with this process as its own parent: an application that starts itself
// again gets a child that finds the same folder.
void runFromCacheFolder(BlobReader reader) {
    wideCopy(run.targetDirectory, PATH_CAPACITY, run.kept.folder);
    // Kept from a swap by another run that finds it damaged, while this one runs from it.
    uint32_t error = 0;
    holdFolderWhileRunning(run.targetDirectory, &error);
    publishLaunchVariables(run.argv, &run.ownPath);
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
