// Every operating-system call the launcher makes. The logic above this folder sees UTF-16 text in
// char16_t buffers and the results described here; src/platform/windows/ and src/platform/posix/ each
// implement all of it, one file per concern with the same name on both sides.
//
// Errors: a call that can fail returns a PlatformError, 0 for success and otherwise the system's
// error number (GetLastError / errno, or one of the ERROR_ values below), and hands out its results
// and lengths through parameters, which a failure leaves unspecified. A result too large for its
// buffer is ERROR_DOES_NOT_FIT, with the size needed (NUL included) in the length parameter.
// Where "no" is an answer and not a failure, it goes out through a parameter and the call succeeds (a
// missing file's attributes are ATTRIBUTES_NOT_FOUND); a check whose "no" its callers refuse returns
// why as the error (platformCheckPrivateDirectory). A call that cannot fail returns nothing or its
// value, and so does a best effort whose value is whether it did anything (platformAllowDeletion).
// Nothing a later call depends on is kept behind the seam: the caller holds it as a handle. Only
// process-wide state stays there (the signal thread, the argument vector, the SIGXFSZ disposition).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#define BRALIX_WINDOWS 1
constexpr char16_t PATH_SEPARATOR = u'\\';
// The system's error number for a name that is too long (ERROR_FILENAME_EXCED_RANGE / ENAMETOOLONG).
constexpr uint32_t ERROR_NAME_TOO_LONG = 206;
constexpr uint32_t ERROR_EXISTS = 183;           // ERROR_ALREADY_EXISTS
constexpr uint32_t ERROR_TOO_MANY_NESTED = 164;  // ERROR_MAX_THRDS_REACHED
constexpr uint32_t ERROR_NOT_PERMITTED = 5;      // ERROR_ACCESS_DENIED
constexpr uint32_t ERROR_PROCESS_GONE = 87;      // ERROR_INVALID_PARAMETER, OpenProcess of no process
constexpr uint32_t ERROR_LOCK_HELD = 33;         // ERROR_LOCK_VIOLATION
constexpr uint32_t ERROR_MISSING = 2;            // ERROR_FILE_NOT_FOUND
constexpr uint32_t ERROR_OUT_OF_DESCRIPTORS = 4; // ERROR_TOO_MANY_OPEN_FILES
constexpr uint32_t ERROR_SYSTEM_OUT_OF_DESCRIPTORS = 4;
constexpr uint32_t ERROR_DOES_NOT_FIT = 122; // ERROR_INSUFFICIENT_BUFFER
constexpr uint32_t ERROR_LISTING_END = 18;   // ERROR_NO_MORE_FILES
#else
#define BRALIX_WINDOWS 0
constexpr char16_t PATH_SEPARATOR = u'/';
constexpr uint32_t ERROR_NAME_TOO_LONG = 36;
constexpr uint32_t ERROR_EXISTS = 17;                    // EEXIST
constexpr uint32_t ERROR_TOO_MANY_NESTED = 11;           // EAGAIN, as fork gives at the process limit
constexpr uint32_t ERROR_NOT_PERMITTED = 1;              // EPERM
constexpr uint32_t ERROR_PROCESS_GONE = 2;               // ENOENT: /proc/PID/exe of a process gone or ending
constexpr uint32_t ERROR_LOCK_HELD = 11;                 // EAGAIN, as a held lock gives
constexpr uint32_t ERROR_MISSING = 2;                    // ENOENT
constexpr uint32_t ERROR_OUT_OF_DESCRIPTORS = 24;        // EMFILE: the process's limit
constexpr uint32_t ERROR_SYSTEM_OUT_OF_DESCRIPTORS = 23; // ENFILE: the system's
constexpr uint32_t ERROR_DOES_NOT_FIT = 34;              // ERANGE: a result larger than its buffer
constexpr uint32_t ERROR_LISTING_END = 61;               // ENODATA: a listing has no entry left
#endif

typedef uint32_t PlatformError;

