#include "../../format/limits.h"
#include "../platform.h"
#include "../utf.h"
#include "wide.h"

#include <windows.h>

#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

uint32_t platformProcessId() {
    return GetCurrentProcessId();
}

bool platformRunsWithRaisedPrivilege() {
    return false;
}

uint32_t platformLastError() {
    return GetLastError();
}

namespace {

// The thread's last error, which a failed call may have left unset.
PlatformError lastErrorOr(DWORD fallback) {
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

// The GetXxxW contract (the length written, else the size needed with the NUL, 0 on failure) as the
// seam hands it out.
PlatformError sizedResult(DWORD result, uint32_t capacity, uint32_t* length) {
    if (result == 0) {
        return lastErrorOr(ERROR_FILE_NOT_FOUND);
    }
    *length = result;
    return result >= capacity ? ERROR_DOES_NOT_FIT : 0;
}

} // namespace

static_assert(ERROR_NAME_TOO_LONG == ERROR_FILENAME_EXCED_RANGE);
static_assert(ERROR_EXISTS == ERROR_ALREADY_EXISTS);
static_assert(ERROR_TOO_MANY_NESTED == ERROR_MAX_THRDS_REACHED);
static_assert(ERROR_NOT_PERMITTED == ERROR_ACCESS_DENIED);

size_t platformErrorText(uint32_t error, char* out, size_t capacity) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_FROM_SYSTEM,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    size_t written = 0;
    if (length != 0 && text != nullptr) {
        written = utf16ToUtf8(asUtf16(text), out, capacity, false);
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    return written == SIZE_MAX ? 0 : written;
}

PlatformError platformOwnExecutablePath(char16_t* out, uint32_t capacity, uint32_t* length) {
    DWORD written = GetModuleFileNameW(nullptr, asWide(out), capacity);
    if (written == 0) {
        return lastErrorOr(ERROR_FILE_NOT_FOUND);
    }
    *length = written;
    if (written < capacity) {
        return 0;
    }
    // Windows XP and Wine leave a cut path unterminated.
    out[capacity - 1] = u'\0';
    return ERROR_DOES_NOT_FIT;
}

// GetModuleFileNameW gives the path the process was started by, links and short names included.
bool platformReportsFinalProcessPaths() {
    return false;
}

PlatformError platformProcessExecutablePath(uint32_t processId, char16_t* out, uint32_t capacity) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (process == nullptr) {
        return GetLastError();
    }
    DWORD length = K32GetModuleFileNameExW(process, nullptr, asWide(out), capacity);
    PlatformError error = length != 0 ? 0 : lastErrorOr(ERROR_PROCESS_GONE);
    CloseHandle(process);
    return error;
}

uint32_t platformParentProcessId() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

// A process that may not be opened exists all the same; an id that names none is refused as a
// parameter. A handle on one that has ended only keeps its record.
bool platformProcessExists(uint32_t processId) {
    if (processId == 0) {
        return false;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) {
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

namespace {

typedef DWORD(WINAPI* FinalPathQuery)(HANDLE, LPWSTR, DWORD, DWORD);

// Looked up at every call, so a system without it still runs: the path then stays as given.
FinalPathQuery findFinalPathQuery() {
    HMODULE kernel = GetModuleHandleA("Kernel32.dll");
    if (kernel == nullptr) {
        return nullptr;
    }
    FARPROC query = GetProcAddress(kernel, "GetFinalPathNameByHandleW");
    return reinterpret_cast<FinalPathQuery>(reinterpret_cast<void (*)()>(query));
}

} // namespace

PlatformError platformFinalPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length) {
    HANDLE file = CreateFileW(asWide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    FinalPathQuery query = findFinalPathQuery();
    if (query == nullptr) {
        CloseHandle(file);
        return ERROR_PROC_NOT_FOUND;
    }
    PlatformError error = sizedResult(query(file, asWide(out), capacity, 0), capacity, length);
    CloseHandle(file);
    return error;
}

PlatformError platformShortPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length) {
    return sizedResult(GetShortPathNameW(asWide(path), asWide(out), capacity), capacity, length);
}

PlatformError platformFullPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length) {
    return sizedResult(GetFullPathNameW(asWide(path), capacity, asWide(out), nullptr), capacity, length);
}

