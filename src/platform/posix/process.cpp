#include "posix.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static_assert(ERROR_NAME_TOO_LONG == ENAMETOOLONG && ERROR_EXISTS == EEXIST &&
              ERROR_TOO_MANY_NESTED == EAGAIN && ERROR_NOT_PERMITTED == EPERM);

// Process-wide: the process's own argument vector, kept by main, read-only once the run starts.
int32_t keptArgumentCount;
char** keptArgumentBytes;
char16_t** launcherArguments;
char16_t** childArguments;

namespace {

// A child's handle is its pidfd (the descriptor plus one, as for files) or, where the kernel has no
// pidfd to wait on, its process id with the top bit set. The parent is the child's only reaper, so
// the id stays the child's until the parent collects the status.
constexpr ProcessHandle PID_HANDLE = ~(~ProcessHandle(0) >> 1);

bool isPidHandle(ProcessHandle process) {
    return (process & PID_HANDLE) != 0;
}

pid_t pidOf(ProcessHandle process) {
    return static_cast<pid_t>(process & ~PID_HANDLE);
}

// Collecting a status and ending a child by its id take turns, so that a SIGKILL never reaches an id
// that a collection has just freed for reuse.
pthread_mutex_t collectionLock = PTHREAD_MUTEX_INITIALIZER;

// Through syscall(): glibc's wrappers came with 2.36, newer than the start-up code of the machines
// the launcher must run on.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// pidfd_open came with Linux 5.3, waitid's P_PIDFD only with 5.4.
bool pidfdCanBeWaitedOn(int descriptor) {
    siginfo_t info;
    return waitid(P_PIDFD, static_cast<id_t>(descriptor), &info, WEXITED | WNOHANG | WNOWAIT) == 0 ||
           errno != EINVAL;
}

// Whether the child has ended, leaving its status to be collected; with block, once it has. A child
// whose status another handle has collected has ended too.
bool idHasEnded(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
            return info.si_pid != 0;
        if (errno != EINTR)
            return errno == ECHILD;
    }
}

// The id has no descriptor to poll: short sleeps between looks.
bool waitForId(pid_t pid, uint32_t milliseconds) {
    if (milliseconds == WAIT_FOREVER)
        return idHasEnded(pid, true);
    int64_t deadline = platformPerformanceCounter() + static_cast<int64_t>(milliseconds) * 1000000;
    for (;;) {
        if (idHasEnded(pid, false))
            return true;
        int64_t left = (deadline - platformPerformanceCounter() + 999999) / 1000000;
        if (left <= 0)
            return false;
        platformSleep(left < 10 ? static_cast<uint32_t>(left) : 10);
    }
}

// Paths that pass through here stay far below this; the full path of GetFullPathNameW has the same
// limit.
constexpr uint32_t FULL_PATH_LIMIT = LONG_PATH_CAPACITY;

char16_t* widenArgument(const char* bytes) {
    size_t length = strlen(bytes);
    char16_t* text = static_cast<char16_t*>(malloc((length + 1) * sizeof(char16_t)));
    if (text != nullptr)
        utf8ToUtf16(bytes, length, text, length + 1);
    return text;
}

// The symbolic link's target as UTF-16; false when it cannot be read or does not fit.
bool readLinkWide(const char* link, char16_t* out, uint32_t capacity, size_t* length) {
    char target[NARROW_PATH_CAPACITY];
    ssize_t n = readlink(link, target, sizeof target);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) == sizeof target) {
        errno = ENAMETOOLONG;
        return false;
    }
    *length = utf8ToUtf16(target, static_cast<size_t>(n), out, capacity);
    if (*length != SIZE_MAX)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

// Copies units of text to the end of a path being built; false when the limit is reached.
bool appendUnits(char16_t* path, size_t* length, const char16_t* units, size_t count) {
    if (*length + count + 1 > FULL_PATH_LIMIT)
        return false;
    for (size_t i = 0; i < count; i++)
        path[(*length)++] = units[i];
    return true;
}

