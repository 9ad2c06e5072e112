#include "../../format/folders.h"
#include "../../format/limits.h"
#include "../platform.h"
#include "../utf.h"
#include "labels.h"
#include "wide.h"

#include <windows.h>

#include <aclapi.h>
#include <shlobj.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

static_assert(ATTRIBUTE_DIRECTORY == FILE_ATTRIBUTE_DIRECTORY &&
              ATTRIBUTE_REPARSE_POINT == FILE_ATTRIBUTE_REPARSE_POINT &&
              ATTRIBUTES_NOT_FOUND == INVALID_FILE_ATTRIBUTES);
static_assert(FOLDER_PROFILE == CSIDL_PROFILE && FOLDER_LOCAL_APPDATA == CSIDL_LOCAL_APPDATA &&
              FOLDER_CAPACITY == MAX_PATH);

namespace {

// The thread's last error, which a failed call may have left unset.
PlatformError lastErrorOr(DWORD fallback) {
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

} // namespace

PlatformError platformTempPath(char16_t* out, uint32_t capacity, uint32_t* length) {
    DWORD result = GetTempPathW(capacity, asWide(out));
    if (result == 0) {
        return lastErrorOr(ERROR_PATH_NOT_FOUND);
    }
    *length = result;
    return result >= capacity ? ERROR_DOES_NOT_FIT : 0;
}

PlatformError platformFolderPath(int folder, char16_t* out) {
    HRESULT result = SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, asWide(out));
    return result == S_OK ? 0 : static_cast<PlatformError>(result);
}

// The folder's access list already keeps everyone else out of it: nothing to hold.
PlatformError platformOpenAnchor(const char16_t*, FolderAnchor* anchor) {
    *anchor = 0;
    return 0;
}

void platformCloseAnchor(FolderAnchor) {}

PlatformError platformCreateDirectory(FolderAnchor, const char16_t* path) {
    return CreateDirectoryW(asWide(path), nullptr) ? 0 : GetLastError();
}

PlatformError platformCreateFile(FolderAnchor, const char16_t* path, FileHandle* file) {
    HANDLE created =
        CreateFileW(asWide(path), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    *file = reinterpret_cast<FileHandle>(created);
    return 0;
}

PlatformError platformWriteFile(FileHandle file, const void* data, uint32_t length) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(file), data, length, &written, nullptr)) {
        return GetLastError();
    }
    return written != length ? ERROR_WRITE_FAULT : 0;
}

PlatformError platformCloseFile(FileHandle file) {
    return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : GetLastError();
}

namespace {

// Removal works on names the application made, which Win32 path parsing would alter ("..." becomes
// nothing, a trailing dot or space is dropped): an absolute path goes to the system as it stands, in
// the \\?\ form: the \\?\UNC\ prefix and a path of the launcher's own.
constexpr size_t LITERAL_PATH_CAPACITY = PATH_CAPACITY + 8;

const wchar_t* literalPath(const char16_t* path, wchar_t* buffer) {
    const wchar_t* prefix;
    const char16_t* rest = path;
    bool drive = ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
                 path[1] == u':' && path[2] == u'\\';
    bool network = path[0] == u'\\' && path[1] == u'\\' && path[2] != u'?' && path[2] != u'.' && path[2] != 0;
    if (drive) {
        prefix = L"\\\\?\\";
    } else if (network) {
        prefix = L"\\\\?\\UNC\\";
        rest = path + 2;
    } else {
        return asWide(path);
    }
    size_t length = 0;
    while (prefix[length] != 0) {
        buffer[length] = prefix[length];
        length++;
    }
    for (; *rest != 0; rest++) {
        // A path in another form than the launcher builds keeps the system's parsing.
        if (length + 1 >= LITERAL_PATH_CAPACITY || *rest == u'/')
            return asWide(path);
        buffer[length++] = static_cast<wchar_t>(*rest);
    }
    buffer[length] = 0;
    return buffer;
}

} // namespace

namespace {

// GetFileAttributesW, with a missing entry as the answer ATTRIBUTES_NOT_FOUND.
PlatformError attributesAt(const wchar_t* path, uint32_t* attributes) {
    *attributes = GetFileAttributesW(path);
    if (*attributes != INVALID_FILE_ATTRIBUTES) {
        return 0;
    }
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0
                                                                          : lastErrorOr(ERROR_ACCESS_DENIED);
}

} // namespace

PlatformError platformFileAttributes(const char16_t* path, uint32_t* attributes) {
    wchar_t literal[LITERAL_PATH_CAPACITY];
    return attributesAt(literalPath(path, literal), attributes);
}

PlatformError platformDeleteFile(const char16_t* path) {
    wchar_t literal[LITERAL_PATH_CAPACITY];
    return DeleteFileW(literalPath(path, literal)) ? 0 : GetLastError();
}

PlatformError platformRemoveDirectory(const char16_t* path) {
    wchar_t literal[LITERAL_PATH_CAPACITY];
    return RemoveDirectoryW(literalPath(path, literal)) ? 0 : GetLastError();
}

