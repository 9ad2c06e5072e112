// A main library for the end-to-end tests. It reports what it was given as one JSON line on standard
// output: its arguments, the launcher's six variables, its own path, the running executable, the
// per-run folder's files and the onefile_* entries of the temporary folder. Arguments that start with
// "--probe-" then tell it what to do; every other argument is only reported.
//
//   --probe-exit=N        return N (decimal or 0x hex, taken as 32 bits)
//   --probe-sleep=MS      sleep before returning
//   --probe-ignore        ignore the interruption signals (Windows: console control events)
//   --probe-signals       print {"event":"signal","number":N} for each SIGINT, SIGQUIT, SIGHUP, SIGTERM,
//                         SIGUSR1, SIGUSR2 and SIGWINCH it gets (Windows: each console control event, N
//                         its type); the interruptions then end it with the --probe-interrupted status
//   --probe-interrupted=N the status an interruption ends it with under --probe-signals (default 0)
//   --probe-keep-going    with --probe-signals: no signal ends it (an interactive program that handles
//                         Ctrl+C and goes on)
//   --probe-raise=N       Linux: die of signal N (its default action restored), after the report
//   --probe-again         start the running executable once more with --probe-tag=again and wait
//   --probe-thread-again  the same from a worker thread, with --probe-tag=thread, --probe-sleep=1000
//                         and --probe-lock on a file of the per-run folder; the thread ends once the
//                         instance has made that file (it is then running the application), and the
//                         main thread waits for the instance
//   --probe-readonly=SUB  make SUB in the per-run folder, with a file in it, and take away its write bit
//   --probe-hold=NAME,MS  start the running executable again, detached, to keep NAME in the per-run
//                         folder open (Windows: printing {"event":"holder","pid":...})
//                         folder open without any sharing for MS milliseconds; return once it does
//   --probe-lock=PATH     open PATH without any sharing and keep it open (used by --probe-hold)
//   --probe-job           Windows: print {"event":"job","in_job":...}, whether it runs inside a job
//   --probe-start=PATH    Linux: start the program PATH, without arguments, and leave it running
//   --probe-file-size-signal  Linux: print {"event":"file-size-signal","ignored":...}, whether SIGXFSZ
//                         is ignored in the application
//   --probe-stdin         read standard input to its end and print {"event":"stdin","data":...}
//   --probe-deep=N,LEN    make up to N nested folders with names of LEN units in the per-run folder
//                         (on Windows, once one fails, one-unit names up to the system's limit) and
//                         print {"event":"deep","levels":...,"length":...}, the length being the
//                         deepest folder's full path in units
//   --probe-nest=PATH     start the launcher PATH as a new parent (BRALIX_ONEFILE_PARENT removed) with
//                         --probe-tag=nested, wait for it and return its status
//   --probe-tag=TEXT      a label copied into the report
// After the actions it prints {"event":"end"} so that a test can tell a natural end from a kill.
#include "report.h"

#include <bralix/onefile_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

typedef std::basic_string<BRALIX_CHAR> Text;

// What --probe-interrupted and --probe-keep-going set, read by the signal or control handler.
volatile int interruptedStatus = 0;
volatile int keepGoing = 0;

// The per-run folder, for the worker thread of --probe-thread-again.
Text runFolder;

const char* const VARIABLES[] = {
    "BRALIX_ONEFILE_PARENT",    "BRALIX_ONEFILE_START",  "BRALIX_ONEFILE_TIME_US", "BRALIX_ONEFILE_RANDOM",
    "BRALIX_ONEFILE_DIRECTORY", "BRALIX_ORIGINAL_ARGV0", "BRALIX_ONEFILE_DEPTH",   "BRALIX_ONEFILE_CHILD"};

Text widen(const char* ascii) {
    Text text;
    while (*ascii)
        text += (BRALIX_CHAR)(unsigned char)*ascii++;
    return text;
}

// ASCII only: the action arguments and their values are ASCII.
std::string narrow(const Text& text) {
    std::string out;
    for (BRALIX_CHAR c : text)
        out += (char)c;
    return out;
}