// Opaque handles. 0 is "none" for both.
typedef uintptr_t ProcessHandle;
typedef uintptr_t FileHandle;
typedef uintptr_t ListingHandle;
typedef void* LibraryHandle;

// ---- console.cpp: standard streams, process end, interruption ------------------------------------

// Writes bytes to standard output or error through the runtime's streams (text mode on Windows, so
// "\n" becomes CRLF there). Failures are not looked at.
void platformWriteStdout(const char* bytes, size_t length);
void platformWriteStderr(const char* bytes, size_t length);

// Ends the process through the runtime's exit (streams flushed).
[[noreturn]] void platformExit(int status);

// The abnormal end: never waits for a person. POSIX: abort(). Windows: flush, then _exit(3), the
// status abort gives, without the runtime's error box.
[[noreturn]] void platformAbort();

// Control types as the Windows console reports them. POSIX maps SIGQUIT to CTRL_BREAK and SIGINT,
// SIGHUP and SIGTERM to CTRL_C: no signal is followed by the system ending the processes after a fixed
// time, as a closed console, a log-off or a shut-down are on Windows.
constexpr uint32_t CTRL_C = 0;
constexpr uint32_t CTRL_BREAK = 1;
constexpr uint32_t CTRL_CLOSE = 2;
constexpr uint32_t CTRL_LOGOFF = 5;
constexpr uint32_t CTRL_SHUTDOWN = 6;

// The handler returns false to let the event take its default course (which ends the process).
typedef bool (*InterruptHandler)(uint32_t controlType);

// Windows: SetConsoleCtrlHandler(handler, TRUE); the handler's result is the handler routine's.
// POSIX: blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM, SIGUSR1, SIGUSR2 and SIGWINCH, and the job
// control signals SIGTSTP and SIGCONT, and starts one thread that receives them with sigwaitinfo.
// Whoever sent it, each is passed to the child once (the child runs in a process group of its own, so
// nothing that signals the launcher's group reaches it directly; SIGUSR1, SIGUSR2 and SIGWINCH that
// come before the child is known are dropped, as before the application's entry); the first four then
// go to the
// handler, and when it returns false the thread restores the default action and raises the signal on
// itself; where that does not end the process (PID 1 of a PID namespace ignores it), _exit(128 +
// signal). SIGTSTP stops the child (the launcher stops with it, see platformSuperviseChild), or the
// launcher itself while it has no child; SIGCONT continues the child's group, handing it the
// terminal when the launcher's group has it. Signals the process was started with ignored stay
// ignored. Must be called while the process has one thread.
PlatformError platformRegisterInterruptHandler(InterruptHandler handler);

// Whether an interruption has reached the process, though the handler may not have begun yet (POSIX:
// its signal thread has received one, or one is pending; Windows: false, the handler is the first to
// know). A process about to end on its own waits for the handler instead.
bool platformInterruptReceived();

// POSIX: from now on signals are passed to this child (a copy of the handle is kept); 0 stops it
// before the child's handle is closed. Windows: nothing, a console's events reach every process on it.
void platformForwardSignalsTo(ProcessHandle child);

// Ends the process as a child that died of this signal ended (POSIX: its own core dumps switched off
// first, so that only the application's core is written; then the default action, raised; as PID 1
// of a PID namespace, where that does not end it, _exit(128 + signal)). Windows: a child never dies of
// a signal; exit(128 + signal).
[[noreturn]] void platformEndBySignal(uint32_t signalNumber);

// In a child, early in its start: takes the terminal for its own process group when it is its
// parent's direct child and the terminal's foreground group is the parent's (POSIX; the parent does
// the same right after the start, so whichever comes first wins). Windows: nothing.
void platformTakeTerminal(uint32_t parentId);

// In a child, right before the application's entry: SIGUSR1, SIGUSR2 and SIGWINCH, blocked since the
// start, are discarded if pending and unblocked (POSIX, direct children of the parent only; their
// dispositions stay as the launcher was started with). Windows: nothing.
void platformAdmitApplicationSignals(uint32_t parentId);

// ---- process.cpp: identity, paths of executables, children ----------------------------------------

uint32_t platformProcessId();

