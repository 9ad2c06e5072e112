/*
 * Sends real signals to a process started for the test and checks the control type its handler
 * prints and how the process ends. EXPECT_EXIT runs the statement in that process and matches both
 * its end and its stderr. The handler's answer decides the outcome: after false the signal kills
 * the process, after true it runs on.
 */
#include "platform/platform.h"

#if !BRALIX_WINDOWS

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::atomic<int> handledCount;

bool reportAndEnd(uint32_t controlType) {
    fprintf(stderr, "control %u\n", static_cast<unsigned>(controlType));
    return false;
}

bool reportAndGoOn(uint32_t controlType) {
    fprintf(stderr, "control %u\n", static_cast<unsigned>(controlType));
    // Counted after the printing, so a caller that sees the new count knows the line is already
    // out on the unbuffered stderr.
    handledCount++;
    return true;
}

// Each case runs in a process of its own, started for it alone, so that registration happens while
// that process has one thread and the signal it sends ends only that process.
class InterruptTest : public testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Code 50 marks a failed registration, which no expected signal death can be mistaken for. The
// endless pause leaves the signal as the one way out after that.
[[noreturn]] void registerAndSend(bool (*handler)(uint32_t), int signalNumber) {
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (platformRegisterInterruptHandler(handler) != 0)
        _exit(50);
    kill(getpid(), signalNumber);
    for (;;)
        pause();
}

struct SignalCase {
    int signalNumber;
    uint32_t controlType;
};

class Interrupt : public InterruptTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(Interrupt, HandlerRunsThenTheSignalTakesItsDefaultCourse) {
    const SignalCase& c = GetParam();
    EXPECT_EXIT(registerAndSend(reportAndEnd, c.signalNumber), testing::KilledBySignal(c.signalNumber),
                "^control " + std::to_string(c.controlType) + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         testing::Values(SignalCase{SIGINT, CTRL_C}, SignalCase{SIGQUIT, CTRL_BREAK},
                                         SignalCase{SIGHUP, CTRL_C}, SignalCase{SIGTERM, CTRL_C}));

TEST_F(InterruptTest, HandlerThatReturnsTrueKeepsTheProcess) {
    auto statement = [] {
        if (platformRegisterInterruptHandler(reportAndGoOn) != 0)
            _exit(50);
        kill(getpid(), SIGTERM);
        while (handledCount == 0)
            usleep(1000);
        kill(getpid(), SIGINT);
        while (handledCount == 1)
            usleep(1000);
        _exit(0);
    };
    EXPECT_EXIT(statement(), testing::ExitedWithCode(0), "^control 0\ncontrol 0\n$");
}

TEST_F(InterruptTest, SignalIgnoredAtTheStartIsLeftAlone) {
    auto statement = [] {
        signal(SIGHUP, SIG_IGN);
        if (platformRegisterInterruptHandler(reportAndEnd) != 0)
            _exit(50);
        // If this one were reported, a second line or a death by SIGHUP would break the match;
        // SIGTERM then ends the process.
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGTERM);
        for (;;)
            pause();
    };
    EXPECT_EXIT(statement(), testing::KilledBySignal(SIGTERM), "^control 0\n$");
}

} // namespace

#endif
