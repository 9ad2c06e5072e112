#include "posix.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What GetFileAttributesW gives for a plain file.
constexpr uint32_t ATTRIBUTE_NORMAL = 0x80;

int descriptorOf(FileHandle file) {
    return static_cast<int>(file) - 1;
}

bool isSet(const char* value) {
    return value != nullptr && value[0] != 0;
}

// Bytes into the FOLDER_CAPACITY units of a folder buffer, the suffix appended; false when it does
// not fit.
bool folderInto(const char* bytes, const char16_t* suffix, char16_t* out) {
    size_t length = utf8ToUtf16(bytes, strlen(bytes), out, FOLDER_CAPACITY);
    if (length == SIZE_MAX)
        return false;
    size_t extra = wideCount(suffix);
    if (length + extra + 1 > FOLDER_CAPACITY)
        return false;
    for (size_t i = 0; i <= extra; i++)
        out[length + i] = suffix[i];
    return true;
}

const char* homeDirectory() {
    const char* home = getenv("HOME");
    if (isSet(home))
        return home;
    struct passwd* entry = getpwuid(geteuid());
    return entry != nullptr && isSet(entry->pw_dir) ? entry->pw_dir : nullptr;
}

// An existing folder is taken for private only when it is a real folder, ours, and nobody else may
// write to it; nothing inside it is looked at.
PrivateDirectoryResult judgeExistingDirectory(const char* path, uint32_t* error) {
    struct stat status;
    if (lstat(path, &status) != 0) {
        *error = errno;
        return PRIVATE_REFUSED;
    }
    if (!S_ISDIR(status.st_mode)) {
        *error = ENOTDIR;
        return PRIVATE_REFUSED;
    }
    if (status.st_uid != geteuid()) {
        *error = EPERM;
        return PRIVATE_REFUSED;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = EACCES;
        return PRIVATE_REFUSED;
    }
    return PRIVATE_ACCEPTED;
}

// One name of the listing into the caller's buffer; false when the listing has no more.
bool nextName(DIR* directory, char16_t* name) {
    struct dirent* entry = readdir(directory);
    if (entry == nullptr)
        return false;
    if (utf8ToUtf16(entry->d_name, strlen(entry->d_name), name, LISTING_NAME_CAPACITY) != SIZE_MAX)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

} // namespace

uint32_t platformTempPath(char16_t* out, uint32_t capacity) {
    const char* directory = getenv("TMPDIR");
    if (!isSet(directory))
        directory = "/tmp";
    char16_t path[NARROW_PATH_CAPACITY];
    size_t length = utf8ToUtf16(directory, strlen(directory), path, NARROW_PATH_CAPACITY - 1);
    if (length == SIZE_MAX) {
        errno = ENAMETOOLONG;
        return 0;
    }
    if (path[length - 1] != u'/')
        path[length++] = u'/';
    if (length + 1 > capacity)
        return static_cast<uint32_t>(length + 1);
    memcpy(out, path, length * sizeof(char16_t));
    out[length] = 0;
    return static_cast<uint32_t>(length);
}

bool platformFolderPath(int folder, char16_t* out) {
    const char* home = homeDirectory();
    if (folder == FOLDER_PROFILE)
        return home != nullptr && folderInto(home, u"", out);
    if (folder != FOLDER_LOCAL_APPDATA)
        return false;
    // A relative XDG_CACHE_HOME is to be ignored.
    const char* cache = getenv("XDG_CACHE_HOME");
    if (isSet(cache) && cache[0] == '/')
        return folderInto(cache, u"", out);
    return home != nullptr && folderInto(home, u"/.cache", out);
}

CreateDirectoryResult platformCreateDirectory(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return DIRECTORY_FAILED;
    if (mkdir(narrow, 0700) == 0)
        return DIRECTORY_CREATED;
    return errno == EEXIST ? DIRECTORY_EXISTS : DIRECTORY_FAILED;
}

// A refusal gives ENOTDIR for a link or anything but a folder, EPERM for another owner's folder and
// EACCES for one that others may write to.
PrivateDirectoryResult platformMakePrivateDirectory(const char16_t* path, uint32_t* error) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow)) {
        *error = errno;
        return PRIVATE_REFUSED;
    }
    if (mkdir(narrow, 0700) == 0)
        return PRIVATE_CREATED;
    if (errno != EEXIST) {
        *error = errno;
        return PRIVATE_REFUSED;
    }
    return judgeExistingDirectory(narrow, error);
}

FileHandle platformCreateFile(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return 0;
    int descriptor = open(narrow, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    return descriptor < 0 ? 0 : static_cast<FileHandle>(descriptor) + 1;
}

bool platformWriteFile(FileHandle file, const void* data, uint32_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = write(descriptorOf(file), bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        bytes += written;
        length -= static_cast<uint32_t>(written);
    }
    return true;
}

void platformCloseFile(FileHandle file) {
    if (file != 0)
        close(descriptorOf(file));
}

uint32_t platformFileAttributes(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return ATTRIBUTES_FAILED;
    struct stat status;
    if (lstat(narrow, &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ATTRIBUTES_NOT_FOUND : ATTRIBUTES_FAILED;
    if (S_ISDIR(status.st_mode))
        return ATTRIBUTE_DIRECTORY;
    if (!S_ISLNK(status.st_mode))
        return ATTRIBUTE_NORMAL;
    struct stat target;
    bool toDirectory = stat(narrow, &target) == 0 && S_ISDIR(target.st_mode);
    return ATTRIBUTE_REPARSE_POINT | (toDirectory ? ATTRIBUTE_DIRECTORY : 0);
}

bool platformDeleteFile(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    return narrowText(path, narrow, sizeof narrow) && unlink(narrow) == 0;
}

// A link to a folder is removed itself, never its target.
bool platformRemoveDirectory(const char16_t* path) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return false;
    if (rmdir(narrow) == 0)
        return true;
    if (errno != ENOTDIR)
        return false;
    int refusal = errno;
    struct stat status;
    if (lstat(narrow, &status) == 0 && S_ISLNK(status.st_mode))
        return unlink(narrow) == 0;
    errno = refusal;
    return false;
}

// The pattern is "folder/*". The folder is opened without following a link, so a folder swapped
// for a link after its attributes were read is not listed through it.
ListingHandle platformFindFirst(const char16_t* pattern, char16_t* name) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(pattern, narrow, sizeof narrow))
        return 0;
    size_t length = strlen(narrow);
    if (length < 2 || narrow[length - 2] != '/' || narrow[length - 1] != '*') {
        errno = EINVAL;
        return 0;
    }
    narrow[length - 2] = 0;
    if (narrow[0] == 0) {
        narrow[0] = '/';
        narrow[1] = 0;
    }
    int descriptor = open(narrow, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    DIR* directory = fdopendir(descriptor);
    if (directory == nullptr) {
        close(descriptor);
        return 0;
    }
    if (!nextName(directory, name)) {
        closedir(directory);
        return 0;
    }
    return reinterpret_cast<ListingHandle>(directory);
}

bool platformFindNext(ListingHandle listing, char16_t* name) {
    return nextName(reinterpret_cast<DIR*>(listing), name);
}

void platformFindClose(ListingHandle listing) {
    if (listing != 0)
        closedir(reinterpret_cast<DIR*>(listing));
}
