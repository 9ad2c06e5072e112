#include "fatal_return.h"

#include "diagnostics/fatal.h"
#include "platform/platform.h"

#include <cstdlib>

jmp_buf fatalReturn;
bool fatalReturnArmed = false;
const char* lastFatalMessage = nullptr;

// The stream is given the fuzzer's input, never the executable's own data: nothing to release.
void platformReleaseReadOnlyPages(const void*, size_t) {}

const char* const MESSAGE_UNPACK_FAILED = "Error, couldn't unpack file to target path.";

namespace {

[[noreturn]] void returnToHarness(const char* message) {
    // A fatal end outside the code under test is a fault of the harness.
    if (!fatalReturnArmed)
        abort();
    fatalReturnArmed = false;
    lastFatalMessage = message;
    longjmp(fatalReturn, 1);
}

} // namespace

void fatalError(const char* message) {
    returnToHarness(message);
}
void fatalNoBlobHeader() {
    returnToHarness("Error, couldn't find attached data header.");
}
void fatalSystemError(const char* message, uint32_t) {
    returnToHarness(message);
}
void fatalSystemErrorWithText(const char* message, uint32_t, const char*) {
    returnToHarness(message);
}
void fatalBadSpec(const char16_t*) {
    returnToHarness("spec");
}
void fatalOpenForWriting(const char16_t*) {
    returnToHarness("open for writing");
}
void abortLauncher() {
    returnToHarness("abort");
}
