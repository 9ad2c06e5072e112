// Which folders a run removes: its own once no instance holds the lock any more, and those of killed
// runs beside it, told by their lock alone.
#include "fake_platform.h"
#include "paths/ownership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::u16string>;

std::string narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

class OwnershipTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        fakeAddFolder(temp);
    }
    // A folder of a run as a run leaves it: a file below, and its lock file unless told otherwise.
    static void addRunFolder(const std::u16string& path, bool lockFile = true) {
        fakeAddFile(path + nativePath(u"\\lib\\a.dll"));
        if (lockFile)
            fakeAddFile(fakeLockPath(path));
    }
    FolderRecord folders = {};
    const std::u16string temp = nativePath(u"C:\\Temp");
    const std::u16string own = nativePath(u"C:\\Temp\\onefile_9_1_AbCdEfGhIj_");
};

TEST_F(OwnershipTest, FoldersOfKilledRunsGoAndLiveOnesAndAnythingElseStay) {
    struct Case {
        const char16_t* name;
        bool removed;
    };
    const Case cases[] = {
        {u"onefile_77_123_AbCdEfGhIj_", true},  {u"onefile_1_2_x", true}, // any name the spec's start matches
        {u"onefile_78_123_AbCdEfGhIj_", false}, // its lock is held: a live run, whatever its id
        {u"onefile_79_123_AbCdEfGhIj_", false}, // no lock file: not known to be ours
        {u"onefile_80_123_AbCdEfGhIj_", false}, // a kept folder's marker
        {u"onefile_81_123_AbCdEfGhIj_", false}, // not a private folder of this user
        {u"other_82_123_AbCdEfGhIj_", false},
    };
    for (const Case& c : cases)
        addRunFolder(temp + PATH_SEPARATOR + c.name, c.name != std::u16string(u"onefile_79_123_AbCdEfGhIj_"));
    fake.foreignLocks.insert(temp + PATH_SEPARATOR + u"onefile_78_123_AbCdEfGhIj_");
    fakeAddFile(temp + PATH_SEPARATOR + u"onefile_80_123_AbCdEfGhIj_" + PATH_SEPARATOR + u".bralix-cache");
    fake.notPrivate.insert(temp + PATH_SEPARATOR + u"onefile_81_123_AbCdEfGhIj_");
    fakeAddFile(temp + PATH_SEPARATOR + u"onefile_plain_file");
    removeAbandonedRunFolders(own.c_str(), nativePath(u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}").c_str());
    for (const Case& c : cases)
        EXPECT_EQ(fake.files.count(temp + PATH_SEPARATOR + c.name), c.removed ? 0u : 1u) << narrow(c.name);
    EXPECT_TRUE(fake.files.count(temp + PATH_SEPARATOR + u"onefile_plain_file"));
}

// Without a literal start the scan would have to open every folder there: it names none.
TEST_F(OwnershipTest, ASpecWhoseLastPartBeginsWithAPlaceholderNamesNoFolders) {
    for (const char16_t* spec : {u"{TEMP}\\{RANDOM}", u"{TEMP}\\onefile", u"{TEMP}/{PID}_x"}) {
        SetUp();
        addRunFolder(temp + PATH_SEPARATOR + u"onefile");
        addRunFolder(temp + PATH_SEPARATOR + u"123_x");
        removeAbandonedRunFolders(own.c_str(), nativePath(spec).c_str());
        EXPECT_TRUE(fake.files.count(temp + PATH_SEPARATOR + u"onefile")) << narrow(spec);
        EXPECT_TRUE(fake.files.count(temp + PATH_SEPARATOR + u"123_x")) << narrow(spec);
        EXPECT_TRUE(fake.lockCalls.empty()) << narrow(spec);
    }
}

TEST_F(OwnershipTest, AnOwnFolderNobodyElseRunsFromGoesAtOnceUnderTheLockAlone) {
    addRunFolder(own);
    FolderLock lock = 0;
    ASSERT_EQ(platformLockFolder(own.c_str(), FOLDER_LOCK_SHARED, &lock), 0u);
    // The walk that removes it may use the anchor the run holds the folder by.
    ASSERT_EQ(platformOpenAnchor(own.c_str(), &folders.anchor), 0u);
    fake.lockCalls.clear();
    removeOwnFolder(own.c_str(), &lock, &folders);
    EXPECT_EQ(fake.anchorsUsed, std::vector<FolderAnchor>{folders.anchor});
    EXPECT_EQ(lock, 0u);
    EXPECT_FALSE(fake.files.count(own));
    EXPECT_EQ(fake.lockCalls, (Calls{u"unlock " + own, u"exclusive " + own, u"unlock " + own}));
    EXPECT_EQ(fake.detachCalls, 0);
}

// Instances the application started run on: the user's command does not wait for them, a process of
// its own does; where none can be made, the folder stays, still marked, for the next run.
TEST_F(OwnershipTest, AnOwnFolderOthersStillRunFromIsLeftToAProcessThatWaitsForThem) {
    addRunFolder(own);
    fake.foreignLocks.insert(own);
    FolderLock lock = 0;
    removeOwnFolder(own.c_str(), &lock, &folders);
    EXPECT_EQ(fake.detachCalls, 1);
    EXPECT_TRUE(fake.files.count(own));
    EXPECT_TRUE(fake.files.count(fakeLockPath(own)));
}

// The process a run started for the removal (Windows) waits for the last instance, and removes only
// a folder that still proves a run's.
TEST_F(OwnershipTest, AHandedOverFolderGoesOnceFreeAndOnlyWhenItProvesARuns) {
    EXPECT_FALSE(removeHandedOverFolder());
    struct Case {
        bool lockFile;
        bool isPrivate;
        bool removed;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const Case& c : cases) {
        SetUp();
        addRunFolder(own, c.lockFile);
        if (!c.isPrivate)
            fake.notPrivate.insert(own);
        fake.foreignLocks.insert(own);
        fake.handedOverFolder = own;
        EXPECT_TRUE(removeHandedOverFolder());
        EXPECT_EQ(!fake.files.count(own), c.removed) << c.lockFile << c.isPrivate;
        if (c.removed) {
            EXPECT_EQ(fake.lockCalls.front(), u"wait " + own);
        }
    }
}

// The run made it: a failure before the lock file was made, or an application that deleted it,
// leaves it this run's to remove.
TEST_F(OwnershipTest, AnOwnFolderWithoutALockFileIsRemovedAllTheSame) {
    addRunFolder(own, false);
    FolderLock lock = 0;
    removeOwnFolder(own.c_str(), &lock, &folders);
    EXPECT_FALSE(fake.files.count(own));
    EXPECT_EQ(fake.detachCalls, 0);
}

// A mount point or an entry in use keeps the folder: it gets its lock file back, so that a later run
// can still tell it is ours and nobody's any more.
TEST_F(OwnershipTest, AFolderThatCannotBeRemovedWholeKeepsItsMark) {
    addRunFolder(own);
    fake.undeletable.insert(own + nativePath(u"\\lib\\a.dll"));
    EXPECT_FALSE(removeIfAbandoned(own.c_str()));
    EXPECT_TRUE(fake.files.count(fakeLockPath(own)));
    EXPECT_EQ(fake.lockCalls.back(), u"unlock " + own);
}

} // namespace
