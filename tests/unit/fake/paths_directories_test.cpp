// Directory creation: what is remembered, what costs a system call, the order of attempts, and the
// owner-only per-run folder.
#include "fake_platform.h"
#include "paths/directories.h"
#include "small_stack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

Failure failure;

// A run folder that cannot be made ends as the launcher reports its failure.
void makeOrReport(FolderRecord* folders, const char16_t* path) {
    if (!makeTargetDirectory(folders, path, &failure))
        reportFailure(&failure);
}

using Paths = std::vector<std::u16string>;

// Checks how folders are made against a fake platform that records the system calls in order, so
// an extra, missing or reordered attempt fails a test. One FolderRecord goes through the calls of
// a test: makeDirectory adds what it made or found, makeParentDirectories and makeTargetDirectory
// build on that memory, and removeMadeAncestors uses it to undo what a run made. Endings are
// checked with EXPECT_EXIT, which runs the statement in a child process, so the record and the
// fake seen by the following lines stay as they were.
class DirectoriesTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        fake.folders[FOLDER_PROFILE] = nativePath(u"C:\\Users\\me");
        forgetDirectories();
    }
    void TearDown() override { forgetDirectories(); }

    // The record owns its paths as heap copies, entry zero (the profile folder) included. They are
    // freed while knownCount still says how many there are; clearing the count first would leak
    // them. Clearing madeAncestorCount as well keeps ancestors of an earlier run from being taken
    // for removable ones.
    void forgetDirectories() {
        for (int32_t i = 0; i < folders.knownCount; i++)
            free(folders.known[i]);
        folders.knownCount = 0;
        folders.madeAncestorCount = 0;
    }
    // Starts zeroed, so the forgetDirectories call in SetUp finds a count of 0 and frees no stray
    // pointer.
    FolderRecord folders = {};

    static Paths native(std::initializer_list<const char16_t*> paths) {
        Paths result;
        for (const char16_t* path : paths)
            result.push_back(nativePath(path));
        return result;
    }
};

TEST_F(DirectoriesTest, ProfileFolderIsEntryZeroAndCostsNoCall) {
    EXPECT_TRUE(makeDirectory(&folders, nativePath(u"C:\\Users\\me").c_str()));
    // The first call fills entry zero with the profile folder; the requested path then matches it,
    // so no second entry appears.
    ASSERT_EQ(folders.knownCount, 1);
    EXPECT_EQ(std::u16string(folders.known[0]), nativePath(u"C:\\Users\\me"));
    EXPECT_TRUE(fake.createDirectoryCalls.empty());
}

// A user without a profile folder (no HOME, no password entry) makes folders all the same, and the
// folder is asked for once.
TEST_F(DirectoriesTest, NoProfileFolderOnlyCostsTheShortcut) {
    fake.failingFolders.insert(FOLDER_PROFILE);
    fakeAddFolder(nativePath(u"C:\\T"));
    EXPECT_TRUE(makeDirectory(&folders, nativePath(u"C:\\T\\a").c_str()));
    EXPECT_TRUE(makeDirectory(&folders, nativePath(u"C:\\T\\b").c_str()));
    EXPECT_EQ(fake.createDirectoryCalls, native({u"C:\\T\\a", u"C:\\T\\b"}));
    EXPECT_EQ(std::u16string(folders.known[0]), u"");
}

TEST_F(DirectoriesTest, BareDrivesAreAnsweredWithoutACallAndNotRemembered) {
    for (const char16_t* drive : {u"C:", u"x:", u"?:"})
        EXPECT_TRUE(makeDirectory(&folders, drive));
    EXPECT_TRUE(fake.createDirectoryCalls.empty());
    // The one entry is the profile folder, which is looked up on the first call even when that
    // call asks for a bare drive.
    EXPECT_EQ(folders.knownCount, 1);
}

