#include "posix.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

struct SignalControl {
    int signalNumber;
    uint32_t controlType;
};

constexpr SignalControl SIGNAL_CONTROLS[] = {
    {SIGINT, CTRL_C}, {SIGQUIT, CTRL_BREAK}, {SIGHUP, CTRL_CLOSE}, {SIGTERM, CTRL_SHUTDOWN}};
// Signals that only the application acts on ("reopen the logs", "reload", a new window size).
constexpr int PASSED_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGWINCH};

// The handler removes whole trees, so its thread gets at least the stack a main thread has.
constexpr size_t HANDLER_STACK_SIZE = 8 * 1024 * 1024;

InterruptHandler interruptHandler;
sigset_t handledSignals;
sigset_t interruptSignals;
std::atomic<bool> interruptReceived{false};

// The child that signals are passed to: a descriptor of the parent's own, used and closed under the
// lock, so that the main thread never closes it under the signal thread. A signal that comes before
// the child is known (it may already run, or even have reported) is kept and passed on then.
pthread_mutex_t forwardLock = PTHREAD_MUTEX_INITIALIZER;
ProcessHandle forwardTarget = 0;
bool childEnded = false;
sigset_t pendingForward;

void forwardToChild(int signalNumber) {
    pthread_mutex_lock(&forwardLock);
    if (forwardTarget != 0)
        signalProcess(forwardTarget, signalNumber);
    else if (!childEnded)
        sigaddset(&pendingForward, signalNumber);
    pthread_mutex_unlock(&forwardLock);
}

bool isPassedSignal(int signalNumber) {
    for (int passed : PASSED_SIGNALS)
        if (passed == signalNumber)
            return true;
    return false;
}

// A signal the terminal sent to its whole foreground group (SI_KERNEL) has reached the child too.
bool sentByProcess(const siginfo_t& info) {
    return info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
}

bool isIgnored(int signalNumber) {
    struct sigaction current;
    return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

uint32_t controlTypeOf(int signalNumber) {
    for (const SignalControl& entry : SIGNAL_CONTROLS)
        if (entry.signalNumber == signalNumber)
            return entry.controlType;
    return CTRL_SHUTDOWN;
}

// The default course: raised while blocked the signal would stay pending and the process would live
// on, so it is unblocked on this thread alone and raised here. PID 1 of a PID namespace ignores a
// signal it sends itself even with the default action; it ends with the status a shell shows for it.
[[noreturn]] void takeDefaultCourse(int signalNumber) {
    signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);
}

// A signal a process sent to the parent alone is the application's to hear first, as if it had been
// run directly; the interruption then takes its course as for any other.
void* receiveSignals(void*) {
    for (;;) {
        siginfo_t info;
        int signalNumber = sigwaitinfo(&handledSignals, &info);
        if (signalNumber < 0)
            continue;
        if (isPassedSignal(signalNumber)) {
            if (signalNumber != SIGWINCH || sentByProcess(info))
                forwardToChild(signalNumber);
            continue;
        }
        interruptReceived = true;
        if (sentByProcess(info))
            forwardToChild(signalNumber);
        if (!interruptHandler(controlTypeOf(signalNumber)))
            takeDefaultCourse(signalNumber);
    }
    return nullptr;
}

bool startHandlerThread() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    size_t stackSize = 0;
    pthread_attr_getstacksize(&attributes, &stackSize);
    if (stackSize < HANDLER_STACK_SIZE)
        pthread_attr_setstacksize(&attributes, HANDLER_STACK_SIZE);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, receiveSignals, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

} // namespace

void platformWriteStdout(const char* bytes, size_t length) {
    fwrite(bytes, 1, length, stdout);
}

void platformWriteStderr(const char* bytes, size_t length) {
    fwrite(bytes, 1, length, stderr);
}

void platformExit(int status) {
    exit(status);
}

void platformAbort() {
    abort();
}

// A signal the process was started with ignored (nohup, a background job of a script) stays ignored:
// it is neither received here nor turned into a clean-up that ends the parent.
bool platformRegisterInterruptHandler(InterruptHandler handler) {
    interruptHandler = handler;
    sigemptyset(&pendingForward);
    sigemptyset(&handledSignals);
    sigemptyset(&interruptSignals);
    for (const SignalControl& entry : SIGNAL_CONTROLS)
        if (!isIgnored(entry.signalNumber)) {
            sigaddset(&handledSignals, entry.signalNumber);
            sigaddset(&interruptSignals, entry.signalNumber);
        }
    for (int passed : PASSED_SIGNALS)
        if (!isIgnored(passed))
            sigaddset(&handledSignals, passed);
    if (sigisemptyset(&handledSignals))
        return true;
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &handledSignals, &previous) != 0)
        return false;
    if (startHandlerThread())
        return true;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
}

void platformForwardSignalsTo(ProcessHandle child) {
    ProcessHandle copy = child == 0 ? 0 : platformDuplicateProcess(child);
    pthread_mutex_lock(&forwardLock);
    ProcessHandle previous = forwardTarget;
    forwardTarget = copy;
    childEnded = child == 0;
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++)
        if (sigismember(&pendingForward, signalNumber) == 1 && copy != 0)
            signalProcess(copy, signalNumber);
    sigemptyset(&pendingForward);
    pthread_mutex_unlock(&forwardLock);
    if (previous != 0)
        platformCloseProcess(previous);
}

// A signal sent to the whole group reaches the child too: the child may end, and the main thread
// finish, before the signal thread has even run.
bool platformInterruptReceived() {
    if (interruptReceived)
        return true;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (const SignalControl& entry : SIGNAL_CONTROLS)
        if (sigismember(&interruptSignals, entry.signalNumber) == 1 &&
            sigismember(&pending, entry.signalNumber) == 1)
            return true;
    return false;
}
