#include "fake_platform.h"

#include "format/folders.h"
#include "platform/platform_test.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if BRALIX_WINDOWS
#include <io.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

FakePlatform fake;

// Replacing the whole object drops the settings and records of the test before in one step. Close
// cursors and listings first: a close after the reset counts down from the fresh counter.
void resetFakePlatform() {
    fake = FakePlatform();
}

namespace {

// Empty means that there is no parent, and this ends the upward walks: "/a/b" gives "/a", while
// "/a" and a bare name both give an empty string.
std::u16string parentOf(const std::u16string& path) {
    size_t cut = path.find_last_of(PATH_SEPARATOR);
    return cut == std::u16string::npos || cut == 0 ? std::u16string() : path.substr(0, cut);
}

// Writes text and its NUL when they fit; the length, or the size needed with the NUL.
uint32_t answerText(const std::u16string& text, char16_t* out, uint32_t capacity) {
    // With a non-null out, a result below capacity means the text was written. Five units need a
    // capacity of 6: given 6 the result is 5, given 5 nothing is written and the result is 6.
    if (out == nullptr || text.size() + 1 > capacity)
        return static_cast<uint32_t>(text.size() + 1);
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return static_cast<uint32_t>(text.size());
}

// answerText as the seam hands it out: the length, or ERROR_DOES_NOT_FIT with the size needed.
PlatformError answerInto(const std::u16string& text, char16_t* out, uint32_t capacity, uint32_t* length) {
    *length = answerText(text, out, capacity);
    return *length > text.size() ? ERROR_DOES_NOT_FIT : 0;
}

// The names are a snapshot taken when the listing is opened, so the caller may delete entries
// while it walks them. The handle owns the object until platformFindClose.
struct FakeListing {
    std::vector<std::u16string> names;
    size_t next = 0;
};

void copyName(const std::u16string& name, char16_t* out) {
    // Longer names are cut, so that the NUL still fits in a buffer of LISTING_NAME_CAPACITY units.
    size_t n = std::min<size_t>(name.size(), LISTING_NAME_CAPACITY - 1);
    std::copy(name.begin(), name.begin() + n, out);
    out[n] = 0;
}

// Looks for direct children only. This is enough as long as parents are present too, which
// fakeAddFile and fakeAddFolder see to.
bool hasChildren(const std::u16string& path) {
    for (const auto& entry : fake.files)
        if (parentOf(entry.first) == path)
            return true;
    return false;
}

// A cursor is the path of its folder; every operation is recorded with the entry's whole path.
std::u16string* cursorPath(FolderCursor cursor) {
    // The handle is the address of a heap string, valid from platformOpenFolder to
    // platformCloseFolder. Entering and leaving folders rewrites that string in place, so the
    // handle keeps its value.
    return reinterpret_cast<std::u16string*>(cursor);
}

std::u16string entryOf(FolderCursor cursor, const char16_t* name) {
    return *cursorPath(cursor) + PATH_SEPARATOR + name;
}

// A link to a folder carries both attributes and does not count as a folder here, so it can be
// neither opened, entered nor locked.
bool isRealFakeFolder(const std::u16string& path) {
    auto found = fake.files.find(path);
    return found != fake.files.end() && (found->second & ATTRIBUTE_DIRECTORY) &&
           !(found->second & ATTRIBUTE_REPARSE_POINT);
}

} // namespace

// Lets a test spell its paths with backslashes on either platform; where the separator is a
// backslash already, nothing changes.
std::u16string nativePath(std::u16string path) {
    std::replace(path.begin(), path.end(), u'\\', PATH_SEPARATOR);
    return path;
}

bool endedAbnormally(int status) {
#if BRALIX_WINDOWS
    // Must match platformAbort, which ends with this exit code on Windows and with SIGABRT
    // elsewhere, where status is a wait status and not an exit code.
    return status == 3;
#else
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
#endif
}

void fakeAddFolder(const std::u16string& path) {
    // Adds the missing parents as well: "/a/b/c" also brings "/a/b" and "/a". Entries already
    // present keep their attributes, so a link on the way stays a link.
    for (std::u16string p = path; !p.empty(); p = parentOf(p))
        if (!fake.files.count(p))
            fake.files[p] = ATTRIBUTE_DIRECTORY;
}

