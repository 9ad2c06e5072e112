// Tree removal over a small file system of the fake platform: the order of operations, what counts as
// nothing to remove, failures that leave things in place, and a second call that resumes.
#include "fake_platform.h"
#include "paths/remove.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using Operations = std::vector<std::u16string>;

class RemoveTest : public testing::Test {
  protected:
    void SetUp() override { resetFakePlatform(); }

    static std::u16string at(const std::u16string& relative) { return nativePath(u"C:\\run" + relative); }
    // What is left of the tree, in path order.
    static std::vector<std::u16string> left() {
        std::vector<std::u16string> paths;
        for (const auto& entry : fake.files)
            if (entry.first.rfind(at(u""), 0) == 0)
                paths.push_back(entry.first);
        return paths;
    }
    static std::u16string op(const char16_t* verb, const std::u16string& relative) {
        return verb + std::u16string(u" ") + at(relative);
    }
};

TEST_F(RemoveTest, EntriesInListingOrderThenTheFolderOneListingAtATime) {
    fakeAddFile(at(u"\\a"));
    fakeAddFile(at(u"\\b\\c"));
    fakeAddFile(at(u"\\b\\d\\e"));
    fakeAddFile(at(u"\\f"));
    EXPECT_TRUE(removeTree(at(u"").c_str()));
    EXPECT_EQ(fake.operations, (Operations{op(u"list", u""), op(u"delete", u"\\a"), op(u"list", u"\\b"),
                                           op(u"delete", u"\\b\\c"), op(u"list", u"\\b\\d"),
                                           op(u"delete", u"\\b\\d\\e"), op(u"rmdir", u"\\b\\d"),
                                           op(u"rmdir", u"\\b"), op(u"delete", u"\\f"), op(u"rmdir", u"")}));
    EXPECT_EQ(fake.files.count(at(u"")), 0u);
    EXPECT_EQ(fake.openListings, 0);
}

TEST_F(RemoveTest, OnlyAMissingPathIsNothingToRemove) {
    EXPECT_TRUE(removeTree(at(u"").c_str()));
    fake.files[at(u"")] = FAKE_ATTRIBUTES_FAIL;
    EXPECT_FALSE(removeTree(at(u"").c_str()));
    EXPECT_TRUE(fake.operations.empty());
}

TEST_F(RemoveTest, EntryThatCannotBeQueriedStaysWithEveryFolderAboveIt) {
    fakeAddFile(at(u"\\a\\locked"), FAKE_ATTRIBUTES_FAIL);
    fakeAddFile(at(u"\\a\\x"));
    fakeAddFile(at(u"\\z"));
    EXPECT_FALSE(removeTree(at(u"").c_str()));
    EXPECT_EQ(fake.files.count(at(u"\\a\\locked")), 1u);
    EXPECT_EQ(fake.files.count(at(u"\\a\\x")) + fake.files.count(at(u"\\z")), 0u);
    EXPECT_EQ(fake.files.count(at(u"\\a")) + fake.files.count(at(u"")), 2u);
}

