#include "posix.h"

#include "../../format/folders.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// What GetFileAttributesW gives for a plain file.
constexpr uint32_t ATTRIBUTE_NORMAL = 0x80;

bool isSet(const char* value) {
    return value != nullptr && value[0] != 0;
}

// Bytes into the FOLDER_CAPACITY units of a folder buffer, the suffix appended.
PlatformError folderInto(const char* bytes, const char16_t* suffix, char16_t* out) {
    size_t length = utf8ToUtf16(bytes, strlen(bytes), out, FOLDER_CAPACITY);
    if (length == SIZE_MAX)
        return ENAMETOOLONG;
    size_t extra = wideLength(suffix);
    if (length + extra + 1 > FOLDER_CAPACITY)
        return ENAMETOOLONG;
    for (size_t i = 0; i <= extra; i++)
        out[length + i] = suffix[i];
    return 0;
}

const char* homeDirectory() {
    const char* home = getenv("HOME");
    if (isSet(home))
        return home;
    struct passwd* entry = getpwuid(geteuid());
    return entry != nullptr && isSet(entry->pw_dir) ? entry->pw_dir : nullptr;
}

// A FolderAnchor: the per-run folder, open, and the folders on the way to the last file asked for
// below it, each open relative to the one before: files come in name order, so the next one nearly
// always shares those folders, and only the rest of its way is opened.
constexpr int ANCHOR_FAILED = -2; // apart from AT_FDCWD
// Folders held at once; a deeper way keeps its last folder in the final place.
constexpr size_t HELD_FOLDERS = 16;
struct Anchor {
    int descriptor;
    char path[NARROW_PATH_CAPACITY];
    size_t length;
    // The way below the anchor that held[] opens: held[i] is the folder whose name ends at heldEnds[i].
    char heldWay[NARROW_PATH_CAPACITY];
    int held[HELD_FOLDERS];
    size_t heldEnds[HELD_FOLDERS];
    size_t heldCount;
};

Anchor* anchorOf(FolderAnchor anchor) {
    return reinterpret_cast<Anchor*>(anchor);
}

// The SIGXFSZ disposition the process came with, set aside while the unpacking ignores the signal.
struct sigaction fileSizeDisposition;
bool fileSizeSetAside = false;

// Lets go of the held folders from depth on.
void releaseHeldFolders(Anchor* anchor, size_t depth) {
    while (anchor->heldCount > depth)
        close(anchor->held[--anchor->heldCount]);
}

// The end of the component that starts at start.
size_t componentEnd(const char* way, size_t start) {
    const char* slash = strchr(way + start, '/');
    return slash == nullptr ? strlen(way) : static_cast<size_t>(slash - way);
}

// Opens way (relative to the anchor) from the deepest held folder it shares, one name at a time and
// never through a link; the result stays held, with at most `keep` folders held in all. The last place
// takes the rest of a deeper way whole.
int openHeldWay(Anchor* anchor, const char* way, size_t keep) {
    size_t length = strlen(way);
    size_t depth = 0;
    size_t start = 0;
    for (; depth < anchor->heldCount && start <= length; depth++) {
        size_t end = depth + 1 == HELD_FOLDERS ? length : componentEnd(way, start);
        if (anchor->heldEnds[depth] != end || memcmp(anchor->heldWay, way, end) != 0)
            break;
        start = end + 1;
    }
    releaseHeldFolders(anchor, depth);
    if (depth > 0 && anchor->heldEnds[depth - 1] == length)
        return anchor->held[depth - 1];
    memcpy(anchor->heldWay, way, length + 1);
    int folder = depth == 0 ? anchor->descriptor : anchor->held[depth - 1];
    // Past the last place, the folders on the way are open only until the next one is.
    bool passing = false;
    while (start <= length) {
        size_t end = componentEnd(way, start);
        char name[NAME_MAX + 1];
        int next = -1;
        if (end - start <= NAME_MAX) {
            memcpy(name, way + start, end - start);
            name[end - start] = 0;
            next = openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            errno = ENAMETOOLONG;
        }
        int error = errno;
        if (passing)
            close(folder);
        if (next < 0) {
            errno = error;
            return ANCHOR_FAILED;
        }
        folder = next;
        passing = anchor->heldCount + 1 == keep && end < length;
        if (!passing) {
            anchor->held[anchor->heldCount] = next;
            anchor->heldEnds[anchor->heldCount] = end;
            anchor->heldCount++;
        }
        start = end + 1;
    }
    return folder;
}

