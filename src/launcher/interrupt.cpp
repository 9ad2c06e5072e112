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

} // namespace

bool consoleControlHandler(uint32_t controlType) {
    if (!isHandledEvent(controlType))
        return false;
    run.interruptInProgress = true;
    while (cleanupBusy.test_and_set())
        platformSleep(10);
    waitForMainThread();
    ProcessHandle child = run.handlerChildProcess.exchange(HANDLER_LOOKED);
    if (child != 0 && child != HANDLER_LOOKED) {
        if (!platformWaitProcess(child, 5000))
            platformTerminateProcess(child);
        platformCloseProcess(child);
    }
    removeTargetDirectory();
    cleanupBusy.clear();
    return false;
}