// Folds "." and ".." and repeated slashes of an absolute path; ".." at the root stays at the root.
size_t foldPath(const char16_t* joined, size_t joinedLength, char16_t* folded) {
    size_t length = 1;
    folded[0] = u'/';
    size_t i = 0;
    while (i < joinedLength) {
        while (i < joinedLength && joined[i] == u'/')
            i++;
        size_t start = i;
        while (i < joinedLength && joined[i] != u'/')
            i++;
        size_t n = i - start;
        if (n == 0 || (n == 1 && joined[start] == u'.'))
            continue;
        if (n == 2 && joined[start] == u'.' && joined[start + 1] == u'.') {
            while (length > 1 && folded[length - 1] != u'/')
                length--;
            if (length > 1)
                length--;
            continue;
        }
        if (length > 1)
            folded[length++] = u'/';
        for (size_t k = 0; k < n; k++)
            folded[length++] = joined[start + k];
    }
    if (joined[joinedLength - 1] == u'/' && length > 1)
        folded[length++] = u'/';
    return length;
}

// A launcher started with SIGCHLD ignored would have its child reaped by the system and lose the
// exit status; it needs the status, and has no other children.
void keepChildStatus() {
    struct sigaction current;
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        signal(SIGCHLD, SIG_DFL);
}

// The child the parent started, by id: its status is collected only after the main thread's wait,
// so the id stays the child's (and its process group's) until then.
pid_t supervisedChild = 0;

// Until the application's entry: one of these would end the child while it is still launcher code.
sigset_t signalsToBlock() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGWINCH);
    return blocked;
}

// As PID 1 every orphan of the namespace becomes the launcher's: one that ends is reaped, one that
// stops is left stopped, as a minimal init does.
void reapOther(const siginfo_t& event) {
    siginfo_t info;
    int which = event.si_code == CLD_STOPPED ? WSTOPPED : WEXITED;
    waitid(P_PID, static_cast<id_t>(event.si_pid), &info, which | WNOHANG);
}

// The child starts with the default action for the signals the parent receives through its handler
// thread; one the process was started with ignored stays ignored, as it would across exec.
sigset_t signalsToReset() {
    sigset_t reset;
    sigemptyset(&reset);
    const int interruptSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
    for (int signalNumber : interruptSignals) {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&reset, signalNumber);
    }
    return reset;
}

int spawnChild(const char* path, char** arguments, ProcessHandle* child) {
    keepChildStatus();
    posix_spawnattr_t attributes;
    int result = posix_spawnattr_init(&attributes);
    if (result != 0)
        return result;
    sigset_t blocked = signalsToBlock();
    sigset_t defaults = signalsToReset();
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A group of its own: what signals the launcher's group reaches the launcher alone, which passes
    // it on once.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    result = posix_spawn(&pid, path, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0)
        return result;
    supervisedChild = pid;
    startJobControl(pid);
    // Nobody else reaps this child, so its id cannot have been reused yet.
    int descriptor = pidfdOpen(pid);
    if (descriptor >= 0 && pidfdCanBeWaitedOn(descriptor)) {
        *child = handleOf(descriptor);
        return 0;
    }
    // An older kernel, or a system-call filter that refuses the call (a container's may say EPERM).
    if (descriptor >= 0 || errno == ENOSYS || errno == EPERM) {
        if (descriptor >= 0)
            close(descriptor);
        *child = PID_HANDLE | static_cast<ProcessHandle>(pid);
        return 0;
    }
    result = errno;
    kill(pid, SIGKILL);
    endJobControl();
    waitpid(pid, nullptr, 0);
    return result;
}

} // namespace