// Whether the process runs with more privilege than the one that started it (POSIX: the kernel's
// AT_SECURE, for setuid, setgid or file capabilities; Windows: false, elevation is asked for, and the
// per-run folder is labelled for it).
bool platformRunsWithRaisedPrivilege();

// The system's text for an error number, rendered as UTF-8 with trailing line breaks kept as the
// system gives them. Returns its length in bytes, or 0 when the system has no text.
size_t platformErrorText(uint32_t error, char* out, size_t capacity);

// Own executable's full path as the system reports it (GetModuleFileNameW(NULL) /
// readlink("/proc/self/exe")), NUL-terminated, its length in units in *length. A path that does not
// fit is ERROR_DOES_NOT_FIT with the text cut and terminated and *length = capacity
// (GetModuleFileNameW's truncation, which tells no size needed).
PlatformError platformOwnExecutablePath(char16_t* out, uint32_t capacity, uint32_t* length);

// The executable path of another process by id (OpenProcess + K32GetModuleFileNameExW /
// readlink("/proc/PID/exe")), NUL-terminated.
PlatformError platformProcessExecutablePath(uint32_t processId, char16_t* out, uint32_t capacity);

// Whether the two calls above give final paths already (Linux: /proc names the file itself, with no
// link on its way), which then need no resolving again.
bool platformReportsFinalProcessPaths();

// The id of the process that started this one (the Toolhelp snapshot's entry / getppid); 0 when unknown.
uint32_t platformParentProcessId();

// Whether a process of this id exists now, whoever it runs for (a process that may not be queried
// exists). 0 is no process.
bool platformProcessExists(uint32_t processId);

// The system's error numbers the launcher reports on its own: a name too long (above), something
// already at a path, and too many nested instances.

// The final path of an existing file (GetFinalPathNameByHandleW with flags 0 / realpath), as the
// system returns it, long-path prefix included, its length in *length (out holds nothing usable when
// it does not fit).
PlatformError platformFinalPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length);

// GetShortPathNameW: the short form of an existing path (out may be nullptr with capacity 0, to learn
// the size needed). POSIX: ENOSYS, there are no short names.
PlatformError platformShortPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length);

// GetFullPathNameW. POSIX: textual join with the current directory, "." and ".." folded; the path
// need not exist.
PlatformError platformFullPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t* length);

// The platform's split of the process's own command line (CommandLineToArgvW(GetCommandLineW()) on
// Windows; the argument vector main received on POSIX). Never released.
PlatformError platformCommandLineArguments(char16_t*** arguments, int32_t* count);

// Starts the own executable again as the child: Windows uses commandLine (CreateProcessW with
// inherited handles and environment); POSIX posix_spawn's argv (argv[0] already replaced by
// executablePath) with the same environment, descriptors and directory, in a process group of its own
// (handed the terminal when the launcher's group has it), SIGUSR1, SIGUSR2 and SIGWINCH blocked and the
// interruption signals at their default action.
PlatformError platformStartChild(const char16_t* executablePath, const char16_t* commandLine, int32_t argc,
                                 char16_t* const* argv, ProcessHandle* child);

// Whether the system can start the own executable at executablePath with these arguments and the
// process's environment, grown by environmentAllowance bytes of variables set later. POSIX: what
// execve takes (the path, arguments and variables with a pointer each, within a quarter of the stack
// limit, at most 6 MiB, at least 128 KiB; no single one over 128 KiB). Windows: true, its command
// line is measured on its own and a variable the launcher sets is far below the system's limit.
bool platformChildStartFits(const char16_t* executablePath, int32_t argc, char16_t* const* argv,
                            size_t environmentAllowance);

