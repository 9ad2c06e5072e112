#include "remove.h"

#include "../platform/platform.h"
#include "text.h"

#include <cstdlib>
#include <cstring>

namespace {

// A folder whose entries are being removed. Its names are read in one go and the listing is closed
// at once, so a deep tree holds no open listing per level; the folders still pending live on the heap,
// so a deep tree costs no stack either, on whichever thread the removal runs. The cursor stands in
// the top one.
struct PendingFolder {
    char16_t* names; // each name followed by its NUL, in listing order
    uint32_t namesLength;
    uint32_t cursor;
    // Its name in the folder below it on the stack (within that one's names).
    const char16_t* nameInParent;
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

// Reads every name of the cursor's folder but "." and "..". False when the folder cannot be listed
// (or the names cannot be kept): then nothing in it is attempted.
bool readNames(FolderCursor walk, PendingFolder* folder) {
    char16_t name[LISTING_NAME_CAPACITY] = {};
    ListingHandle listing = 0;
    if (platformListFolder(walk, &listing, name) != 0)
        return false;
    uint32_t namesCapacity = 0;
    bool kept = true;
    do {
        name[LISTING_NAME_CAPACITY - 1] = 0;
        if (!isDotOrDotDot(name) && !appendName(folder, &namesCapacity, name))
            kept = false;
    } while (kept && platformFindNext(listing, name) == 0);
    platformFindClose(listing);
    return kept;
}

// Lists the cursor's folder and puts it on top of the pending ones. False when it cannot be listed.
bool pushFolder(PendingFolders* pending, FolderCursor walk, const char16_t* nameInParent) {
    if (pending->count == pending->capacity) {
        uint32_t grown = pending->capacity == 0 ? 16 : pending->capacity * 2;
        PendingFolder* folders =
            static_cast<PendingFolder*>(realloc(pending->folders, grown * sizeof(PendingFolder)));
        if (folders == nullptr)
            return false;
        pending->folders = folders;
        pending->capacity = grown;
    }
    PendingFolder folder = {nullptr, 0, 0, nameInParent, true};
    if (!readNames(walk, &folder)) {
        free(folder.names);
        return false;
    }
    pending->folders[pending->count++] = folder;
    return true;
}

bool isRealFolder(uint32_t attributes) {
    return attributes != ATTRIBUTES_NOT_FOUND && attributes != ATTRIBUTES_BEYOND &&
           (attributes & ATTRIBUTE_DIRECTORY) != 0 && (attributes & ATTRIBUTE_REPARSE_POINT) == 0;
}

bool isFolderLink(uint32_t attributes) {
    return (attributes & ATTRIBUTE_REPARSE_POINT) != 0 && (attributes & ATTRIBUTE_DIRECTORY) != 0;
}

// A file or a link of the cursor's folder: the link itself goes, never what it points to. A mount
// point stays as it is, with what is mounted there, and so does every folder above it.
bool removeEntry(FolderCursor walk, const char16_t* name, uint32_t attributes) {
    if (attributes == ATTRIBUTES_NOT_FOUND)
        return true;
    if (attributes == ATTRIBUTES_BEYOND)
        return false;
    bool folderLink = isFolderLink(attributes);
    if ((folderLink ? platformRemoveSubfolder(walk, name) : platformDeleteEntry(walk, name)) == 0)
        return true;
    // What the application made read-only gets its rights back, once.
    return platformAllowDeletion(walk, name) &&
           (folderLink ? platformRemoveSubfolder(walk, name) : platformDeleteEntry(walk, name)) == 0;
}

bool enterFolder(FolderCursor walk, const char16_t* name) {
    return platformEnterFolder(walk, name) == 0 ||
           (platformAllowDeletion(walk, name) && platformEnterFolder(walk, name) == 0);
}

// A folder that kept an entry cannot go whatever its rights.
bool removeSubfolder(FolderCursor walk, const char16_t* name, bool emptied) {
    if (platformRemoveSubfolder(walk, name) == 0)
        return emptied;
    return emptied && platformAllowDeletion(walk, name) && platformRemoveSubfolder(walk, name) == 0;
}

// One step of the walk in the top folder: its next entry goes, or the cursor moves into it. False
// when the cursor is lost (it could not come back), which ends the walk.
bool removeNextEntry(PendingFolders* pending, FolderCursor walk) {
    PendingFolder* top = &pending->folders[pending->count - 1];
    const char16_t* name = top->names + top->cursor;
    top->cursor += wideLength(name) + 1;
    uint32_t attributes = 0;
    if (platformEntryAttributes(walk, name, &attributes) != 0) {
        top->result = false;
        return true;
    }
    if (!isRealFolder(attributes)) {
        top->result = removeEntry(walk, name, attributes) && top->result;
        return true;
    }
    if (!enterFolder(walk, name)) {
        top->result = false;
        return true;
    }
    if (pushFolder(pending, walk, name))
        return true;
    // Growing the stack may have moved it.
    pending->folders[pending->count - 1].result = false;
    return platformLeaveFolder(walk) == 0;
}

void releasePending(PendingFolders* pending) {
    for (uint32_t i = 0; i < pending->count; i++)
        free(pending->folders[i].names);
    free(pending->folders);
}

// Each folder's entries go first, in listing order, and a failed one does not stop the others; then
// the folder itself is attempted, even when an entry failed. A walk whose cursor is lost stops there;
// the caller's retries start it again.
bool removeFolderTree(const char16_t* root, FolderAnchor anchor) {
    FolderCursor walk = 0;
    if (platformOpenFolder(anchor, root, &walk) != 0)
        return false;
    PendingFolders pending = {nullptr, 0, 0};
    bool walked = pushFolder(&pending, walk, nullptr);
    bool result = false;
    while (walked && pending.count > 0) {
        PendingFolder* top = &pending.folders[pending.count - 1];
        if (top->cursor < top->namesLength) {
            walked = removeNextEntry(&pending, walk);
            continue;
        }
        bool emptied = top->result;
        const char16_t* name = top->nameInParent;
        free(top->names);
        pending.count--;
        if (pending.count == 0) {
            result = emptied;
            break;
        }
        walked = platformLeaveFolder(walk) == 0;
        PendingFolder* parent = &pending.folders[pending.count - 1];
        if (walked)
            parent->result = removeSubfolder(walk, name, emptied) && parent->result;
    }
    platformCloseFolder(walk);
    releasePending(&pending);
    return walked && platformRemoveDirectory(root) == 0 && result;
}

} // namespace

// Only a path that is not there is nothing to remove; any other failed query leaves it in place, and
// the caller's retries go on.
bool removeTree(const char16_t* path, FolderAnchor anchor) {
    uint32_t attributes = 0;
    if (platformFileAttributes(path, &attributes) != 0)
        return false;
    if (!isRealFolder(attributes)) {
        if (attributes == ATTRIBUTES_NOT_FOUND)
            return true;
        return (isFolderLink(attributes) ? platformRemoveDirectory(path) : platformDeleteFile(path)) == 0;
    }
    return removeFolderTree(path, anchor);
}