namespace {

bool isRealFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Room past the \\?\ path's limit for the device part of a system name ("\Device\HarddiskVolume12",
// Wine's "\??\Z:").
constexpr size_t SYSTEM_NAME_CAPACITY = LONG_PATH_CAPACITY + 64;

// A walk's cursor: the \\?\ path of the folder it stands in, and room to name an entry of it. The
// folder it was opened on is known by its volume and by its system name, which names the volume too:
// every entry it enters or deletes must lie inside that name, and every folder it enters on that volume.
struct Cursor {
    wchar_t path[LONG_PATH_CAPACITY];
    size_t length;
    wchar_t entry[LONG_PATH_CAPACITY];
    wchar_t rootName[SYSTEM_NAME_CAPACITY];
    size_t rootNameLength;
    DWORD rootVolume;
    alignas(OBJECT_NAME_INFORMATION)
        BYTE entryName[sizeof(OBJECT_NAME_INFORMATION) + SYSTEM_NAME_CAPACITY * sizeof(wchar_t)];
};

Cursor* cursorOf(FolderCursor cursor) {
    return reinterpret_cast<Cursor*>(cursor);
}

// path + "\" + name into out; false when it would pass the system's limit.
bool joinName(const wchar_t* path, size_t length, const char16_t* name, wchar_t* out, size_t* joined) {
    size_t nameLength = 0;
    while (name[nameLength] != u'\0') {
        ++nameLength;
    }
    if (length + 1 + nameLength + 1 > LONG_PATH_CAPACITY) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (out != path) {
        memcpy(out, path, length * sizeof(wchar_t));
    }
    out[length] = L'\\';
    for (size_t i = 0; i < nameLength; ++i) {
        out[length + 1 + i] = static_cast<wchar_t>(name[i]);
    }
    out[length + 1 + nameLength] = L'\0';
    *joined = length + 1 + nameLength;
    return true;
}

const wchar_t* entryPath(Cursor* cursor, const char16_t* name) {
    size_t joined = 0;
    return joinName(cursor->path, cursor->length, name, cursor->entry, &joined) ? cursor->entry : nullptr;
}

// The entry itself, never what a link or junction points to.
HANDLE openEntryItself(const wchar_t* path, DWORD access) {
    return CreateFileW(path, access | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The system's name of what an open handle reaches, its volume's device included (Wine: the drive and
// the final path; GetFinalPathNameByHandleW stops at MAX_PATH there, this does not). One query, where
// the volume's serial number costs Wine a round trip to its mount manager. nullptr when it cannot be had.
const UNICODE_STRING* systemName(HANDLE entry, BYTE* buffer) {
    auto* name = reinterpret_cast<OBJECT_NAME_INFORMATION*>(buffer);
    ULONG length = 0;
    NTSTATUS status =
        NtQueryObject(entry, ObjectNameInformation, name,
                      sizeof(OBJECT_NAME_INFORMATION) + SYSTEM_NAME_CAPACITY * sizeof(wchar_t), &length);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return nullptr;
    }
    if (name->Name.Buffer == nullptr || name->Name.Length / sizeof(wchar_t) >= SYSTEM_NAME_CAPACITY) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    return &name->Name;
}

// Whether an open entry lies inside the folder the cursor was opened on: its system name below the
// folder's. Under Wine a handle on a Unix link is a handle on what it points to, and its name shows
// where that is. Deleting needs no check of the volume besides: a mount point opened as itself lies on
// the folder's, and the root of what is mounted cannot be deleted.
bool liesInside(Cursor* cursor, HANDLE entry) {
    const UNICODE_STRING* name = systemName(entry, cursor->entryName);
    size_t length = name == nullptr ? 0 : name->Length / sizeof(wchar_t);
    return length > cursor->rootNameLength && name->Buffer[cursor->rootNameLength] == L'\\' &&
           CompareStringOrdinal(name->Buffer, static_cast<int>(cursor->rootNameLength), cursor->rootName,
                                static_cast<int>(cursor->rootNameLength), TRUE) == CSTR_EQUAL;
}

// Opens an entry of the cursor's folder for the access asked, when it lies inside; otherwise
// INVALID_HANDLE_VALUE with ERROR_NOT_SAME_DEVICE.
HANDLE openInside(Cursor* cursor, const char16_t* name, DWORD access) {
    const wchar_t* path = entryPath(cursor, name);
    HANDLE entry = path == nullptr ? INVALID_HANDLE_VALUE : openEntryItself(path, access);
    if (entry == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    if (!liesInside(cursor, entry)) {
        CloseHandle(entry);
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return INVALID_HANDLE_VALUE;
    }
    return entry;
}

// Deletes an entry of the cursor's folder through a handle on it (a folder must be empty), once it
// proves to lie inside.
bool deleteInside(Cursor* cursor, const char16_t* name) {
    HANDLE entry = openInside(cursor, name, DELETE);
    if (entry == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool deleted =
        SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    DWORD error = GetLastError();
    CloseHandle(entry);
    SetLastError(error);
    return deleted;
}

} // namespace

PlatformError platformOpenFolder(FolderAnchor, const char16_t* path, FolderCursor* opened) {
    auto* cursor = static_cast<Cursor*>(calloc(1, sizeof(Cursor)));
    if (cursor == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    wchar_t literal[LITERAL_PATH_CAPACITY];
    const wchar_t* full = literalPath(path, literal);
    size_t length = wcslen(full);
    HANDLE folder = length + 1 > LONG_PATH_CAPACITY ? INVALID_HANDLE_VALUE : openEntryItself(full, 0);
    DWORD error = length + 1 > LONG_PATH_CAPACITY ? ERROR_FILENAME_EXCED_RANGE : GetLastError();
    BY_HANDLE_FILE_INFORMATION information;
    const UNICODE_STRING* name = nullptr;
    bool isOpen = folder != INVALID_HANDLE_VALUE && GetFileInformationByHandle(folder, &information);
    if (isOpen && !isRealFolder(information.dwFileAttributes)) {
        isOpen = false;
        SetLastError(ERROR_DIRECTORY);
    }
    isOpen = isOpen && (name = systemName(folder, cursor->entryName)) != nullptr;
    if (folder != INVALID_HANDLE_VALUE) {
        error = GetLastError();
    }
    if (isOpen) {
        cursor->rootNameLength = name->Length / sizeof(wchar_t);
        memcpy(cursor->rootName, name->Buffer, name->Length);
    }
    if (folder != INVALID_HANDLE_VALUE) {
        CloseHandle(folder);
    }
    if (!isOpen) {
        free(cursor);
        return error;
    }
    cursor->rootVolume = information.dwVolumeSerialNumber;
    memcpy(cursor->path, full, (length + 1) * sizeof(wchar_t));
    cursor->length = length;
    *opened = reinterpret_cast<FolderCursor>(cursor);
    return 0;
}

PlatformError platformEnterFolder(FolderCursor handle, const char16_t* name) {
    Cursor* cursor = cursorOf(handle);
    HANDLE folder = openInside(cursor, name, 0);
    if (folder == INVALID_HANDLE_VALUE) {
        return lastErrorOr(ERROR_FILENAME_EXCED_RANGE);
    }
    // What is mounted under Wine shows as a plain folder, on a volume of its own.
    BY_HANDLE_FILE_INFORMATION information;
    bool onVolume = GetFileInformationByHandle(folder, &information) != 0;
    PlatformError error = onVolume ? 0 : lastErrorOr(ERROR_ACCESS_DENIED);
    CloseHandle(folder);
    if (!onVolume) {
        return error;
    }
    if (information.dwVolumeSerialNumber != cursor->rootVolume) {
        return ERROR_NOT_SAME_DEVICE;
    }
    if (!isRealFolder(information.dwFileAttributes)) {
        return ERROR_DIRECTORY;
    }
    joinName(cursor->path, cursor->length, name, cursor->path, &cursor->length);
    return 0;
}

PlatformError platformLeaveFolder(FolderCursor handle) {
    Cursor* cursor = cursorOf(handle);
    size_t cut = cursor->length;
    while (cut > 0 && cursor->path[cut - 1] != L'\\') {
        --cut;
    }
    if (cut < 2) {
        return ERROR_PATH_NOT_FOUND;
    }
    cursor->length = cut - 1;
    cursor->path[cursor->length] = L'\0';
    return 0;
}

void platformCloseFolder(FolderCursor handle) {
    free(cursorOf(handle));
}

PlatformError platformEntryAttributes(FolderCursor handle, const char16_t* name, uint32_t* attributes) {
    const wchar_t* path = entryPath(cursorOf(handle), name);
    if (path == nullptr) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return attributesAt(path, attributes);
}

PlatformError platformDeleteEntry(FolderCursor handle, const char16_t* name) {
    return deleteInside(cursorOf(handle), name) ? 0 : lastErrorOr(ERROR_FILENAME_EXCED_RANGE);
}

PlatformError platformRemoveSubfolder(FolderCursor handle, const char16_t* name) {
    return deleteInside(cursorOf(handle), name) ? 0 : lastErrorOr(ERROR_FILENAME_EXCED_RANGE);
}

bool platformAllowDeletion(FolderCursor handle, const char16_t* name) {
    HANDLE entry = openInside(cursorOf(handle), name, FILE_WRITE_ATTRIBUTES);
    if (entry == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool cleared = false;
    FILE_BASIC_INFO read = {};
    if (GetFileInformationByHandleEx(entry, FileBasicInfo, &read, sizeof read) &&
        (read.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // Times of 0 are left as they are.
        FILE_BASIC_INFO basic = {};
        basic.FileAttributes = read.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
        if (basic.FileAttributes == 0) {
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        cleared = SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) != 0;
    }
    CloseHandle(entry);
    return cleared;
}

namespace {

// A listing read through the folder's handle, not through a "folder\\*" pattern: Wine cannot list a
// folder whose path with the pattern passes its Unix limit, though it can open the folder itself.
struct Listing {
    HANDLE folder;
    alignas(FILE_FULL_DIR_INFO) BYTE entries[64 * 1024];
    const FILE_FULL_DIR_INFO* next; // nullptr: the buffer is used up
};

bool readEntries(Listing* listing) {
    if (!GetFileInformationByHandleEx(listing->folder, FileFullDirectoryInfo, listing->entries,
                                      sizeof listing->entries)) {
        listing->next = nullptr;
        return false;
    }
    listing->next = reinterpret_cast<const FILE_FULL_DIR_INFO*>(listing->entries);
    return true;
}

// The next name into the caller's buffer, cut to its capacity like FindFirstFileW's.
bool nextListedName(Listing* listing, char16_t* name) {
    if (listing->next == nullptr && !readEntries(listing)) {
        return false;
    }
    const FILE_FULL_DIR_INFO* entry = listing->next;
    size_t length = entry->FileNameLength / sizeof(wchar_t);
    if (length > LISTING_NAME_CAPACITY - 1) {
        length = LISTING_NAME_CAPACITY - 1;
    }
    for (size_t i = 0; i < length; ++i) {
        name[i] = static_cast<char16_t>(entry->FileName[i]);
    }
    name[length] = u'\0';
    listing->next = entry->NextEntryOffset == 0
                        ? nullptr
                        : reinterpret_cast<const FILE_FULL_DIR_INFO*>(reinterpret_cast<const BYTE*>(entry) +
                                                                      entry->NextEntryOffset);
    return true;
}

} // namespace

PlatformError platformListFolder(FolderCursor handle, ListingHandle* opened, char16_t* name) {
    auto* listing = static_cast<Listing*>(calloc(1, sizeof(Listing)));
    if (listing == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    listing->folder =
        CreateFileW(cursorOf(handle)->path, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (listing->folder == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        free(listing);
        return error;
    }
    ListingHandle result = reinterpret_cast<ListingHandle>(listing);
    if (!nextListedName(listing, name)) {
        PlatformError error = lastErrorOr(ERROR_LISTING_END);
        platformFindClose(result);
        return error;
    }
    *opened = result;
    return 0;
}

PlatformError platformFindNext(ListingHandle listing, char16_t* name) {
    return nextListedName(reinterpret_cast<Listing*>(listing), name) ? 0 : lastErrorOr(ERROR_LISTING_END);
}

void platformFindClose(ListingHandle handle) {
    auto* listing = reinterpret_cast<Listing*>(handle);
    if (listing == nullptr) {
        return;
    }
    CloseHandle(listing->folder);
    free(listing);
}

// ---- the private folder -----------------------------------------------------------------------------

namespace {

// The SIDs a private folder is granted to: the user, and the AppContainer when the process runs in one.
struct PrivateIdentity {
    BYTE user[SECURITY_MAX_SID_SIZE];
    BYTE appContainer[SECURITY_MAX_SID_SIZE];
    bool inAppContainer;
    // The integrity level an elevated process labels its folders with; 0 for an unelevated one.
    DWORD labelLevel;
};

bool copyTokenSid(PSID sid, BYTE* out) {
    return CopySid(SECURITY_MAX_SID_SIZE, out, sid) != 0;
}

bool readAppContainer(HANDLE token, PrivateIdentity* identity) {
    DWORD isAppContainer = 0;
    DWORD length = 0;
    // A system that does not know the query runs no AppContainers.
    if (!GetTokenInformation(token, TokenIsAppContainer, &isAppContainer, sizeof isAppContainer, &length) ||
        isAppContainer == 0) {
        return true;
    }
    alignas(TOKEN_APPCONTAINER_INFORMATION)
        BYTE buffer[sizeof(TOKEN_APPCONTAINER_INFORMATION) + SECURITY_MAX_SID_SIZE];
    if (!GetTokenInformation(token, TokenAppContainerSid, buffer, sizeof buffer, &length)) {
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_APPCONTAINER_INFORMATION*>(buffer)->TokenAppContainer;
    if (sid == nullptr || !copyTokenSid(sid, identity->appContainer)) {
        return false;
    }
    identity->inAppContainer = true;
    return true;
}

// An elevated process (or one at high integrity or above) shares its user with every ordinary process
// of that user: only a label keeps those from writing into what it will load.
void readLabelLevel(HANDLE token, PrivateIdentity* identity) {
    identity->labelLevel = 0;
    TOKEN_ELEVATION elevation = {};
    DWORD length = 0;
    bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length) &&
                    elevation.TokenIsElevated != 0;
    alignas(TOKEN_MANDATORY_LABEL) BYTE buffer[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE];
    DWORD level = 0;
    if (GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &length)) {
        PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
        level = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
    }
    if (elevated || level >= SECURITY_MANDATORY_HIGH_RID) {
        identity->labelLevel = level < SECURITY_MANDATORY_HIGH_RID ? SECURITY_MANDATORY_HIGH_RID : level;
    }
}

// The token's user, copied into user (SECURITY_MAX_SID_SIZE bytes).
bool readTokenUser(HANDLE token, BYTE* user) {
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    return GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) &&
           copyTokenSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, user);
}

bool readPrivateIdentity(PrivateIdentity* identity) {
    identity->inAppContainer = false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    bool ok = readTokenUser(token, identity->user) && readAppContainer(token, identity);
    DWORD error = GetLastError();
    readLabelLevel(token, identity);
    CloseHandle(token);
    SetLastError(error);
    return ok;
}

bool createPrivateFolder(const char16_t* path, PrivateIdentity* identity) {
    constexpr DWORD ACE_SIZE = sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE;
    alignas(DWORD) BYTE aclBuffer[sizeof(ACL) + 2 * ACE_SIZE];
    ACL* acl = reinterpret_cast<ACL*>(aclBuffer);
    constexpr DWORD INHERITED_BY_ALL = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if (!InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_BY_ALL, FILE_ALL_ACCESS, identity->user)) {
        return false;
    }
    if (identity->inAppContainer && !AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_BY_ALL,
                                                           FILE_ALL_ACCESS, identity->appContainer)) {
        return false;
    }
    SECURITY_DESCRIPTOR descriptor;
    // Protected, so nothing of the parent folder's rights flows in; the owner is named because an
    // elevated administrator's objects would otherwise belong to the Administrators group.
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, identity->user, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    // In the same descriptor, so that the folder never exists without its label.
    alignas(DWORD) BYTE labelSid[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE saclBuffer[sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + SECURITY_MAX_SID_SIZE];
    ACL* sacl = reinterpret_cast<ACL*>(saclBuffer);
    if (identity->labelLevel != 0) {
        SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
        if (!InitializeSid(labelSid, &authority, 1)) {
            return false;
        }
        *GetSidSubAuthority(labelSid, 0) = identity->labelLevel;
        if (!InitializeAcl(sacl, sizeof saclBuffer, ACL_REVISION) ||
            !AddMandatoryAce(sacl, ACL_REVISION, INHERITED_BY_ALL, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP,
                             labelSid) ||
            !SetSecurityDescriptorSacl(&descriptor, TRUE, sacl, FALSE)) {
            return false;
        }
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    return CreateDirectoryW(asWide(path), &attributes) != 0;
}

// Rights that let someone change what the folder, or anything created in it, holds or who may use it.
constexpr ACCESS_MASK WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                                     GENERIC_WRITE | GENERIC_ALL;

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return IsWellKnownSid(sid, type) != 0;
}

// SYSTEM and the Administrators group may hold write rights: they can take or restore any file on the
// machine anyway, and the default rights of profile folders grant them. CREATOR OWNER and OWNER RIGHTS
// stand for the creator of an entry and the owner, who can only be ourselves here.
bool mayWrite(PSID sid, const PrivateIdentity& identity) {
    return EqualSid(sid, const_cast<BYTE*>(identity.user)) ||
           (identity.inAppContainer && EqualSid(sid, const_cast<BYTE*>(identity.appContainer))) ||
           isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid) ||
           isWellKnown(sid, WinCreatorOwnerSid) || isWellKnown(sid, WinCreatorOwnerRightsSid);
}

// Inherit-only entries count too: they would reach the files we write inside.
bool onlyTrustedWriters(ACL* dacl, const PrivateIdentity& identity) {
    if (dacl == nullptr) {
        return false; // no DACL: everyone has every right
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
            return false;
        }
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE) {
            continue;
        }
        bool simpleAllow =
            header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        if (!simpleAllow) {
            // Object and compound entries do not occur on files; grant nothing unknown a right to write.
            if ((reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->Mask & WRITE_RIGHTS) != 0) {
                return false;
            }
            continue;
        }
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        if ((ace->Mask & WRITE_RIGHTS) != 0 && !mayWrite(&ace->SidStart, identity)) {
            return false;
        }
    }
    return true;
}

// 0 when the folder is private, else why not.
PlatformError acceptExistingFolder(const char16_t* path, const PrivateIdentity& identity) {
    // Asked by path as well as through the handle below: Wine shows a link as a reparse point only here.
    DWORD attributes = GetFileAttributesW(asWide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError();
    }
    if (!isRealFolder(attributes)) {
        return ERROR_ALREADY_EXISTS;
    }
    // One handle for every check, opened on the entry itself and not on what a link points to.
    HANDLE folder =
        CreateFileW(asWide(path), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(folder, &information)) {
        DWORD failure = GetLastError();
        CloseHandle(folder);
        return failure;
    }
    if (!isRealFolder(information.dwFileAttributes)) {
        CloseHandle(folder);
        return ERROR_ALREADY_EXISTS;
    }
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD failure =
        GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor);
    CloseHandle(folder);
    if (failure != ERROR_SUCCESS) {
        return failure;
    }
    bool trusted = owner != nullptr && EqualSid(owner, const_cast<BYTE*>(identity.user)) &&
                   onlyTrustedWriters(dacl, identity);
    LocalFree(descriptor);
    return trusted ? 0 : ERROR_ACCESS_DENIED;
}

} // namespace

namespace {

PlatformError makePrivate(const char16_t* path, PrivateIdentity* identity) {
    return createPrivateFolder(path, identity) ? 0 : GetLastError();
}

} // namespace

PlatformError makeLabelledPrivateDirectory(const char16_t* path, uint32_t labelLevel) {
    PrivateIdentity identity;
    if (!readPrivateIdentity(&identity)) {
        return GetLastError();
    }
    identity.labelLevel = labelLevel;
    return makePrivate(path, &identity);
}

PlatformError platformMakePrivateDirectory(const char16_t* path) {
    PrivateIdentity identity;
    if (!readPrivateIdentity(&identity)) {
        return GetLastError();
    }
    return makePrivate(path, &identity);
}

PlatformError platformCheckPrivateDirectory(const char16_t* path) {
    PrivateIdentity identity;
    if (!readPrivateIdentity(&identity)) {
        return GetLastError();
    }
    return acceptExistingFolder(path, identity);
}

PlatformError platformRenameFolder(const char16_t* from, const char16_t* to) {
    wchar_t literalFrom[LITERAL_PATH_CAPACITY];
    wchar_t literalTo[LITERAL_PATH_CAPACITY];
    if (MoveFileExW(literalPath(from, literalFrom), literalPath(to, literalTo), 0)) {
        return 0;
    }
    DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error;
}

PlatformError platformRegularFileSize(FolderAnchor, const char16_t* path, uint64_t* size) {
    wchar_t literal[LITERAL_PATH_CAPACITY];
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(literalPath(path, literal), GetFileExInfoStandard, &data)) {
        return GetLastError();
    }
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return ERROR_MISSING;
    }
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return 0;
}

