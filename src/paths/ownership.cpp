#include "ownership.h"

#include "../diagnostics/fatal.h"
#include "../format/folders.h"
#include "../format/limits.h"
#include "cache.h"
#include "directories.h"
#include "remove.h"
#include "text.h"

namespace {

// Held until the process ends: the instance runs from the folder as long as it lives.
FolderLock instanceLock;

constexpr int REMOVAL_ATTEMPTS = 20;
constexpr uint32_t REMOVAL_PAUSE_MS = 100;
// How long the parent looks for the lock to come free before it leaves the folder to a process of its
// own: the user's command waits that long at most for instances that outlive the application.
constexpr int LOCK_ATTEMPTS = 10;
constexpr uint32_t LOCK_PAUSE_MS = 50;

void composeInside(const char16_t* folder, const char16_t* name, char16_t out[PATH_CAPACITY]) {
    const char16_t separator[2] = {PATH_SEPARATOR, 0};
    wideCopy(out, PATH_CAPACITY, folder);
    wideAppend(out, PATH_CAPACITY, separator);
    wideAppend(out, PATH_CAPACITY, name);
}

// Holding the lock alone. Windows deletes the lock file only once its handle is closed, so the folder
// itself may go only after the lock is given up; nobody can take it then, as the file is going. A
// folder that cannot be removed whole gets its lock file back, so that a later run finds it ours.
bool removeWhileLocked(const char16_t* folder, FolderAnchor anchor, FolderLock lock, int attempts) {
    bool removed = removeTree(folder, anchor);
    platformUnlockFolder(lock);
    for (int attempt = 1; attempt < attempts && !removed; attempt++) {
        if (attempt > 1)
            platformSleep(REMOVAL_PAUSE_MS);
        removed = removeTree(folder, anchor);
    }
    if (!removed) {
        FolderLock mark = 0;
        if (platformCreateFolderLock(folder, &mark) == 0)
            platformUnlockFolder(mark);
        return false;
    }
    return true;
}

// Waits for the last instance that runs from the folder to let go of it.
bool removeWhenUnlocked(const char16_t* folder) {
    FolderLock lock = 0;
    return platformLockFolder(folder, FOLDER_LOCK_WAIT, &lock) == 0 &&
           removeWhileLocked(folder, 0, lock, REMOVAL_ATTEMPTS);
}

void removeRetried(const char16_t* folder, const FolderRecord* folders) {
    for (int attempt = 0; attempt < REMOVAL_ATTEMPTS; attempt++) {
        if (removeTree(folder, folders->anchor))
            return removeMadeAncestors(folders, folder);
        platformSleep(REMOVAL_PAUSE_MS);
    }
}

// A kept folder is never a killed run's per-run folder, whoever's launcher named it alike.
void reclaimRunFolder(const char16_t* path) {
    char16_t marker[PATH_CAPACITY];
    if (wideLength(path) + 1 + wideLength(CACHE_MARKER_NAME) + 1 > PATH_CAPACITY)
        return;
    composeInside(path, CACHE_MARKER_NAME, marker);
    if (platformCheckPrivateDirectory(path) == 0 && pathIsMissing(marker))
        removeIfAbandoned(path);
}

bool startsWith(const char16_t* text, const char16_t* prefix, uint32_t length) {
    for (uint32_t i = 0; i < length; i++)
        if (text[i] != prefix[i])
            return false;
    return true;
}

} // namespace

bool claimNewFolder(const char16_t* folder, FolderLock* lock, Failure* failure) {
    *lock = 0;
    PlatformError error = platformCreateFolderLock(folder, lock);
    if (error != 0)
        return failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
    return true;
}

bool holdFolderWhileRunning(const char16_t* folder, uint32_t* error) {
    if (instanceLock != 0)
        return true;
    *error = platformLockFolder(folder, FOLDER_LOCK_SHARED, &instanceLock);
    return *error == 0;
}

