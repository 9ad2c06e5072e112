#include "launcher.h"

namespace {

// Invocations run one after another: a second event waits for the first one's grace period instead of
// ending the process under it.
std::atomic_flag cleanupBusy = ATOMIC_FLAG_INIT;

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
    ProcessHandle child = run.handlerChildProcess.exchange(0);
    if (child != 0) {
        if (!platformWaitProcess(child, 5000))
            platformTerminateProcess(child);
        platformCloseProcess(child);
    }
    removeTargetDirectory();
    cleanupBusy.clear();
    return false;
}
