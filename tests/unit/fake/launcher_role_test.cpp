// The role decision over chosen system answers: only a live process running the same file, named
// by BRALIX_ONEFILE_PARENT, makes this instance a child.
#include "fake_platform.h"
#include "launcher/launcher.h"
#include "paths/own_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class RoleTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        fake.processPaths[77] = fake.ownPath;
        fake.processPaths[fake.processId] = fake.ownPath; // this very process
        fake.processPaths[78] = u"C:\\other\\Other.exe";
        // The same file reached through a link: the final path query resolves it.
        fake.processPaths[79] = u"C:\\link\\Tool.EXE";
        fake.finalPaths[u"C:\\link\\Tool.EXE"] = u"\\\\?\\C:\\app\\Tool.EXE";
        readOwnPath(&run.ownPath);
    }
};

struct RoleCase {
    const char16_t* value; // nullptr: the variable is missing
    bool child;
};

TEST_F(RoleTest, OnlyALiveParentOfTheSameFileMakesAChild) {
    const RoleCase cases[] = {
        {nullptr, false},       {u"", false},           {u"77x", false},
        {u"abc", false},        {u"4294967373", false}, // 77 + 2^32: too large for 32 bits
        {u"2147483648", false}, {u"12345", false},      // no such process
        {u"78", false},                                 // another executable
        {u"4242", false},                               // its own id: no process is its own parent
        {u" +77", false},       {u" 77", false},        // blanks and signs name no live parent
        {u"77 ", false},                                // nor a trailing one
        {u"77", true},          {u"0077", true},        // the live parent of the same file
        {u"79", true},                                  // another form of the same path
    };
    for (const RoleCase& c : cases) {
        fake.environment.erase(u"BRALIX_ONEFILE_PARENT");
        if (c.value != nullptr)
            fake.environment[u"BRALIX_ONEFILE_PARENT"] = c.value;
        EXPECT_EQ(decideRole(), c.child)
            << (c.value ? std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value))
                        : "(unset)");
    }
}

// A direct parent whose path cannot be read would make this instance a parent, whose own child could
// not read its path either, and so on: it stops instead. Any other unreadable process is no parent.
TEST_F(RoleTest, AnUnreadableDirectParentStopsTheInstance) {
    fake.errorTexts[5] = "Access is denied.\r\n";
    fake.environment[u"BRALIX_ONEFILE_PARENT"] = u"12345";
    fake.parentProcessId = 12345;
    EXPECT_EXIT(decideRole(), testing::ExitedWithCode(2),
                "^Error, couldn't launch child \\(\\[Error 5\\] Access is denied\\.\\)\n$");
    fake.parentProcessId = 1;
    EXPECT_FALSE(decideRole());
    // Wine names no parent (0) for a program started from the Unix side: 0 is nobody's id.
    fake.environment[u"BRALIX_ONEFILE_PARENT"] = u"0";
    fake.parentProcessId = 0;
    EXPECT_FALSE(decideRole());
}

bool tiedTo(uint32_t parentId) {
    std::string call = "tie to " + std::to_string(parentId);
    for (const std::string& made : fake.processCalls)
        if (made.rfind("tie to ", 0) == 0)
            return made == call;
    return false;
}

// The child its parent started carries the parent's id as a mark, ties itself to that parent before it
// looks any further, and ends when the parent is gone already: it never takes the parent's place.
TEST_F(RoleTest, AMarkedChildWhoseParentIsGoneEndsAtOnce) {
    fake.environment[u"BRALIX_ONEFILE_PARENT"] = u"12345"; // dead, like a parent killed outright
    fake.environment[u"BRALIX_ONEFILE_CHILD"] = u"12345";
    fake.parentProcessId = 1; // handed to the system's reaper
    EXPECT_EXIT(
        {
            decideRole();
            platformExit(0);
        },
        testing::ExitedWithCode(2), "^Error, the launcher that started this instance has ended\\.\n$");
    // Even a live parent of the same file that is no longer this process's parent (its id came round
    // again) does not make it a child.
    fake.environment[u"BRALIX_ONEFILE_PARENT"] = u"77";
    fake.environment[u"BRALIX_ONEFILE_CHILD"] = u"77";
    EXPECT_EXIT(
        {
            decideRole();
            platformExit(0);
        },
        testing::ExitedWithCode(2), "has ended");
}

TEST_F(RoleTest, AMarkedChildOfItsLiveParentIsTiedAndDropsTheMark) {
    fake.environment[u"BRALIX_ONEFILE_PARENT"] = u"77";
    fake.environment[u"BRALIX_ONEFILE_CHILD"] = u"77";
    fake.parentProcessId = 77;
    EXPECT_TRUE(decideRole());
    EXPECT_TRUE(tiedTo(77));
    // What the application starts inherits no mark.
    EXPECT_EQ(fake.environment.count(u"BRALIX_ONEFILE_CHILD"), 0u);
}