// A child's handle on POSIX is a pidfd or, where the kernel has none to wait on (pidfd_open refused
// with ENOSYS or EPERM; waitid's P_PIDFD came with Linux 5.4), the child's process id: waitid(P_PID)
// for the wait and the status, kill only while the status is uncollected.
constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;
// *ended tells whether the process has ended within the time; a time-out is an answer, not an error.
PlatformError platformWaitProcess(ProcessHandle process, uint32_t milliseconds, bool* ended);
// The exit status (all 32 bits on Windows; on POSIX the exit status, or 128 + signal), and in
// *signalNumber the signal the process died of, 0 when it exited (always 0 on Windows). POSIX: an error
// while it runs and once its status has been collected.
PlatformError platformProcessExitCode(ProcessHandle process, uint32_t* code,
                                      uint32_t* signalNumber = nullptr);
// The main thread's wait for the child it started, without a time limit. POSIX: job control is
// relayed (a child that stops makes the launcher take the terminal back and stop likewise, so that a
// shell sees its job stopped), and as PID 1 every other process that ends is reaped while it waits;
// the child's status stays to be collected. Windows: WaitForSingleObject(INFINITE).
void platformSuperviseChild(ProcessHandle child);
// A second handle on the same process (DuplicateHandle / a duplicate of the pidfd / the same id).
PlatformError platformDuplicateProcess(ProcessHandle process, ProcessHandle* copy);
PlatformError platformTerminateProcess(ProcessHandle process);

// In the child its parent marked: from now on it ends when that parent ends, however that happens
// (POSIX: PR_SET_PDEATHSIG with SIGKILL, asked for before the parent is looked at; Windows: the
// parent's job object ends it). Returns whether the process of that id is still this process's
// parent; false when it ended before the tie held.
bool platformTieToParent(uint32_t parentId);
void platformCloseProcess(ProcessHandle process);

// ---- environment.cpp: the process environment and the runtime's view of it ------------------------

// A variable of the process environment block, NUL-terminated; a missing or empty one is the answer
// *length 0.
PlatformError platformGetEnvironment(const char16_t* name, char16_t* out, uint32_t capacity,
                                     uint32_t* length);
// Sets or (value == nullptr) removes a variable in the process environment block.
PlatformError platformSetEnvironment(const char16_t* name, const char16_t* value);
// Hands an entry text "NAME=value" to the own runtime's _wputenv (POSIX: nothing to do, the process has
// one environment).
PlatformError platformPutRuntimeEnvironment(const char16_t* entry);
// Hands the entry to the _wputenv of a runtime library if it is loaded (never loads it; one that is
// not loaded has nothing to update). POSIX: nothing.
PlatformError platformPutModuleEnvironment(const char16_t* moduleName, const char16_t* entry);

// mbstowcs of one byte in the runtime's current locale: the number of wide characters it gives.
int platformWidenByte(char byte, char16_t* out);
// wcstol into a 32-bit long: errno cleared before, ERANGE reported; *end points past the parse.
int32_t platformParseLong(const char16_t* text, const char16_t** end, bool* outOfRange);
// The runtime's wide digit class (iswctype with the digit class).
bool platformIsDigit(char16_t c);

// ---- clock.cpp -------------------------------------------------------------------------------------

// 100-ns intervals since 1601-01-01 UTC (GetSystemTimeAsFileTime / CLOCK_REALTIME converted).
int64_t platformFileTime();
// The high-resolution counter (QueryPerformanceCounter's raw value / CLOCK_MONOTONIC in ns).
int64_t platformPerformanceCounter();
void platformSleep(uint32_t milliseconds);

// ---- files.cpp ---------------------------------------------------------------------------------------

// The temporary folder (GetTempPathW / $TMPDIR, else /tmp) with a trailing separator and a NUL, its
// length in *length. ERROR_DOES_NOT_FIT, with the size needed (NUL included) in *length and nothing
// written, when it does not fit in capacity.
PlatformError platformTempPath(char16_t* out, uint32_t capacity, uint32_t* length);

constexpr int FOLDER_PROFILE = 0x28;
constexpr int FOLDER_LOCAL_APPDATA = 0x1C;
constexpr uint32_t FOLDER_CAPACITY = 260;
// SHGetFolderPathW into a buffer of FOLDER_CAPACITY units (a failure is its HRESULT). POSIX: $HOME
// (else the password entry), $XDG_CACHE_HOME (else $HOME/.cache); ENOENT without a home.
PlatformError platformFolderPath(int folder, char16_t* out);

