#include "directories.h"

#include "../diagnostics/fatal.h"
#include "../format/limits.h"
#include "../platform/platform.h"
#include "spec.h"
#include "text.h"

#include <cstdio>

namespace {

// A copy that cannot be made is simply not remembered; the path is then asked for again next time.
void rememberDirectory(FolderRecord* record, const char16_t* path) {
    if (record->knownCount >= MAX_REMEMBERED_DIRECTORIES)
        return;
    char16_t* copy = wideDuplicate(path);
    if (copy != nullptr)
        record->known[record->knownCount++] = copy;
}

// The profile folder is entry 0: it exists, and asking to create it would only cost a call. A user
// without one (a container's arbitrary id, a service account) goes without the shortcut: an empty
// entry 0, which no path matches, keeps it from being looked up again.
void rememberProfileDirectory(FolderRecord* record) {
    if (record->knownCount > 0)
        return;
    char16_t home[PATH_CAPACITY];
    if (!expandSpec(home, u"{HOME}", PATH_CAPACITY))
        home[0] = 0;
    rememberDirectory(record, home);
}

// Newest first: files come folder by folder, so the folder asked for is nearly always the one made
// last, and the scan stops at once instead of comparing the whole list for every file.
bool isRemembered(const FolderRecord* record, const char16_t* path) {
    for (int32_t i = record->knownCount - 1; i >= 0; i--)
        if (wideEqual(record->known[i], path))
            return true;
    return false;
}

bool isBareDrive(const char16_t* path) {
    return path[0] != 0 && path[1] == u':' && path[2] == 0;
}

// The last separator at position 1 or later: a leading one names the root, not a parent.
int32_t parentCut(const char16_t* path) {
    int32_t last = wideFindLast(path, PATH_SEPARATOR);
    return last >= 1 ? last : -1;
}

// A folder that has to be made on the way to the per-run folder is made owner-only too. One that
// appeared meanwhile (another run of ours made it) is used when it is private and ours, and is not
// this run's to remove.
bool makePrivateAncestor(FolderRecord* record, const char16_t* path, Failure* failure) {
    PlatformError error = platformMakePrivateDirectory(path);
    if (error == 0) {
        if (record->madeAncestorCount < sizeof record->madeAncestorEnds / sizeof record->madeAncestorEnds[0])
            record->madeAncestorEnds[record->madeAncestorCount++] = static_cast<uint16_t>(wideLength(path));
        return true;
    }
    if (error != ERROR_EXISTS || (error = platformCheckPrivateDirectory(path)) != 0)
        return failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
    return true;
}

} // namespace

bool pathIsMissing(const char16_t* path) {
    uint32_t attributes = 0;
    return platformFileAttributes(path, &attributes) == 0 && attributes == ATTRIBUTES_NOT_FOUND;
}

bool makeDirectory(FolderRecord* record, const char16_t* path) {
    rememberProfileDirectory(record);
    if (isRemembered(record, path) || isBareDrive(path))
        return true;
    PlatformError error = platformCreateDirectory(record->anchor, path);
    if (error != 0 && error != ERROR_EXISTS)
        return false;
    rememberDirectory(record, path);
    return true;
}

// Climbs while a level cannot be made, then makes the levels below the first one that could be made,
// from the top down. Each level is cut out of one buffer in place, so a path of two thousand levels
// needs no more stack than a short one.
void makeParentDirectories(FolderRecord* record, const char16_t* filePath) {
    char16_t path[PATH_CAPACITY];
    wideCopy(path, PATH_CAPACITY, filePath);
    int32_t fileCut = parentCut(path);
    if (fileCut < 0)
        return;
    path[fileCut] = 0;
    if (makeDirectory(record, path))
        return;
    for (;;) {
        int32_t cut = parentCut(path);
        if (cut < 0) {
            makeDirectory(record, path);
            break;
        }
        path[cut] = 0;
        if (makeDirectory(record, path))
            break;
    }
    for (uint32_t end = wideLength(path); end != static_cast<uint32_t>(fileCut);) {
        path[end] = PATH_SEPARATOR;
        end += 1 + wideLength(path + end + 1);
        makeDirectory(record, path);
    }
}

bool makeTargetDirectory(FolderRecord* record, const char16_t* path, Failure* failure) {
    rememberProfileDirectory(record);
    record->madeAncestorCount = 0;
    char16_t ancestor[PATH_CAPACITY];
    wideCopy(ancestor, PATH_CAPACITY, path);
    int32_t ownCut = parentCut(ancestor);
    if (ownCut >= 0) {
        // Up to the nearest ancestor that exists; those are used as they are.
        ancestor[ownCut] = 0;
        while (!isBareDrive(ancestor) && pathIsMissing(ancestor)) {
            int32_t cut = parentCut(ancestor);
            if (cut < 0) {
                if (!makePrivateAncestor(record, ancestor, failure))
                    return false;
                break;
            }
            ancestor[cut] = 0;
        }
        // Another user who may change a folder on the way could put a link in place of what this run
        // makes, between its checks and the load.
        if (!checkTrustedPath(ancestor, failure))
            return false;
        // The missing ones are made as private as the folder itself.
        for (uint32_t end = wideLength(ancestor); end != static_cast<uint32_t>(ownCut);) {
            ancestor[end] = PATH_SEPARATOR;
            end += 1 + wideLength(ancestor + end + 1);
            if (!makePrivateAncestor(record, ancestor, failure))
                return false;
        }
    }
    // Anything already at the path, whoever made it, is not ours to fill or to remove.
    PlatformError error = platformMakePrivateDirectory(path);
    if (error != 0)
        return failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
    if (!isRemembered(record, path))
        rememberDirectory(record, path);
    return true;
}

bool checkTrustedPath(const char16_t* existingFolder, Failure* failure) {
    char untrusted[UNTRUSTED_PATH_BYTES];
    PlatformError error = platformCheckTrustedPath(existingFolder, untrusted, sizeof untrusted);
    if (error == 0)
        return true;
    failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
    snprintf(failure->text, sizeof failure->text, "another user may change '%s'", untrusted);
    return false;
}

void requireTrustedPath(const char16_t* existingFolder) {
    // Off the stack, as the line it becomes: the process ends with it.
    static Failure failure;
    if (!checkTrustedPath(existingFolder, &failure))
        reportFailure(&failure);
}

void removeMadeAncestors(const FolderRecord* record, const char16_t* path) {
    char16_t ancestor[PATH_CAPACITY];
    for (uint32_t i = record->madeAncestorCount; i > 0; i--) {
        wideCopy(ancestor, PATH_CAPACITY, path);
        ancestor[record->madeAncestorEnds[i - 1]] = 0;
        if (platformRemoveDirectory(ancestor) != 0)
            return;
    }
}

bool parentFolder(const char16_t* path, char16_t* out, uint32_t capacity, int32_t* cut) {
    *cut = wideFindLast(path, PATH_SEPARATOR);
    if (*cut < 0)
        return false;
    wideCopy(out, capacity, path);
    uint32_t end = static_cast<uint32_t>(*cut);
    if (end == 0 || out[end - 1] == u':')
        end++;
    out[end] = 0;
    return true;
}