struct UntiedCase {
    const char16_t* parent;
    const char16_t* mark; // nullptr: none
    bool child;
};

// Without a mark of the parent it names, an instance is never tied (what the application starts
// outlives the thread or the shell that started it), and the old rules decide its role; a mark that
// does not name that parent is dropped all the same.
TEST_F(RoleTest, AnInstanceWithoutItsParentsMarkIsNeverTied) {
    const UntiedCase cases[] = {
        {u"77", nullptr, true},     // started by the application: a child of the live parent
        {u"12345", nullptr, false}, // a stale parent value: a fresh parent
        {u"77", u"78", true},       // another process's mark
        {u"77", u" 77", true},      // not a plain number
        {u"12345", u"", false},     // empty
    };
    for (const UntiedCase& c : cases) {
        fake.processCalls.clear();
        fake.environment[u"BRALIX_ONEFILE_PARENT"] = c.parent;
        fake.environment.erase(u"BRALIX_ONEFILE_CHILD");
        if (c.mark != nullptr)
            fake.environment[u"BRALIX_ONEFILE_CHILD"] = c.mark;
        EXPECT_EQ(decideRole(), c.child);
        EXPECT_TRUE(fake.processCalls.empty());
        if (c.mark != nullptr && *c.mark != 0) {
            EXPECT_EQ(fake.environment.count(u"BRALIX_ONEFILE_CHILD"), 0u);
        }
    }
}

std::u16string resolved(const std::u16string& path, const std::u16string& finalPath) {
    fake.finalPaths[path] = finalPath;
    std::u16string buffer = path;
    buffer.resize(OWN_PATH_CAPACITY);
    resolveFinalPath(buffer.data(), OWN_PATH_CAPACITY);
    return std::u16string(buffer.c_str());
}

TEST_F(RoleTest, FinalPathsLoseTheirLongPathPrefixes) {
    EXPECT_EQ(resolved(u"C:\\a\\x.exe", u"\\\\?\\C:\\a\\x.exe"), u"C:\\a\\x.exe");
    EXPECT_EQ(resolved(u"\\\\srv\\share\\x.exe", u"\\\\?\\UNC\\srv\\share\\x.exe"), u"\\\\srv\\share\\x.exe");
    // A volume name instead of a drive letter stays as the system gave it.
    EXPECT_EQ(resolved(u"C:\\b\\x.exe", u"\\\\?\\Volume{1234}\\x.exe"), u"\\\\?\\Volume{1234}\\x.exe");
    EXPECT_EQ(resolved(u"/opt/app/x", u"/opt/app/x"), u"/opt/app/x");
}

TEST_F(RoleTest, ShortFormsReplaceTheFolderPartOnly) {
    const std::u16string folder = nativePath(u"C:\\Program Files\\My App");
    fake.shortPaths[folder] = nativePath(u"C:\\PROGRA~1\\MYAPP~1");
    std::u16string buffer = nativePath(u"C:\\Program Files\\My App\\Long Name.exe");
    buffer.resize(OWN_PATH_CAPACITY);
    shortenPath(buffer.data(), OWN_PATH_CAPACITY);
    EXPECT_EQ(std::u16string(buffer.c_str()), nativePath(u"C:\\PROGRA~1\\MYAPP~1\\Long Name.exe"));

    std::u16string unknown = nativePath(u"D:\\nowhere\\x.exe");
    buffer = unknown;
    buffer.resize(OWN_PATH_CAPACITY);
    shortenPath(buffer.data(), OWN_PATH_CAPACITY);
    EXPECT_EQ(std::u16string(buffer.c_str()), unknown);

    // Gone between the size and the answer: the path stays whole, not empty.
    fake.shortPathGoesAway = true;
    std::u16string gone = nativePath(u"C:\\Program Files\\My App\\Long Name.exe");
    buffer = gone;
    buffer.resize(OWN_PATH_CAPACITY);
    shortenPath(buffer.data(), OWN_PATH_CAPACITY);
    EXPECT_EQ(std::u16string(buffer.c_str()), gone);
}

TEST_F(RoleTest, AnOwnPathTooLongForTheChildsBufferIsRefused) {
    EXPECT_TRUE(childCanRecognizeParent());
    fake.ownPath = u"C:\\" + std::u16string(PARENT_PATH_CAPACITY, u'x');
    readOwnPath(&run.ownPath);
    EXPECT_FALSE(childCanRecognizeParent());
}

} // namespace
