#include "remove.h"

#include "../diagnostics/fatal.h"
#include "../launcher/launcher.h"
#include "../platform/platform.h"
#include "text.h"

#include <cstdlib>
#include <cstring>

namespace {

// A folder whose entries are being removed. Its names are read in one go and the listing is closed
// at once, so a deep tree holds no open listing per level; the folders still pending live on the heap,
// so a deep tree costs no stack either, on whichever thread the removal runs.
struct PendingFolder {
    char16_t* path;
    char16_t* names; // each name followed by its NUL, in listing order
    uint32_t namesLength;
    uint32_t cursor;
    bool result;
};

struct PendingFolders {
    PendingFolder* folders;
    uint32_t count;
    uint32_t capacity;
};

bool isDotOrDotDot(const char16_t* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

bool appendName(PendingFolder* folder, uint32_t* namesCapacity, const char16_t* name) {
    uint32_t length = wideLength(name);
    if (folder->namesLength + length + 1 > *namesCapacity) {
        uint32_t grown = (*namesCapacity + length + 1) * 2;
        char16_t* names = static_cast<char16_t*>(realloc(folder->names, grown * sizeof(char16_t)));
        if (names == nullptr)
            return false;
        folder->names = names;
        *namesCapacity = grown;
    }
    memcpy(folder->names + folder->namesLength, name, (length + 1) * sizeof(char16_t));
    folder->namesLength += length + 1;
    return true;
}

// Reads every name of the folder but "." and "..". False when the folder cannot be listed (or the
// names cannot be kept): then nothing in it is attempted.
bool readNames(PendingFolder* folder) {
    char16_t pattern[PATH_CAPACITY];
    wideCopy(pattern, PATH_CAPACITY, folder->path);
    const char16_t suffix[] = {PATH_SEPARATOR, u'*'};
    wideAppendUnits(pattern, PATH_CAPACITY, suffix, 2);
    char16_t name[LISTING_NAME_CAPACITY] = {};
    ListingHandle listing = platformFindFirst(pattern, name);
    if (listing == 0)
        return false;
    uint32_t namesCapacity = 0;
    bool kept = true;
    do {
        name[LISTING_NAME_CAPACITY - 1] = 0;
        if (!isDotOrDotDot(name) && !appendName(folder, &namesCapacity, name))
            kept = false;
    } while (kept && platformFindNext(listing, name));
    platformFindClose(listing);
    return kept;
}

void releaseFolder(PendingFolder* folder) {
    free(folder->path);
    free(folder->names);
}

// Lists a real folder and puts it on top of the pending ones. False when it cannot be listed.
bool pushFolder(PendingFolders* pending, const char16_t* path) {
    if (pending->count == pending->capacity) {
        uint32_t grown = pending->capacity == 0 ? 16 : pending->capacity * 2;
        PendingFolder* folders =
            static_cast<PendingFolder*>(realloc(pending->folders, grown * sizeof(PendingFolder)));
        if (folders == nullptr)
            return false;
        pending->folders = folders;
        pending->capacity = grown;
    }
    PendingFolder folder = {wideDuplicate(path), nullptr, 0, 0, true};
    if (folder.path == nullptr || !readNames(&folder)) {
        releaseFolder(&folder);
        return false;
    }
    pending->folders[pending->count++] = folder;
    return true;
}

// A file or a link: the link itself goes, never what it points to.
bool removeEntry(const char16_t* path, uint32_t attributes) {
    if (attributes == ATTRIBUTES_NOT_FOUND)
        return true;
    if (attributes == ATTRIBUTES_FAILED)
        return false;
    if ((attributes & ATTRIBUTE_REPARSE_POINT) != 0 && (attributes & ATTRIBUTE_DIRECTORY) != 0)
        return platformRemoveDirectory(path);
    return platformDeleteFile(path);
}

bool isRealFolder(uint32_t attributes) {
    return attributes != ATTRIBUTES_NOT_FOUND && attributes != ATTRIBUTES_FAILED &&
           (attributes & ATTRIBUTE_DIRECTORY) != 0 && (attributes & ATTRIBUTE_REPARSE_POINT) == 0;
}

// Each folder's entries go first, in listing order, and a failed one does not stop the others; then
// the folder itself is attempted, even when an entry failed.
bool removeFolderTree(const char16_t* root) {
    PendingFolders pending = {nullptr, 0, 0};
    bool result = false;
    if (pushFolder(&pending, root)) {
        char16_t entryPath[PATH_CAPACITY];
        while (pending.count > 0) {
            PendingFolder* top = &pending.folders[pending.count - 1];
            if (top->cursor < top->namesLength) {
                const char16_t* name = top->names + top->cursor;
                top->cursor += wideLength(name) + 1;
                wideCopy(entryPath, PATH_CAPACITY, top->path);
                wideAppendUnits(entryPath, PATH_CAPACITY, &PATH_SEPARATOR, 1);
                wideAppend(entryPath, PATH_CAPACITY, name);
                uint32_t attributes = platformFileAttributes(entryPath);
                if (!isRealFolder(attributes))
                    top->result = removeEntry(entryPath, attributes) && top->result;
                else if (!pushFolder(&pending, entryPath))
                    pending.folders[pending.count - 1].result = false;
                continue;
            }
            bool removed = platformRemoveDirectory(top->path) && top->result;
            releaseFolder(top);
            pending.count--;
            if (pending.count > 0)
                pending.folders[pending.count - 1].result =
                    removed && pending.folders[pending.count - 1].result;
            else
                result = removed;
        }
    }
    free(pending.folders);
    return result;
}

} // namespace

// Only a path that is not there is nothing to remove; any other failed query leaves it in place, and
// the caller's retries go on.
bool removeTree(const char16_t* path) {
    uint32_t attributes = platformFileAttributes(path);
    if (!isRealFolder(attributes))
        return removeEntry(path, attributes);
    return removeFolderTree(path);
}