PlatformError platformReadSmallFile(const char16_t* path, char* out, uint32_t capacity, uint32_t* length) {
    wchar_t literal[LITERAL_PATH_CAPACITY];
    HANDLE file = CreateFileW(literalPath(path, literal), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    BY_HANDLE_FILE_INFORMATION information;
    PlatformError error = 0;
    if (!GetFileInformationByHandle(file, &information)) {
        error = GetLastError();
    } else if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
               0) {
        error = ERROR_MISSING;
    } else if (information.nFileSizeHigh != 0 || information.nFileSizeLow > capacity) {
        error = ERROR_DOES_NOT_FIT;
    }
    DWORD got = 0;
    if (error == 0 && !ReadFile(file, out, capacity, &got, nullptr)) {
        error = GetLastError();
    } else if (error == 0 && got != information.nFileSizeLow) {
        // The file changed size while it was read.
        error = ERROR_DOES_NOT_FIT;
    }
    CloseHandle(file);
    *length = got;
    return error;
}

uint32_t platformOwnLabelLevel() {
    PrivateIdentity identity;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // Unknown counts as elevated: a folder is then trusted only with a label of its own.
        return SECURITY_MANDATORY_HIGH_RID;
    }
    readLabelLevel(token, &identity);
    CloseHandle(token);
    return identity.labelLevel;
}