// The folder to make the last component of path in, and that component: below the anchor, an open
// folder reached from it; elsewhere, or without an anchor, the path as it stands (AT_FDCWD).
int anchoredParent(Anchor* anchor, char* path, const char** name, size_t keep = HELD_FOLDERS) {
    *name = path;
    if (anchor == nullptr || strncmp(path, anchor->path, anchor->length) != 0 || path[anchor->length] != '/')
        return AT_FDCWD;
    char* relative = path + anchor->length + 1;
    char* slash = strrchr(relative, '/');
    if (slash == nullptr) {
        *name = relative;
        return anchor->descriptor;
    }
    *name = slash + 1;
    *slash = 0;
    int folder = openHeldWay(anchor, relative, keep);
    // Out of descriptors: the held ones go first, and the way is opened once more, holding its last
    // folder alone.
    if (folder == ANCHOR_FAILED && (errno == EMFILE || errno == ENFILE)) {
        releaseHeldFolders(anchor, 0);
        folder = openHeldWay(anchor, relative, 1);
    }
    *slash = '/';
    return folder;
}

// A missing entry is the answer ATTRIBUTES_NOT_FOUND.
PlatformError missingOr(int error, uint32_t* attributes) {
    if (error != ENOENT && error != ENOTDIR)
        return error;
    *attributes = ATTRIBUTES_NOT_FOUND;
    return 0;
}