TEST_F(RemoveTest, LinksGoThemselvesWithoutTheirTargetBeingListed) {
    fakeAddFile(at(u"\\folder link"), ATTRIBUTE_DIRECTORY | ATTRIBUTE_REPARSE_POINT);
    fakeAddFile(at(u"\\file link"), ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(removeTree(at(u"").c_str()));
    EXPECT_EQ(fake.operations, (Operations{op(u"list", u""), op(u"delete", u"\\file link"),
                                           op(u"rmdir", u"\\folder link"), op(u"rmdir", u"")}));
    // A link as the starting path is removed the same way.
    fakeAddFile(at(u""), ATTRIBUTE_DIRECTORY | ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(removeTree(at(u"").c_str()));
    EXPECT_EQ(fake.operations.back(), op(u"rmdir", u""));
}

// A mount point (or, on Windows, an entry that proves to lie elsewhere) is neither listed, entered
// nor deleted: what is mounted there stays, with the folders above it; everything else goes, and a
// later call leaves it the same way.
TEST_F(RemoveTest, EntryBeyondTheFolderIsNeitherEnteredNorDeleted) {
    fakeAddFile(at(u"\\a\\mount\\data"));
    fake.files[at(u"\\a\\mount")] = ATTRIBUTES_BEYOND;
    fakeAddFile(at(u"\\a\\x"));
    fakeAddFile(at(u"\\b\\y"));
    for (int call = 0; call < 2; call++) {
        EXPECT_FALSE(removeTree(at(u"").c_str()));
        EXPECT_EQ(left(), (Operations{at(u""), at(u"\\a"), at(u"\\a\\mount"), at(u"\\a\\mount\\data")}));
        for (const std::u16string& operation : fake.operations)
            EXPECT_EQ(operation.find(at(u"\\a\\mount")), std::u16string::npos);
        EXPECT_EQ(fake.openCursors, 0);
    }
}

// What the application made read-only (a file; a folder that cannot be entered; a folder whose
// entries cannot be removed) gets its rights back once, after the first refusal, and goes. An entry
// that still cannot go is asked for once, and the walk goes on.
TEST_F(RemoveTest, ReadOnlyEntriesGetTheirRightsBackOnceAndGo) {
    fakeAddFile(at(u"\\file"));
    fakeAddFile(at(u"\\closed\\inside"));
    fakeAddFile(at(u"\\kept\\held"));
    fakeAddFile(at(u"\\kept\\emptied\\x"));
    fake.readOnly = {at(u"\\file"), at(u"\\closed"), at(u"\\kept\\emptied")};
    fake.undeletable = {at(u"\\kept\\held")};
    EXPECT_FALSE(removeTree(at(u"").c_str()));
    EXPECT_EQ(left(), (Operations{at(u""), at(u"\\kept"), at(u"\\kept\\held")}));
    auto count = [](const std::u16string& operation) {
        return std::count(fake.operations.begin(), fake.operations.end(), operation);
    };
    EXPECT_EQ(count(op(u"delete", u"\\file")), 2);
    EXPECT_EQ(count(op(u"allow", u"\\file")), 1);
    EXPECT_EQ(count(op(u"allow", u"\\closed")), 1);
    EXPECT_EQ(count(op(u"list", u"\\closed")), 1);
    EXPECT_EQ(count(op(u"allow", u"\\kept\\emptied")), 1);
    EXPECT_EQ(count(op(u"rmdir", u"\\kept\\emptied")), 1);
    EXPECT_EQ(count(op(u"delete", u"\\kept\\held")), 1);
    EXPECT_EQ(count(op(u"allow", u"\\kept\\held")), 1);
    // Nothing is asked for what goes at once.
    EXPECT_EQ(count(op(u"allow", u"\\closed\\inside")), 0);
    EXPECT_EQ(count(op(u"allow", u"\\closed")) + count(op(u"allow", u"\\kept")), 1);
}

TEST_F(RemoveTest, UnlistableFolderIsNotAttemptedAndTheRestGoes) {
    fakeAddFile(at(u"\\a\\kept"));
    fakeAddFile(at(u"\\b"));
    fake.unlistable.insert(at(u"\\a"));
    EXPECT_FALSE(removeTree(at(u"").c_str()));
    EXPECT_EQ(fake.files.count(at(u"\\a\\kept")), 1u);
    EXPECT_EQ(fake.files.count(at(u"\\b")), 0u);
    for (const std::u16string& operation : fake.operations)
        EXPECT_NE(operation, op(u"rmdir", u"\\a"));
    fake.unlistable.insert(at(u""));
    fake.operations.clear();
    EXPECT_FALSE(removeTree(at(u"").c_str()));
    EXPECT_EQ(fake.operations, (Operations{op(u"list", u"")}));
}

TEST_F(RemoveTest, SecondCallResumesAfterAPartialFailure) {
    fakeAddFile(at(u"\\a\\held"));
    fakeAddFile(at(u"\\a\\b"));
    fakeAddFile(at(u"\\c"));
    fake.undeletable.insert(at(u"\\a\\held"));
    EXPECT_FALSE(removeTree(at(u"").c_str()));
    EXPECT_EQ(fake.operations.back(), op(u"rmdir", u""));
    EXPECT_EQ(left(), (Operations{at(u""), at(u"\\a"), at(u"\\a\\held")}));
    fake.undeletable.clear();
    EXPECT_TRUE(removeTree(at(u"").c_str()));
    EXPECT_TRUE(left().empty());
}

TEST_F(RemoveTest, OnlyDotAndDotDotAreSkipped) {
    for (const char16_t* name : {u"\\...", u"\\.hidden", u"\\..x", u"\\.\xFF0E"})
        fakeAddFile(at(name));
    EXPECT_TRUE(removeTree(at(u"").c_str()));
    EXPECT_TRUE(left().empty());
}

// The walk composes no path of its own: a tree deeper than any buffer goes like any other.
TEST_F(RemoveTest, PathsOfAnyLengthGo) {
    std::u16string folder = at(u"");
    while (folder.size() < 6000)
        folder += PATH_SEPARATOR + std::u16string(200, u'n');
    fakeAddFile(folder + PATH_SEPARATOR + u"leaf");
    EXPECT_TRUE(removeTree(at(u"").c_str()));
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(fake.openCursors, 0);
}

// A folder the cursor cannot enter stays, the rest goes; a cursor that cannot climb back ends the
// walk there (the caller retries), its cursor closed.
TEST_F(RemoveTest, FolderThatCannotBeEnteredStaysAndALostCursorEndsTheWalk) {
    fakeAddFile(at(u"\\a\\kept"));
    fakeAddFile(at(u"\\b"));
    fake.unenterable.insert(at(u"\\a"));
    EXPECT_FALSE(removeTree(at(u"").c_str()));
    EXPECT_EQ(left(), (Operations{at(u""), at(u"\\a"), at(u"\\a\\kept")}));

    resetFakePlatform();
    fakeAddFile(at(u"\\a\\b\\x"));
    fakeAddFile(at(u"\\z"));
    fake.lostOnLeaving.insert(at(u"\\a\\b"));
    EXPECT_FALSE(removeTree(at(u"").c_str()));
    EXPECT_EQ(left(), (Operations{at(u""), at(u"\\a"), at(u"\\a\\b"), at(u"\\z")}));
    EXPECT_EQ(fake.openCursors, 0);
    fake.lostOnLeaving.clear();
    EXPECT_TRUE(removeTree(at(u"").c_str()));
    EXPECT_TRUE(left().empty());
}

} // namespace