// The per-run folder, held open once it is made: POSIX makes every later folder and file below it
// relative to the open folder (mkdirat/openat with O_NOFOLLOW at every level), so that the folder
// cannot be swapped for a link under a running extraction; the folders on the way to the last file
// made stay open with it. Windows: nothing to hold (always 0), the folder's access list keeps
// everyone else out. The calls that take one reach a path below the anchor's folder through it, and
// any other path as it stands; 0 anchors nothing.
typedef uintptr_t FolderAnchor;
PlatformError platformOpenAnchor(const char16_t* path, FolderAnchor* anchor);
// Lets go of the folder and of those held on the way below it. 0 does nothing.
void platformCloseAnchor(FolderAnchor anchor);
// A second hold on the same folder for another thread, which holds its own folders on the way (POSIX:
// a duplicate of the descriptor, so the very folder opened, whatever its path leads to now). 0 gives 0.
PlatformError platformCopyAnchor(FolderAnchor anchor, FolderAnchor* copy);
// The soft limit on open descriptors (RLIMIT_NOFILE); Windows counts no handles: UINT32_MAX.
uint32_t platformDescriptorLimit();

// CreateDirectoryW(path, default rights) / mkdir(0700) (mkdirat below the anchor). ERROR_EXISTS when
// something is at the path already.
PlatformError platformCreateDirectory(FolderAnchor anchor, const char16_t* path);

// Creates a new folder only the current user can use (Windows: a DACL for the user, and the
// AppContainer SID when there is one, inherited by everything inside; POSIX: 0700). Fails with
// ERROR_EXISTS when anything at all is at the path, and looks at nothing that is there.
PlatformError platformMakePrivateDirectory(const char16_t* path);
// 0 when an existing folder is a real folder (no link, no junction) owned by the current user and
// writable by nobody else; else why not, as an error number (POSIX: ENOTDIR for a link or a
// non-folder, EPERM for another owner, EACCES for others' write rights), or why it cannot be told.
PlatformError platformCheckPrivateDirectory(const char16_t* path);

// 0 when nobody but the user and the administrator can change what a folder that exists is, or put
// something else in its place: every folder on its way, from the root, the folder included, belongs to
// the user or the administrator and nobody else may write to it, or it is sticky and the next entry
// on the way belongs to the user or the administrator (POSIX: root; links on the way count as their
// owners and lead on as their targets, whose way is checked too; Windows: SYSTEM, the Administrators
// or TrustedInstaller, and nobody else may delete, rename or replace what a folder holds or change
// its rights, where a right to add entries alone stands for the sticky bit; the way the final path
// takes is checked too). When not, the error number, with the first folder that fails in untrusted,
// as UTF-8 text for a message.
PlatformError platformCheckTrustedPath(const char16_t* folder, char* untrusted, size_t capacity);

// Gives a folder a new name beside it (MoveFileExW without replacing / renameat2 RENAME_NOREPLACE).
// Anything already at `to` is left alone: ERROR_EXISTS.
PlatformError platformRenameFolder(const char16_t* from, const char16_t* to);
// The size of a regular file, never through a link or reparse point; ERROR_MISSING for anything but
// a regular file.
PlatformError platformRegularFileSize(FolderAnchor anchor, const char16_t* path, uint64_t* size);
// Reads a whole regular file of at most capacity bytes (never through a link or reparse point).
// ERROR_DOES_NOT_FIT for a larger one, ERROR_MISSING for anything but a regular file.
PlatformError platformReadSmallFile(const char16_t* path, char* out, uint32_t capacity, uint32_t* length);
// The integrity level this process labels its folders with: 0 unless it is elevated or runs at high
// integrity or above (always 0 on POSIX).
uint32_t platformOwnLabelLevel();
// The level of a folder's mandatory label that forbids writing up; 0 without one or when it cannot be
// read (always 0 on POSIX).
uint32_t platformFolderLabelLevel(const char16_t* path);