TEST_F(DirectoriesTest, CreatedOrExistingFoldersAreRememberedExactly) {
    fakeAddFolder(nativePath(u"C:\\T\\old"));
    // Three paths, each asked for twice, cost three calls. The existing folder needs one call too
    // before it is remembered, and A and a count as different folders because the comparison is
    // exact.
    for (const char16_t* path :
         {u"C:\\T\\old", u"C:\\T\\A", u"C:\\T\\a", u"C:\\T\\old", u"C:\\T\\A", u"C:\\T\\a"})
        EXPECT_TRUE(makeDirectory(&folders, nativePath(path).c_str()));
    EXPECT_EQ(fake.createDirectoryCalls, native({u"C:\\T\\old", u"C:\\T\\A", u"C:\\T\\a"}));
}

TEST_F(DirectoriesTest, FailureIsNotRemembered) {
    std::u16string path = nativePath(u"C:\\missing\\x");
    EXPECT_FALSE(makeDirectory(&folders, path.c_str()));
    EXPECT_FALSE(makeDirectory(&folders, path.c_str()));
    // The parent is missing, so both requests fail and both reach the system; remembering the
    // first would hide a folder that becomes possible later. The count of 1 is the profile folder.
    EXPECT_EQ(fake.createDirectoryCalls, (Paths{path, path}));
    EXPECT_EQ(folders.knownCount, 1);
}

TEST_F(DirectoriesTest, AtMostTenTwentyFourAreRemembered) {
    fakeAddFolder(nativePath(u"C:\\T"));
    // Starts at 1 because the profile folder already takes entry zero: MAX_REMEMBERED_DIRECTORIES
    // - 1 new names fill the record exactly.
    for (int i = 1; i < MAX_REMEMBERED_DIRECTORIES; i++)
        ASSERT_TRUE(makeDirectory(&folders, (nativePath(u"C:\\T\\") + std::u16string(i, u'd')).c_str()));
    EXPECT_EQ(folders.knownCount, MAX_REMEMBERED_DIRECTORIES);
    std::u16string last = nativePath(u"C:\\T\\last");
    EXPECT_TRUE(makeDirectory(&folders, last.c_str()));
    EXPECT_TRUE(makeDirectory(&folders, last.c_str()));
    EXPECT_EQ(folders.knownCount, MAX_REMEMBERED_DIRECTORIES);
    // With the record full, a new folder is still made but finds no free entry, so the second
    // request costs a call again.
    EXPECT_EQ(Paths(fake.createDirectoryCalls.end() - 2, fake.createDirectoryCalls.end()),
              (Paths{last, last}));
    fake.createDirectoryCalls.clear();
    // With a limit of 1024, the name of 1023 letters is the last one the loop stored. Its answer
    // without a call shows that the search reaches the final entry and that a full record keeps
    // what it has.
    EXPECT_TRUE(makeDirectory(&folders, (nativePath(u"C:\\T\\") + std::u16string(1023, u'd')).c_str()));
    EXPECT_TRUE(fake.createDirectoryCalls.empty());
}

TEST_F(DirectoriesTest, ParentsAreTriedUpwardsThenMadeDownwards) {
    fakeAddFolder(nativePath(u"C:\\T"));
    makeParentDirectories(&folders, nativePath(u"C:\\T\\d\\a\\b\\f.dll").c_str());
    // Upwards, b and a fail for want of a parent, then d succeeds because T exists. Downwards, a
    // and b are made: three attempts up and two down.
    EXPECT_EQ(fake.createDirectoryCalls,
              native({u"C:\\T\\d\\a\\b", u"C:\\T\\d\\a", u"C:\\T\\d", u"C:\\T\\d\\a", u"C:\\T\\d\\a\\b"}));
    fake.createDirectoryCalls.clear();
    // The folder b is remembered by now, so the very first upward step succeeds and nothing is
    // left to do.
    makeParentDirectories(&folders, nativePath(u"C:\\T\\d\\a\\b\\g.dll").c_str());
    EXPECT_TRUE(fake.createDirectoryCalls.empty());
}