uint32_t platformFolderLabelLevel(const char16_t* path) {
    wchar_t literal[LITERAL_PATH_CAPACITY];
    HANDLE folder = CreateFileW(
        literalPath(path, literal), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD level = 0;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                        &descriptor) == ERROR_SUCCESS) {
        for (DWORD i = 0; sacl != nullptr && i < sacl->AceCount; i++) {
            ACE_HEADER* header = nullptr;
            if (!GetAce(sacl, i, reinterpret_cast<void**>(&header)) ||
                header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
                continue;
            }
            auto* label = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(header);
            PSID sid = &label->SidStart;
            if ((label->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) != 0) {
                level = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
            }
        }
        LocalFree(descriptor);
    }
    CloseHandle(folder);
    return level;
}

namespace {

// The folder's path with a name of its own appended, in the \\?\ form; false when it does not fit.
bool lockPath(const char16_t* folder, const char16_t* name, wchar_t* out) {
    char16_t joined[PATH_CAPACITY];
    size_t length = 0;
    for (; folder[length] != 0; length++) {
        if (length + 1 >= PATH_CAPACITY) {
            return false;
        }
        joined[length] = folder[length];
    }
    if (length + 2 + wcslen(asWide(name)) > PATH_CAPACITY) {
        return false;
    }
    joined[length++] = u'\\';
    for (size_t i = 0; name[i] != 0; i++) {
        joined[length++] = name[i];
    }
    joined[length] = 0;
    // A path in another form comes back as it stands, not in out.
    const wchar_t* literal = literalPath(joined, out);
    if (literal != out) {
        wcscpy(out, literal);
    }
    return true;
}

// Only a real folder: a junction in its place leads somewhere else.
bool isRealFolderAt(const char16_t* folder) {
    wchar_t literal[LITERAL_PATH_CAPACITY];
    DWORD attributes = GetFileAttributesW(literalPath(folder, literal));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

HANDLE openLockFile(const wchar_t* path, DWORD disposition) {
    // Deletion stays possible: whoever holds the lock alone removes the file with its folder.
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool lockByte(HANDLE file, DWORD flags) {
    OVERLAPPED start = {};
    return LockFileEx(file, flags, 0, 1, 0, &start) != 0;
}

PlatformError failLock(HANDLE file, DWORD number) {
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return number;
}

} // namespace

PlatformError platformCreateFolderLock(const char16_t* folder, FolderLock* lock) {
    wchar_t fresh[LITERAL_PATH_CAPACITY];
    wchar_t lockName[LITERAL_PATH_CAPACITY];
    if (!lockPath(folder, FOLDER_LOCK_NEW_NAME, fresh) || !lockPath(folder, FOLDER_LOCK_NAME, lockName)) {
        return failLock(INVALID_HANDLE_VALUE, ERROR_FILENAME_EXCED_RANGE);
    }
    HANDLE file = openLockFile(fresh, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE || !lockByte(file, LOCKFILE_FAIL_IMMEDIATELY) ||
        !MoveFileExW(fresh, lockName, 0)) {
        return failLock(file, GetLastError());
    }
    *lock = reinterpret_cast<FolderLock>(file);
    return 0;
}

PlatformError platformLockFolder(const char16_t* folder, FolderLockMode mode, FolderLock* lock) {
    wchar_t path[LITERAL_PATH_CAPACITY];
    if (!isRealFolderAt(folder)) {
        return failLock(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
    }
    if (!lockPath(folder, FOLDER_LOCK_NAME, path)) {
        return failLock(INVALID_HANDLE_VALUE, ERROR_FILENAME_EXCED_RANGE);
    }
    HANDLE file = openLockFile(path, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD number = GetLastError();
        // A lock file that is being deleted cannot be opened any more: its folder is being removed.
        return failLock(file, number == ERROR_ACCESS_DENIED ? ERROR_FILE_NOT_FOUND : number);
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return failLock(file, ERROR_FILE_NOT_FOUND);
    }
    DWORD flags = mode == FOLDER_LOCK_SHARED  ? LOCKFILE_FAIL_IMMEDIATELY
                  : mode == FOLDER_LOCK_ALONE ? LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY
                                              : LOCKFILE_EXCLUSIVE_LOCK;
    if (!lockByte(file, flags)) {
        DWORD number = GetLastError();
        return failLock(file, number == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : number);
    }
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
        standard.DeletePending) {
        return failLock(file, ERROR_FILE_NOT_FOUND);
    }
    *lock = reinterpret_cast<FolderLock>(file);
    return 0;
}

void platformUnlockFolder(FolderLock lock) {
    if (lock != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(lock));
    }
}

PlatformError platformFlushFile(FileHandle file) {
    return FlushFileBuffers(reinterpret_cast<HANDLE>(file)) ? 0 : GetLastError();
}

PlatformError platformFlushFolder(const char16_t*) {
    return 0;
}

// ---- a way nobody else can change ------------------------------------------------------------------

namespace {

// What lets another trustee rename, delete or replace what a folder holds, or change who may. Adding
// an entry is not among it: that is the counterpart of a sticky folder, as what others add is theirs,
// and an entry of theirs on the way is refused when the walk reaches it. Changing the folder's
// attributes or extended attributes (which GENERIC_WRITE carries) is more than adding.
constexpr ACCESS_MASK WAY_CHANGE_RIGHTS =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;
// A link on the way leads elsewhere once rewritten: nobody else may write to it at all.
constexpr ACCESS_MASK LINK_CHANGE_RIGHTS = WAY_CHANGE_RIGHTS | FILE_WRITE_DATA | FILE_APPEND_DATA;

bool isTrustedInstaller(PSID sid) {
    static const DWORD SUBAUTHORITIES[] = {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464};
    constexpr BYTE COUNT = sizeof SUBAUTHORITIES / sizeof SUBAUTHORITIES[0];
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!IsValidSid(sid) || *GetSidSubAuthorityCount(sid) != COUNT ||
        memcmp(GetSidIdentifierAuthority(sid), &nt, sizeof nt) != 0) {
        return false;
    }
    for (BYTE i = 0; i < COUNT; i++) {
        if (*GetSidSubAuthority(sid, i) != SUBAUTHORITIES[i]) {
            return false;
        }
    }
    return true;
}

// SYSTEM, the Administrators group and TrustedInstaller can take any file on the machine anyway.
bool isAdministrator(PSID sid) {
    return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid) ||
           isTrustedInstaller(sid);
}