// CreateFileW(GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS) / openat(O_WRONLY|O_CREAT|O_TRUNC|
// O_NOFOLLOW|O_CLOEXEC, 0700), below the anchor relative to it.
PlatformError platformCreateFile(FolderAnchor anchor, const char16_t* path, FileHandle* file);
// Writes all length bytes (POSIX loops on short writes).
PlatformError platformWriteFile(FileHandle file, const void* data, uint32_t length);
// Closes the file in any case; an error when the system reports then that a write did not reach it.
PlatformError platformCloseFile(FileHandle file);

// Attribute bits, with the Windows values. POSIX: lstat; a symbolic link is a reparse point (with the
// directory bit when it points at a directory).
constexpr uint32_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr uint32_t ATTRIBUTES_NOT_FOUND = 0xFFFFFFFFu;
// A path that does not exist, or one of whose parents does not, is an answer: ATTRIBUTES_NOT_FOUND.
PlatformError platformFileAttributes(const char16_t* path, uint32_t* attributes);
PlatformError platformDeleteFile(const char16_t* path);
PlatformError platformRemoveDirectory(const char16_t* path);

// ---- files.cpp: the lock on a folder that a run made -------------------------------------------------

// A lock on byte 0 of the folder's lock file (FOLDER_LOCK_NAME): every instance that runs from the
// folder holds it shared for its whole life; whoever removes the folder takes it exclusively first.
// POSIX: an open file description lock (F_OFD_SETLK), so that it is this descriptor's alone, on a
// close-on-exec descriptor, so that a started program does not hold it by inheritance; it works
// across PID namespaces and, where the file system passes locks on (NFS), across hosts. Windows:
// LockFileEx on a handle that is not inherited. The system drops it when the process ends, however.
typedef uintptr_t FolderLock;
enum FolderLockMode { FOLDER_LOCK_SHARED, FOLDER_LOCK_ALONE, FOLDER_LOCK_WAIT };
// Puts the lock file into a folder this run has just made, held shared: it is made under
// FOLDER_LOCK_NEW_NAME and renamed once held.
PlatformError platformCreateFolderLock(const char16_t* folder, FolderLock* lock);
// Takes the lock of an existing folder (the folder and its lock file never through a link; the file a
// regular one of this user). ERROR_LOCK_HELD while another holds a lock that conflicts (never for
// FOLDER_LOCK_WAIT, which waits), and ERROR_MISSING when there is no lock file or it was removed
// while this call waited (the folder is being removed).
PlatformError platformLockFolder(const char16_t* folder, FolderLockMode mode, FolderLock* lock);
void platformUnlockFolder(FolderLock lock);

// Bringing a kept folder to the disk before it is published. Windows: FlushFileBuffers on each file as
// it is written; POSIX: nothing here, the folder's file system is flushed at once instead.
PlatformError platformFlushFile(FileHandle file);
// POSIX: syncfs on the folder (files, folders and names below it); Windows: nothing, each file was
// flushed as it was written and the file system journals the folders.
PlatformError platformFlushFolder(const char16_t* folder);

// ---- files.cpp: unpacking ---------------------------------------------------------------------------

// Before the first file is written: a write past the file-size limit (RLIMIT_FSIZE) then fails with
// its error (EFBIG) instead of ending the process by SIGXFSZ. Windows: nothing, it has no such limit.
void platformBeginUnpacking();
// After the last file, or a failed one: the process's own SIGXFSZ disposition comes back before the
// application runs (a child inherits it), and POSIX lets go of the folders the anchor held on the way
// to the last file.
void platformEndUnpacking(FolderAnchor anchor);

// ---- files.cpp: walking a tree to remove it ----------------------------------------------------------

