// The one place where the launcher ends on a failure it recognises: its messages, their streams and
// the exit statuses.
#pragma once

#include "../format/limits.h"

#include <cstdint>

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
extern const char* const MESSAGE_NO_BLOB_HEADER;

// A failure that its caller reports only once it has cleaned up after it (the parent's folder goes
// first): which of the ends above it becomes, and what goes in its line.
enum FailureKind {
    FAILURE_NONE,
    // fatalError(message).
    FAILURE_MESSAGE,
    // fatalSystemError(message, error), or fatalSystemErrorWithText with a text that is not empty.
    FAILURE_SYSTEM,
    // fatalOpenForWriting(path).
    FAILURE_OPEN_FOR_WRITING,
    // abortLauncher: a bound that no check before could rule out.
    FAILURE_ABORT,
};

struct Failure {
    FailureKind kind;
    const char* message;
    uint32_t error;
    // The file of FAILURE_OPEN_FOR_WRITING.
    char16_t path[PATH_CAPACITY];
    // A text of the caller's in place of the system's ("another user may change '<path>'"), or empty.
    char text[FAILURE_TEXT_CAPACITY];
};

// Fill in the failure and return false, for a caller's "return fail...(...)".
bool failWithMessage(Failure* failure, const char* message);
bool failWithSystemError(Failure* failure, const char* message, uint32_t error);
bool failWithOpenForWriting(Failure* failure, const char16_t* path);
bool failWithAbort(Failure* failure);
// The end the failure names.
[[noreturn]] void reportFailure(const Failure* failure);