bool keepArguments(int argc, char** argv) {
    int32_t count = argc > 0 ? argc : 0;
    launcherArguments = static_cast<char16_t**>(calloc(count + 1, sizeof(char16_t*)));
    childArguments = static_cast<char16_t**>(calloc(count + 1, sizeof(char16_t*)));
    if (launcherArguments == nullptr || childArguments == nullptr)
        return false;
    for (int32_t i = 0; i < count; i++) {
        launcherArguments[i] = widenArgument(argv[i]);
        childArguments[i] = widenArgument(argv[i]);
        if (launcherArguments[i] == nullptr || childArguments[i] == nullptr)
            return false;
    }
    keptArgumentCount = count;
    keptArgumentBytes = argv;
    return true;
}

uint32_t platformProcessId() {
    return static_cast<uint32_t>(getpid());
}

bool platformRunsWithRaisedPrivilege() {
    return getauxval(AT_SECURE) != 0;
}

uint32_t platformLastError() {
    return static_cast<uint32_t>(errno);
}

// glibc words every number ("Unknown error 1234"); only the numbers it has a name for count as
// having a text, as FormatMessageW has none for the others.
size_t platformErrorText(uint32_t error, char* out, size_t capacity) {
    if (capacity == 0 || error > INT_MAX || strerrorname_np(static_cast<int>(error)) == nullptr)
        return 0;
    char buffer[256];
    const char* text = strerror_r(static_cast<int>(error), buffer, sizeof buffer);
    int n = snprintf(out, capacity, "%s", text);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

PlatformError platformOwnExecutablePath(char16_t* out, uint32_t capacity, uint32_t* written) {
    if (capacity == 0)
        return EINVAL;
    char16_t whole[NARROW_PATH_CAPACITY];
    size_t length;
    if (!readLinkWide("/proc/self/exe", whole, NARROW_PATH_CAPACITY, &length))
        return errno;
    if (length < capacity) {
        memcpy(out, whole, (length + 1) * sizeof(char16_t));
        *written = static_cast<uint32_t>(length);
        return 0;
    }
    memcpy(out, whole, (capacity - 1) * sizeof(char16_t));
    out[capacity - 1] = 0;
    *written = capacity;
    return ERROR_DOES_NOT_FIT;
}

// Fails for another user's process and for a process that is not dumpable (an execute-only or a
// setuid executable).
PlatformError platformProcessExecutablePath(uint32_t processId, char16_t* out, uint32_t capacity) {
    char link[64];
    snprintf(link, sizeof link, "/proc/%lu/exe", static_cast<unsigned long>(processId));
    size_t length;
    return readLinkWide(link, out, capacity, &length) ? 0 : errno;
}

bool platformReportsFinalProcessPaths() {
    return true;
}

uint32_t platformParentProcessId() {
    return static_cast<uint32_t>(getppid());
}

// kill with no signal asks whether the id is taken; another user's process answers EPERM.
bool platformProcessExists(uint32_t processId) {
    if (processId == 0 || processId > static_cast<uint32_t>(INT_MAX))
        return false;
    return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

PlatformError platformFinalPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(path, narrow, sizeof narrow))
        return errno;
    char* resolved = realpath(narrow, nullptr);
    if (resolved == nullptr)
        return errno;
    *length = widenInto(resolved, strlen(resolved), out, capacity);
    free(resolved);
    return *length >= capacity ? ERROR_DOES_NOT_FIT : 0;
}

PlatformError platformShortPath(const char16_t*, char16_t*, uint32_t, uint32_t*) {
    return ENOSYS;
}

// Textual, since the per-run folder does not exist yet when it is made absolute.
PlatformError platformFullPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* written) {
    if (path[0] == 0)
        return EINVAL;
    char16_t joined[FULL_PATH_LIMIT];
    size_t joinedLength = 0;
    if (path[0] != u'/') {
        char directory[NARROW_PATH_CAPACITY];
        if (getcwd(directory, sizeof directory) == nullptr)
            return errno;
        joinedLength = utf8ToUtf16(directory, strlen(directory), joined, FULL_PATH_LIMIT);
        if (joinedLength == SIZE_MAX || !appendUnits(joined, &joinedLength, u"/", 1))
            return ENAMETOOLONG;
    }
    if (!appendUnits(joined, &joinedLength, path, wideLength(path)))
        return ENAMETOOLONG;
    char16_t folded[FULL_PATH_LIMIT];
    size_t length = foldPath(joined, joinedLength, folded);
    if (length + 1 > capacity) {
        *written = static_cast<uint32_t>(length + 1);
        return ERROR_DOES_NOT_FIT;
    }
    memcpy(out, folded, length * sizeof(char16_t));
    out[length] = 0;
    *written = static_cast<uint32_t>(length);
    return 0;
}