// CREATOR OWNER matches nobody on the folder itself; OWNER RIGHTS is the owner, who is judged apart.
bool mayChangeTheWay(PSID sid, PSID user) {
    return EqualSid(sid, user) || isAdministrator(sid) || isWellKnown(sid, WinCreatorOwnerSid) ||
           isWellKnown(sid, WinCreatorOwnerRightsSid);
}

} // namespace

bool isTrustedWayEntry(const void* ownerSid, const void* daclData, const void* userSid, WayEntryKind kind,
                       bool wine) {
    PSID owner = const_cast<void*>(ownerSid);
    PSID user = const_cast<void*>(userSid);
    auto* dacl = static_cast<ACL*>(const_cast<void*>(daclData));
    // No DACL at all: everyone may do anything.
    if (owner == nullptr || dacl == nullptr || !IsValidSid(owner) ||
        !(EqualSid(owner, user) || isAdministrator(owner))) {
        return false;
    }
    ACCESS_MASK forbidden = kind == WAY_LINK ? LINK_CHANGE_RIGHTS : WAY_CHANGE_RIGHTS;
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
            return false;
        }
        // Denials only take away; an entry for what is made inside does not reach the folder itself.
        bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                      header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                      header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                      header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
                      header->AceType == ACCESS_ALLOWED_COMPOUND_ACE_TYPE;
        if (!allows || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        ACCESS_MASK rights = ace->Mask;
        MapGenericMask(&rights, &mapping);
        if ((rights & forbidden) == 0) {
            continue;
        }
        // Object and compound entries do not occur on files; their trustee sits elsewhere.
        bool simple =
            header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        if (!simple) {
            return false;
        }
        // Wine makes a folder's DACL from its Unix mode and shows no sticky bit: what it grants others
        // (Everyone) may be a sticky folder's, as /tmp is.
        if (wine && kind == WAY_FOLDER && isWellKnown(&ace->SidStart, WinWorldSid)) {
            continue;
        }
        if (!mayChangeTheWay(&ace->SidStart, user)) {
            return false;
        }
    }
    return true;
}

