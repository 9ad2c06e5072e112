#include "../../format/limits.h"
#include "../../format/variables.h"
#include "../platform.h"
#include "wide.h"

#include <windows.h>

#include <cwchar>

// No fork: the removal goes on in a new instance of the launcher's own executable, started outside
// any console and job, that inherits one handle, on the folder, and learns from a variable which
// handle and which path. The handle ties the variable to a folder the starting run really had open:
// a variable that names anything else is ignored.

namespace {

struct VariableName {
    wchar_t text[VARIABLE_NAME_CAPACITY];
};

VariableName removerVariable() {
    VariableName name = {};
    for (size_t i = 0; REMOVER_VARIABLE[i] != 0 && i + 1 < VARIABLE_NAME_CAPACITY; i++)
        name.text[i] = static_cast<wchar_t>(REMOVER_VARIABLE[i]);
    return name;
}

// The handle's value, a space and the folder's path.
bool composeRequest(HANDLE folder, const char16_t* path, wchar_t* out, size_t capacity) {
    int length = swprintf(out, capacity, L"%llu %ls",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(folder)), asWide(path));
    return length > 0 && static_cast<size_t>(length) < capacity;
}

// Starts the executable with only `folder` inherited: a pipe of the user's that this process holds
// must not be held on by a process that may run for long.
PlatformError startRemover(HANDLE folder) {
    wchar_t ownPath[OWN_PATH_CAPACITY];
    DWORD length = GetModuleFileNameW(nullptr, ownPath, OWN_PATH_CAPACITY);
    if (length == 0 || length >= OWN_PATH_CAPACITY) {
        return GetLastError();
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    bool ready = attributes != nullptr && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                 UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &folder,
                                           sizeof folder, nullptr, nullptr);
    bool started = false;
    if (ready) {
        STARTUPINFOEXW startup = {};
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = attributes;
        PROCESS_INFORMATION process = {};
        wchar_t commandLine[OWN_PATH_CAPACITY + 3];
        swprintf(commandLine, OWN_PATH_CAPACITY + 3, L"\"%ls\"", ownPath);
        DWORD flags = EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
        // Out of a job the user's launcher runs in, where that job lets it: the job may end with the
        // launcher.
        started =
            CreateProcessW(ownPath, commandLine, nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                           nullptr, nullptr, &startup.StartupInfo, &process) ||
            CreateProcessW(ownPath, commandLine, nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &startup.StartupInfo, &process);
        if (started) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }
    PlatformError error = started ? 0 : GetLastError();
    if (attributes != nullptr) {
        if (ready)
            DeleteProcThreadAttributeList(attributes);
        HeapFree(GetProcessHeap(), 0, attributes);
    }
    return error;
}

bool sameFolder(HANDLE held, const wchar_t* path) {
    HANDLE opened =
        CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a = {}, b = {};
    bool same = GetFileInformationByHandle(held, &a) && GetFileInformationByHandle(opened, &b) &&
                (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(opened);
    return same;
}

} // namespace

PlatformError platformDetach(const char16_t* folder, bool* detached) {
    *detached = false;
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE handle =
        CreateFileW(asWide(folder), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    wchar_t request[PATH_CAPACITY + 32];
    VariableName name = removerVariable();
    PlatformError error = 0;
    if (!composeRequest(handle, folder, request, sizeof request / sizeof request[0])) {
        error = ERROR_FILENAME_EXCED_RANGE;
    } else if (!SetEnvironmentVariableW(name.text, request)) {
        error = GetLastError();
    } else {
        error = startRemover(handle);
    }
    SetEnvironmentVariableW(name.text, nullptr);
    CloseHandle(handle);
    return error;
}

bool platformHandedOverFolder(char16_t* folder, uint32_t capacity) {
    wchar_t request[PATH_CAPACITY + 32];
    VariableName name = removerVariable();
    DWORD length = GetEnvironmentVariableW(name.text, request, sizeof request / sizeof request[0]);
    if (length == 0)
        return false;
    SetEnvironmentVariableW(name.text, nullptr);
    if (length >= sizeof request / sizeof request[0])
        return false;
    wchar_t* end = nullptr;
    unsigned long long value = wcstoull(request, &end, 10);
    if (end == request || *end != L' ' || end[1] == 0 || wcslen(end + 1) >= capacity)
        return false;
    HANDLE held = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    DWORD handleFlags = 0;
    if (!GetHandleInformation(held, &handleFlags) || GetFileType(held) != FILE_TYPE_DISK ||
        !sameFolder(held, end + 1))
        return false;
    wcscpy(asWide(folder), end + 1);
    // Not kept: a folder with a handle open on it is only marked for deletion.
    CloseHandle(held);
    return true;
}