// A cursor that stands in one folder of a tree and moves down into a subfolder and back up, so that
// a tree of any depth is removed without composing its paths in a buffer. POSIX: one open folder
// descriptor at a time; going down opens the subfolder (O_DIRECTORY|O_NOFOLLOW), going up opens ".."
// and checks that it is the folder it came from; no limit on depth or path length. Windows: the
// folder's \\?\ path, up to the system's 32,767 units. Going down never leaves the file system or mount
// the cursor stands on. POSIX needs two descriptors while it moves, one while it stands; when none is
// left, a cursor opened in the anchor's own folder uses the anchor's, and a listing reads the
// cursor's own.
typedef uintptr_t FolderCursor;
// A cursor in the folder at path (never through a link).
PlatformError platformOpenFolder(FolderAnchor anchor, const char16_t* path, FolderCursor* cursor);
// Into the subfolder name (never through a link). When it cannot, the cursor stays.
PlatformError platformEnterFolder(FolderCursor cursor, const char16_t* name);
// Back to the folder it last entered from. An error when that cannot be reached as the same folder;
// the cursor is then of no more use than to be closed.
PlatformError platformLeaveFolder(FolderCursor cursor);
void platformCloseFolder(FolderCursor cursor);
// An entry that lies beyond the cursor's folder: on another file system or mount (a mount point; POSIX:
// another device or mount id, or a mount's root). The walk neither enters nor deletes it.
constexpr uint32_t ATTRIBUTES_BEYOND = 0xFFFFFFFDu;
// The attributes of the entry name of the cursor's folder, as platformFileAttributes gives them, or
// ATTRIBUTES_BEYOND. Windows tells junctions and volume mount points by their reparse-point bit, and
// checks where an entry lies as it enters or deletes it.
PlatformError platformEntryAttributes(FolderCursor cursor, const char16_t* name, uint32_t* attributes);
// Removes a file or a link to a file / an empty subfolder or a link to a folder (the link itself).
// Windows: through a handle on the entry itself, and only when that handle's final path lies inside
// the folder the cursor was opened on, on its volume (Wine hands over what a Unix link points to:
// that is refused, never deleted). Entering refuses such a subfolder too.
PlatformError platformDeleteEntry(FolderCursor cursor, const char16_t* name);
PlatformError platformRemoveSubfolder(FolderCursor cursor, const char16_t* name);
// Gives back what the application took away from the entry name of the cursor's folder, so that it
// can be entered and deleted: POSIX: the owner's read, write and search rights on the cursor's folder
// and, for a real subfolder, on that subfolder (never through a link, never beyond the folder's
// mount); Windows: the entry's read-only attribute is cleared, through a handle on the entry itself
// that lies inside the folder. Best effort: the answer is whether anything was given back.
bool platformAllowDeletion(FolderCursor cursor, const char16_t* name);

constexpr uint32_t LISTING_NAME_CAPACITY = 260;
// The first entry's name of the cursor's folder, "." and ".." included (Windows: read through the
// folder's handle, GetFileInformationByHandleEx; POSIX: fdopendir of a second open of it).
PlatformError platformListFolder(FolderCursor cursor, ListingHandle* listing, char16_t* name);
// The next entry's name; ERROR_LISTING_END when there is none left.
PlatformError platformFindNext(ListingHandle listing, char16_t* name);
void platformFindClose(ListingHandle listing);

// ---- detach.cpp ----------------------------------------------------------------------------------------

// Goes on in a process of its own that nothing waits for, to remove `folder` once nobody holds its
// lock. POSIX forks twice, the second process in a session of its own (no terminal, no group signal
// reaches it), standard streams on /dev/null, every other descriptor closed, signals at their defaults
// and unblocked; the first returns at once; success in both, *detached telling which. Windows has no
// fork: it starts its own executable again, outside any console and (where allowed) any job, with one
// handle inherited, on the folder, and REMOVER_VARIABLE naming it; success in this process only, with
// *detached false.
PlatformError platformDetach(const char16_t* folder, bool* detached);
// In a process that platformDetach started (Windows): takes REMOVER_VARIABLE out of the environment and
// gives the folder to remove, only when the handle it names is an inherited handle on that very folder.
// The answer is whether there is one: false otherwise, and always on POSIX.
bool platformHandedOverFolder(char16_t* folder, uint32_t capacity);

// ---- thread.cpp ------------------------------------------------------------------------------------

