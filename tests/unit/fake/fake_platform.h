// A complete stand-in for src/platform/platform.h. A test sets the answers in `fake` (after
// resetFakePlatform(), which every fixture calls first) and reads back the calls it recorded.
// platformExit and platformAbort end the process for real, so death tests work over it.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakePlatform {
    // process
    uint32_t processId = 4242;
    uint32_t lastError = 0;
    std::map<uint32_t, std::string> errorTexts;
    std::u16string ownPath = u"C:\\app\\Tool.EXE";   // empty: the query fails
    std::map<uint32_t, std::u16string> processPaths; // other processes by id
    uint32_t processPathError = 5;                   // when a path cannot be read
    uint32_t parentProcessId = 1;
    std::map<std::u16string, std::u16string> finalPaths; // missing: the path answers itself
    std::map<std::u16string, std::u16string> shortPaths; // missing: no short form (0)
    bool shortPathGoesAway = false; // the short form's size is told, then the folder is gone
    std::u16string currentDirectory = u"C:\\work";
    std::vector<std::u16string> commandLine;
    bool startedThroughLoader = false;
    bool childStartFits = true; // what platformChildStartFits answers

    // children: whether a wait ends in time, and every process call as "wait H ms", "supervise H",
    // "terminate H", "close H", "duplicate H", "end by signal N"
    bool childEndsInTime = true;
    std::vector<std::string> processCalls; // also "start"
    ProcessHandle startedChild = 0;        // 0: starting a child fails with startError
    uint32_t startError = 2;
    uint32_t childExitCode = 0;
    uint32_t childSignal = 0; // the signal the child died of, 0: it exited with childExitCode
    bool exitCodeKnown = true;
    std::function<void()> onDuplicate; // runs as a handle is duplicated: a handler beginning just then
    // platformExit and platformAbort write "calls: ...;" and "files: <count>" to stderr
    bool reportCallsAtEnd = false;

    // clock
    int64_t fileTime = 133000000001234567;
    int64_t counter = 0x0123456789ABCDEF;
    std::vector<uint32_t> sleeps;

    // environment: the process block; entries handed to the runtimes, in order
    std::map<std::u16string, std::u16string> environment;
    std::vector<std::u16string> runtimeEntries;
    std::vector<std::pair<std::u16string, std::u16string>> moduleEntries; // module name, entry

    // folders
    std::u16string tempPath = u"C:\\Temp\\"; // written as GetTempPathW writes it
    bool tempFails = false;
    std::map<int, std::u16string> folders = {{FOLDER_PROFILE, u"C:\\Users\\me"},
                                             {FOLDER_LOCAL_APPDATA, u"C:\\Users\\me\\AppData\\Local"}};
    std::set<int> failingFolders;

    // Directory creation: a fixed error per path, else the file system's (ERROR_EXISTS; created when
    // the parent exists; failed otherwise). Every call's path, in order.
    std::map<std::u16string, PlatformError> directoryResults;
    std::vector<std::u16string> createDirectoryCalls;
    // ERROR_EXISTS for a path in files, else created, when unlisted; with ERROR_EXISTS the folder
    // is there afterwards
    std::map<std::u16string, PlatformError> privateResults;
    std::set<std::u16string> notPrivate; // existing folders platformCheckPrivateDirectory refuses
    std::vector<std::u16string> anchors; // every anchored folder; a handle is its position + 1
    // The anchor every creation, every end of an unpacking and every opened cursor was handed.
    std::vector<FolderAnchor> anchorsUsed;
    uint32_t privateError = 5;
    std::vector<std::u16string> privateDirectoryCalls;

    // A small file system for attributes, listings and deletions: path -> attributes. A folder's
    // entries are the paths one separator below it, listed in the map's order after "." and "..".
    std::map<std::u16string, uint32_t> files;
    std::set<std::u16string> undeletable;   // DeleteFile / RemoveDirectory fail
    std::set<std::u16string> unlistable;    // listing fails for this folder
    std::set<std::u16string> unenterable;   // a cursor cannot move into this folder
    std::set<std::u16string> lostOnLeaving; // a cursor in this folder cannot get back up
    // Entries that can be neither deleted nor entered until platformAllowDeletion gives them back
    // their rights ("allow P" in operations).
    std::set<std::u16string> readOnly;
    int openCursors = 0;
    std::vector<std::u16string> operations; // "delete P", "rmdir P", "list P" in order
    int openListings = 0;
    std::vector<std::u16string> createdFiles;
    uint32_t closeError = 0;  // a write the system reports as failed only at the close
    uint32_t createError = 0; // creating a file fails with this error number
    uint32_t descriptorLimit = 1024;
    // Threads start for real only when a test asks (writers, the decoder); the processors they see.
    bool threads = false;
    uint32_t processors = 1;
    // Creating one of these files fails with its error; one of slowCreates takes 100 ms, and is
    // "done P" in unpacking when it returns; creating stopAt sets *stopFlag first.
    std::map<std::u16string, uint32_t> createErrors;
    std::set<std::u16string> slowCreates;
    std::u16string stopAt;
    std::atomic<bool>* stopFlag = nullptr;
    // Every unpacking call and file creation, in order: "begin", "create P", "end".
    std::vector<std::u16string> unpacking;
    // What was written to each created file, and what reading a small file finds.
    std::map<std::u16string, std::string> fileContents;
    // Regular files and their sizes; platformRegularFileSize answers from here alone.
    std::map<std::u16string, uint64_t> fileSizes;
    std::set<uint32_t> liveProcesses; // platformProcessExists: the own id and these
    // Renaming from one of these paths fails with renameError; every rename is an operation
    // "rename FROM TO", and moves the paths below FROM in files, fileSizes and fileContents.
    std::set<std::u16string> unrenamable;
    uint32_t renameError = 5;
    uint32_t ownLabelLevel = 0;
    std::map<std::u16string, uint32_t> folderLabels;

    // Folder locks: folders whose lock another process holds; every lock call as "create P",
    // "shared P", "exclusive P", "wait P", "unlock P"; whether detaching works, and how often it was
    // asked for; every flushed file and folder, as "file P" / "folder P".
    std::set<std::u16string> foreignLocks;
    std::vector<std::u16string> lockCalls;
    bool detachWorks = false;
    int detachCalls = 0;
    // What platformHandedOverFolder gives, when not empty.
    std::u16string handedOverFolder;
    std::vector<std::u16string> flushes;
    // Folders whose way platformCheckTrustedPath refuses; every folder it was asked about.
    std::set<std::u16string> untrustedWays;
    std::vector<std::u16string> trustChecks;
};

// An entry of fake.files whose attributes cannot be read.
constexpr uint32_t FAKE_ATTRIBUTES_FAIL = 0xFFFFFFFEu;

extern FakePlatform fake;
void resetFakePlatform();
// Gives the processor to another thread; sleeps for a while (fake_threads.cpp).
void fakeYield();
void fakeSleep(uint32_t milliseconds);
// The fake file system: a folder, or a file, with every missing folder above it.
void fakeAddFolder(const std::u16string& path);
void fakeAddFile(const std::u16string& path, uint32_t attributes = 0);
// A path written with backslashes, in the target's own separator.
std::u16string nativePath(std::u16string path);
// The path of a folder's lock file.
std::u16string fakeLockPath(const std::u16string& folder);
// The exit status of an abnormal end, for EXPECT_EXIT.
bool endedAbnormally(int status);
