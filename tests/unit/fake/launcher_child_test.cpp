// Starting and supervising the child over chosen system answers: the launch message, the status when
// it cannot be had, and the main thread's part when an interruption begins around the start.
#include "diagnostics/fatal.h"
#include "fake_platform.h"
#include "launcher/launcher.h"
#include "paths/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint32_t unusedSignal;

class LaunchChildTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        fake.commandLine = {u"tool", u"a b"};
        readOwnPath(&run.ownPath);
        folder = nativePath(u"C:\\T\\onefile_1");
        fakeAddFile(folder + PATH_SEPARATOR + u"main.dll");
        wideCopy(run.targetDirectory, PATH_CAPACITY, folder.c_str());
        run.removeTargetOnExit = true;
        run.interruptInProgress = false;
        run.handlerChildProcess = 0;
    }
    std::u16string folder;
};

// The failure path removes the folder (and its parents this run made: none here) before the message.
TEST_F(LaunchChildTest, AStartThatFailsReportsTheErrorAndLeavesNoFolder) {
    fake.errorTexts[2] = "The system cannot find the file specified.\r\n";
    fake.reportCallsAtEnd = true;
    size_t others = fake.files.size() - 2;
    EXPECT_EXIT(
        launchChild(&unusedSignal), testing::ExitedWithCode(2),
        "^Error, couldn't launch child \\(\\[Error 2\\] The system cannot find the file specified\\.\\)\n"
        "calls: start;\nfiles: " +
            std::to_string(others) + "\n$");
}

// Signals go to the child while it runs, and stop before its handle is closed.
TEST_F(LaunchChildTest, StatusOfTheChildOrOneWhenItCannotBeHad) {
    fake.startedChild = 7;
    fake.childExitCode = 42;
    uint32_t signalNumber = 99;
    EXPECT_EQ(launchChild(&signalNumber), 42u);
    EXPECT_EQ(signalNumber, 0u);
    EXPECT_EQ(fake.processCalls, (std::vector<std::string>{"start", "duplicate 7", "forward 7", "supervise 7",
                                                           "forward 0", "close 7", "close 1007"}));
    EXPECT_EQ(run.handlerChildProcess, CHILD_COLLECTED);
    fake.exitCodeKnown = false;
    EXPECT_EQ(launchChild(&signalNumber), 1u);
}

// A child that died of a signal is told apart from one that exited with 128 + that signal.
TEST_F(LaunchChildTest, ADeathBySignalIsToldApartFromAnExit) {
    fake.startedChild = 7;
    uint32_t signalNumber = 0;
    fake.childExitCode = 139;
    EXPECT_EQ(launchChild(&signalNumber), 139u);
    EXPECT_EQ(signalNumber, 0u);
    fake.childSignal = 11;
    EXPECT_EQ(launchChild(&signalNumber), 139u);
    EXPECT_EQ(signalNumber, 11u);
}

// Once the handler has begun, no child is started and the main thread never returns: the handler ends
// the process and removes the folder (here nothing does, so it ends abnormally after its wait, the
// folder untouched by the main thread).
TEST_F(LaunchChildTest, NoChildIsStartedOnceAnInterruptionHasBegun) {
    fake.startedChild = 7;
    fake.reportCallsAtEnd = true;
    run.interruptInProgress = true;
    EXPECT_EXIT(launchChild(&unusedSignal), endedAbnormally, "^calls:\nfiles: 4\n$");
}

// A child started after the handler looked for one got no event: the main thread ends it, once.
TEST_F(LaunchChildTest, AChildTheHandlerMissedIsEndedByTheMainThread) {
    fake.startedChild = 7;
    fake.reportCallsAtEnd = true;
    fake.onDuplicate = [] {
        run.interruptInProgress = true;
        run.handlerChildProcess = HANDLER_LOOKED;
    };
    EXPECT_EXIT(launchChild(&unusedSignal), endedAbnormally,
                "^calls: start; duplicate 7; terminate 1007; close 1007; forward 7; supervise 7; forward 0; "
                "close 7;\n");
}

// A handler that has begun but not yet looked finds the child and gives it its grace period: the main
// thread ends nothing.
TEST_F(LaunchChildTest, AChildTheHandlerWillFindIsLeftToIt) {
    fake.startedChild = 7;
    fake.reportCallsAtEnd = true;
    fake.onDuplicate = [] { run.interruptInProgress = true; };
    EXPECT_EXIT(launchChild(&unusedSignal), endedAbnormally,
                "^calls: start; duplicate 7; forward 7; supervise 7; forward 0; close 7; close 1007;\n");
}

} // namespace