bool startsWith(const Text& text, const char* prefix, Text& rest) {
    Text p = widen(prefix);
    if (text.compare(0, p.size(), p) != 0)
        return false;
    rest = text.substr(p.size());
    return true;
}

Text folderOf(const Text& path) {
#ifdef _WIN32
    size_t cut = path.find_last_of(L"\\/");
#else
    size_t cut = path.find_last_of(u'/');
#endif
    return cut == Text::npos ? Text() : path.substr(0, cut);
}

Text readyFile() {
#ifdef _WIN32
    return runFolder + L"\\thread-ready";
#else
    return runFolder + u"/thread-ready";
#endif
}

#ifdef _WIN32

const BRALIX_CHAR SEPARATOR = L'\\';

bool readVariable(const char* name, Text& value) {
    static wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buffer, 32768);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return false;
    value.assign(buffer, n < 32768 ? n : 0);
    return true;
}

Text ownExecutable() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return Text(buffer, n);
}

Text currentDirectory() {
    wchar_t buffer[32768];
    DWORD n = GetCurrentDirectoryW(32768, buffer);
    return Text(buffer, n);
}

Text temporaryFolder() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    Text text(buffer, n);
    while (!text.empty() && text.back() == L'\\')
        text.pop_back();
    return text;
}

void listFolder(const Text& folder, const Text& pattern, const Text& prefix, bool recurse,
                std::vector<Text>& names) {
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    do {
        Text name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (recurse && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            listFolder(folder + L"\\" + name, L"*", prefix + name + L"\\", true, names);
        else
            names.push_back(prefix + name);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
}

void sleepMilliseconds(unsigned long ms) {
    Sleep(ms);
}

void ignoreInterruptions() {
    SetConsoleCtrlHandler(nullptr, TRUE);
}

// Runs on a thread of its own, as the system starts one for each event.
BOOL WINAPI recordControlEvent(DWORD type) {
    writeOut("{\"event\":\"signal\",\"number\":" + std::to_string(type) + "}\n");
    if (!keepGoing)
        ExitProcess((UINT)interruptedStatus);
    return TRUE;
}

void recordSignals() {
    SetConsoleCtrlHandler(recordControlEvent, TRUE);
}

// Starts an executable (by default the running one) with the arguments; returns its process handle or
// nullptr.
HANDLE startExecutable(const std::vector<Text>& arguments, bool shareStreams, Text exe = Text()) {
    if (exe.empty())
        exe = ownExecutable();
    Text line = L"\"" + exe + L"\"";
    for (const Text& argument : arguments)
        line += L" \"" + argument + L"\"";
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (shareStreams) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process;
    if (!CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, shareStreams, 0, nullptr, nullptr, &startup,
                        &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

int waitStatus(HANDLE process) {
    if (process == nullptr)
        return 100;
    WaitForSingleObject(process, INFINITE);
    DWORD code = 101;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return (int)code;
}

int runAgain() {
    return waitStatus(startExecutable({L"--probe-tag=again"}, true));
}

DWORD WINAPI startFromThread(void* started) {
    Text ready = readyFile();
    *static_cast<HANDLE*>(started) =
        startExecutable({L"--probe-tag=thread", L"--probe-lock=" + ready, L"--probe-sleep=1000"}, true);
    for (int i = 0; i < 6000 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(10);
    return 0;
}

int runAgainFromThread() {
    HANDLE started = nullptr;
    HANDLE thread = CreateThread(nullptr, 0, startFromThread, &started, 0, nullptr);
    if (thread == nullptr)
        return 105;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return waitStatus(started);
}

int runNested(const Text& launcher) {
    SetEnvironmentVariableW(L"BRALIX_ONEFILE_PARENT", nullptr);
    return waitStatus(startExecutable({L"--probe-tag=nested"}, true, launcher));
}

void lockFile(const Text& path) {
    // Left open on purpose: the process's end releases it.
    CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                nullptr);
}

bool isLockedByOther(const Text& path) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool holdFile(const Text& path, const Text& ms) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    HANDLE holder =
        startExecutable({L"--probe-tag=holder", L"--probe-lock=" + path, L"--probe-sleep=" + ms}, false);
    if (holder == nullptr)
        return false;
    writeOut("{\"event\":\"holder\",\"pid\":" + std::to_string(GetProcessId(holder)) + "}\n");
    CloseHandle(holder);
    for (int i = 0; i < 1000; ++i) {
        if (isLockedByOther(path))
            return true;
        Sleep(10);
    }
    return false;
}

bool makeReadOnly(const Text& folder) {
    if (!CreateDirectoryW(folder.c_str(), nullptr))
        return false;
    HANDLE file = CreateFileW((folder + L"\\keep").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY) != 0;
}

unsigned long processId() {
    return GetCurrentProcessId();
}

// Through the \\?\ form, which takes paths past MAX_PATH; returns the deepest folder's length.
size_t makeDeep(const Text& folder, unsigned levels, unsigned nameLength, unsigned& made) {
    Text path = folder, name(nameLength, L'd');
    for (made = 0; made < levels && CreateDirectoryW((L"\\\\?\\" + path + L"\\" + name).c_str(), nullptr);
         ++made)
        path += L"\\" + name;
    // The last units up to the system's own limit.
    while (made < levels && CreateDirectoryW((L"\\\\?\\" + path + L"\\e").c_str(), nullptr)) {
        path += L"\\e";
        ++made;
    }
    HANDLE file = CreateFileW((L"\\\\?\\" + path + L"\\f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return path.size();
}

std::string readInput() {
    std::string data;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0)
        data.append(buffer, n);
    return data;
}

// The long form of a path that may hold short (8.3) names, for a test to compare with its own.
Text longPath(const Text& path) {
    wchar_t buffer[32768];
    DWORD n = GetLongPathNameW(path.c_str(), buffer, 32768);
    return n > 0 && n < 32768 ? Text(buffer, n) : path;
}

#else

const BRALIX_CHAR SEPARATOR = u'/';

// UTF-8 to UTF-16; a byte that does not start a valid sequence becomes U+DC80..U+DCFF.
Text decode(const std::string& bytes) {
    Text out;
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char b = (unsigned char)bytes[i];
        unsigned need = b < 0x80             ? 0
                        : (b & 0xe0) == 0xc0 ? 1
                        : (b & 0xf0) == 0xe0 ? 2
                        : (b & 0xf8) == 0xf0 ? 3
                                             : 9;
        uint32_t code = need == 0 ? b : need == 1 ? (b & 0x1f) : need == 2 ? (b & 0x0f) : (b & 0x07);
        bool ok = need <= 3;
        for (unsigned k = 1; ok && k <= need; ++k) {
            if (i + k >= bytes.size() || ((unsigned char)bytes[i + k] & 0xc0) != 0x80)
                ok = false;
            else
                code = (code << 6) | ((unsigned char)bytes[i + k] & 0x3f);
        }
        static const uint32_t MINIMUM[] = {0, 0x80, 0x800, 0x10000};
        if (ok && (code < MINIMUM[need] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)))
            ok = false;
        if (!ok) {
            out += (BRALIX_CHAR)(0xdc00 + b);
            i += 1;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out += (BRALIX_CHAR)(0xd800 + (code >> 10));
            out += (BRALIX_CHAR)(0xdc00 + (code & 0x3ff));
        } else {
            out += (BRALIX_CHAR)code;
        }
        i += need + 1;
    }
    return out;
}

// UTF-16 to UTF-8, turning U+DC80..U+DCFF back into their bytes.
std::string encode(const Text& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = (uint16_t)text[i];
        if (code >= 0xdc80 && code <= 0xdcff) {
            out += (char)(code - 0xdc00);
            continue;
        }
        if (code >= 0xd800 && code < 0xdc00 && i + 1 < text.size() && (uint16_t)text[i + 1] >= 0xdc00 &&
            (uint16_t)text[i + 1] < 0xe000) {
            code = 0x10000 + ((code - 0xd800) << 10) + ((uint16_t)text[i + 1] - 0xdc00);
            ++i;
        }
        if (code < 0x80) {
            out += (char)code;
        } else if (code < 0x800) {
            out += (char)(0xc0 | (code >> 6));
            out += (char)(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += (char)(0xe0 | (code >> 12));
            out += (char)(0x80 | ((code >> 6) & 0x3f));
            out += (char)(0x80 | (code & 0x3f));
        } else {
            out += (char)(0xf0 | (code >> 18));
            out += (char)(0x80 | ((code >> 12) & 0x3f));
            out += (char)(0x80 | ((code >> 6) & 0x3f));
            out += (char)(0x80 | (code & 0x3f));
        }
    }
    return out;
}

bool readVariable(const char* name, Text& value) {
    const char* raw = getenv(name);
    if (raw == nullptr)
        return false;
    value = decode(raw);
    return true;
}

Text ownExecutable() {
    char buffer[8192];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return decode(std::string(buffer, n > 0 ? (size_t)n : 0));
}

Text currentDirectory() {
    char buffer[8192];
    return decode(getcwd(buffer, sizeof buffer) ? buffer : "");
}

Text temporaryFolder() {
    const char* tmp = getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return decode(folder);
}

void listFolder(const Text& folder, const Text& pattern, const Text& prefix, bool recurse,
                std::vector<Text>& names) {
    // The pattern is either "*" or a prefix followed by "*".
    Text start = pattern.substr(0, pattern.size() - 1);
    DIR* listing = opendir(encode(folder).c_str());
    if (listing == nullptr)
        return;
    while (dirent* entry = readdir(listing)) {
        Text name = decode(entry->d_name);
        if (name == u"." || name == u".." || name.compare(0, start.size(), start) != 0)
            continue;
        struct stat info;
        Text path = folder + u"/" + name;
        if (recurse && lstat(encode(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            listFolder(path, u"*", prefix + name + u"/", true, names);
        else
            names.push_back(prefix + name);
    }
    closedir(listing);
}

void sleepMilliseconds(unsigned long ms) {
    timespec wait = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

// Only what is safe in a signal handler: a prepared line and write.
void recordSignal(int number) {
    char line[64];
    int length = snprintf(line, sizeof line, "{\"event\":\"signal\",\"number\":%d}\n", number);
    if (write(1, line, (size_t)length) < 0) {
    }
    if (!keepGoing && number != SIGUSR1 && number != SIGUSR2 && number != SIGWINCH)
        _exit(interruptedStatus);
}

// Restarted reads, so that --probe-stdin reads on through the signals.
void recordSignals() {
    for (int number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH}) {
        struct sigaction action = {};
        action.sa_handler = recordSignal;
        action.sa_flags = SA_RESTART;
        sigaction(number, &action, nullptr);
    }
}

void dieOf(int number) {
    signal(number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(number);
}

void ignoreInterruptions() {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
}

pid_t startExecutable(const std::vector<Text>& arguments, const Text& path = Text()) {
    std::string exe = encode(path.empty() ? ownExecutable() : path);
    std::vector<std::string> texts;
    for (const Text& argument : arguments)
        texts.push_back(encode(argument));
    std::vector<char*> argv;
    argv.push_back(&exe[0]);
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return 0;
    return pid;
}

int waitStatus(pid_t pid) {
    if (pid == 0)
        return 100;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return 101;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runAgain() {
    return waitStatus(startExecutable({u"--probe-tag=again"}));
}

void* startFromThread(void* started) {
    Text ready = readyFile();
    *static_cast<pid_t*>(started) =
        startExecutable({u"--probe-tag=thread", u"--probe-lock=" + ready, u"--probe-sleep=1000"});
    struct stat info;
    for (int i = 0; i < 6000 && stat(encode(ready).c_str(), &info) != 0; ++i)
        sleepMilliseconds(10);
    return nullptr;
}

// The thread has ended before the wait begins; any thread of the process may wait for the instance.
int runAgainFromThread() {
    pid_t started = 0;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, startFromThread, &started) != 0)
        return 105;
    pthread_join(thread, nullptr);
    return waitStatus(started);
}

int runNested(const Text& launcher) {
    unsetenv("BRALIX_ONEFILE_PARENT");
    return waitStatus(startExecutable({u"--probe-tag=nested"}, launcher));
}

// Each level made and opened relative to the one above, so that no path limit applies; returns the
// deepest folder's length.
size_t makeDeep(const Text& folder, unsigned levels, unsigned nameLength, unsigned& made) {
    std::string name(nameLength, 'd');
    int fd = open(encode(folder).c_str(), O_RDONLY | O_DIRECTORY);
    for (made = 0; fd >= 0 && made < levels && mkdirat(fd, name.c_str(), 0700) == 0; ++made) {
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    if (fd >= 0) {
        int file = openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file >= 0)
            close(file);
        close(fd);
    }
    return folder.size() + made * (nameLength + 1);
}

void lockFile(const Text& path) {
    open(encode(path).c_str(), O_RDWR | O_CREAT, 0600);
}

bool holdFile(const Text& path, const Text& ms) {
    int fd = open(encode(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return startExecutable({u"--probe-tag=holder", u"--probe-lock=" + path, u"--probe-sleep=" + ms}) != 0;
}

bool makeReadOnly(const Text& folder) {
    std::string path = encode(folder);
    if (mkdir(path.c_str(), 0700) != 0)
        return false;
    int fd = open((path + "/keep").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return chmod(path.c_str(), 0500) == 0;
}

unsigned long processId() {
    return (unsigned long)getpid();
}

std::string readInput() {
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0)
        data.append(buffer, (size_t)n);
    return data;
}

Text longPath(const Text& path) {
    char* resolved = realpath(encode(path).c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    Text text = decode(resolved);
    free(resolved);
    return text;
}

#endif

void appendList(std::string& out, const std::vector<Text>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        appendJsonString(out, items[i]);
    }
    out += ']';
}

std::string report(int argc, const BRALIX_CHAR* const* argv, const Text& self, const Text& tag) {
    std::string out = "{\"tag\":";
    appendJsonString(out, tag);
    out += ",\"pid\":" + std::to_string(processId());
    std::vector<Text> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i]);
    out += ",\"argc\":" + std::to_string(argc) + ",\"argv\":";
    appendList(out, arguments);
    out += ",\"self\":";
    appendJsonString(out, self);
    out += ",\"exe\":";
    appendJsonString(out, ownExecutable());
    out += ",\"cwd\":";
    appendJsonString(out, currentDirectory());
    out += ",\"env\":{";
    for (size_t i = 0; i < sizeof VARIABLES / sizeof VARIABLES[0]; ++i) {
        Text value;
        out += (i ? ",\"" : "\"") + std::string(VARIABLES[i]) + "\":";
        if (readVariable(VARIABLES[i], value))
            appendJsonString(out, value);
        else
            out += "null";
    }
    out += "},\"directory_long\":";
    Text directory;
    appendJsonString(out, readVariable("BRALIX_ONEFILE_DIRECTORY", directory) ? longPath(directory) : Text());
    out += ",\"temp\":";
    appendJsonString(out, temporaryFolder());
    std::vector<Text> temp;
    listFolder(temporaryFolder(), widen("onefile_*"), Text(), false, temp);
    out += ",\"temp_entries\":";
    appendList(out, temp);
    std::vector<Text> files;
    listFolder(folderOf(self), widen("*"), Text(), true, files);
    out += ",\"run_files\":";
    appendList(out, files);
    out += "}\n";
    return out;
}

} // namespace

extern "C" int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv, const BRALIX_CHAR* self_path) {
    Text self = self_path ? Text(self_path) : Text();
    runFolder = folderOf(self);
    Text tag, value;
    for (int i = 1; i < argc; ++i)
        if (startsWith(argv[i], "--probe-tag=", value))
            tag = value;
    bool silent = tag == widen("holder");
    // Before the report, so that a test that waits for the report may signal at once.
    for (int i = 1; i < argc; ++i)
        if (Text(argv[i]) == widen("--probe-ignore"))
            ignoreInterruptions();
        else if (Text(argv[i]) == widen("--probe-signals"))
            recordSignals();
        else if (Text(argv[i]) == widen("--probe-keep-going"))
            keepGoing = 1;
        else if (startsWith(argv[i], "--probe-interrupted=", value))
            interruptedStatus = (int)strtol(narrow(value).c_str(), nullptr, 0);
    if (!silent)
        writeOut(report(argc, argv, self, tag));

    uint32_t status = 0;
    for (int i = 1; i < argc; ++i) {
        Text argument = argv[i];
        if (startsWith(argument, "--probe-exit=", value)) {
            status = (uint32_t)strtoull(narrow(value).c_str(), nullptr, 0);
        } else if (argument == widen("--probe-again")) {
            int inner = runAgain();
            if (inner != 0)
                status = (uint32_t)inner;
        } else if (argument == widen("--probe-thread-again")) {
            int inner = runAgainFromThread();
            if (inner != 0)
                status = (uint32_t)inner;
        } else if (startsWith(argument, "--probe-readonly=", value)) {
            if (!makeReadOnly(folderOf(self) + SEPARATOR + value))
                status = 102;
        } else if (startsWith(argument, "--probe-hold=", value)) {
            size_t comma = value.find((BRALIX_CHAR)',');
            if (!holdFile(folderOf(self) + SEPARATOR + value.substr(0, comma), value.substr(comma + 1)))
                status = 103;
        } else if (startsWith(argument, "--probe-lock=", value)) {
            lockFile(value);
        } else if (startsWith(argument, "--probe-deep=", value)) {
            size_t comma = value.find((BRALIX_CHAR)',');
            unsigned made = 0;
            size_t length = makeDeep(
                folderOf(self), (unsigned)strtoul(narrow(value.substr(0, comma)).c_str(), nullptr, 10),
                (unsigned)strtoul(narrow(value.substr(comma + 1)).c_str(), nullptr, 10), made);
            writeOut("{\"event\":\"deep\",\"levels\":" + std::to_string(made) +
                     ",\"length\":" + std::to_string(length) + "}\n");
        } else if (startsWith(argument, "--probe-nest=", value)) {
            int inner = runNested(value);
            if (inner != 0)
                status = (uint32_t)inner;
#ifndef _WIN32
        } else if (startsWith(argument, "--probe-raise=", value)) {
            dieOf((int)strtol(narrow(value).c_str(), nullptr, 10));
        } else if (startsWith(argument, "--probe-start=", value)) {
            if (startExecutable({}, value) == 0)
                status = 104;
        } else if (argument == widen("--probe-file-size-signal")) {
            struct sigaction current;
            sigaction(SIGXFSZ, nullptr, &current);
            writeOut(std::string("{\"event\":\"file-size-signal\",\"ignored\":") +
                     (current.sa_handler == SIG_IGN ? "true" : "false") + "}\n");
#endif
#ifdef _WIN32
        } else if (argument == widen("--probe-job")) {
            BOOL inJob = FALSE;
            IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
            writeOut(std::string("{\"event\":\"job\",\"in_job\":") + (inJob ? "true" : "false") + "}\n");
#endif
        } else if (argument == widen("--probe-stdin")) {
            std::string data = readInput();
            std::string line = "{\"event\":\"stdin\",\"data\":";
            Text bytes;
            for (unsigned char c : data)
                bytes += (BRALIX_CHAR)c;
            appendJsonString(line, bytes);
            writeOut(line + "}\n");
        }
    }
    for (int i = 1; i < argc; ++i)
        if (startsWith(argv[i], "--probe-sleep=", value))
            sleepMilliseconds(strtoul(narrow(value).c_str(), nullptr, 10));
    if (!silent)
        writeOut("{\"event\":\"end\",\"tag\":\"" + narrow(tag) + "\"}\n");
    return (int)status;
}