PlatformError platformCommandLineArguments(char16_t*** arguments, int32_t* count) {
    *count = keptArgumentCount;
    *arguments = childArguments;
    return 0;
}

PlatformError platformStartChild(const char16_t* executablePath, const char16_t*, int32_t argc,
                                 char16_t* const* argv, ProcessHandle* child) {
    *child = 0;
    int32_t count = argc > 0 ? argc : 0;
    char** arguments = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    char* path = narrowCopy(executablePath);
    bool converted = arguments != nullptr && path != nullptr;
    for (int32_t i = 0; converted && i < count; i++) {
        arguments[i] = narrowCopy(argv[i]);
        converted = arguments[i] != nullptr;
    }
    int result = converted ? spawnChild(path, arguments, child) : ENOMEM;
    for (int32_t i = 0; arguments != nullptr && i < count; i++)
        free(arguments[i]);
    free(arguments);
    free(path);
    return result;
}

PlatformError platformWaitProcess(ProcessHandle process, uint32_t milliseconds, bool* ended) {
    *ended = false;
    if (isPidHandle(process)) {
        *ended = waitForId(pidOf(process), milliseconds);
        return 0;
    }
    pollfd entry = {descriptorOf(process), POLLIN, 0};
    int64_t deadline = platformPerformanceCounter() + static_cast<int64_t>(milliseconds) * 1000000;
    for (;;) {
        int timeout = -1;
        if (milliseconds != WAIT_FOREVER) {
            int64_t left = (deadline - platformPerformanceCounter() + 999999) / 1000000;
            timeout = left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        int ready = poll(&entry, 1, timeout);
        if (ready > 0 && (entry.revents & POLLNVAL) != 0)
            return EBADF;
        if (ready > 0) {
            *ended = (entry.revents & (POLLIN | POLLHUP)) != 0;
            return 0;
        }
        if (ready == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

void platformSuperviseChild(ProcessHandle process) {
    pid_t child = isPidHandle(process) ? pidOf(process) : supervisedChild;
    bool reaper = getpid() == 1;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(reaper ? P_ALL : P_PID, reaper ? 0 : static_cast<id_t>(child), &info,
                   WEXITED | WSTOPPED | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (info.si_pid != child) {
            reapOther(info);
            continue;
        }
        if (info.si_code != CLD_STOPPED)
            break;
        siginfo_t stop;
        waitid(P_PID, static_cast<id_t>(child), &stop, WSTOPPED | WNOHANG);
        stopWithChild(info.si_status);
    }
    endJobControl();
}

// Collects the status once the child has ended: EAGAIN while it runs, ECHILD once it has been
// collected.
PlatformError platformProcessExitCode(ProcessHandle process, uint32_t* code, uint32_t* signalNumber) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int result;
    // Before the id can be reused, whatever waited.
    bool ended = false;
    if (supervisedChild != 0 && platformWaitProcess(process, 0, &ended) == 0 && ended)
        endJobControl();
    if (isPidHandle(process)) {
        pthread_mutex_lock(&collectionLock);
        result = waitid(P_PID, static_cast<id_t>(pidOf(process)), &info, WEXITED | WNOHANG);
        pthread_mutex_unlock(&collectionLock);
    } else {
        result = waitid(P_PIDFD, static_cast<id_t>(descriptorOf(process)), &info, WEXITED | WNOHANG);
    }
    if (result != 0)
        return errno;
    if (info.si_pid == 0)
        return EAGAIN;
    bool exited = info.si_code == CLD_EXITED;
    *code = static_cast<uint32_t>(exited ? info.si_status : 128 + info.si_status);
    if (signalNumber != nullptr)
        *signalNumber = exited ? 0 : static_cast<uint32_t>(info.si_status);
    return 0;
}

// A copy of the descriptor, not a second pidfd_open: once the child is reaped its id may be reused.
// An id is the same value again: there is nothing to close.
PlatformError platformDuplicateProcess(ProcessHandle process, ProcessHandle* copy) {
    if (isPidHandle(process)) {
        *copy = process;
        return 0;
    }
    int duplicate = fcntl(descriptorOf(process), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return errno;
    *copy = handleOf(duplicate);
    return 0;
}

// By id only while the status is uncollected: until then the id is still the child's, even once it
// has ended.
bool signalProcess(ProcessHandle process, int signalNumber) {
    if (!isPidHandle(process))
        return syscall(SYS_pidfd_send_signal, descriptorOf(process), signalNumber, nullptr, 0) == 0;
    pthread_mutex_lock(&collectionLock);
    siginfo_t info;
    bool sent = waitid(P_PID, static_cast<id_t>(pidOf(process)), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                kill(pidOf(process), signalNumber) == 0;
    pthread_mutex_unlock(&collectionLock);
    return sent;
}

PlatformError platformTerminateProcess(ProcessHandle process) {
    errno = 0;
    if (signalProcess(process, SIGKILL))
        return 0;
    return errno != 0 ? errno : ESRCH;
}

// The request follows the thread that started this process: the parent starts its child from its
// main thread, which lives until the parent ends. A parent that ended before the request has handed
// this process to another (the system's reaper or a subreaper).
bool platformTieToParent(uint32_t parentId) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == static_cast<pid_t>(parentId);
}

void platformCloseProcess(ProcessHandle process) {
    if (process != 0 && !isPidHandle(process))
        close(descriptorOf(process));
}

namespace {

// What the kernel's execve copies for a new program (fs/exec.c).
constexpr size_t ARGUMENT_PAGES_LIMIT = 128 * 1024;            // ARG_MAX: never less than this in all
constexpr size_t ARGUMENT_STACK_CAP = 8 * 1024 * 1024 / 4 * 3; // _STK_LIM / 4 * 3
constexpr size_t ONE_STRING_LIMIT = 32 * 4096;                 // MAX_ARG_STRLEN, with the NUL

// Adds one string with its NUL; false when it alone is too long.
bool addString(const char* text, size_t* total) {
    size_t length = strlen(text) + 1;
    *total += length;
    return length <= ONE_STRING_LIMIT;
}

bool addWideString(const char16_t* text, size_t* total) {
    char* narrow = narrowCopy(text);
    if (narrow == nullptr)
        return false;
    bool fits = addString(narrow, total);
    free(narrow);
    return fits;
}

} // namespace

bool platformChildStartFits(const char16_t* executablePath, int32_t argc, char16_t* const* argv,
                            size_t environmentAllowance) {
    struct rlimit stack;
    size_t limit = ARGUMENT_STACK_CAP;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur / 4 < limit)
        limit = static_cast<size_t>(stack.rlim_cur / 4);
    if (limit < ARGUMENT_PAGES_LIMIT)
        limit = ARGUMENT_PAGES_LIMIT;
    size_t strings = environmentAllowance;
    size_t pointers = static_cast<size_t>(argc > 1 ? argc : 1);
    bool fits = addWideString(executablePath, &strings);
    for (int32_t i = 0; i < argc; i++)
        fits = addWideString(argv[i], &strings) && fits;
    for (char** variable = environ; *variable != nullptr; variable++) {
        fits = addString(*variable, &strings) && fits;
        pointers++;
    }
    pointers *= sizeof(char*);
    return fits && pointers < limit && strings <= limit - pointers;
}