TEST_F(DirectoriesTest, FailingLevelsAreTriedAgainOnTheWayDown) {
    // Nothing can be made: every level up to the drive, then each once more from the top.
    fake.directoryResults[nativePath(u"C:\\T")] = 5;
    makeParentDirectories(&folders, nativePath(u"C:\\T\\d\\f").c_str());
    EXPECT_EQ(fake.createDirectoryCalls, native({u"C:\\T\\d", u"C:\\T", u"C:\\T", u"C:\\T\\d"}));
    // A relative top level without a parent is tried twice, like any level that fails.
    fake.createDirectoryCalls.clear();
    fake.directoryResults[u"r"] = 5;
    makeParentDirectories(&folders, nativePath(u"r\\s\\f").c_str());
    EXPECT_EQ(fake.createDirectoryCalls, native({u"r\\s", u"r", u"r", u"r\\s"}));
}

TEST_F(DirectoriesTest, NothingAboveTheLastComponent) {
    // What remains above the name is nothing, a lone separator or a bare drive, and none of these
    // is a folder to make.
    for (const char16_t* path : {u"f.dll", u"\\f.dll", u"C:\\f.dll"})
        makeParentDirectories(&folders, nativePath(path).c_str());
    EXPECT_TRUE(fake.createDirectoryCalls.empty());
}

// Five hundred missing levels, made on a thread whose stack would not hold one path buffer per level.
TEST_F(DirectoriesTest, DeepPathIsMadeWithoutAStackFrameOfItsOwnPerLevel) {
    fakeAddFolder(nativePath(u"C:\\T"));
    std::u16string path = nativePath(u"C:\\T");
    for (int level = 0; level < 500; level++)
        path += nativePath(u"\\a");
    makeDirectory(&folders, u"C:"); // the profile folder is looked up before, on the main thread
    // A path may take 4096 units of two bytes, or 8 KB. One such buffer for each of 500 levels
    // would need about 4 MB, while 16 of them already fill this 128 KB stack.
    runOnSmallStack(128 * 1024,
                    [&] { makeParentDirectories(&folders, (path + nativePath(u"\\f")).c_str()); });
    EXPECT_EQ(fake.files.count(path), 1u);
    // 500 attempts upwards, the last of which makes the top level, then 499 downwards: 999 calls.
    EXPECT_EQ(fake.createDirectoryCalls.size(), 2 * 500 - 1u);
}

TEST_F(DirectoriesTest, FilePathOfFortyNinetySixUnitsEndsTheProcess) {
    // Three units of drive and separator plus 4092 letters give 4095, which leaves room for the
    // terminator in 4096. One more letter ends the process instead of cutting the path short.
    std::u16string fits = nativePath(u"C:\\") + std::u16string(4092, u'f');
    ASSERT_EQ(fits.size(), 4095u);
    makeParentDirectories(&folders, fits.c_str());
    EXPECT_EXIT(makeParentDirectories(&folders, (fits + u"f").c_str()), endedAbnormally, "");
}

TEST_F(DirectoriesTest, RunFolderIsMadeOwnerOnlyWithItsMissingAncestors) {
    fakeAddFolder(nativePath(u"C:\\Users\\me\\AppData\\Local"));
    std::u16string target = nativePath(u"C:\\Users\\me\\AppData\\Local\\Bralix\\Product\\run");
    EXPECT_TRUE(makeTargetDirectory(&folders, target.c_str(), &failure));
    EXPECT_EQ(fake.privateDirectoryCalls, native({u"C:\\Users\\me\\AppData\\Local\\Bralix",
                                                  u"C:\\Users\\me\\AppData\\Local\\Bralix\\Product",
                                                  u"C:\\Users\\me\\AppData\\Local\\Bralix\\Product\\run"}));
    EXPECT_TRUE(fake.createDirectoryCalls.empty());
    // Extraction never makes it again with default rights.
    makeParentDirectories(&folders, (target + nativePath(u"\\main.dll")).c_str());
    makeParentDirectories(&folders, (target + nativePath(u"\\sub\\x.pyd")).c_str());
    EXPECT_EQ(fake.createDirectoryCalls, (Paths{target + nativePath(u"\\sub")}));
}