void fakeAddFile(const std::u16string& path, uint32_t attributes) {
    std::u16string parent = parentOf(path);
    if (!parent.empty())
        fakeAddFolder(parent);
    // Unlike fakeAddFolder, this overwrites the attributes of an existing entry. It sets neither
    // size nor contents.
    fake.files[path] = attributes;
}

// ---- console ----

void platformWriteStdout(const char* bytes, size_t length) {
    fwrite(bytes, 1, length, stdout);
}
void platformWriteStderr(const char* bytes, size_t length) {
    fwrite(bytes, 1, length, stderr);
}

namespace {

// Test paths are ASCII.
std::string utf8(const char16_t* text) {
    std::string out;
    for (; *text != 0; text++)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// A death test cannot look at the fake afterwards, so the calls are written where it can match them.
void reportCallsAtTheEnd() {
    if (!fake.reportCallsAtEnd)
        return;
    // The death tests match this text, so its form matters: a start and a close of process 7 with
    // two entries left print "calls: start; close 7;" and then "files: 2".
    std::string line = "calls:";
    for (const std::string& call : fake.processCalls)
        line += " " + call + ";";
    fprintf(stderr, "%s\nfiles: %zu\n", line.c_str(), fake.files.size());
}

} // namespace

void platformExit(int status) {
    reportCallsAtTheEnd();
    fflush(nullptr);
    exit(status);
}

void platformAbort() {
    reportCallsAtTheEnd();
    // Neither _exit nor abort can be relied on to write out buffered output, so without this flush
    // text printed so far could be lost.
    fflush(nullptr);
#if BRALIX_WINDOWS
    _exit(3);
#else
    abort();
#endif
}

PlatformError platformRegisterInterruptHandler(InterruptHandler) {
    return 0;
}

bool platformInterruptReceived() {
    return false;
}

void platformForwardSignalsTo(ProcessHandle child) {
    fake.processCalls.push_back("forward " + std::to_string(child));
}

// Does not return. The signal becomes an ordinary exit status, so signal 15 ends the test process
// with 143.
void platformEndBySignal(uint32_t signalNumber) {
    fake.processCalls.push_back("end by signal " + std::to_string(signalNumber));
    platformExit(static_cast<int>(128 + signalNumber));
}

void platformTakeTerminal(uint32_t) {}

void platformAdmitApplicationSignals(uint32_t) {}

// ---- process ----

uint32_t platformProcessId() {
    return fake.processId;
}
bool platformRunsWithRaisedPrivilege() {
    return false;
}
uint32_t platformLastError() {
    return fake.lastError;
}

// Cuts the text to what fits and returns its length without the NUL: 17 characters into a capacity
// of 10 give 9. Where the error has no text, or capacity is 0, out is left untouched.
size_t platformErrorText(uint32_t error, char* out, size_t capacity) {
    auto found = fake.errorTexts.find(error);
    if (found == fake.errorTexts.end() || capacity == 0)
        return 0;
    size_t n = std::min(found->second.size(), capacity - 1);
    memcpy(out, found->second.data(), n);
    out[n] = 0;
    return n;
}

PlatformError platformOwnExecutablePath(char16_t* out, uint32_t capacity, uint32_t* length) {
    if (fake.ownPath.empty() || capacity == 0)
        return ERROR_MISSING;
    if (fake.ownPath.size() >= capacity) {
        std::copy(fake.ownPath.begin(), fake.ownPath.begin() + (capacity - 1), out);
        out[capacity - 1] = 0;
        *length = capacity;
        return ERROR_DOES_NOT_FIT;
    }
    return answerInto(fake.ownPath, out, capacity, length);
}

// As on Windows, so that the tests see every path resolved.
bool platformReportsFinalProcessPaths() {
    return false;
}

PlatformError platformProcessExecutablePath(uint32_t processId, char16_t* out, uint32_t capacity) {
    auto found = fake.processPaths.find(processId);
    if (found == fake.processPaths.end() || found->second.size() + 1 > capacity)
        return fake.processPathError;
    answerText(found->second, out, capacity);
    return 0;
}

uint32_t platformParentProcessId() {
    return fake.parentProcessId;
}

bool platformProcessExists(uint32_t processId) {
    return processId == fake.processId || fake.liveProcesses.count(processId) > 0;
}

PlatformError platformFinalPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length) {
    auto found = fake.finalPaths.find(path);
    std::u16string text = found == fake.finalPaths.end() ? std::u16string(path) : found->second;
    return answerInto(text, out, capacity, length);
}

