/*
 * Runs the platform layer's process functions against real children, mostly short /bin/sh scripts
 * whose exit code carries the result. startShell makes a child and finish waits for it, takes its
 * code and closes the handle, so a test has to do everything else with that handle before finish.
 * One test repeats the handle checks in a forked copy where the pidfd calls are refused. The rest
 * covers executable and final paths, error texts and the kept command line, whose vectors are
 * globals that the fixture frees after each test.
 */
#include "platform/platform.h"
#include "platform/platform_test.h"

#if !BRALIX_WINDOWS

#include "platform/posix/posix.h"
#include "posix_scratch.h"

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Starts /bin/sh -c script with further arguments; 0 when it could not be started.
ProcessHandle startShell(const std::u16string& script, std::vector<std::u16string> more = {},
                         uint32_t* error = nullptr) {
    // The shell takes the first of the further arguments as $0 and the rest as $1 onwards: {"sh",
    // "a", ""} gives $# = 2.
    std::vector<std::u16string> texts = {u"/bin/sh", u"-c", script};
    texts.insert(texts.end(), more.begin(), more.end());
    std::vector<char16_t*> argv;
    // The pointers lead into the strings of texts, so texts must not grow or change from here
    // until the start has returned.
    for (std::u16string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // A value other than 0, so that the check below notices a failed start that leaves the handle
    // unset.
    ProcessHandle child = 1234;
    PlatformError failure =
        platformStartChild(u"/bin/sh", u"", static_cast<int32_t>(texts.size()), argv.data(), &child);
    if (error != nullptr)
        *error = failure;
    EXPECT_EQ(failure == 0, child != 0);
    return child;
}

// Waits for the child, takes its exit code and closes it; UINT32_MAX when any step fails.
uint32_t finish(ProcessHandle child) {
    uint32_t code = UINT32_MAX;
    // The wait comes first because a running child has no code yet. The handle is closed whatever
    // happened, so the caller must not use it again.
    if (!endsWithin(child, WAIT_FOREVER) || platformProcessExitCode(child, &code) != 0)
        code = UINT32_MAX;
    platformCloseProcess(child);
    return code;
}

struct ExitCase {
    const char* script;
    uint32_t code;
};

class ChildExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ChildExit, StatusOr128PlusTheSignal) {
    ProcessHandle child = startShell(wide(GetParam().script));
    ASSERT_NE(child, 0u);
    EXPECT_EQ(finish(child), GetParam().code);
}

// In the last two cases the shell kills itself: SIGTERM is 15, giving 143, and SIGKILL is 9,
// giving 137.
const ExitCase EXIT_CASES[] = {{"exit 0", 0},
                               {"exit 1", 1},
                               {"exit 7", 7},
                               {"exit 255", 255},
                               {"kill -TERM $$", 128 + SIGTERM},
                               {"kill -KILL $$", 128 + SIGKILL}};

INSTANTIATE_TEST_SUITE_P(Scripts, ChildExit, testing::ValuesIn(EXIT_CASES));

TEST(Child, RunningChildHasNoCodeUntilTerminated) {
    // With exec the sleep takes over the shell's process, so terminating the child ends the sleep
    // itself and leaves no grandchild behind.
    ProcessHandle child = startShell(u"exec sleep 600");
    ASSERT_NE(child, 0u);
    EXPECT_FALSE(endsWithin(child, 0));
    uint32_t code = 0;
    EXPECT_EQ(platformProcessExitCode(child, &code), static_cast<uint32_t>(EAGAIN));
    platformTerminateProcess(child);
    EXPECT_EQ(finish(child), static_cast<uint32_t>(128 + SIGKILL));
}

TEST(Child, DuplicateOutlivesTheOriginal) {
    ProcessHandle child = startShell(u"exec sleep 600");
    ASSERT_NE(child, 0u);
    ProcessHandle copy = duplicateOf(child);
    ASSERT_NE(copy, 0u);
    EXPECT_NE(copy, child);
    // A handle is the descriptor plus one, which keeps 0 free to mean no handle; descriptor 0
    // would be handle 1.
    EXPECT_NE(fcntl(static_cast<int>(copy) - 1, F_GETFD) & FD_CLOEXEC, 0);
    platformCloseProcess(child);
    platformTerminateProcess(copy);
    EXPECT_EQ(finish(copy), static_cast<uint32_t>(128 + SIGKILL));
}