// Whatever is there, even a private folder of our own, is not this run's: nothing of it is looked at.
TEST_F(DirectoriesTest, AnythingAtTheRunFolderPathEndsWithTheAlreadyExistsError) {
    fake.errorTexts[ERROR_EXISTS] = "Cannot create a file when that file already exists.\r\n";
    fakeAddFolder(nativePath(u"C:\\Temp\\run"));
    EXPECT_EXIT(makeOrReport(&folders, nativePath(u"C:\\Temp\\run").c_str()), testing::ExitedWithCode(2),
                "^Error, couldn't unpack file to target path\\. \\(\\[Error " + std::to_string(ERROR_EXISTS) +
                    "\\] Cannot create a file when that file already exists\\.\\)\n$");
}

TEST_F(DirectoriesTest, RefusedRunFolderOrAncestorEndsWithTheUnpackMessage) {
    fake.errorTexts[5] = "Access is denied.\r\n";
    fakeAddFolder(nativePath(u"C:\\Temp"));
    const char* line =
        "^Error, couldn't unpack file to target path\\. \\(\\[Error 5\\] Access is denied\\.\\)\n$";
    fake.privateResults[nativePath(u"C:\\Temp\\run")] = 5;
    EXPECT_EXIT(makeOrReport(&folders, nativePath(u"C:\\Temp\\run").c_str()), testing::ExitedWithCode(2),
                line);
    fake.privateResults[nativePath(u"C:\\Temp\\new")] = 5;
    EXPECT_EXIT(makeOrReport(&folders, nativePath(u"C:\\Temp\\new\\run").c_str()), testing::ExitedWithCode(2),
                line);
}

// An ancestor that appeared meanwhile (another run of ours) is used when private, refused otherwise;
// either way it is not this run's to remove.
TEST_F(DirectoriesTest, AnAncestorMadeMeanwhileIsJudgedAndNeverRemoved) {
    fakeAddFolder(nativePath(u"C:\\Temp"));
    std::u16string shared = nativePath(u"C:\\Temp\\shared");
    std::u16string mine = shared + nativePath(u"\\mine");
    std::u16string run = mine + nativePath(u"\\run");
    fake.privateResults[shared] = ERROR_EXISTS;
    EXPECT_TRUE(makeTargetDirectory(&folders, run.c_str(), &failure));
    EXPECT_EQ(fake.privateDirectoryCalls, (Paths{shared, mine, run}));
    fake.files.erase(run);
    removeMadeAncestors(&folders, run.c_str());
    EXPECT_EQ(fake.operations, (std::vector<std::u16string>{u"rmdir " + mine}));
    EXPECT_EQ(fake.files.count(shared), 1u);

    fake.files.erase(shared);
    fake.files.erase(mine);
    fake.notPrivate.insert(shared);
    EXPECT_EXIT(makeOrReport(&folders, run.c_str()), testing::ExitedWithCode(2),
                "^Error, couldn't unpack file to target path\\.");
}

// The nearest folder that exists, with the way to it, is judged before anything is made below it: one
// that another user may change ends the run, naming it.
TEST_F(DirectoriesTest, AWayAnotherUserMayChangeEndsTheRunBeforeAnythingIsMade) {
    std::u16string shared = nativePath(u"C:\\Temp\\shared");
    fakeAddFolder(shared);
    std::u16string run = shared + nativePath(u"\\new\\run");
    EXPECT_TRUE(makeTargetDirectory(&folders, run.c_str(), &failure));
    EXPECT_EQ(fake.trustChecks, (Paths{shared}));

    resetFakePlatform();
    fakeAddFolder(shared);
    fake.untrustedWays.insert(shared);
    EXPECT_EXIT(makeOrReport(&folders, run.c_str()), testing::ExitedWithCode(2),
                "^Error, couldn't unpack file to target path\\. \\(\\[Error " +
                    std::to_string(ERROR_NOT_PERMITTED) + "\\] another user may change 'untrusted'\\)\n$");
}

} // namespace