PlatformError platformShortPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length) {
    auto found = fake.shortPaths.find(path);
    if (found == fake.shortPaths.end() || (fake.shortPathGoesAway && out != nullptr))
        return ERROR_MISSING;
    return answerInto(found->second, out, capacity, length);
}

PlatformError platformFullPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length) {
    std::u16string text(path);
    bool absolute = (!text.empty() && text[0] == PATH_SEPARATOR) || (text.size() > 1 && text[1] == u':');
    if (!absolute)
        text = fake.currentDirectory + PATH_SEPARATOR + text;
    return answerInto(text, out, capacity, length);
}

PlatformError platformCommandLineArguments(char16_t*** vector, int32_t* count) {
    static std::vector<char16_t*> arguments;
    arguments.clear();
    for (std::u16string& argument : fake.commandLine)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    *count = static_cast<int32_t>(fake.commandLine.size());
    *vector = arguments.data();
    return 0;
}

PlatformError platformStartChild(const char16_t*, const char16_t*, int32_t, char16_t* const*,
                                 ProcessHandle* child) {
    fake.processCalls.push_back("start");
    if (fake.startedChild == 0)
        return fake.startError;
    *child = fake.startedChild;
    return 0;
}

bool platformChildStartFits(const char16_t*, int32_t, char16_t* const*, size_t) {
    return fake.childStartFits;
}

PlatformError platformWaitProcess(ProcessHandle process, uint32_t milliseconds, bool* ended) {
    fake.processCalls.push_back("wait " + std::to_string(process) + " " + std::to_string(milliseconds));
    *ended = milliseconds == WAIT_FOREVER || fake.childEndsInTime;
    return 0;
}
PlatformError platformProcessExitCode(ProcessHandle, uint32_t* code, uint32_t* signalNumber) {
    *code = fake.childSignal != 0 ? 128 + fake.childSignal : fake.childExitCode;
    if (signalNumber != nullptr)
        *signalNumber = fake.childSignal;
    return fake.exitCodeKnown ? 0 : ERROR_PROCESS_GONE;
}
void platformSuperviseChild(ProcessHandle child) {
    fake.processCalls.push_back("supervise " + std::to_string(child));
}
PlatformError platformDuplicateProcess(ProcessHandle process, ProcessHandle* copy) {
    fake.processCalls.push_back("duplicate " + std::to_string(process));
    if (fake.onDuplicate)
        fake.onDuplicate();
    *copy = process + 1000;
    return 0;
}
bool platformTieToParent(uint32_t parentId) {
    fake.processCalls.push_back("tie to " + std::to_string(parentId));
    return parentId == fake.parentProcessId;
}
PlatformError platformTerminateProcess(ProcessHandle process) {
    fake.processCalls.push_back("terminate " + std::to_string(process));
    return 0;
}
void platformCloseProcess(ProcessHandle process) {
    fake.processCalls.push_back("close " + std::to_string(process));
}

// ---- environment ----

PlatformError platformGetEnvironment(const char16_t* name, char16_t* out, uint32_t capacity,
                                     uint32_t* length) {
    *length = 0;
    auto found = fake.environment.find(name);
    if (found == fake.environment.end() || found->second.empty())
        return 0;
    return answerInto(found->second, out, capacity, length);
}

PlatformError platformSetEnvironment(const char16_t* name, const char16_t* value) {
    if (value == nullptr)
        fake.environment.erase(name);
    else
        fake.environment[name] = value;
    return 0;
}

PlatformError platformPutRuntimeEnvironment(const char16_t* entry) {
    fake.runtimeEntries.push_back(entry);
    return 0;
}

PlatformError platformPutModuleEnvironment(const char16_t* moduleName, const char16_t* entry) {
    fake.moduleEntries.emplace_back(moduleName, entry);
    return 0;
}

bool platformRuntimeEnvironment(const char16_t* name, char16_t* out, uint32_t capacity) {
    auto found = fake.environment.find(name);
    // answerText returns the size when it wrote the text and one more when it did not fit, so this
    // comparison is the test for having been written.
    return found != fake.environment.end() &&
           answerText(found->second, out, capacity) <= found->second.size();
}

