#include "launcher.h"

namespace {

// Invocations run one after another: a second event waits for the first one's grace period instead of
// ending the process under it.
std::atomic_flag cleanupBusy = ATOMIC_FLAG_INIT;

// Extraction stops at its next write once the interruption has begun, and a child being started is
// handed over at once; a write that hangs (a full network drive) is not waited for longer than a
// child's grace period.
void waitForMainThread() {
    for (int waited = 0; run.mainThreadBusy && waited < 5000; waited += 10)
        platformSleep(10);
}

bool isHandledEvent(uint32_t controlType) {
    return controlType == CTRL_C || controlType == CTRL_BREAK || controlType == CTRL_CLOSE ||
           controlType == CTRL_LOGOFF || controlType == CTRL_SHUTDOWN;
}

// After these the system ends every process of the console or session itself, a few seconds on: the
// launcher ends the child first, so that it can still remove the folder.
bool systemEndsProcesses(uint32_t controlType) {
    return controlType == CTRL_CLOSE || controlType == CTRL_LOGOFF || controlType == CTRL_SHUTDOWN;
}

bool childWasStarted(ProcessHandle child) {
    return child != 0 && child != HANDLER_LOOKED;
}

} // namespace

// Once a child runs, a Ctrl+C or Ctrl+Break is the application's to act on, as it would be run
// directly: it has the event itself, and the launcher goes on waiting for it however long it takes
// (true: the event goes no further). Before the child, nothing is there to hand it to: the unpacking
// stops, the folder goes and the event ends the launcher (false).
bool consoleControlHandler(uint32_t controlType) {
    if (!isHandledEvent(controlType))
        return false;
    while (cleanupBusy.test_and_set())
        platformSleep(10);
    run.interruptInProgress = true;
    waitForMainThread();
    if (!systemEndsProcesses(controlType) && childWasStarted(run.handlerChildProcess)) {
        run.interruptInProgress = false;
        cleanupBusy.clear();
        return true;
    }
    ProcessHandle child = run.handlerChildProcess.exchange(HANDLER_LOOKED);
    if (childWasStarted(child) && child != CHILD_COLLECTED) {
        bool ended = false;
        // Ending it is the last thing to try: a failure leaves nothing else to do.
        if (platformWaitProcess(child, 5000, &ended) != 0 || !ended)
            platformTerminateProcess(child);
        platformCloseProcess(child);
    }
    removeTargetDirectory();
    cleanupBusy.clear();
    return false;
}