// What GetFileAttributesW gives, read from an entry's status (and its target's, for a link).
PlatformError attributesOf(int folder, const char* name, uint32_t* attributes) {
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return missingOr(errno, attributes);
    if (S_ISDIR(status.st_mode)) {
        *attributes = ATTRIBUTE_DIRECTORY;
    } else if (!S_ISLNK(status.st_mode)) {
        *attributes = ATTRIBUTE_NORMAL;
    } else {
        struct stat target;
        bool toDirectory = fstatat(folder, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        *attributes = ATTRIBUTE_REPARSE_POINT | (toDirectory ? ATTRIBUTE_DIRECTORY : 0);
    }
    return 0;
}

// A link to a folder is removed itself, never its target.
bool removeFolderOrLink(int folder, const char* name) {
    if (unlinkat(folder, name, AT_REMOVEDIR) == 0)
        return true;
    if (errno != ENOTDIR)
        return false;
    int refusal = errno;
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        return unlinkat(folder, name, 0) == 0;
    errno = refusal;
    return false;
}

// A walk's cursor: the open folder it stands in, and the folders it came down through, by identity.
// A folder is known by its device and inode, and by the mount it belongs to: a bind mount of a folder
// of the same file system shares the device with the folder it sits in, not the mount.
struct FolderIdentity {
    dev_t device;
    ino_t inode;
    uint64_t mount; // 0 where the system does not say (statx refused, Linux before 5.8)
};

// A cursor opened when no descriptor was left borrows the anchor's for the anchor's folder: it never
// closes that one.
struct Cursor {
    int descriptor;
    FolderIdentity current;
    FolderIdentity* above;
    uint32_t depth;
    uint32_t capacity;
    const Anchor* anchor; // the one it was opened with, or nullptr
    bool borrowsAnchor;
};

void releaseDescriptor(const Cursor* cursor, int descriptor) {
    if (!(cursor->borrowsAnchor && descriptor == cursor->anchor->descriptor))
        close(descriptor);
}

bool outOfDescriptors() {
    return errno == EMFILE || errno == ENFILE;
}

// A cursor in the anchored folder itself hands its own descriptor back and uses the anchor's: one more
// for the walk when none is left. False when it is elsewhere or borrows already.
bool borrowAnchor(Cursor* cursor) {
    struct stat status;
    if (cursor->borrowsAnchor || cursor->depth != 0 || cursor->anchor == nullptr ||
        fstat(cursor->anchor->descriptor, &status) != 0 || status.st_dev != cursor->current.device ||
        status.st_ino != cursor->current.inode)
        return false;
    close(cursor->descriptor);
    cursor->descriptor = cursor->anchor->descriptor;
    cursor->borrowsAnchor = true;
    return true;
}

Cursor* cursorOf(FolderCursor cursor) {
    return reinterpret_cast<Cursor*>(cursor);
}

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x2000
#endif

// What the walk needs to know of an entry: its type and where it lies.
struct EntryStatus {
    mode_t mode;
    FolderIdentity identity;
    bool mountRoot;
};

// False with errno on failure.
bool statusOf(int folder, const char* name, int flags, EntryStatus* out) {
    struct statx extended;
    if (statx(folder, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID,
              &extended) == 0) {
        out->mode = extended.stx_mode;
        out->identity = {makedev(extended.stx_dev_major, extended.stx_dev_minor),
                         static_cast<ino_t>(extended.stx_ino),
                         (extended.stx_mask & STATX_MNT_ID) != 0 ? extended.stx_mnt_id : 0};
        out->mountRoot = (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                         (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        return true;
    }
    if (errno != ENOSYS && errno != EPERM)
        return false;
    // A system-call filter or an old kernel without statx: the device alone tells mounts apart.
    struct stat status;
    if (fstatat(folder, name, &status, flags) != 0)
        return false;
    out->mode = status.st_mode;
    out->identity = {status.st_dev, status.st_ino, 0};
    out->mountRoot = false;
    return true;
}

bool identify(int descriptor, FolderIdentity* identity) {
    EntryStatus status;
    if (!statusOf(descriptor, "", AT_EMPTY_PATH, &status))
        return false;
    *identity = status.identity;
    return true;
}

// Whether an entry of a folder lies on another file system or mount than the folder: a mount point.
bool beyondFolder(const EntryStatus& entry, const FolderIdentity& folder) {
    if (entry.mountRoot || entry.identity.device != folder.device)
        return true;
    return entry.identity.mount != 0 && folder.mount != 0 && entry.identity.mount != folder.mount;
}

int openFolderAt(int folder, const char* name) {
    return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A name converted for the system; false when it does not fit.
bool narrowName(const char16_t* name, char* out) {
    return narrowText(name, out, 3 * LISTING_NAME_CAPACITY + 1);
}

// A listing reads a second open of the folder, so that it moves no shared offset; when no descriptor
// is left, it reads the cursor's own from the start (the walk reads every name before it moves on).
struct Listing {
    DIR* directory;
    int shared; // the cursor's descriptor when directory is nullptr, else -1
    size_t length;
    size_t offset;
    alignas(struct dirent64) char buffer[8192];
};

const char* nextRawName(Listing* listing) {
    if (listing->directory != nullptr) {
        struct dirent* entry = readdir(listing->directory);
        return entry == nullptr ? nullptr : entry->d_name;
    }
    if (listing->offset >= listing->length) {
        ssize_t got = getdents64(listing->shared, listing->buffer, sizeof listing->buffer);
        if (got <= 0)
            return nullptr;
        listing->length = static_cast<size_t>(got);
        listing->offset = 0;
    }
    auto* entry = reinterpret_cast<struct dirent64*>(listing->buffer + listing->offset);
    listing->offset += entry->d_reclen;
    return entry->d_name;
}

// One name of the listing into the caller's buffer.
PlatformError nextName(Listing* listing, char16_t* name) {
    errno = 0;
    const char* raw = nextRawName(listing);
    if (raw == nullptr)
        return errno != 0 ? errno : ERROR_LISTING_END;
    if (utf8ToUtf16(raw, strlen(raw), name, LISTING_NAME_CAPACITY) == SIZE_MAX)
        return ENAMETOOLONG;
    return 0;
}

} // namespace

PlatformError platformTempPath(char16_t* out, uint32_t capacity, uint32_t* written) {
    const char* directory = getenv("TMPDIR");
    if (!isSet(directory))
        directory = "/tmp";
    char16_t path[NARROW_PATH_CAPACITY];
    size_t length = utf8ToUtf16(directory, strlen(directory), path, NARROW_PATH_CAPACITY - 1);
    if (length == SIZE_MAX)
        return ENAMETOOLONG;
    if (path[length - 1] != u'/')
        path[length++] = u'/';
    if (length + 1 > capacity) {
        *written = static_cast<uint32_t>(length + 1);
        return ERROR_DOES_NOT_FIT;
    }
    memcpy(out, path, length * sizeof(char16_t));
    out[length] = 0;
    *written = static_cast<uint32_t>(length);
    return 0;
}

PlatformError platformFolderPath(int folder, char16_t* out) {
    const char* home = homeDirectory();
    if (folder == FOLDER_PROFILE)
        return home != nullptr ? folderInto(home, u"", out) : ENOENT;
    if (folder != FOLDER_LOCAL_APPDATA)
        return EINVAL;
    // A relative XDG_CACHE_HOME is to be ignored.
    const char* cache = getenv("XDG_CACHE_HOME");
    if (isSet(cache) && cache[0] == '/')
        return folderInto(cache, u"", out);
    return home != nullptr ? folderInto(home, u"/.cache", out) : ENOENT;
}

PlatformError platformCreateDirectory(FolderAnchor anchor, const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return errno;
    const char* name = narrow;
    int parent = anchoredParent(anchorOf(anchor), narrow, &name);
    if (parent == ANCHOR_FAILED || mkdirat(parent, name, 0700) != 0)
        return errno;
    return 0;
}

PlatformError platformMakePrivateDirectory(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow) || mkdir(narrow, 0700) != 0)
        return errno;
    return 0;
}

PlatformError platformCheckPrivateDirectory(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    struct stat status;
    if (!narrowText(path, narrow, sizeof narrow) || lstat(narrow, &status) != 0)
        return errno;
    return !S_ISDIR(status.st_mode)                 ? ENOTDIR
           : status.st_uid != geteuid()             ? EPERM
           : (status.st_mode & (S_IWGRP | S_IWOTH)) ? EACCES
                                                    : 0;
}

PlatformError platformOpenAnchor(const char16_t* path, FolderAnchor* handle) {
    auto* anchor = static_cast<Anchor*>(calloc(1, sizeof(Anchor)));
    if (anchor == nullptr)
        return ENOMEM;
    if (!narrowText(path, anchor->path, sizeof anchor->path) ||
        (anchor->descriptor = open(anchor->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
        PlatformError error = errno;
        free(anchor);
        return error;
    }
    anchor->length = strlen(anchor->path);
    *handle = reinterpret_cast<FolderAnchor>(anchor);
    return 0;
}

void platformCloseAnchor(FolderAnchor handle) {
    Anchor* anchor = anchorOf(handle);
    if (anchor == nullptr)
        return;
    releaseHeldFolders(anchor, 0);
    close(anchor->descriptor);
    free(anchor);
}

PlatformError platformCopyAnchor(FolderAnchor handle, FolderAnchor* copy) {
    *copy = 0;
    const Anchor* anchor = anchorOf(handle);
    if (anchor == nullptr)
        return 0;
    auto* second = static_cast<Anchor*>(calloc(1, sizeof(Anchor)));
    if (second == nullptr)
        return ENOMEM;
    second->descriptor = fcntl(anchor->descriptor, F_DUPFD_CLOEXEC, 0);
    if (second->descriptor < 0) {
        PlatformError error = errno;
        free(second);
        return error;
    }
    memcpy(second->path, anchor->path, anchor->length + 1);
    second->length = anchor->length;
    *copy = reinterpret_cast<FolderAnchor>(second);
    return 0;
}

uint32_t platformDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit.rlim_cur);
}

PlatformError platformRenameFolder(const char16_t* from, const char16_t* to) {
    char narrowFrom[NARROW_PATH_CAPACITY];
    char narrowTo[NARROW_PATH_CAPACITY];
    if (!narrowText(from, narrowFrom, sizeof narrowFrom) || !narrowText(to, narrowTo, sizeof narrowTo))
        return errno;
    if (renameat2(AT_FDCWD, narrowFrom, AT_FDCWD, narrowTo, RENAME_NOREPLACE) == 0)
        return 0;
    // A file system without the flag: plain rename would replace an empty folder, so it is used only
    // while nothing is there.
    if (errno == EINVAL || errno == ENOSYS) {
        struct stat status;
        if (lstat(narrowTo, &status) == 0)
            errno = EEXIST;
        else if (rename(narrowFrom, narrowTo) == 0)
            return 0;
    }
    return errno;
}

// Below the anchored folder relative to it: no link is followed on the way, and the system walks
// one name instead of the whole path.
PlatformError platformRegularFileSize(FolderAnchor anchor, const char16_t* path, uint64_t* size) {
    char narrow[NARROW_PATH_CAPACITY];
    const char* name = narrow;
    int parent = narrowText(path, narrow, sizeof narrow) ? anchoredParent(anchorOf(anchor), narrow, &name)
                                                         : ANCHOR_FAILED;
    struct stat status;
    if (parent == ANCHOR_FAILED || fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISREG(status.st_mode))
        return ERROR_MISSING;
    *size = static_cast<uint64_t>(status.st_size);
    return 0;
}

PlatformError platformReadSmallFile(const char16_t* path, char* out, uint32_t capacity, uint32_t* length) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return errno;
    int descriptor = open(narrow, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return errno;
    struct stat status;
    PlatformError error = fstat(descriptor, &status) != 0                    ? errno
                          : !S_ISREG(status.st_mode)                         ? ERROR_MISSING
                          : static_cast<uint64_t>(status.st_size) > capacity ? ERROR_DOES_NOT_FIT
                                                                             : 0;
    uint32_t total = 0;
    while (error == 0) {
        ssize_t got = read(descriptor, out + total, capacity - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got == 0 ? 0 : errno;
            break;
        }
        total += static_cast<uint32_t>(got);
        // A file that grew past the capacity is not the small file asked for.
        if (total == capacity) {
            char extra;
            if (read(descriptor, &extra, 1) != 0)
                error = ERROR_DOES_NOT_FIT;
            break;
        }
    }
    close(descriptor);
    *length = total;
    return error;
}

uint32_t platformOwnLabelLevel() {
    return 0;
}

uint32_t platformFolderLabelLevel(const char16_t*) {
    return 0;
}

PlatformError platformCreateFile(FolderAnchor handle, const char16_t* path, FileHandle* file) {
    Anchor* anchor = anchorOf(handle);
    char narrow[NARROW_PATH_CAPACITY];
    const char* name = narrow;
    int parent =
        narrowText(path, narrow, sizeof narrow) ? anchoredParent(anchor, narrow, &name) : ANCHOR_FAILED;
    int descriptor = parent == ANCHOR_FAILED
                         ? -1
                         : openat(parent, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    // The file itself found no descriptor: the folders held on its way let go of all but its own.
    if (descriptor < 0 && parent != ANCHOR_FAILED && outOfDescriptors() && anchor != nullptr &&
        anchor->heldCount > 1) {
        releaseHeldFolders(anchor, 0);
        parent = anchoredParent(anchor, narrow, &name, 1);
        descriptor = parent == ANCHOR_FAILED
                         ? -1
                         : openat(parent, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    }
    if (descriptor < 0)
        return errno;
    *file = handleOf(descriptor);
    return 0;
}

PlatformError platformWriteFile(FileHandle file, const void* data, uint32_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = write(descriptorOf(file), bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written == 0 ? EIO : errno;
        bytes += written;
        length -= static_cast<uint32_t>(written);
    }
    return 0;
}

// A file system may report a failed write only now (NFS, a quota): the file would be lost unseen.
PlatformError platformCloseFile(FileHandle file) {
    if (close(descriptorOf(file)) == 0 || errno == EINTR)
        return 0;
    return errno;
}

PlatformError platformFileAttributes(const char16_t* path, uint32_t* attributes) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return errno;
    return attributesOf(AT_FDCWD, narrow, attributes);
}

PlatformError platformDeleteFile(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    return narrowText(path, narrow, sizeof narrow) && unlink(narrow) == 0 ? 0 : errno;
}

PlatformError platformRemoveDirectory(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    return narrowText(path, narrow, sizeof narrow) && removeFolderOrLink(AT_FDCWD, narrow) ? 0 : errno;
}

PlatformError platformOpenFolder(FolderAnchor handle, const char16_t* path, FolderCursor* opened) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return errno;
    Cursor* cursor = static_cast<Cursor*>(calloc(1, sizeof(Cursor)));
    if (cursor == nullptr)
        return ENOMEM;
    cursor->anchor = anchorOf(handle);
    cursor->descriptor = openFolderAt(AT_FDCWD, narrow);
    if (cursor->descriptor < 0 && outOfDescriptors() && cursor->anchor != nullptr &&
        strcmp(narrow, cursor->anchor->path) == 0) {
        cursor->descriptor = cursor->anchor->descriptor;
        cursor->borrowsAnchor = true;
    }
    if (cursor->descriptor < 0 || !identify(cursor->descriptor, &cursor->current)) {
        PlatformError error = errno;
        if (cursor->descriptor >= 0)
            releaseDescriptor(cursor, cursor->descriptor);
        free(cursor);
        return error;
    }
    *opened = reinterpret_cast<FolderCursor>(cursor);
    return 0;
}

PlatformError platformEnterFolder(FolderCursor handle, const char16_t* name) {
    Cursor* cursor = cursorOf(handle);
    char narrow[3 * LISTING_NAME_CAPACITY + 1];
    if (!narrowName(name, narrow))
        return errno;
    if (cursor->depth == cursor->capacity) {
        uint32_t grown = cursor->capacity == 0 ? 64 : cursor->capacity * 2;
        auto* above = static_cast<FolderIdentity*>(realloc(cursor->above, grown * sizeof(FolderIdentity)));
        if (above == nullptr)
            return ENOMEM;
        cursor->above = above;
        cursor->capacity = grown;
    }
    int below = openFolderAt(cursor->descriptor, narrow);
    if (below < 0 && outOfDescriptors() && borrowAnchor(cursor))
        below = openFolderAt(cursor->descriptor, narrow);
    EntryStatus status;
    if (below < 0 || !statusOf(below, "", AT_EMPTY_PATH, &status) || beyondFolder(status, cursor->current)) {
        int failure = below < 0 ? errno : EXDEV;
        if (below >= 0)
            close(below);
        return failure;
    }
    FolderIdentity identity = status.identity;
    releaseDescriptor(cursor, cursor->descriptor);
    cursor->above[cursor->depth++] = cursor->current;
    cursor->descriptor = below;
    cursor->current = identity;
    return 0;
}

// Through "..", which leads wherever the folder now stands: only the folder it came from will do.
PlatformError platformLeaveFolder(FolderCursor handle) {
    Cursor* cursor = cursorOf(handle);
    if (cursor->depth == 0)
        return ENOENT;
    int up = cursor->borrowsAnchor && cursor->depth == 1 ? cursor->anchor->descriptor
                                                         : openFolderAt(cursor->descriptor, "..");
    FolderIdentity identity;
    const FolderIdentity& expected = cursor->above[cursor->depth - 1];
    if (up < 0 || !identify(up, &identity) || identity.device != expected.device ||
        identity.inode != expected.inode) {
        // Another folder than the one it came from counts as that one gone.
        PlatformError error = up < 0 ? errno : ENOENT;
        if (up >= 0)
            releaseDescriptor(cursor, up);
        return error;
    }
    releaseDescriptor(cursor, cursor->descriptor);
    cursor->descriptor = up;
    cursor->current = identity;
    cursor->depth--;
    return 0;
}

void platformCloseFolder(FolderCursor handle) {
    Cursor* cursor = cursorOf(handle);
    if (cursor == nullptr)
        return;
    releaseDescriptor(cursor, cursor->descriptor);
    free(cursor->above);
    free(cursor);
}

PlatformError platformEntryAttributes(FolderCursor handle, const char16_t* name, uint32_t* attributes) {
    char narrow[3 * LISTING_NAME_CAPACITY + 1];
    if (!narrowName(name, narrow))
        return errno;
    Cursor* cursor = cursorOf(handle);
    EntryStatus status;
    if (!statusOf(cursor->descriptor, narrow, AT_SYMLINK_NOFOLLOW, &status))
        return missingOr(errno, attributes);
    if (S_ISLNK(status.mode))
        return attributesOf(cursor->descriptor, narrow, attributes);
    *attributes = beyondFolder(status, cursor->current) ? ATTRIBUTES_BEYOND
                  : S_ISDIR(status.mode)                ? ATTRIBUTE_DIRECTORY
                                                        : ATTRIBUTE_NORMAL;
    return 0;
}

PlatformError platformDeleteEntry(FolderCursor handle, const char16_t* name) {
    char narrow[3 * LISTING_NAME_CAPACITY + 1];
    return narrowName(name, narrow) && unlinkat(cursorOf(handle)->descriptor, narrow, 0) == 0 ? 0 : errno;
}

PlatformError platformRemoveSubfolder(FolderCursor handle, const char16_t* name) {
    char narrow[3 * LISTING_NAME_CAPACITY + 1];
    return narrowName(name, narrow) && removeFolderOrLink(cursorOf(handle)->descriptor, narrow) ? 0 : errno;
}

namespace {

// The owner's read, write and search rights added to a mode: chmod's bits only.
mode_t withOwnerRights(mode_t mode) {
    return (mode | S_IRWXU) & 07777;
}

} // namespace

bool platformAllowDeletion(FolderCursor handle, const char16_t* name) {
    char narrow[3 * LISTING_NAME_CAPACITY + 1];
    if (!narrowName(name, narrow))
        return false;
    Cursor* cursor = cursorOf(handle);
    bool changed = false;
    struct stat folder;
    if (fstat(cursor->descriptor, &folder) == 0 && (folder.st_mode & S_IRWXU) != S_IRWXU)
        changed = fchmod(cursor->descriptor, withOwnerRights(folder.st_mode)) == 0;
    EntryStatus entry;
    // Without following a link: the C library refuses a link here rather than change its target.
    if (statusOf(cursor->descriptor, narrow, AT_SYMLINK_NOFOLLOW, &entry) && S_ISDIR(entry.mode) &&
        !beyondFolder(entry, cursor->current) && (entry.mode & S_IRWXU) != S_IRWXU &&
        fchmodat(cursor->descriptor, narrow, withOwnerRights(entry.mode), AT_SYMLINK_NOFOLLOW) == 0)
        changed = true;
    return changed;
}

PlatformError platformListFolder(FolderCursor handle, ListingHandle* opened, char16_t* name) {
    int shared = cursorOf(handle)->descriptor;
    auto* listing = static_cast<Listing*>(calloc(1, sizeof(Listing)));
    if (listing == nullptr)
        return ENOMEM;
    listing->shared = -1;
    int descriptor = openat(shared, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    PlatformError error = 0;
    if (descriptor >= 0) {
        listing->directory = fdopendir(descriptor);
        if (listing->directory == nullptr) {
            error = errno;
            close(descriptor);
        }
    } else if (outOfDescriptors() && lseek(shared, 0, SEEK_SET) == 0) {
        listing->shared = shared;
    } else {
        error = errno;
        free(listing);
        return error;
    }
    ListingHandle result = reinterpret_cast<ListingHandle>(listing);
    if (error == 0)
        error = nextName(listing, name);
    if (error != 0) {
        platformFindClose(result);
        return error;
    }
    *opened = result;
    return 0;
}

PlatformError platformFindNext(ListingHandle listing, char16_t* name) {
    return nextName(reinterpret_cast<Listing*>(listing), name);
}

void platformFindClose(ListingHandle handle) {
    auto* listing = reinterpret_cast<Listing*>(handle);
    if (listing == nullptr)
        return;
    if (listing->directory != nullptr)
        closedir(listing->directory);
    free(listing);
}

void platformBeginUnpacking() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    fileSizeSetAside = sigaction(SIGXFSZ, &ignore, &fileSizeDisposition) == 0;
}

void platformEndUnpacking(FolderAnchor anchor) {
    if (fileSizeSetAside)
        sigaction(SIGXFSZ, &fileSizeDisposition, nullptr);
    fileSizeSetAside = false;
    if (anchor != 0)
        releaseHeldFolders(anchorOf(anchor), 0);
}

namespace {

// The lock names as the system takes them.
struct LockNames {
    char lock[32];
    char fresh[32];
};

bool lockNames(LockNames* names) {
    return narrowText(FOLDER_LOCK_NAME, names->lock, sizeof names->lock) &&
           narrowText(FOLDER_LOCK_NEW_NAME, names->fresh, sizeof names->fresh);
}

int openLockFolder(const char16_t* folder) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(folder, narrow, sizeof narrow))
        return -1;
    return open(narrow, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool setLock(int descriptor, short type, bool wait) {
    struct flock region = {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    for (;;) {
        if (fcntl(descriptor, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region) == 0)
            return true;
        if (errno != EINTR)
            break;
    }
    if (errno == EACCES)
        errno = EAGAIN;
    return false;
}

PlatformError failLock(int descriptor, int folder) {
    PlatformError error = errno;
    if (descriptor >= 0)
        close(descriptor);
    if (folder >= 0)
        close(folder);
    return error;
}

} // namespace

PlatformError platformCreateFolderLock(const char16_t* folder, FolderLock* lock) {
    LockNames names;
    if (!lockNames(&names))
        return failLock(-1, -1);
    int directory = openLockFolder(folder);
    if (directory < 0)
        return failLock(-1, -1);
    int descriptor = openat(directory, names.fresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (descriptor < 0 || !setLock(descriptor, F_RDLCK, false) ||
        renameat(directory, names.fresh, directory, names.lock) != 0)
        return failLock(descriptor, directory);
    close(directory);
    *lock = handleOf(descriptor);
    return 0;
}

PlatformError platformLockFolder(const char16_t* folder, FolderLockMode mode, FolderLock* lock) {
    LockNames names;
    if (!lockNames(&names))
        return failLock(-1, -1);
    int directory = openLockFolder(folder);
    if (directory < 0)
        return failLock(-1, -1);
    // Never blocks on a FIFO put in its place.
    int descriptor = openat(directory, names.lock, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat status;
    if (descriptor < 0 || fstat(descriptor, &status) != 0)
        return failLock(descriptor, directory);
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        errno = ENOENT;
        return failLock(descriptor, directory);
    }
    if (!setLock(descriptor, mode == FOLDER_LOCK_SHARED ? F_RDLCK : F_WRLCK, mode == FOLDER_LOCK_WAIT))
        return failLock(descriptor, directory);
    // Whoever held it before may have removed it, and the folder with it.
    if (fstat(descriptor, &status) != 0 || status.st_nlink == 0) {
        errno = ENOENT;
        return failLock(descriptor, directory);
    }
    close(directory);
    *lock = handleOf(descriptor);
    return 0;
}

void platformUnlockFolder(FolderLock lock) {
    if (lock != 0)
        close(descriptorOf(lock));
}

PlatformError platformFlushFile(FileHandle) {
    return 0;
}

PlatformError platformFlushFolder(const char16_t* folder) {
    char narrow[NARROW_PATH_CAPACITY];
    int descriptor = narrowText(folder, narrow, sizeof narrow)
                         ? open(narrow, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1;
    if (descriptor < 0 || syncfs(descriptor) != 0) {
        PlatformError error = errno;
        if (descriptor >= 0)
            close(descriptor);
        return error;
    }
    close(descriptor);
    return 0;
}

namespace {

bool ownedByUserOrAdministrator(const struct stat& status) {
    return status.st_uid == 0 || status.st_uid == geteuid();
}

// One prefix of a path: the folder it names (through a link) must be the user's or the
// administrator's and closed to other writers, unless it is sticky and the next entry on the way is
// the user's or the administrator's.
bool isTrustedStep(const char* prefix, const char* next) {
    struct stat folder;
    // What is no folder (or cannot be looked at) leads nowhere: making the folder below it fails, and
    // says why.
    if (stat(prefix, &folder) != 0 || !S_ISDIR(folder.st_mode))
        return true;
    if (!ownedByUserOrAdministrator(folder))
        return false;
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    if ((folder.st_mode & S_ISVTX) == 0)
        return false;
    struct stat entry;
    return next == nullptr || lstat(next, &entry) != 0 || ownedByUserOrAdministrator(entry);
}

// Every prefix of an absolute path, from the root, the whole path included.
bool isTrustedWay(const char* path, char* untrusted, size_t capacity) {
    size_t length = strlen(path);
    char prefix[NARROW_PATH_CAPACITY];
    char next[NARROW_PATH_CAPACITY];
    for (size_t end = 1;;) {
        memcpy(prefix, path, end);
        prefix[end] = 0;
        size_t start = end == 1 ? 1 : end + 1;
        bool more = start < length;
        size_t nextEnd = length;
        if (more) {
            const char* slash = strchr(path + start, '/');
            nextEnd = slash == nullptr ? length : static_cast<size_t>(slash - path);
            memcpy(next, path, nextEnd);
            next[nextEnd] = 0;
        }
        if (!isTrustedStep(prefix, more ? next : nullptr)) {
            snprintf(untrusted, capacity, "%s", prefix);
            return false;
        }
        if (!more)
            return true;
        end = nextEnd;
    }
}

} // namespace

PlatformError platformCheckTrustedPath(const char16_t* folder, char* untrusted, size_t capacity) {
    char narrow[NARROW_PATH_CAPACITY];
    char resolved[PATH_MAX];
    if (!narrowText(folder, narrow, sizeof narrow) || narrow[0] != '/') {
        PlatformError error = errno == 0 ? EINVAL : errno;
        snprintf(untrusted, capacity, "%s", narrow);
        return error;
    }
    // The way as written (links on it sit in folders checked) and the way it leads to.
    if (!isTrustedWay(narrow, untrusted, capacity)) {
        return EPERM;
    }
    if (realpath(narrow, resolved) == nullptr) {
        PlatformError error = errno;
        snprintf(untrusted, capacity, "%s", narrow);
        return error;
    }
    // A way without links leads where it says: already walked.
    if (strcmp(resolved, narrow) != 0 && !isTrustedWay(resolved, untrusted, capacity)) {
        return EPERM;
    }
    return 0;
}
