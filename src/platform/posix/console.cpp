#include "posix.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct SignalControl {
    int signalNumber;
    uint32_t controlType;
};

// The application decides what each of them means; none is followed by the system ending the
// processes after a fixed time.
constexpr SignalControl SIGNAL_CONTROLS[] = {
    {SIGINT, CTRL_C}, {SIGQUIT, CTRL_BREAK}, {SIGHUP, CTRL_C}, {SIGTERM, CTRL_C}};
// Signals that only the application acts on ("reopen the logs", "reload", a new window size).
constexpr int PASSED_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGWINCH};

// The handler removes whole trees, so its thread gets at least the stack a main thread has.
constexpr size_t HANDLER_STACK_SIZE = 8 * 1024 * 1024;

// Process-wide: signal dispositions, the mask and the signal thread belong to the process.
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

// The controlling terminal (-1 without one) and the child's process group (0 before it starts and
// once it has ended, when its id may be reused), changed together under the lock by the main thread,
// which hands over and takes back the terminal, and the signal thread, which continues the child.
pthread_mutex_t terminalLock = PTHREAD_MUTEX_INITIALIZER;
int terminal = -1;
pid_t childGroup = 0;
// Whether the launcher last gave the terminal to the child's group (and has not taken it back).
bool childHasTerminal = false;
// A stop the launcher passed on itself: the child's stop then came from a process, not the terminal.
std::atomic<bool> stopPassedOn{false};

// One that only the application acts on is dropped while no child is known: it came before the
// application existed (a child already started is passed the kept ones only once it is known, by
// which time it may have reached the entry).
void forwardToChild(int signalNumber, bool keepForLater) {
    pthread_mutex_lock(&forwardLock);
    if (forwardTarget != 0)
        signalProcess(forwardTarget, signalNumber);
    else if (!childEnded && keepForLater)
        sigaddset(&pendingForward, signalNumber);
    pthread_mutex_unlock(&forwardLock);
}

bool isPassedSignal(int signalNumber) {
    for (int passed : PASSED_SIGNALS)
        if (passed == signalNumber)
            return true;
    return false;
}

