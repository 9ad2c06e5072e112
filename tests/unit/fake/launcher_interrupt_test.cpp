// The interruption handler over chosen system answers: which events it handles, which it leaves to a
// running application, the grace period where the system ends the processes, the termination, the
// single close of its own handle, and the removal of the per-run folder.
#include "fake_platform.h"
#include "launcher/launcher.h"
#include "paths/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Calls;

class InterruptTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        folder = nativePath(u"C:\\T\\onefile_1");
        fakeAddFile(folder + PATH_SEPARATOR + u"main.dll");
        wideCopy(run.targetDirectory, PATH_CAPACITY, folder.c_str());
        run.removeTargetOnExit = true;
        run.interruptInProgress = false;
        run.handlerChildProcess = 0;
        run.mainThreadBusy = false;
    }
    bool folderExists() const { return fake.files.count(folder) != 0; }
    std::u16string folder;
};

TEST_F(InterruptTest, OtherEventsAreLeftAloneAtOnce) {
    run.handlerChildProcess = 5;
    for (uint32_t type : {3u, 4u, 7u, 100u}) {
        EXPECT_FALSE(consoleControlHandler(type));
        EXPECT_TRUE(fake.processCalls.empty());
        EXPECT_TRUE(folderExists());
        EXPECT_FALSE(run.interruptInProgress);
    }
}

// A Ctrl+C or Ctrl+Break reaches the application itself, which decides: the handler keeps the
// launcher alive (true), sets no deadline, ends nothing and leaves the folder to the main thread, which
// waits for the child however long it runs. The same once the main thread has the child's status.
TEST_F(InterruptTest, AKeyEventWithAChildIsTheApplicationsToHandle) {
    for (uint32_t type : {CTRL_C, CTRL_BREAK})
        for (ProcessHandle child : {ProcessHandle(5), CHILD_COLLECTED}) {
            SetUp();
            run.handlerChildProcess = child;
            EXPECT_TRUE(consoleControlHandler(type));
            EXPECT_TRUE(fake.processCalls.empty());
            EXPECT_TRUE(fake.sleeps.empty());
            EXPECT_TRUE(folderExists());
            EXPECT_FALSE(run.interruptInProgress);
            EXPECT_EQ(run.handlerChildProcess, child);
        }
}

// Before the child exists nothing could take the event: the unpacking stops, the folder goes and the
// event ends the launcher.
TEST_F(InterruptTest, AKeyEventBeforeTheChildEndsTheLauncher) {
    for (uint32_t type : {CTRL_C, CTRL_BREAK}) {
        SetUp();
        EXPECT_FALSE(consoleControlHandler(type));
        EXPECT_TRUE(fake.processCalls.empty());
        EXPECT_FALSE(folderExists());
        EXPECT_TRUE(run.interruptInProgress);
        EXPECT_EQ(run.handlerChildProcess, HANDLER_LOOKED);
    }
}

// The system ends every process itself after these: the child gets 5 s, then is ended, and the folder
// goes while the launcher still can remove it.
TEST_F(InterruptTest, AChildEndingInTimeIsNotTerminated) {
    for (uint32_t type : {CTRL_CLOSE, CTRL_LOGOFF, CTRL_SHUTDOWN}) {
        SetUp();
        run.handlerChildProcess = 5;
        EXPECT_FALSE(consoleControlHandler(type));
        EXPECT_EQ(fake.processCalls, (Calls{"wait 5 5000", "close 5"}));
        EXPECT_FALSE(folderExists());
        EXPECT_TRUE(run.interruptInProgress);
    }
}

TEST_F(InterruptTest, AChildStillRunningAfterTheGracePeriodIsTerminated) {
    for (uint32_t type : {CTRL_CLOSE, CTRL_LOGOFF, CTRL_SHUTDOWN}) {
        SetUp();
        fake.childEndsInTime = false;
        run.handlerChildProcess = 5;
        EXPECT_FALSE(consoleControlHandler(type));
        EXPECT_EQ(fake.processCalls, (Calls{"wait 5 5000", "terminate 5", "close 5"}));
        EXPECT_FALSE(folderExists());
    }
}

// The main thread has the status already: nothing to wait for, the folder goes.
TEST_F(InterruptTest, AClosedConsoleAfterTheChildEndedOnlyRemoves) {
    run.handlerChildProcess = CHILD_COLLECTED;
    EXPECT_FALSE(consoleControlHandler(CTRL_CLOSE));
    EXPECT_TRUE(fake.processCalls.empty());
    EXPECT_FALSE(folderExists());
}

TEST_F(InterruptTest, ASecondEventNeitherWaitsNorClosesAgain) {
    run.handlerChildProcess = 5;
    consoleControlHandler(CTRL_CLOSE);
    for (uint32_t type : {CTRL_SHUTDOWN, CTRL_C}) {
        fake.processCalls.clear();
        EXPECT_FALSE(consoleControlHandler(type));
        EXPECT_TRUE(fake.processCalls.empty());
        EXPECT_TRUE(fake.sleeps.empty()); // nothing left: the first attempt succeeds
    }
}

TEST_F(InterruptTest, BeforeTheFolderIsOursNothingIsRemoved) {
    run.removeTargetOnExit = false;
    EXPECT_FALSE(consoleControlHandler(CTRL_C));
    EXPECT_TRUE(folderExists());
    EXPECT_TRUE(fake.sleeps.empty());
}

// The main thread stops unpacking at its next write; a write that never returns is not waited for
// past the grace period, and the folder goes all the same.
TEST_F(InterruptTest, RemovalWaitsForUnpackingToStopForAtMostFiveSeconds) {
    run.mainThreadBusy = true;
    EXPECT_FALSE(consoleControlHandler(CTRL_C));
    EXPECT_EQ(fake.sleeps, std::vector<uint32_t>(500, 10));
    EXPECT_FALSE(folderExists());
}

TEST_F(InterruptTest, AFolderThatResistsIsRetriedTwentyTimes) {
    fake.undeletable.insert(folder + PATH_SEPARATOR + u"main.dll");
    consoleControlHandler(CTRL_C);
    EXPECT_EQ(fake.sleeps, std::vector<uint32_t>(20, 100));
    EXPECT_TRUE(folderExists());
}

} // namespace