TEST(Child, CodeIsCollectedOnceAndTheOtherHandleStillSeesTheEnd) {
    ProcessHandle child = startShell(u"exit 3");
    ASSERT_NE(child, 0u);
    ProcessHandle copy = duplicateOf(child);
    // Taking the code reaps the child. The duplicate can still tell that it ended, but asking it
    // for the code must then give an error.
    EXPECT_EQ(finish(child), 3u);
    EXPECT_TRUE(endsWithin(copy, WAIT_FOREVER));
    uint32_t code = 0;
    EXPECT_NE(platformProcessExitCode(copy, &code), 0u);
    platformTerminateProcess(copy);
    platformCloseProcess(copy);
}

#if defined(__x86_64__)
// The filter below compares system call numbers, which mean something only for one architecture,
// so it checks this value first.
constexpr uint32_t OWN_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t OWN_ARCH = AUDIT_ARCH_AARCH64;
#endif

// For good: pidfd_open and pidfd_send_signal fail with ENOSYS, as on a kernel before Linux 5.3.
bool refusePidfd() {
    // The two numbers of a jump say how many instructions to skip on a match and on a mismatch.
    // The right architecture skips the kill; pidfd_open skips one instruction to reach the ENOSYS
    // return, pidfd_send_signal falls through to it, and any other call skips it and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. A filter
    // cannot be taken off again and passes to children, hence the forked copy.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What the pidfd tests above show, for handles on the child's id; the first failure, or nothing.
std::string checkHandlesWithoutPidfd() {
    for (const ExitCase& exit : EXIT_CASES)
        if (finish(startShell(wide(exit.script))) != exit.code)
            return std::string("the status of ") + exit.script;
    ProcessHandle child = startShell(u"exec sleep 600");
    uint32_t code = 0;
    // The short wait must run out and the code must be refused while the sleep runs; both are
    // noted now because the handle is closed before the result is judged.
    bool seenRunning = child != 0 && !endsWithin(child, 20) && platformProcessExitCode(child, &code) != 0;
    ProcessHandle copy = duplicateOf(child);
    platformCloseProcess(child);
    platformTerminateProcess(copy);
    if (!seenRunning || copy == 0 || finish(copy) != 128 + SIGKILL)
        return "a running child, ended through a duplicate";
    // The child is still running when the wait begins, so this covers a wait that has to notice
    // the end, well before its limit of 60 seconds.
    child = startShell(u"sleep 0.2; exit 5");
    if (!endsWithin(child, 60000) || finish(child) != 5)
        return "a child that ends within the time";
    child = startShell(u"exit 3");
    copy = duplicateOf(child);
    if (finish(child) != 3)
        return "the status before a duplicate";
    // Asked twice, with and without time to wait: once the child is reaped, its end must still be
    // reported at once.
    bool seenEnded = endsWithin(copy, WAIT_FOREVER) && endsWithin(copy, 0);
    bool collectedAgain = platformProcessExitCode(copy, &code) == 0;
    platformTerminateProcess(copy);
    platformCloseProcess(copy);
    if (!seenEnded || collectedAgain)
        return "a duplicate after the status was collected";
    return "";
}

// In a forked copy of the test process, whose refusal lasts only as long as it does.
TEST(Child, HandlesWorkWithoutPidfd) {
    int channel[2];
    // Not inherited: a child left running by a failed check must not hold the pipe open.
    ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
    pid_t copy = fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        // The copy only writes. It sends the failure through the pipe because a failed expectation
        // in here would not reach the parent's test results.
        close(channel[0]);
        std::string failure = refusePidfd() ? checkHandlesWithoutPidfd() : "no filter";
        ssize_t ignored = write(channel[1], failure.data(), failure.size());
        (void)ignored;
        // _exit skips the exit handlers and stream flushing that the copy inherited from the test
        // process. The code is 0 even after a failed check, so the parent's status check is there
        // for a crash or a kill.
        _exit(0);
    }
    // While the parent held this end open, read would not report the end of the data and the loop
    // below would hang.
    close(channel[1]);
    std::string failure;
    char buffer[256];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failure, "");
}