bool hasFolderLock(const char16_t* folder) {
    char16_t path[PATH_CAPACITY];
    composeInside(folder, FOLDER_LOCK_NAME, path);
    return !pathIsMissing(path);
}

bool removeIfAbandoned(const char16_t* folder) {
    FolderLock lock = 0;
    if (platformLockFolder(folder, FOLDER_LOCK_ALONE, &lock) != 0)
        return false;
    return removeWhileLocked(folder, 0, lock, 2);
}

void removeOwnFolder(const char16_t* folder, FolderLock* ownLock, const FolderRecord* folders) {
    platformUnlockFolder(*ownLock);
    *ownLock = 0;
    FolderLock lock = 0;
    for (int attempt = 0;; attempt++) {
        PlatformError error = platformLockFolder(folder, FOLDER_LOCK_ALONE, &lock);
        if (error == 0) {
            if (removeWhileLocked(folder, folders->anchor, lock, REMOVAL_ATTEMPTS))
                removeMadeAncestors(folders, folder);
            return;
        }
        if (error != ERROR_LOCK_HELD)
            return removeRetried(folder, folders);
        // A child that was just ended may not have let go yet.
        if (attempt == LOCK_ATTEMPTS)
            break;
        platformSleep(LOCK_PAUSE_MS);
    }
    // Instances the application started still run from it: the user's command does not wait for them.
    bool detached = false;
    if (platformDetach(folder, &detached) != 0 || !detached)
        return;
    if (removeWhenUnlocked(folder))
        removeMadeAncestors(folders, folder);
    platformExit(0);
}

bool removeHandedOverFolder() {
    char16_t folder[PATH_CAPACITY];
    if (!platformHandedOverFolder(folder, PATH_CAPACITY))
        return false;
    // Only a folder that still proves a run's: private, with its lock file.
    if (platformCheckPrivateDirectory(folder) == 0 && hasFolderLock(folder))
        removeWhenUnlocked(folder);
    return true;
}

void removeAbandonedRunFolders(const char16_t* runFolder, const char16_t* spec) {
    int32_t specCut = wideFindLast(spec, u'/');
    int32_t backslash = wideFindLast(spec, u'\\');
    const char16_t* last = spec + (backslash > specCut ? backslash : specCut) + 1;
    uint32_t prefixLength = 0;
    while (last[prefixLength] != 0 && last[prefixLength] != u'{')
        prefixLength++;
    char16_t parent[PATH_CAPACITY];
    int32_t cut = 0;
    if (!parentFolder(runFolder, parent, PATH_CAPACITY, &cut))
        return;
    // Nothing is removed from a folder that someone else can change.
    if (pathIsMissing(parent))
        return;
    requireTrustedPath(parent);
    // A name without a placeholder is the same in every run: a killed run's folder blocks this one.
    if (prefixLength == 0 || last[prefixLength] == 0)
        return reclaimRunFolder(runFolder);
    FolderCursor cursor = 0;
    if (platformOpenFolder(0, parent, &cursor) != 0)
        return;
    char16_t name[LISTING_NAME_CAPACITY];
    ListingHandle listing = 0;
    for (bool more = platformListFolder(cursor, &listing, name) == 0; more;
         more = platformFindNext(listing, name) == 0) {
        if (!startsWith(name, last, prefixLength) ||
            wideLength(parent) + 2 + wideLength(name) > PATH_CAPACITY)
            continue;
        char16_t path[PATH_CAPACITY];
        wideCopy(path, PATH_CAPACITY, parent);
        if (wideLength(parent) == static_cast<uint32_t>(cut)) {
            const char16_t separator[2] = {PATH_SEPARATOR, 0};
            wideAppend(path, PATH_CAPACITY, separator);
        }
        wideAppend(path, PATH_CAPACITY, name);
        reclaimRunFolder(path);
    }
    platformFindClose(listing);
    platformCloseFolder(cursor);
}