typedef uintptr_t ThreadHandle;
// Runs entry(argument) on a thread of its own; POSIX: with every signal blocked, so that signals go
// where the process waits for them. A build without threads starts none (ERROR_NOT_PERMITTED).
PlatformError platformStartThread(void (*entry)(void*), void* argument, ThreadHandle* thread);
void platformJoinThread(ThreadHandle thread);
// The processors this process may run on (its affinity); 1 where no thread starts.
uint32_t platformUsableProcessors();
// Returns once *value may no longer be seen (at once when it differs already; it may also return
// without a change). Futex / WaitOnAddress.
void platformWaitForChange(std::atomic<uint32_t>* value, uint32_t seen);
// Wakes every thread waiting for a change of *value.
void platformWakeWaiters(std::atomic<uint32_t>* value);

// ---- memory.cpp ------------------------------------------------------------------------------------

// Tells the system that the process is done with a range of its read-only data, so that those pages
// leave its resident set (madvise MADV_DONTNEED / VirtualUnlock, which takes unlocked pages out of
// the working set). They are read again from the executable if touched. Only whole pages inside the
// range are released; nothing is reported.
void platformReleaseReadOnlyPages(const void* address, size_t length);
// The first byte of the running program's own image as loaded: its ELF header (__ehdr_start) or its
// PE DOS header (__ImageBase). Its headers can be read from there.
const unsigned char* platformImageBase();

// ---- library.cpp -----------------------------------------------------------------------------------

// SetDllDirectoryW(L"") / nothing.
void platformRemoveCurrentDirectoryFromSearch();
// Whether the process was started by running the dynamic loader with the launcher as its argument
// ("ld.so ./app ..."), which makes the loader the process's own executable. POSIX: the kernel loaded
// no interpreter (AT_BASE is 0), which it always does for the launcher, a dynamically linked program.
// Windows: false.
bool platformStartedThroughLoader();
// AddDllDirectory, after SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 |
// LOAD_LIBRARY_SEARCH_USER_DIRS), so that every later load by bare name searches the added folders
// and the system folder only / nothing.
PlatformError platformAddLibraryDirectory(const char16_t* path);
// LoadLibraryExW(path, 0x0D00) / dlopen(RTLD_NOW | RTLD_GLOBAL): on POSIX the main library's
// dependencies then serve the libraries it loads later, as an executable's do. detail holds the
// loader's own text of a failure (POSIX: dlerror's, which says what errno right after dlopen may not:
// ENOEXEC stands for an errno of 0), empty where it has none (Windows).
PlatformError platformLoadLibrary(const char16_t* path, LibraryHandle* library, char* detail,
                                  size_t detailCapacity);

// The entry a main library exports: none, the UTF-16 one (bralix_onefile_entry) or, on POSIX only,
// the byte one (bralix_onefile_main).
enum EntryKind { ENTRY_NONE, ENTRY_UTF16, ENTRY_BYTES };
struct MainEntry {
    EntryKind kind;
    void (*address)();
};
// Windows: the export at ordinal 1, UTF-16. POSIX: dlsym("bralix_onefile_main"), else
// dlsym("bralix_onefile_entry").
MainEntry platformFindEntry(LibraryHandle library);
// Calls a found entry and returns its result. The UTF-16 entry gets argc, argv and selfPath as given;
// the byte entry gets the vector main received (the same arguments, not converted) and selfPath in
// UTF-8 with the bytes the system's names carried given back.
int platformCallEntry(MainEntry entry, int32_t argc, char16_t** argv, const char16_t* selfPath);

// ---- entry.cpp: the program's argument vector --------------------------------------------------------

// What the program entry receives: main's bytes on POSIX, wmain's UTF-16 on Windows.
#if BRALIX_WINDOWS
typedef wchar_t NativeArgument;
#else
typedef char NativeArgument;
#endif
// The entry's argument vector as UTF-16, its length in *count. POSIX converts every argument without
// losing a byte and keeps the vector itself for the byte entry; Windows hands out the vector as it is.
// nullptr when memory is short.
char16_t** platformProgramArguments(int argc, NativeArgument** argv, int32_t* count);
