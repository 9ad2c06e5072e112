#include "../diagnostics/fatal.h"
#include "../paths/ownership.h"
#include "../paths/text.h"
#include "launcher.h"

namespace {

// Every single append is bounded on its own: the text must stay within what the system carries.
void appendUnit(CommandLine* line, char16_t unit) {
    if (line->length + 1 > COMMAND_LINE_MAX_UNITS) {
        if (!line->measuring)
            abortLauncher();
        line->tooLong = true;
        return;
    }
    line->text[line->length++] = unit;
    line->text[line->length] = 0;
}

void appendBackslashes(CommandLine* line, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        appendUnit(line, u'\\');
}

// An empty argument is quoted too: appended as nothing it would vanish from the child's arguments.
bool needsQuotes(const char16_t* argument) {
    if (*argument == 0)
        return true;
    for (const char16_t* p = argument; *p != 0; p++)
        if (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\v' || *p == u'"')
            return true;
    return false;
}

// Hands the handler its own handle on the child. A handler that has looked for one already (it gave
// up waiting for a start that hung past the grace period) missed it: the child is ended here.
void publishChildToHandler(ProcessHandle child) {
    ProcessHandle duplicate = 0;
    ProcessHandle none = 0;
    if (platformDuplicateProcess(child, &duplicate) != 0 ||
        run.handlerChildProcess.compare_exchange_strong(none, duplicate))
        return;
    // Nothing else can be done about a child that cannot be ended: it is closed all the same.
    platformTerminateProcess(duplicate);
    platformCloseProcess(duplicate);
}

} // namespace

void appendArgument(CommandLine* line, const char16_t* argument) {
    if (!needsQuotes(argument)) {
        for (const char16_t* p = argument; *p != 0; p++)
            appendUnit(line, *p);
        return;
    }
    appendUnit(line, u'"');
    const char16_t* p = argument;
    for (;;) {
        uint32_t backslashes = 0;
        while (p[backslashes] == u'\\')
            backslashes++;
        if (p[backslashes] == 0) {
            appendBackslashes(line, 2 * backslashes);
            break;
        }
        if (p[backslashes] == u'"') {
            appendBackslashes(line, 2 * backslashes + 1);
            appendUnit(line, u'"');
        } else {
            appendBackslashes(line, backslashes);
            appendUnit(line, p[backslashes]);
        }
        p += backslashes + 1;
    }
    appendUnit(line, u'"');
}

void buildChildCommandLine(CommandLine* line, int32_t count, char16_t* const* arguments) {
    line->length = 0;
    line->text[0] = 0;
    for (int32_t i = 0; i < count; i++) {
        if (i > 0)
            appendUnit(line, u' ');
        appendArgument(line, arguments[i]);
    }
}

bool childCommandLineFits(CommandLine* line, int32_t count, char16_t* const* arguments) {
    line->measuring = true;
    line->tooLong = false;
    buildChildCommandLine(line, count, arguments);
    line->measuring = false;
    return !line->tooLong;
}

void waitIfInterrupted() {
    // The handler either ends the process the way the event's default handling does (returning,
    // reporting or exiting here would report an interruption as something else), or leaves the
    // event to a running child and clears the flag. Its work is bounded (about 7 s), so a process
    // still waiting long after that ends abnormally rather than hang.
    for (int waited = 0; run.interruptInProgress || platformInterruptReceived(); waited += 10) {
        if (waited >= 60000)
            platformAbort();
        platformSleep(10);
    }
}

void removeTargetDirectory() {
    if (!run.removeTargetOnExit)
        return;
    removeOwnFolder(run.targetDirectory, &run.folderLock, &run.extraction.folders);
}

char16_t** childArguments(int32_t* count) {
    char16_t* ownPath = run.ownPath.reported;
    if (ownPath[0] == 0)
        abortLauncher();
    char16_t** arguments = nullptr;
    if (platformCommandLineArguments(&arguments, count) != 0 || arguments == nullptr)
        return nullptr;
    // A process may be started with no argument at all; the child still gets its own path first.
    static char16_t* onlyProgram[2] = {nullptr, nullptr};
    if (*count < 1) {
        arguments = onlyProgram;
        *count = 1;
    }
    arguments[0] = ownPath;
    return arguments;
}

uint32_t launchChild(uint32_t* signalNumber) {
    *signalNumber = 0;
    int32_t count = 0;
    char16_t** arguments = childArguments(&count);
    if (arguments == nullptr) {
        failWithAbort(&run.failure);
        failRun(&run.failure);
    }
    // A POSIX child receives the argument vector itself: no command line to build or to bound.
    if (BRALIX_WINDOWS)
        buildChildCommandLine(&run.childCommandLine, count, arguments);

    // Claimed before the start, as the folder is before it is made: a handler that began earlier is
    // seen here, one that begins later waits until the child is handed over.
    run.mainThreadBusy = true;
    while (run.interruptInProgress) {
        run.mainThreadBusy = false;
        waitIfInterrupted();
        run.mainThreadBusy = true;
    }
    ProcessHandle child = 0;
    PlatformError error =
        platformStartChild(arguments[0], run.childCommandLine.text, count, arguments, &child);
    if (error != 0)
        failRunWithSystemError("Error, couldn't launch child", error);

    // The handler gets a handle of its own, so that each handle is closed exactly once and never used
    // after: the main thread alone waits on, queries and closes the original.
    publishChildToHandler(child);
    platformForwardSignalsTo(child);
    run.mainThreadBusy = false;
    uint32_t exitCode = 0;
    // No deadline of the launcher's: the application ends when it decides to.
    platformSuperviseChild(child);
    if (platformProcessExitCode(child, &exitCode, signalNumber) != 0)
        exitCode = 1;
    platformForwardSignalsTo(0);
    platformCloseProcess(child);
    ProcessHandle unused = run.handlerChildProcess.exchange(CHILD_COLLECTED);
    if (unused != 0 && unused != HANDLER_LOOKED)
        platformCloseProcess(unused);
    waitIfInterrupted();
    return exitCode;
}