PlatformError platformCommandLineArguments(char16_t*** arguments, int32_t* count) {
    int splitCount = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &splitCount);
    if (split == nullptr) {
        return lastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
    }
    *count = splitCount;
    *arguments = reinterpret_cast<char16_t**>(split);
    return 0;
}

namespace {

// The job that ends the child with the parent: its one handle is the parent's, so that the system
// ends the job's processes when the parent ends, however it ends. Processes the application starts
// leave the job silently and live on. Without a job (refused inside some other job on old systems)
// the child runs all the same.
HANDLE childJob = nullptr;

void putInJob(HANDLE process) {
    if (childJob == nullptr) {
        childJob = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
        if (childJob != nullptr &&
            !SetInformationJobObject(childJob, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(childJob);
            childJob = nullptr;
        }
    }
    if (childJob != nullptr) {
        AssignProcessToJobObject(childJob, process);
    }
}

// CreateProcessW may write into the command line it is given.
wchar_t childCommandLineCopy[COMMAND_LINE_CAPACITY];

} // namespace

PlatformError platformStartChild(const char16_t* executablePath, const char16_t* commandLine, int32_t,
                                 char16_t* const*, ProcessHandle* child) {
    size_t length = 0;
    while (commandLine[length] != u'\0') {
        if (length + 1 >= sizeof childCommandLineCopy / sizeof childCommandLineCopy[0]) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        childCommandLineCopy[length] = static_cast<wchar_t>(commandLine[length]);
        ++length;
    }
    childCommandLineCopy[length] = L'\0';

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started = {};
    // Suspended until it is in the job, so that nothing it starts slips out before.
    if (!CreateProcessW(asWide(executablePath), childCommandLineCopy, nullptr, nullptr, TRUE,
                        NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED, nullptr, nullptr, &startup, &started)) {
        return GetLastError();
    }
    putInJob(started.hProcess);
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    *child = reinterpret_cast<ProcessHandle>(started.hProcess);
    return 0;
}

namespace {

HANDLE asHandle(ProcessHandle process) {
    return reinterpret_cast<HANDLE>(process);
}

} // namespace

PlatformError platformWaitProcess(ProcessHandle process, uint32_t milliseconds, bool* ended) {
    DWORD result = WaitForSingleObject(asHandle(process), milliseconds);
    *ended = result == WAIT_OBJECT_0;
    return result == WAIT_FAILED ? lastErrorOr(ERROR_INVALID_HANDLE) : 0;
}

PlatformError platformProcessExitCode(ProcessHandle process, uint32_t* code, uint32_t* signalNumber) {
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(asHandle(process), &exitCode)) {
        return GetLastError();
    }
    *code = exitCode;
    if (signalNumber != nullptr) {
        *signalNumber = 0;
    }
    return 0;
}

void platformSuperviseChild(ProcessHandle child) {
    WaitForSingleObject(asHandle(child), INFINITE);
}

PlatformError platformDuplicateProcess(ProcessHandle process, ProcessHandle* copy) {
    HANDLE duplicate = nullptr;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, asHandle(process), self, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return GetLastError();
    }
    *copy = reinterpret_cast<ProcessHandle>(duplicate);
    return 0;
}

PlatformError platformTerminateProcess(ProcessHandle process) {
    return TerminateProcess(asHandle(process), 0) ? 0 : GetLastError();
}

void platformCloseProcess(ProcessHandle process) {
    CloseHandle(asHandle(process));
}

// The parent's job ends this child with it; without a job, a parent gone already is seen here.
bool platformTieToParent(uint32_t parentId) {
    return platformParentProcessId() == parentId && platformProcessExists(parentId);
}

bool platformChildStartFits(const char16_t*, int32_t, char16_t* const*, size_t) {
    return true;
}