namespace {

struct WayCheck {
    BYTE user[SECURITY_MAX_SID_SIZE];
    bool wine;
};

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool readWayCheck(WayCheck* check) {
    check->wine = underWine();
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    bool ok = readTokenUser(token, check->user);
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return ok;
}

HANDLE openForJudging(const wchar_t* path, DWORD flags) {
    return CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

bool isNotFound(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The owner and DACL of an open entry, judged; false with the error number when they cannot be read.
bool judgeOpen(HANDLE entry, const WayCheck& check, WayEntryKind kind, bool* trusted, DWORD* error) {
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    *error = GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                             &owner, nullptr, &dacl, nullptr, &descriptor);
    if (*error != ERROR_SUCCESS) {
        return false;
    }
    *trusted = isTrustedWayEntry(owner, dacl, check.user, kind, check.wine);
    LocalFree(descriptor);
    if (!*trusted) {
        *error = ERROR_ACCESS_DENIED;
    }
    return true;
}

// One entry on the way: the entry itself and, when it is a link, the folder it leads to. What is
// missing or no folder leads nowhere (`ends`): making the folder below it fails, and says why. What
// cannot be judged is not trusted.
bool isTrustedStep(const wchar_t* path, const WayCheck& check, bool* ends, DWORD* error) {
    HANDLE itself = openForJudging(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (itself == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        *ends = isNotFound(*error);
        return *ends;
    }
    BY_HANDLE_FILE_INFORMATION information;
    bool trusted = false;
    if (!GetFileInformationByHandle(itself, &information)) {
        *error = GetLastError();
        CloseHandle(itself);
        return false;
    }
    bool link = (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(itself);
        *ends = true;
        return true;
    }
    bool judged = judgeOpen(itself, check, link ? WAY_LINK : WAY_FOLDER, &trusted, error);
    CloseHandle(itself);
    if (!judged || !trusted || !link) {
        return judged && trusted;
    }
    HANDLE target = openForJudging(path, 0);
    if (target == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        *ends = isNotFound(*error);
        return *ends;
    }
    if (!GetFileInformationByHandle(target, &information)) {
        *error = GetLastError();
        trusted = false;
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        trusted = judgeOpen(target, check, WAY_FOLDER, &trusted, error) && trusted;
    } else {
        *ends = true;
    }
    CloseHandle(target);
    return trusted;
}

// Where the entries below a \\?\ path's root begin: after "\\?\C:\" or "\\?\UNC\server\share\"; 0 for
// any other form.
size_t wayRootLength(const wchar_t* path) {
    if (wcsncmp(path, L"\\\\?\\", 4) != 0) {
        return 0;
    }
    if (((path[4] >= L'A' && path[4] <= L'Z') || (path[4] >= L'a' && path[4] <= L'z')) && path[5] == L':' &&
        path[6] == L'\\') {
        return 7;
    }
    if (_wcsnicmp(path + 4, L"UNC\\", 4) != 0) {
        return 0;
    }
    const wchar_t* server = wcschr(path + 8, L'\\');
    const wchar_t* share = server == nullptr || server == path + 8 ? nullptr : wcschr(server + 1, L'\\');
    return share == nullptr || share == server + 1 ? 0 : static_cast<size_t>(share - path) + 1;
}

// A \\?\ path as its user wrote it, for a message.
void describeWayPath(const wchar_t* path, char* out, size_t capacity) {
    char16_t shown[LITERAL_PATH_CAPACITY];
    size_t skip = _wcsnicmp(path, L"\\\\?\\UNC\\", 8) == 0 ? 6 : wcsncmp(path, L"\\\\?\\", 4) == 0 ? 4 : 0;
    size_t length = 0;
    if (skip == 6) {
        shown[length++] = u'\\';
    }
    for (const wchar_t* c = path + skip; *c != 0 && length + 1 < LITERAL_PATH_CAPACITY; c++) {
        shown[length++] = static_cast<char16_t>(*c);
    }
    shown[length] = 0;
    if (utf16ToUtf8(shown, out, capacity, false) == SIZE_MAX && capacity > 0) {
        out[0] = 0;
    }
}

// Every entry of a \\?\ path, from its volume's root, the whole path included, up to one that leads
// nowhere (`ends`); the first that is not trusted named in `untrusted`.
bool isTrustedWay(const wchar_t* path, const WayCheck& check, bool* ends, char* untrusted, size_t capacity,
                  DWORD* error) {
    size_t root = wayRootLength(path);
    if (root == 0) {
        *error = ERROR_BAD_PATHNAME;
        describeWayPath(path, untrusted, capacity);
        return false;
    }
    wchar_t prefix[LITERAL_PATH_CAPACITY];
    size_t length = wcslen(path);
    for (size_t end = root;;) {
        memcpy(prefix, path, end * sizeof(wchar_t));
        prefix[end] = 0;
        if (!isTrustedStep(prefix, check, ends, error)) {
            describeWayPath(prefix, untrusted, capacity);
            return false;
        }
        if (*ends || end >= length) {
            return true;
        }
        size_t start = path[end] == L'\\' ? end + 1 : end;
        const wchar_t* separator = wcschr(path + start, L'\\');
        end = separator == nullptr ? length : static_cast<size_t>(separator - path);
        if (end == start) {
            return true;
        }
    }
}

// The \\?\ form of a folder; a form the launcher does not build is made whole by the system first.
bool literalWayPath(const char16_t* folder, wchar_t* out) {
    wchar_t literal[LITERAL_PATH_CAPACITY];
    const wchar_t* path = literalPath(folder, literal);
    wchar_t full[LITERAL_PATH_CAPACITY];
    if (wayRootLength(path) == 0) {
        DWORD length = GetFullPathNameW(asWide(folder), PATH_CAPACITY, full, nullptr);
        if (length == 0 || length >= PATH_CAPACITY) {
            return false;
        }
        path = literalPath(asUtf16(full), literal);
    }
    size_t length = wcslen(path);
    if (length + 1 > LITERAL_PATH_CAPACITY) {
        return false;
    }
    // A trailing separator names the same folder.
    while (length > wayRootLength(path) && path[length - 1] == L'\\') {
        length--;
    }
    memcpy(out, path, length * sizeof(wchar_t));
    out[length] = 0;
    return true;
}

} // namespace

namespace {

// Never success for a way that is not trusted.
PlatformError untrustedBecause(DWORD failure) {
    return failure == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : failure;
}

} // namespace

// The way as written (links on it sit in folders judged, and lead to folders judged), then the way
// the folder's final path takes, when that is another.
PlatformError platformCheckTrustedPath(const char16_t* folder, char* untrusted, size_t capacity) {
    WayCheck check;
    wchar_t path[LITERAL_PATH_CAPACITY];
    DWORD failure = ERROR_SUCCESS;
    if (!readWayCheck(&check) || !literalWayPath(folder, path)) {
        failure = GetLastError();
        if (utf16ToUtf8(folder, untrusted, capacity, false) == SIZE_MAX && capacity > 0) {
            untrusted[0] = 0;
        }
        return failure == ERROR_SUCCESS ? ERROR_BAD_PATHNAME : failure;
    }
    bool ends = false;
    if (!isTrustedWay(path, check, &ends, untrusted, capacity, &failure)) {
        return untrustedBecause(failure);
    }
    if (ends) {
        return 0;
    }
    HANDLE opened = openForJudging(path, 0);
    wchar_t final[LITERAL_PATH_CAPACITY];
    DWORD length = opened == INVALID_HANDLE_VALUE
                       ? 0
                       : GetFinalPathNameByHandleW(opened, final, LITERAL_PATH_CAPACITY, VOLUME_NAME_DOS);
    failure = GetLastError();
    if (opened != INVALID_HANDLE_VALUE) {
        CloseHandle(opened);
    }
    if (length == 0 || length >= LITERAL_PATH_CAPACITY) {
        describeWayPath(path, untrusted, capacity);
        return length == 0 ? failure : ERROR_FILENAME_EXCED_RANGE;
    }
    if (CompareStringOrdinal(final, -1, path, -1, TRUE) == CSTR_EQUAL) {
        return 0;
    }
    if (!isTrustedWay(final, check, &ends, untrusted, capacity, &failure)) {
        return untrustedBecause(failure);
    }
    return 0;
}

// Windows has no file-size limit of a process, and keeps no descriptor for the unpacking.
PlatformError platformCopyAnchor(FolderAnchor, FolderAnchor* copy) {
    *copy = 0;
    return 0;
}

uint32_t platformDescriptorLimit() {
    return UINT32_MAX;
}

void platformBeginUnpacking() {}

void platformEndUnpacking(FolderAnchor) {}