TEST(Child, MissingExecutableGivesTheError) {
    std::u16string argument = u"/nonexistent/program";
    char16_t* argv[] = {argument.data(), nullptr};
    // Must be overwritten with 0 even though the start fails.
    ProcessHandle child = 99;
    EXPECT_EQ(platformStartChild(argument.c_str(), u"", 1, argv, &child), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(child, 0u);
}

// The value is set just before the start, and both it and the arguments hold bytes that are not
// UTF-8.
TEST(Child, GetsTheEnvironmentAndArgumentsAsTheyAre) {
    // A byte that is not UTF-8 travels as the lone surrogate 0xDC00 plus the byte: 0xFF becomes
    // 0xDCFF, and the script compares it with octal 377, the same byte.
    platformSetEnvironment(u"BRALIX_POSIX_CHILD", u"v\xDCFF");
    // Codes 10 to 13 tell which check failed: the variable, the first argument, the empty second
    // one, or the count.
    ProcessHandle child =
        startShell(u"[ \"$BRALIX_POSIX_CHILD\" = \"$(printf 'v\\377')\" ] || exit 10; "
                   u"[ \"$1\" = \"$(printf 'a\\377 b')\" ] || exit 11; [ \"$2\" = '' ] || exit 12; "
                   u"[ $# = 2 ] || exit 13",
                   {u"sh", u"a\xDCFF b", u""});
    unsetenv("BRALIX_POSIX_CHILD");
    ASSERT_NE(child, 0u);
    EXPECT_EQ(finish(child), 0u);
}

// The parent blocks the interrupt signals on every thread; the child must not inherit that.
TEST(Child, StartsWithNoSignalBlocked) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // With SIGTERM still blocked the kill would stay pending and the script would reach exit 0
    // instead of ending as 143.
    ProcessHandle child = startShell(u"kill -TERM $$; exit 0");
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(finish(child), static_cast<uint32_t>(128 + SIGTERM));
}

// A launcher started under nohup, or as a background job of a script, passes that on.
TEST(Child, SignalIgnoredAtTheStartStaysIgnored) {
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &previous);
    // An ignored signal stays ignored across exec, so the script survives its own SIGHUP and
    // reaches exit 4; with the default action the code would be 129.
    ProcessHandle child = startShell(u"kill -HUP $$; exit 4");
    sigaction(SIGHUP, &previous, nullptr);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(finish(child), 4u);
}

TEST(Child, StatusKeptWhenTheParentIgnoresChildren) {
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    // While SIGCHLD is ignored the kernel discards the status of ended children, and a later wait
    // finds none. The old action comes back only after finish, so the child's whole life falls
    // under the ignoring parent.
    sigaction(SIGCHLD, &ignore, &previous);
    ProcessHandle child = startShell(u"exit 6");
    ASSERT_NE(child, 0u);
    EXPECT_EQ(finish(child), 6u);
    sigaction(SIGCHLD, &previous, nullptr);
}

TEST(ExecutablePath, OwnAndById) {
    std::u16string expected = wide(fs::read_symlink("/proc/self/exe").string());
    char16_t out[4096];
    uint32_t length = 0;
    EXPECT_EQ(platformOwnExecutablePath(out, 4096, &length), 0u);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::u16string(out), expected);
    ASSERT_EQ(platformProcessExecutablePath(platformProcessId(), out, 4096), 0u);
    EXPECT_EQ(std::u16string(out), expected);
    // Above the highest process id Linux hands out, so no process can have it.
    EXPECT_EQ(platformProcessExecutablePath(0x7FFFFFF0u, out, 4096), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(platformProcessExecutablePath(platformProcessId(), out, 4), static_cast<uint32_t>(ENAMETOOLONG))
        << "does not fit";
    EXPECT_EQ(platformParentProcessId(), static_cast<uint32_t>(getppid()));
    // What the launcher then resolves no further: no link is left on the way.
    EXPECT_TRUE(platformReportsFinalProcessPaths());
    EXPECT_EQ(expected, wide(fs::canonical(fs::read_symlink("/proc/self/exe")).string()));
}

TEST(ExecutablePath, OwnPathCutLikeGetModuleFileName) {
    char16_t out[5];
    uint32_t length = 0;
    // Five units take four characters and the terminator; the length reported is then the buffer's
    // size, not the count of characters.
    EXPECT_EQ(platformOwnExecutablePath(out, 5, &length), ERROR_DOES_NOT_FIT);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::u16string(out), wide(fs::read_symlink("/proc/self/exe").string()).substr(0, 4));
}