bool isIgnored(int signalNumber) {
    struct sigaction current;
    return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

uint32_t controlTypeOf(int signalNumber) {
    for (const SignalControl& entry : SIGNAL_CONTROLS)
        if (entry.signalNumber == signalNumber)
            return entry.controlType;
    return CTRL_C;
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

// A field of /proc/PID/stat after the command name: 1 is the state, 2 the parent, 3 the group, 4 the
// session. -1 when it cannot be read.
long statField(pid_t pid, int field) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    char text[512];
    ssize_t length = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (length <= 0)
        return -1;
    text[length] = 0;
    const char* p = strrchr(text, ')');
    for (int i = 0; p != nullptr && i < field; i++)
        p = strchr(p + 1, ' ');
    return p == nullptr ? -1 : strtol(p + 1, nullptr, 10);
}

// The system ignores a terminal stop (SIGTSTP, SIGTTIN, SIGTTOU) in a process group that no job
// control shell could continue: one whose members' parents are all inside it or outside its session.
// Followed through the launcher's ancestors in its group, which is how such groups are made.
bool groupCanBeStopped() {
    pid_t group = getpgrp();
    pid_t session = getsid(0);
    pid_t member = getpid();
    for (int step = 0; step < 64; step++) {
        pid_t parent = step == 0 ? getppid() : static_cast<pid_t>(statField(member, 2));
        if (parent <= 0)
            return false;
        if (getpgid(parent) != group)
            return getsid(parent) == session;
        member = parent;
    }
    return false;
}

// From a background group the change would stop the process with SIGTTOU.
void setForeground(int descriptor, pid_t group) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    tcsetpgrp(descriptor, group);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The launcher's own terminal changes hands here alone.
void giveTerminal(pid_t group) {
    setForeground(terminal, group);
    childHasTerminal = tcgetpgrp(terminal) == childGroup;
}

// A terminal that hung up while the child's group had it: the system sends that group SIGHUP itself
// when the session's leader ends, so the SIGHUP a shell sends its jobs as it ends, which reaches the
// launcher, is not passed on a second time. A launcher that leads the session itself is the one the
// system signals, and passes it on.
bool hangUpReachesChildAnyway() {
    pthread_mutex_lock(&terminalLock);
    bool hungUp =
        terminal >= 0 && childHasTerminal && getsid(0) != getpid() && tcgetpgrp(terminal) < 0 && errno == EIO;
    pthread_mutex_unlock(&terminalLock);
    return hungUp;
}

int openTerminal() {
    return open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Stops the process as the signal would (raised on this thread while it is blocked, then unblocked:
// the process stops right here until it is continued). One the process ignores stops it as SIGSTOP.
void stopSelf(int stopSignal) {
    bool terminalStop = stopSignal == SIGTSTP || stopSignal == SIGTTIN || stopSignal == SIGTTOU;
    struct sigaction current;
    if (!terminalStop || sigaction(stopSignal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
        stopSignal = SIGSTOP;
    sigset_t one;
    sigset_t previous;
    sigemptyset(&one);
    sigaddset(&one, stopSignal);
    pthread_sigmask(SIG_BLOCK, &one, &previous);
    pthread_kill(pthread_self(), stopSignal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Continued (fg, bg, or a SIGCONT to the launcher alone): the child's group goes on too, with the
// terminal when the launcher's group has it again.
void continueChild() {
    pthread_mutex_lock(&terminalLock);
    if (childGroup != 0) {
        if (terminal >= 0 && tcgetpgrp(terminal) == getpgrp())
            giveTerminal(childGroup);
        killpg(childGroup, SIGCONT);
    }
    pthread_mutex_unlock(&terminalLock);
}

// A stop sent to the launcher stops the child, which stops the launcher in turn; without a child yet
// it stops the launcher at once. Sent to a group no shell could continue, it does nothing, as for
// any program.
void passStop(const siginfo_t& info) {
    if (info.si_code == SI_USER && info.si_pid == getpid())
        return;
    if (!groupCanBeStopped())
        return;
    pthread_mutex_lock(&forwardLock);
    bool known = forwardTarget != 0;
    bool ended = childEnded;
    if (known) {
        stopPassedOn = true;
        signalProcess(forwardTarget, SIGTSTP);
    }
    pthread_mutex_unlock(&forwardLock);
    if (known || ended)
        return;
    // A child just started, not yet handed to this thread, may already run the application.
    pthread_mutex_lock(&terminalLock);
    pid_t started = childGroup;
    if (started != 0) {
        stopPassedOn = true;
        kill(started, SIGTSTP);
    }
    pthread_mutex_unlock(&terminalLock);
    if (started == 0)
        stopSelf(SIGTSTP);
}

void* receiveSignals(void*) {
    for (;;) {
        siginfo_t info;
        int signalNumber = sigwaitinfo(&handledSignals, &info);
        if (signalNumber < 0)
            continue;
        if (signalNumber == SIGCONT) {
            continueChild();
            continue;
        }
        if (signalNumber == SIGTSTP) {
            passStop(info);
            continue;
        }
        if (isPassedSignal(signalNumber)) {
            forwardToChild(signalNumber, false);
            continue;
        }
        interruptReceived = true;
        if (signalNumber != SIGHUP || !hangUpReachesChildAnyway())
            forwardToChild(signalNumber, true);
        if (interruptHandler(controlTypeOf(signalNumber))) {
            interruptReceived = false;
            continue;
        }
        takeDefaultCourse(signalNumber);
    }
    return nullptr;
}

// 0, or pthread's error number.
int startHandlerThread() {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0)
        return error;
    size_t stackSize = 0;
    pthread_attr_getstacksize(&attributes, &stackSize);
    if (stackSize < HANDLER_STACK_SIZE)
        pthread_attr_setstacksize(&attributes, HANDLER_STACK_SIZE);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    error = pthread_create(&thread, &attributes, receiveSignals, nullptr);
    pthread_attr_destroy(&attributes);
    return error;
}

} // namespace

void startJobControl(int child) {
    pthread_mutex_lock(&terminalLock);
    if (terminal < 0)
        terminal = openTerminal();
    childGroup = child;
    if (terminal >= 0 && tcgetpgrp(terminal) == getpgrp())
        giveTerminal(child);
    // The child may have taken it first.
    childHasTerminal = terminal >= 0 && tcgetpgrp(terminal) == child;
    pthread_mutex_unlock(&terminalLock);
}

// A stop typed at the terminal stops its whole foreground group: the launcher's group stops as it
// would have with the application in it. A stop the launcher passed on stops the launcher alone, and
// so does a read or write at the terminal from the background: a shell continues the launcher's job.
// A stop sent to the child directly (SIGSTOP from a debugger) is for its sender to continue, and the
// launcher stays out of it, as it could not be continued with the child. Where the launcher's group
// cannot be stopped, a terminal stop would have done nothing to the application run directly: the
// child goes on.
void stopWithChild(int stopSignal) {
    pthread_mutex_lock(&terminalLock);
    bool passedOn = stopPassedOn.exchange(false);
    bool fromTerminal = terminal >= 0 && childGroup != 0 && tcgetpgrp(terminal) == childGroup;
    bool jobStop =
        stopSignal != SIGSTOP && (passedOn || fromTerminal || stopSignal == SIGTTIN || stopSignal == SIGTTOU);
    if (jobStop && !groupCanBeStopped()) {
        if (childGroup != 0)
            killpg(childGroup, SIGCONT);
    } else if (jobStop) {
        if (fromTerminal)
            giveTerminal(getpgrp());
        // The launcher takes its own copy as passed on by itself, and stops below.
        if (fromTerminal && !passedOn && stopSignal == SIGTSTP)
            killpg(getpgrp(), SIGTSTP);
        stopSelf(stopSignal);
    }
    pthread_mutex_unlock(&terminalLock);
}

void endJobControl() {
    pthread_mutex_lock(&terminalLock);
    if (terminal >= 0 && childGroup != 0 && tcgetpgrp(terminal) == childGroup)
        giveTerminal(getpgrp());
    childGroup = 0;
    childHasTerminal = false;
    pthread_mutex_unlock(&terminalLock);
}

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

// Not dumpable: a core handler that is a program ignores the limit, never this flag.
void platformEndBySignal(uint32_t signalNumber) {
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0);
    fflush(nullptr);
    int number = static_cast<int>(signalNumber);
    if (number <= 0 || number >= NSIG)
        _exit(128 + number);
    takeDefaultCourse(number);
}

void platformTakeTerminal(uint32_t parentId) {
    pid_t parent = getppid();
    if (parent != static_cast<pid_t>(parentId) || getpgrp() != getpid())
        return;
    int descriptor = openTerminal();
    if (descriptor < 0)
        return;
    pid_t parentGroup = getpgid(parent);
    if (parentGroup > 0 && tcgetpgrp(descriptor) == parentGroup)
        setForeground(descriptor, getpgrp());
    close(descriptor);
}

// Setting a signal to be ignored discards it if it is pending, blocked or not; only those pending
// need it.
void platformAdmitApplicationSignals(uint32_t parentId) {
    if (getppid() != static_cast<pid_t>(parentId) || getpgrp() != getpid())
        return;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        sigfillset(&pending);
    sigset_t passed;
    sigemptyset(&passed);
    for (int signalNumber : PASSED_SIGNALS) {
        sigaddset(&passed, signalNumber);
        struct sigaction inherited;
        if (sigismember(&pending, signalNumber) != 1 || sigaction(signalNumber, nullptr, &inherited) != 0)
            continue;
        signal(signalNumber, SIG_IGN);
        sigaction(signalNumber, &inherited, nullptr);
    }
    pthread_sigmask(SIG_UNBLOCK, &passed, nullptr);
}

// A signal the process was started with ignored (nohup, a background job of a script) stays ignored:
// it is neither received here nor turned into a clean-up that ends the parent.
PlatformError platformRegisterInterruptHandler(InterruptHandler handler) {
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
    if (!isIgnored(SIGTSTP))
        sigaddset(&handledSignals, SIGTSTP);
    sigaddset(&handledSignals, SIGCONT);
    sigset_t previous;
    int error = pthread_sigmask(SIG_BLOCK, &handledSignals, &previous);
    if (error != 0)
        return error;
    error = startHandlerThread();
    if (error != 0)
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

void platformForwardSignalsTo(ProcessHandle child) {
    // Without a copy, nothing is passed on: as when there is no child.
    ProcessHandle copy = 0;
    if (child != 0 && platformDuplicateProcess(child, &copy) != 0)
        copy = 0;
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

// A signal taken by the signal thread whose handler has not decided yet, or one still pending: the
// handler may yet end the process.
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