// The C locale: ASCII widens, every other byte fails.
int platformWidenByte(char byte, char16_t* out) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // for ASCII.
    if (static_cast<unsigned char>(byte) >= 0x80)
        return -1;
    *out = static_cast<char16_t>(byte);
    return 1;
}

// Reads a decimal number as wcstol does with a 32-bit long: leading white space, one optional
// sign, then as many digits as follow.
int32_t platformParseLong(const char16_t* text, const char16_t** end, bool* outOfRange) {
    const char16_t* c = text;
    while (*c == u' ' || (*c >= u'\t' && *c <= u'\r'))
        c++;
    bool negative = *c == u'-';
    if (*c == u'-' || *c == u'+')
        c++;
    // Without a digit nothing is consumed, so end goes back to the start of the text, before any
    // white space or sign already skipped.
    if (*c < u'0' || *c > u'9') {
        *end = text;
        *outOfRange = false;
        return 0;
    }
    int64_t value = 0;
    bool over = false;
    for (; *c >= u'0' && *c <= u'9'; c++) {
        value = value * 10 + (*c - u'0');
        // Holding the value at 2147483648 keeps the 64-bit sum from overflowing however many
        // digits follow. That value itself is not yet over, because with a minus sign it is
        // INT32_MIN: "-2147483648" is in range, "-2147483649" is not and gives INT32_MIN, and
        // "2147483648" is caught by the check after the loop and gives INT32_MAX.
        if (value > 2147483648LL)
            over = true, value = 2147483648LL;
    }
    *end = c;
    if (negative)
        value = -value;
    *outOfRange = over || value > INT32_MAX || value < INT32_MIN;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

bool platformIsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// ---- clock ----

int64_t platformFileTime() {
    return fake.fileTime;
}
// The clocks move only when the test changes them; platformSleep records its time without
// advancing either.
int64_t platformPerformanceCounter() {
    return fake.counter;
}
void platformSleep(uint32_t milliseconds) {
    fake.sleeps.push_back(milliseconds);
}

// ---- files ----

PlatformError platformTempPath(char16_t* out, uint32_t capacity, uint32_t* length) {
    if (fake.tempFails)
        return ERROR_MISSING;
    return answerInto(fake.tempPath, out, capacity, length);
}

PlatformError platformFolderPath(int folder, char16_t* out) {
    auto found = fake.folders.find(folder);
    if (fake.failingFolders.count(folder) || found == fake.folders.end())
        return ERROR_MISSING;
    uint32_t length = 0;
    return answerInto(found->second, out, FOLDER_CAPACITY, &length);
}

PlatformError platformCreateDirectory(FolderAnchor anchor, const char16_t* path) {
    fake.anchorsUsed.push_back(anchor);
    fake.createDirectoryCalls.push_back(path);
    auto found = fake.directoryResults.find(path);
    if (found != fake.directoryResults.end())
        return found->second;
    if (fake.files.count(path))
        return ERROR_EXISTS;
    std::u16string parent = parentOf(path);
    if (!parent.empty() && !fake.files.count(parent))
        return ERROR_MISSING;
    fake.files[path] = ATTRIBUTE_DIRECTORY;
    return 0;
}

PlatformError platformMakePrivateDirectory(const char16_t* path) {
    fake.privateDirectoryCalls.push_back(path);
    auto found = fake.privateResults.find(path);
    PlatformError result = found != fake.privateResults.end() ? found->second
                           : fake.files.count(path)           ? ERROR_EXISTS
                                                              : 0;
    // Created, or made meanwhile by someone else.
    if (result == 0 || result == ERROR_EXISTS)
        fakeAddFolder(path);
    return result;
}

PlatformError platformCheckPrivateDirectory(const char16_t* path) {
    return fake.notPrivate.count(path) || !isRealFakeFolder(path) ? fake.privateError : 0;
}

PlatformError platformOpenAnchor(const char16_t* path, FolderAnchor* anchor) {
    fake.anchors.push_back(path);
    *anchor = fake.anchors.size();
    return 0;
}

void platformCloseAnchor(FolderAnchor) {}

PlatformError platformCopyAnchor(FolderAnchor anchor, FolderAnchor* copy) {
    *copy = anchor;
    return 0;
}

uint32_t platformDescriptorLimit() {
    return fake.descriptorLimit;
}

// The begin, the file creations and the end go into one list, so a test can check that files are
// created between the two.
void platformBeginUnpacking() {
    fake.unpacking.push_back(u"begin");
}

namespace {

// The calls writers make may come from several threads at once (fake.threads).
std::atomic_flag fakeFilesBusy = ATOMIC_FLAG_INIT;

struct FakeFilesLock {
    FakeFilesLock() {
        while (fakeFilesBusy.test_and_set(std::memory_order_acquire))
            fakeYield();
    }
    ~FakeFilesLock() { fakeFilesBusy.clear(std::memory_order_release); }
};

} // namespace

void platformEndUnpacking(FolderAnchor anchor) {
    FakeFilesLock lock;
    fake.anchorsUsed.push_back(anchor);
    fake.unpacking.push_back(u"end");
}

PlatformError platformCreateFile(FolderAnchor anchor, const char16_t* path, FileHandle* file) {
    std::u16string name = path;
    bool slow = false;
    {
        FakeFilesLock lock;
        fake.anchorsUsed.push_back(anchor);
        fake.unpacking.push_back(u"create " + name);
        slow = fake.slowCreates.count(name) != 0;
        if (name == fake.stopAt && fake.stopFlag != nullptr)
            fake.stopFlag->store(true);
    }
    if (slow)
        fakeSleep(100);
    FakeFilesLock lock;
    if (slow)
        fake.unpacking.push_back(u"done " + name);
    auto error = fake.createErrors.find(name);
    if (error != fake.createErrors.end())
        return error->second;
    if (fake.createError != 0)
        return fake.createError;
    fake.createdFiles.push_back(path);
    fake.fileContents[name].clear();
    *file = fake.createdFiles.size();
    return 0;
}
PlatformError platformWriteFile(FileHandle file, const void* data, uint32_t length) {
    FakeFilesLock lock;
    if (file >= 1 && file <= fake.createdFiles.size())
        fake.fileContents[fake.createdFiles[file - 1]].append(static_cast<const char*>(data), length);
    return 0;
}
PlatformError platformCloseFile(FileHandle) {
    return fake.closeError;
}

namespace {

// Every key at or below from, under to instead.
template <typename Value>
void moveBelow(std::map<std::u16string, Value>& paths, const std::u16string& from, const std::u16string& to) {
    // Moved keys are collected aside and inserted after the walk, which could otherwise meet them
    // again if they too lie below from.
    std::map<std::u16string, Value> moved;
    for (auto entry = paths.begin(); entry != paths.end();) {
        const std::u16string& path = entry->first;
        // The separator check keeps neighbours with the same beginning in place: moving "/a/b" to
        // "/x" turns "/a/b/c" into "/x/c" but leaves "/a/bc".
        if (path == from || (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
                             path[from.size()] == PATH_SEPARATOR)) {
            moved[to + path.substr(from.size())] = entry->second;
            entry = paths.erase(entry);
        } else {
            ++entry;
        }
    }
    paths.insert(moved.begin(), moved.end());
}

} // namespace

PlatformError platformRenameFolder(const char16_t* from, const char16_t* to) {
    fake.operations.push_back(u"rename " + std::u16string(from) + u" " + std::u16string(to));
    if (fake.files.count(to))
        return ERROR_EXISTS;
    if (fake.unrenamable.count(from) || !fake.files.count(from))
        return fake.renameError;
    moveBelow(fake.files, from, to);
    moveBelow(fake.fileSizes, from, to);
    moveBelow(fake.fileContents, from, to);
    return 0;
}

PlatformError platformRegularFileSize(FolderAnchor, const char16_t* path, uint64_t* size) {
    auto found = fake.fileSizes.find(path);
    if (found == fake.fileSizes.end())
        return ERROR_MISSING;
    *size = found->second;
    return 0;
}

PlatformError platformReadSmallFile(const char16_t* path, char* out, uint32_t capacity, uint32_t* length) {
    auto found = fake.fileContents.find(path);
    if (found == fake.fileContents.end())
        return ERROR_MISSING;
    if (found->second.size() > capacity)
        return ERROR_DOES_NOT_FIT;
    found->second.copy(out, found->second.size());
    *length = static_cast<uint32_t>(found->second.size());
    return 0;
}

uint32_t platformOwnLabelLevel() {
    return fake.ownLabelLevel;
}

uint32_t platformFolderLabelLevel(const char16_t* path) {
    auto found = fake.folderLabels.find(path);
    return found == fake.folderLabels.end() ? 0 : found->second;
}

PlatformError platformFileAttributes(const char16_t* path, uint32_t* attributes) {
    auto found = fake.files.find(path);
    if (found != fake.files.end() && found->second == FAKE_ATTRIBUTES_FAIL)
        return ERROR_NOT_PERMITTED;
    *attributes = found == fake.files.end() ? ATTRIBUTES_NOT_FOUND : found->second;
    return 0;
}

PlatformError platformDeleteFile(const char16_t* path) {
    fake.operations.push_back(u"delete " + std::u16string(path));
    auto found = fake.files.find(path);
    if (found == fake.files.end() || fake.undeletable.count(path) || fake.readOnly.count(path))
        return ERROR_NOT_PERMITTED;
    if ((found->second & ATTRIBUTE_DIRECTORY) && !(found->second & ATTRIBUTE_REPARSE_POINT))
        return ERROR_NOT_PERMITTED;
    fake.files.erase(found);
    return 0;
}

PlatformError platformRemoveDirectory(const char16_t* path) {
    fake.operations.push_back(u"rmdir " + std::u16string(path));
    auto found = fake.files.find(path);
    if (found == fake.files.end() || fake.undeletable.count(path) || fake.readOnly.count(path) ||
        !(found->second & ATTRIBUTE_DIRECTORY) || hasChildren(path))
        return ERROR_NOT_PERMITTED;
    fake.files.erase(found);
    return 0;
}

PlatformError platformOpenFolder(FolderAnchor anchor, const char16_t* path, FolderCursor* cursor) {
    fake.anchorsUsed.push_back(anchor);
    if (!isRealFakeFolder(path))
        return ERROR_MISSING;
    fake.openCursors++;
    *cursor = reinterpret_cast<FolderCursor>(new std::u16string(path));
    return 0;
}

PlatformError platformEnterFolder(FolderCursor cursor, const char16_t* name) {
    std::u16string below = entryOf(cursor, name);
    if (!isRealFakeFolder(below) || fake.unenterable.count(below) || fake.readOnly.count(below))
        return ERROR_NOT_PERMITTED;
    *cursorPath(cursor) = below;
    return 0;
}

PlatformError platformLeaveFolder(FolderCursor cursor) {
    std::u16string& path = *cursorPath(cursor);
    if (fake.lostOnLeaving.count(path))
        return ERROR_MISSING;
    path = parentOf(path);
    return path.empty() ? ERROR_MISSING : 0;
}

void platformCloseFolder(FolderCursor cursor) {
    fake.openCursors--;
    delete cursorPath(cursor);
}

PlatformError platformEntryAttributes(FolderCursor cursor, const char16_t* name, uint32_t* attributes) {
    return platformFileAttributes(entryOf(cursor, name).c_str(), attributes);
}

PlatformError platformDeleteEntry(FolderCursor cursor, const char16_t* name) {
    return platformDeleteFile(entryOf(cursor, name).c_str());
}

PlatformError platformRemoveSubfolder(FolderCursor cursor, const char16_t* name) {
    return platformRemoveDirectory(entryOf(cursor, name).c_str());
}

bool platformAllowDeletion(FolderCursor cursor, const char16_t* name) {
    std::u16string entry = entryOf(cursor, name);
    fake.operations.push_back(u"allow " + entry);
    return fake.readOnly.erase(entry) > 0;
}

PlatformError platformListFolder(FolderCursor cursor, ListingHandle* opened, char16_t* name) {
    const std::u16string& folder = *cursorPath(cursor);
    fake.operations.push_back(u"list " + folder);
    auto found = fake.files.find(folder);
    if (found == fake.files.end() || fake.unlistable.count(folder))
        return ERROR_NOT_PERMITTED;
    FakeListing* listing = new FakeListing{{u".", u".."}};
    for (const auto& entry : fake.files)
        if (parentOf(entry.first) == folder)
            listing->names.push_back(entry.first.substr(folder.size() + 1));
    fake.openListings++;
    copyName(listing->names[listing->next++], name);
    *opened = reinterpret_cast<ListingHandle>(listing);
    return 0;
}

PlatformError platformFindNext(ListingHandle handle, char16_t* name) {
    FakeListing* listing = reinterpret_cast<FakeListing*>(handle);
    if (listing->next >= listing->names.size())
        return ERROR_LISTING_END;
    copyName(listing->names[listing->next++], name);
    return 0;
}

void platformFindClose(ListingHandle handle) {
    fake.openListings--;
    delete reinterpret_cast<FakeListing*>(handle);
}

// ---- memory ----

void platformReleaseReadOnlyPages(const void*, size_t) {}

// ---- library ----

void platformRemoveCurrentDirectoryFromSearch() {}
bool platformStartedThroughLoader() {
    return fake.startedThroughLoader;
}
PlatformError platformAddLibraryDirectory(const char16_t*) {
    return 0;
}

PlatformError platformLoadLibrary(const char16_t* path, LibraryHandle*, char* detail, size_t detailCapacity) {
    fake.processCalls.push_back("load " + utf8(path));
    if (detailCapacity > 0)
        detail[0] = 0;
    return 126;
}

MainEntry platformFindEntry(LibraryHandle) {
    return {ENTRY_NONE, nullptr};
}

int platformCallEntry(MainEntry, int32_t, char16_t**, const char16_t*) {
    return 0;
}

std::u16string fakeLockPath(const std::u16string& folder) {
    return folder + PATH_SEPARATOR + FOLDER_LOCK_NAME;
}

namespace {

// A held lock is the folder's path, owned by the handle.
FolderLock holdLock(const std::u16string& folder) {
    return reinterpret_cast<FolderLock>(new std::u16string(folder));
}

} // namespace

PlatformError platformCreateFolderLock(const char16_t* folder, FolderLock* lock) {
    fake.lockCalls.push_back(u"create " + std::u16string(folder));
    if (!isRealFakeFolder(folder))
        return ERROR_MISSING;
    fakeAddFile(fakeLockPath(folder));
    *lock = holdLock(folder);
    return 0;
}

PlatformError platformLockFolder(const char16_t* folder, FolderLockMode mode, FolderLock* lock) {
    const char16_t* kinds[] = {u"shared ", u"exclusive ", u"wait "};
    fake.lockCalls.push_back(kinds[mode] + std::u16string(folder));
    if (!isRealFakeFolder(folder) || !fake.files.count(fakeLockPath(folder)))
        return ERROR_MISSING;
    if (fake.foreignLocks.count(folder) && mode != FOLDER_LOCK_WAIT)
        return ERROR_LOCK_HELD;
    *lock = holdLock(folder);
    return 0;
}

void platformUnlockFolder(FolderLock lock) {
    // A lock of 0 means none is held, and is neither recorded nor freed. Any other must be passed
    // here just once, since its memory is released below.
    if (lock == 0)
        return;
    auto* folder = reinterpret_cast<std::u16string*>(lock);
    fake.lockCalls.push_back(u"unlock " + *folder);
    delete folder;
}

PlatformError platformFlushFile(FileHandle file) {
    FakeFilesLock lock;
    if (file >= 1 && file <= fake.createdFiles.size())
        fake.flushes.push_back(u"file " + fake.createdFiles[file - 1]);
    return 0;
}

PlatformError platformFlushFolder(const char16_t* folder) {
    fake.flushes.push_back(u"folder " + std::u16string(folder));
    return 0;
}

PlatformError platformDetach(const char16_t*, bool* detached) {
    fake.detachCalls++;
    *detached = false;
    return fake.detachWorks ? 0 : 38;
}

bool platformHandedOverFolder(char16_t* folder, uint32_t capacity) {
    // An empty path means no folder was handed over. A path as long as capacity is refused too,
    // since its NUL would not fit.
    if (fake.handedOverFolder.empty() || fake.handedOverFolder.size() >= capacity)
        return false;
    std::copy(fake.handedOverFolder.begin(), fake.handedOverFolder.end(), folder);
    folder[fake.handedOverFolder.size()] = 0;
    return true;
}

PlatformError platformCheckTrustedPath(const char16_t* folder, char* untrusted, size_t capacity) {
    fake.trustChecks.push_back(folder);
    if (!fake.untrustedWays.count(folder))
        return 0;
    snprintf(untrusted, capacity, "%s", "untrusted");
    return ERROR_NOT_PERMITTED;
}
