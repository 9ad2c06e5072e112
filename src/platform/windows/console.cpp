#include "../platform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

void platformWriteStdout(const char* bytes, size_t length) {
    fwrite(bytes, 1, length, stdout);
}

void platformWriteStderr(const char* bytes, size_t length) {
    fwrite(bytes, 1, length, stderr);
}

void platformExit(int status) {
    exit(status);
}

// abort() in a GUI program linked to msvcrt.dll may raise a modal error box, which would hang an
// unattended run; _exit(3) gives abort's status without it.
void platformAbort() {
    fflush(nullptr);
    _exit(3);
}

static_assert(CTRL_C == CTRL_C_EVENT && CTRL_BREAK == CTRL_BREAK_EVENT && CTRL_CLOSE == CTRL_CLOSE_EVENT &&
              CTRL_LOGOFF == CTRL_LOGOFF_EVENT && CTRL_SHUTDOWN == CTRL_SHUTDOWN_EVENT);

namespace {

// Process-wide: the system calls the trampoline on a thread of its own, with no context.
InterruptHandler registeredHandler = nullptr;

BOOL WINAPI interruptTrampoline(DWORD controlType) {
    return registeredHandler(controlType) ? TRUE : FALSE;
}

} // namespace

PlatformError platformRegisterInterruptHandler(InterruptHandler handler) {
    registeredHandler = handler;
    return SetConsoleCtrlHandler(interruptTrampoline, TRUE) ? 0 : GetLastError();
}

// Every process on the console gets its events itself.
void platformForwardSignalsTo(ProcessHandle) {}

bool platformInterruptReceived() {
    return false;
}

// A child's exit code is passed on as it is: no child ends "by a signal" here.
void platformEndBySignal(uint32_t signalNumber) {
    exit(static_cast<int>(128 + signalNumber));
}

// Every process on the console gets its events itself, and a child's Ctrl+C is its own to handle.
void platformTakeTerminal(uint32_t) {}

void platformAdmitApplicationSignals(uint32_t) {}
