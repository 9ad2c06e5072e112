// The one place where the launcher ends on a failure it recognises: its messages, their streams and
// the exit statuses.
#pragma once

#include <cstdint>

// Runs on every fatal path below, before its message is written; set by the parent once it has a
// per-run folder to remove. It may keep the process from going on to the message at all.
typedef void (*FatalCleanup)();
void setFatalCleanup(FatalCleanup cleanup);

// "message" and a line break on standard output, exit status 2.
[[noreturn]] void fatalError(const char* message);
// "message" and a line break on standard error, exit status 2: a message of the launcher's own that
// belongs with the errors, not in the application's output.
[[noreturn]] void fatalMessage(const char* message);
// "Error, couldn't find attached data header." for every fault of the archive's header and table.
[[noreturn]] void fatalNoBlobHeader();
// "message ([Error N] system text)" on standard error, exit status 2.
[[noreturn]] void fatalSystemError(const char* message, uint32_t error);
// The same line with a text of the caller's instead of the system's (a dlerror text); an empty text
// falls back to the system's text for the number.
[[noreturn]] void fatalSystemErrorWithText(const char* message, uint32_t error, const char* text);
// A main library that does not load: with the loader's own text (POSIX dlerror, which names the file
// at fault), "Error, load DLL '<path>' (<text>)." on standard error; without one, the system error
// line of "Error, load DLL.". Exit status 2.
[[noreturn]] void fatalLoadError(const char16_t* path, uint32_t error, const char* loaderText);
// "Error, couldn't runtime expand spec '<spec>'." on standard error, then the abnormal end.
[[noreturn]] void fatalBadSpec(const char16_t* spec);
// "Error, failed to open '<path>' for writing." on standard error, exit status 2.
[[noreturn]] void fatalOpenForWriting(const char16_t* path);
// Every abnormal end: a bound violated, a malformed value in one of the launcher's own variables, a
// platform answer the launcher cannot go on without. Prints nothing.
[[noreturn]] void abortLauncher();

// Fatal messages used by more than one module.
extern const char* const MESSAGE_UNPACK_FAILED;