using Paths = ScratchTest;

TEST_F(Paths, FinalPathResolvesLinks) {
    fs::create_directory(path("real"));
    std::ofstream(path("real/f")) << "x";
    fs::create_directory_symlink(path("real"), path("link"));
    std::u16string expected = wide(fs::canonical(path("real/f")).string());
    char16_t out[4096];
    uint32_t length = 0;
    EXPECT_EQ(platformFinalPath(widePath("link/./f").c_str(), out, 4096, &length), 0u);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::u16string(out), expected);
    EXPECT_EQ(platformFinalPath(widePath("link/f").c_str(), out, 4, &length), ERROR_DOES_NOT_FIT);
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed, with the terminator.
    EXPECT_EQ(length, expected.size() + 1);
    EXPECT_EQ(platformFinalPath(widePath("missing").c_str(), out, 4096, &length),
              static_cast<uint32_t>(ENOENT));
    // There are no short names here, and the answer is the same for a real buffer and for a mere
    // question about the size.
    EXPECT_EQ(platformShortPath(widePath("real/f").c_str(), out, 4096, &length),
              static_cast<uint32_t>(ENOSYS));
    EXPECT_EQ(platformShortPath(widePath("real/f").c_str(), nullptr, 0, &length),
              static_cast<uint32_t>(ENOSYS));
}

TEST(ErrorText, SystemTextOrNothing) {
    char out[256];
    size_t n = platformErrorText(ENOENT, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "No such file or directory");
    EXPECT_EQ(platformErrorText(99999, out, sizeof out), 0u);
    EXPECT_EQ(platformErrorText(0x80000002u, out, sizeof out), 0u);
    // Three bytes leave room for two characters and the terminator, and the count returned is that
    // of the cut text.
    EXPECT_EQ(platformErrorText(ENOENT, out, 3), 2u);
    EXPECT_EQ(std::string(out), "No");
}

class Arguments : public testing::Test {
  protected:
    void TearDown() override {
        // Each vector ends with a null pointer, which stops the inner loop; a vector that was not
        // set is skipped. The globals are reset so that the next test does not meet freed memory.
        for (char16_t** vector : {launcherArguments, childArguments}) {
            for (int32_t i = 0; vector != nullptr && vector[i] != nullptr; i++)
                free(vector[i]);
            free(vector);
        }
        launcherArguments = childArguments = nullptr;
        keptArgumentCount = 0;
    }
};

TEST_F(Arguments, KeptAsUtf16InTwoVectors) {
    char first[] = "./tool", second[] = "a\xFF b", third[] = "";
    char* argv[] = {first, second, third, nullptr};
    ASSERT_TRUE(keepArguments(3, argv));
    int32_t count = -1;
    char16_t** vector = nullptr;
    ASSERT_EQ(platformCommandLineArguments(&vector, &count), 0u);
    ASSERT_EQ(count, 3);
    // Callers are handed the child vector, while the launcher has its own copy with its own
    // strings, as the separate frees in TearDown require.
    EXPECT_EQ(vector, childArguments);
    EXPECT_NE(vector, launcherArguments);
    for (char16_t** kept : {launcherArguments, childArguments}) {
        EXPECT_EQ(std::u16string(kept[0]), u"./tool");
        EXPECT_EQ(std::u16string(kept[1]), u"a\xDCFF b");
        EXPECT_EQ(std::u16string(kept[2]), u"");
        EXPECT_EQ(kept[3], nullptr);
    }
}

// execve allows an empty vector; nothing past its end may be read.
TEST_F(Arguments, EmptyVector) {
    char* argv[] = {nullptr};
    ASSERT_TRUE(keepArguments(0, argv));
    int32_t count = -1;
    char16_t** vector = nullptr;
    ASSERT_EQ(platformCommandLineArguments(&vector, &count), 0u);
    EXPECT_EQ(count, 0);
    ASSERT_NE(vector, nullptr);
    // Even with no arguments both vectors exist and hold their closing null, so code that walks to
    // the null stops at once.
    EXPECT_EQ(vector[0], nullptr);
    EXPECT_EQ(launcherArguments[0], nullptr);
}

} // namespace

#endif
