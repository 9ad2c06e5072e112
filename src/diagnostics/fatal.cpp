#include "fatal.h"

#include "../format/limits.h"
#include "../platform/platform.h"
#include "../platform/utf.h"

#include <cstdio>
#include <cstring>

const char* const MESSAGE_UNPACK_FAILED = "Error, couldn't unpack file to target path.";
const char* const MESSAGE_NO_BLOB_HEADER = "Error, couldn't find attached data header.";

namespace {

// A line is built whole before it is written, so that a path in it is never cut: 32768 units of
// UTF-16 take at most 3 bytes each in UTF-8. Not on the stack: a fatal path may run on the handler's
// thread, and the process ends after the one line it writes.
char systemText[ERROR_TEXT_CAPACITY];
char renderedText[3 * LONG_PATH_CAPACITY + 1];
char lineBuffer[sizeof renderedText + sizeof systemText];

// Non-ASCII text is written as UTF-8; POSIX also restores the bytes of names that were not UTF-8.
const char* renderWide(const char16_t* text) {
    if (utf16ToUtf8(text, renderedText, sizeof renderedText, !BRALIX_WINDOWS) == SIZE_MAX)
        abortLauncher();
    return renderedText;
}

void writeLine(bool toStderr, const char* line) {
    size_t length = strlen(line);
    if (toStderr)
        platformWriteStderr(line, length);
    else
        platformWriteStdout(line, length);
}

} // namespace

void abortLauncher() {
    platformAbort();
}

void fatalError(const char* message) {
    snprintf(lineBuffer, sizeof lineBuffer, "%s\n", message);
    writeLine(false, lineBuffer);
    platformExit(2);
}

void fatalMessage(const char* message) {
    snprintf(lineBuffer, sizeof lineBuffer, "%s\n", message);
    writeLine(true, lineBuffer);
    platformExit(2);
}

void fatalNoBlobHeader() {
    fatalError(MESSAGE_NO_BLOB_HEADER);
}

void fatalSystemErrorWithText(const char* message, uint32_t error, const char* text) {
    size_t n = strlen(text);
    if (n == 0)
        n = platformErrorText(error, systemText, sizeof systemText);
    else
        n = snprintf(systemText, sizeof systemText, "%s", text) < 0 ? 0 : strlen(systemText);
    while (n > 0 && (systemText[n - 1] == '\r' || systemText[n - 1] == '\n'))
        n--;
    systemText[n] = 0;
    // A text of line breaks alone says no more than none.
    if (n > 0) {
        snprintf(lineBuffer, sizeof lineBuffer, "%s ([Error %lu] %s)\n", message,
                 static_cast<unsigned long>(error), systemText);
    } else {
        snprintf(lineBuffer, sizeof lineBuffer, "%s ([Error %lu] <unknown>)\n", message,
                 static_cast<unsigned long>(error));
    }
    writeLine(true, lineBuffer);
    platformExit(2);
}

void fatalSystemError(const char* message, uint32_t error) {
    fatalSystemErrorWithText(message, error, "");
}

void fatalLoadError(const char16_t* path, uint32_t error, const char* loaderText) {
    if (loaderText[0] == 0)
        fatalSystemError("Error, load DLL.", error);
    snprintf(systemText, sizeof systemText, "%s", loaderText);
    snprintf(lineBuffer, sizeof lineBuffer, "Error, load DLL '%s' (%s).\n", renderWide(path), systemText);
    writeLine(true, lineBuffer);
    platformExit(2);
}

void fatalBadSpec(const char16_t* spec) {
    snprintf(lineBuffer, sizeof lineBuffer, "Error, couldn't runtime expand spec '%s'.\n", renderWide(spec));
    writeLine(true, lineBuffer);
    abortLauncher();
}

void fatalOpenForWriting(const char16_t* path) {
    snprintf(lineBuffer, sizeof lineBuffer, "Error, failed to open '%s' for writing.\n", renderWide(path));
    writeLine(true, lineBuffer);
    platformExit(2);
}

namespace {

bool fail(Failure* failure, FailureKind kind, const char* message, uint32_t error) {
    failure->kind = kind;
    failure->message = message;
    failure->error = error;
    failure->path[0] = 0;
    failure->text[0] = 0;
    return false;
}

} // namespace

bool failWithMessage(Failure* failure, const char* message) {
    return fail(failure, FAILURE_MESSAGE, message, 0);
}

bool failWithSystemError(Failure* failure, const char* message, uint32_t error) {
    return fail(failure, FAILURE_SYSTEM, message, error);
}

bool failWithOpenForWriting(Failure* failure, const char16_t* path) {
    fail(failure, FAILURE_OPEN_FOR_WRITING, nullptr, 0);
    uint32_t i = 0;
    for (; path[i] != 0 && i + 1 < PATH_CAPACITY; i++)
        failure->path[i] = path[i];
    failure->path[i] = 0;
    return false;
}

bool failWithAbort(Failure* failure) {
    return fail(failure, FAILURE_ABORT, nullptr, 0);
}

void reportFailure(const Failure* failure) {
    switch (failure->kind) {
    case FAILURE_MESSAGE:
        fatalError(failure->message);
    case FAILURE_SYSTEM:
        fatalSystemErrorWithText(failure->message, failure->error, failure->text);
    case FAILURE_OPEN_FOR_WRITING:
        fatalOpenForWriting(failure->path);
    case FAILURE_NONE:
    case FAILURE_ABORT:
        break;
    }
    abortLauncher();
}
