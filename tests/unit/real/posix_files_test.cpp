#include "platform/platform.h"
#include "platform/platform_test.h"

#if !BRALIX_WINDOWS

#include "posix_scratch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

std::u16string currentDirectory() {
    return wide(fs::current_path().string());
}

std::u16string fullPath(const std::u16string& path) {
    char16_t out[4096];
    uint32_t n = 0;
    EXPECT_EQ(platformFullPath(path.c_str(), out, 4096, &n), 0u);
    EXPECT_GT(n, 0u);
    return std::u16string(out, n);
}

struct FullPathCase {
    // Becomes the suffix of the test's name through the generator below, so it must be unique and
    // hold only letters, digits or underscores.
    const char* name;
    std::u16string path;
    std::u16string expected; // a leading "." stands for the current directory
};

class FullPath : public testing::TestWithParam<FullPathCase> {};

TEST_P(FullPath, JoinsAndFoldsWithoutTouchingTheDisk) {
    const FullPathCase& c = GetParam();
    std::u16string expected = c.expected;
    // Only the dot is replaced and the slash after it stays: "./b" becomes the current directory
    // followed by "/b".
    if (!expected.empty() && expected[0] == u'.')
        expected = currentDirectory() + expected.substr(1);
    EXPECT_EQ(fullPath(c.path), expected);
}

// A ".." at the root stays at the root, and a doubled slash counts as one. A trailing slash in the
// input is kept, but one left over from folding is not: the last case gives "/tmp", not "/tmp/".
INSTANTIATE_TEST_SUITE_P(
    Paths, FullPath,
    testing::Values(FullPathCase{"relative", u"not-there/x", u"./not-there/x"},
                    FullPathCase{"dot", u".", u"."}, FullPathCase{"dotInside", u"a/./b/.", u"./a/b"},
                    FullPathCase{"dotDot", u"a/../b", u"./b"},
                    FullPathCase{"absolute", u"/tmp/a//b/../c", u"/tmp/a/c"},
                    FullPathCase{"pastTheRoot", u"/../../x", u"/x"}, FullPathCase{"root", u"/", u"/"},
                    FullPathCase{"trailingSlash", u"/tmp/dir/", u"/tmp/dir/"},
                    FullPathCase{"relativeTrailingSlash", u"dir/", u"./dir/"},
                    FullPathCase{"carriedByte", u"/tmp/\xDCFF/..", u"/tmp"}),
    [](const testing::TestParamInfo<FullPathCase>& info) { return std::string(info.param.name); });

TEST(FullPathLimits, SizeNeededWhenTooSmallAndFailureForEmpty) {
    char16_t out[8];
    struct Case {
        const char16_t* path;
        PlatformError error;
        uint32_t length; // the size needed with the NUL when it does not fit
    } cases[] = {
        {u"/abcdefgh", ERROR_DOES_NOT_FIT, 10}, {u"/abcdefg", ERROR_DOES_NOT_FIT, 9}, {u"/abcdef", 0, 7}};
    for (const Case& c : cases) {
        uint32_t length = 0;
        EXPECT_EQ(platformFullPath(c.path, out, 8, &length), c.error);
        EXPECT_EQ(length, c.length);
    }
    EXPECT_EQ(std::u16string(out), u"/abcdef");
    uint32_t length = 0;
    EXPECT_EQ(platformFullPath(u"", out, 8, &length), static_cast<uint32_t>(EINVAL));
}

class PrivateDirectory : public ScratchTest {
  protected:
    // The folder's owner and mode and one file inside, to see that a refusal changed nothing.
    void expectUntouched(const std::string& folder, uid_t owner, mode_t mode) {
        struct stat status;
        // lstat does not follow a link, so a link put in the folder's place would show up here
        // instead of passing with its target's owner and mode.
        ASSERT_EQ(lstat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, owner);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_TRUE(fs::exists(folder + "/keep"));
    }
    void makeFolder(const std::string& folder, mode_t mode) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // mkdir's mode is cut down by the umask while chmod's is not, so the exact mode, such as
        // 0777, is set in a second step.
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
        std::ofstream(folder + "/keep") << "x";
    }
};

TEST_F(PrivateDirectory, CreatedForTheOwnerAlone) {
    mode_t previous = umask(0);
    PlatformError error = platformMakePrivateDirectory(widePath("new").c_str());
    umask(previous);
    EXPECT_EQ(error, 0u);
    struct stat status;
    ASSERT_EQ(lstat(path("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// The per-run folder is always new: whatever is at the path, it is neither used nor looked into.
TEST_F(PrivateDirectory, AnythingAtThePathIsRefusedAndLeftAsItWas) {
    makeFolder(path("own"), 0700);
    makeFolder(path("open"), 0777);
    makeFolder(path("foreign"), 0700);
    ASSERT_EQ(chown(path("foreign").c_str(), 65534, 65534), 0) << "the tests run as root";
    ASSERT_EQ(symlink(path("own").c_str(), path("link").c_str()), 0);
    std::ofstream(path("file")) << "x";
    for (const char* name : {"own", "open", "foreign", "link", "file"}) {
        EXPECT_EQ(platformMakePrivateDirectory(widePath(name).c_str()), static_cast<uint32_t>(EEXIST))
            << name;
    }
    expectUntouched(path("own"), geteuid(), 0700);
    expectUntouched(path("open"), geteuid(), 0777);
    expectUntouched(path("foreign"), 65534, 0700);
    EXPECT_TRUE(fs::is_symlink(path("link")));
}

// The judge of an ancestor another run of ours made meanwhile.
TEST_F(PrivateDirectory, OnlyARealFolderOfOursThatNobodyElseMayWriteIsPrivate) {
    makeFolder(path("own"), 0755);
    makeFolder(path("foreign"), 0700);
    ASSERT_EQ(chown(path("foreign").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(path("own").c_str(), path("link").c_str()), 0);
    std::ofstream(path("file")) << "x";
    struct Case {
        std::string name;
        mode_t mode;
        uint32_t error;
    };
    std::vector<Case> cases = {
        {"own", 0755, 0}, {"foreign", 0, EPERM}, {"link", 0, ENOTDIR}, {"file", 0, ENOTDIR}};
    for (mode_t mode : {0777, 0770, 0702}) {
        std::string name = "open" + std::to_string(mode);
        makeFolder(path(name), mode);
        cases.push_back({name, mode, EACCES});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(platformCheckPrivateDirectory(widePath(c.name).c_str()), c.error) << c.name;
    }
    expectUntouched(path("own"), geteuid(), 0755);
}

using Files = ScratchTest;

TEST_F(Files, CreateDirectoryTellsCreatedFromExisting) {
    EXPECT_EQ(platformCreateDirectory(0, widePath("d").c_str()), 0u);
    EXPECT_EQ(platformCreateDirectory(0, widePath("d").c_str()), ERROR_EXISTS);
    EXPECT_EQ(platformCreateDirectory(0, widePath("missing/d").c_str()), static_cast<uint32_t>(ENOENT));
}

TEST_F(Files, CreateFileTruncatesAndWritesEverything) {
    std::ofstream(path("f")) << "old contents that are longer";
    FileHandle file = 0;
    ASSERT_EQ(platformCreateFile(0, widePath("f").c_str(), &file), 0u);
    std::string data(1 << 20, 'z');
    EXPECT_EQ(platformWriteFile(file, data.data(), static_cast<uint32_t>(data.size())), 0u);
    EXPECT_EQ(platformWriteFile(file, "", 0), 0u);
    EXPECT_EQ(platformCloseFile(file), 0u);
    EXPECT_EQ(fs::file_size(path("f")), data.size());
    EXPECT_EQ(fcntl(static_cast<int>(file) - 1, F_GETFD), -1) << "closed";
}

TEST_F(Files, CreatedFileIsCloseOnExec) {
    FileHandle file = 0;
    ASSERT_EQ(platformCreateFile(0, widePath("f").c_str(), &file), 0u);
    EXPECT_NE(fcntl(static_cast<int>(file) - 1, F_GETFD) & FD_CLOEXEC, 0);
    platformCloseFile(file);
}

TEST_F(Files, CreateFileDoesNotFollowALink) {
    std::ofstream(path("target")) << "precious";
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    FileHandle file = 0;
    EXPECT_EQ(platformCreateFile(0, widePath("link").c_str(), &file), static_cast<uint32_t>(ELOOP));
    EXPECT_EQ(fs::file_size(path("target")), 8u);
}

TEST_F(Files, WriteAndCloseFailuresGiveTheError) {
    EXPECT_EQ(platformWriteFile(static_cast<FileHandle>(1000) + 1, "x", 1), static_cast<uint32_t>(EBADF));
    EXPECT_EQ(platformCloseFile(static_cast<FileHandle>(1000) + 1), static_cast<uint32_t>(EBADF));
    // A full file system reports at the write here; some report only at the close.
    FileHandle full = 0;
    ASSERT_EQ(platformCreateFile(0, u"/dev/full", &full), 0u);
    EXPECT_EQ(platformWriteFile(full, "x", 1), static_cast<uint32_t>(ENOSPC));
    EXPECT_EQ(platformCloseFile(full), 0u);
}

TEST_F(Files, Attributes) {
    fs::create_directory(path("dir"));
    std::ofstream(path("file")) << "x";
    fs::create_directory_symlink(path("dir"), path("dirLink"));
    fs::create_symlink(path("file"), path("fileLink"));
    fs::create_symlink(path("nowhere"), path("danglingLink"));
    struct Case {
        const char* name;
        uint32_t attributes;
    } cases[] = {
        {"dir", ATTRIBUTE_DIRECTORY},          {"dirLink", ATTRIBUTE_REPARSE_POINT | ATTRIBUTE_DIRECTORY},
        {"fileLink", ATTRIBUTE_REPARSE_POINT}, {"danglingLink", ATTRIBUTE_REPARSE_POINT},
        {"missing", ATTRIBUTES_NOT_FOUND},     {"missing/below", ATTRIBUTES_NOT_FOUND},
        {"file/below", ATTRIBUTES_NOT_FOUND}};
    for (const Case& c : cases)
        EXPECT_EQ(attributesOf(widePath(c.name).c_str()), c.attributes) << c.name;
    uint32_t file = attributesOf(widePath("file").c_str());
    EXPECT_EQ(file & (ATTRIBUTE_DIRECTORY | ATTRIBUTE_REPARSE_POINT), 0u);
    EXPECT_NE(file, ATTRIBUTES_NOT_FOUND);
    EXPECT_NE(file, QUERY_FAILED);
}

TEST_F(Files, RemovingADirectoryLinkKeepsItsTarget) {
    fs::create_directory(path("dir"));
    std::ofstream(path("dir/inside")) << "x";
    fs::create_directory_symlink(path("dir"), path("dirLink"));
    EXPECT_EQ(platformRemoveDirectory(widePath("dirLink").c_str()), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("dirLink"))));
    EXPECT_TRUE(fs::exists(path("dir/inside")));
    EXPECT_EQ(platformRemoveDirectory(widePath("dir").c_str()), static_cast<uint32_t>(ENOTEMPTY));
    std::ofstream(path("file")) << "x";
    EXPECT_EQ(platformRemoveDirectory(widePath("file").c_str()), static_cast<uint32_t>(ENOTDIR))
        << "a file is not a folder";
    EXPECT_TRUE(fs::exists(path("file")));
    EXPECT_EQ(platformDeleteFile(widePath("file").c_str()), 0u);
    EXPECT_EQ(platformDeleteFile(widePath("file").c_str()), static_cast<uint32_t>(ENOENT));
}

std::set<std::u16string> listed(FolderCursor cursor) {
    std::set<std::u16string> names;
    char16_t name[LISTING_NAME_CAPACITY];
    ListingHandle listing = 0;
    if (platformListFolder(cursor, &listing, name) != 0)
        return names;
    PlatformError next = 0;
    do
        names.insert(name);
    while ((next = platformFindNext(listing, name)) == 0);
    EXPECT_EQ(next, ERROR_LISTING_END);
    platformFindClose(listing);
    return names;
}

TEST_F(Files, ListingYieldsEveryNameAndCarriesBytes) {
    fs::create_directory(path("dir"));
    std::ofstream(path("dir/plain")) << "x";
    std::ofstream(path("dir/...")) << "x";
    std::ofstream(path("dir/\xFF\xC3\xA9")) << "x";
    FolderCursor cursor = 0;
    ASSERT_EQ(platformOpenFolder(0, widePath("dir").c_str(), &cursor), 0u);
    EXPECT_EQ(listed(cursor), (std::set<std::u16string>{u".", u"..", u"plain", u"...", u"\xDCFF\u00E9"}));
    EXPECT_EQ(entryAttributesOf(cursor, u"\xDCFF\u00E9"), 0x80u);
    EXPECT_EQ(platformDeleteEntry(cursor, u"\xDCFF\u00E9"), 0u);
    EXPECT_EQ(entryAttributesOf(cursor, u"\xDCFF\u00E9"), ATTRIBUTES_NOT_FOUND);
    platformCloseFolder(cursor);
}

TEST_F(Files, CursorsNeitherStartNorEnterThroughLinks) {
    fs::create_directories(path("dir/sub"));
    fs::create_directory_symlink(path("dir"), path("dirLink"));
    fs::create_directory_symlink(path("dir/sub"), path("dir/subLink"));
    FolderCursor cursor = 0;
    EXPECT_NE(platformOpenFolder(0, widePath("dirLink").c_str(), &cursor), 0u);
    EXPECT_EQ(platformOpenFolder(0, widePath("missing").c_str(), &cursor), static_cast<uint32_t>(ENOENT));
    ASSERT_EQ(platformOpenFolder(0, widePath("dir").c_str(), &cursor), 0u);
    EXPECT_EQ(entryAttributesOf(cursor, u"subLink"), ATTRIBUTE_REPARSE_POINT | ATTRIBUTE_DIRECTORY);
    EXPECT_NE(platformEnterFolder(cursor, u"subLink"), 0u);
    EXPECT_EQ(platformRemoveSubfolder(cursor, u"subLink"), 0u) << "the link itself goes";
    EXPECT_TRUE(fs::exists(path("dir/sub")));
    platformCloseFolder(cursor);
}

// Deeper than any path buffer: the cursor goes down and back up by descriptors alone.
TEST_F(Files, CursorWalksATreeDeeperThanAPathCanName) {
    std::string name(200, 'd');
    int folder = open(path("").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < 40; level++) {
        ASSERT_EQ(mkdirat(folder, name.c_str(), 0700), 0);
        int below = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(folder);
        folder = below;
    }
    close(openat(folder, "leaf", O_WRONLY | O_CREAT, 0600));
    close(folder);
    std::u16string wideName(name.begin(), name.end());
    FolderCursor cursor = 0;
    ASSERT_EQ(platformOpenFolder(0, widePath("").c_str(), &cursor), 0u);
    for (int level = 0; level < 40; level++)
        ASSERT_EQ(platformEnterFolder(cursor, wideName.c_str()), 0u) << level;
    EXPECT_EQ(platformDeleteEntry(cursor, u"leaf"), 0u);
    for (int level = 0; level < 40; level++) {
        ASSERT_EQ(platformLeaveFolder(cursor), 0u) << level;
        EXPECT_EQ(platformRemoveSubfolder(cursor, wideName.c_str()), 0u) << level;
    }
    EXPECT_NE(platformLeaveFolder(cursor), 0u) << "not above where it started";
    platformCloseFolder(cursor);
    EXPECT_FALSE(fs::exists(path(name)));
}

// Moved away under the walk, the folder above is not the one ".." now leads to.
TEST_F(Files, CursorRefusesToClimbIntoAnotherFolder) {
    fs::create_directories(path("a/b"));
    fs::create_directory(path("elsewhere"));
    FolderCursor cursor = 0;
    ASSERT_EQ(platformOpenFolder(0, widePath("a").c_str(), &cursor), 0u);
    ASSERT_EQ(platformEnterFolder(cursor, u"b"), 0u);
    fs::rename(path("a/b"), path("elsewhere/b"));
    EXPECT_NE(platformLeaveFolder(cursor), 0u);
    platformCloseFolder(cursor);
}

// Below the anchored per-run folder, a folder swapped for a link is not followed.
TEST_F(Files, CreationBelowTheAnchorNeverFollowsALink) {
    fs::create_directories(path("run/lib"));
    fs::create_directory(path("outside"));
    FolderAnchor anchor = 0;
    ASSERT_EQ(platformOpenAnchor(widePath("run").c_str(), &anchor), 0u);
    FileHandle file = 0;
    ASSERT_EQ(platformCreateFile(anchor, widePath("run/lib/a.txt").c_str(), &file), 0u);
    platformCloseFile(file);
    EXPECT_EQ(platformCreateDirectory(anchor, widePath("run/lib/sub").c_str()), 0u);
    fs::remove_all(path("run/lib"));
    fs::create_directory_symlink(path("outside"), path("run/lib"));
    EXPECT_NE(platformCreateFile(anchor, widePath("run/lib/b.txt").c_str(), &file), 0u);
    EXPECT_NE(platformCreateDirectory(anchor, widePath("run/lib/c").c_str()), 0u);
    EXPECT_TRUE(fs::is_empty(path("outside")));
    platformCloseAnchor(anchor);
}

// Each anchor holds its own folder, whatever is at its path later: a path below it is reached through
// it, and a path below another anchor's folder as it stands.
TEST_F(Files, EachAnchorHoldsItsOwnFolder) {
    fs::create_directories(path("one/lib"));
    fs::create_directory(path("two"));
    FolderAnchor one = 0;
    FolderAnchor two = 0;
    ASSERT_EQ(platformOpenAnchor(widePath("one").c_str(), &one), 0u);
    ASSERT_EQ(platformOpenAnchor(widePath("two").c_str(), &two), 0u);
    fs::rename(path("one"), path("moved"));
    fs::create_directories(path("one/lib"));
    FileHandle file = 0;
    ASSERT_EQ(platformCreateFile(one, widePath("one/lib/a").c_str(), &file), 0u);
    platformCloseFile(file);
    ASSERT_EQ(platformCreateFile(two, widePath("one/lib/b").c_str(), &file), 0u);
    platformCloseFile(file);
    EXPECT_TRUE(fs::exists(path("moved/lib/a")));
    EXPECT_TRUE(fs::exists(path("one/lib/b")));
    EXPECT_FALSE(fs::exists(path("one/lib/a")));
    platformEndUnpacking(one);
    platformCloseAnchor(one);
    platformCloseAnchor(two);
}

// Below the anchor the folders on the way stay open from one file to the next: files that go back
// and forth between folders, and down a way deeper than the folders held at once, each land in their
// own folder and are found there with their size.
TEST_F(Files, FilesBelowTheAnchorLandInTheirOwnFoldersInAnyOrder) {
    std::string deep = "d";
    for (int i = 0; i < 20; i++)
        deep += "/d" + std::to_string(i);
    const std::string names[] = {"a/b/c/f1", "a/x1",         "a/b/g1",
                                 "z1",       "a/b/c/d/e/f2", deep + "/f",
                                 "a/b/c/f3", deep + "/g",    deep.substr(0, deep.find("/d12")) + "/mid",
                                 "a/x2",     deep + "/h",    "a/b/c/d/e/f4"};
    fs::create_directory(path("run"));
    FolderAnchor anchor = 0;
    ASSERT_EQ(platformOpenAnchor(widePath("run").c_str(), &anchor), 0u);
    for (size_t i = 0; i < std::size(names); i++) {
        fs::create_directories(fs::path(path("run/" + names[i])).parent_path());
        FileHandle file = 0;
        ASSERT_EQ(platformCreateFile(anchor, widePath("run/" + names[i]).c_str(), &file), 0u) << names[i];
        std::string data(i + 1, 'x');
        EXPECT_EQ(platformWriteFile(file, data.data(), static_cast<uint32_t>(data.size())), 0u);
        EXPECT_EQ(platformCloseFile(file), 0u);
    }
    for (size_t i = std::size(names); i-- > 0;) {
        EXPECT_EQ(fs::file_size(path("run/" + names[i])), i + 1) << names[i];
        uint64_t size = 0;
        EXPECT_EQ(platformRegularFileSize(anchor, widePath("run/" + names[i]).c_str(), &size), 0u)
            << names[i];
        EXPECT_EQ(size, i + 1) << names[i];
    }
    uint64_t size = 0;
    EXPECT_EQ(platformRegularFileSize(anchor, widePath("run/a/b/missing").c_str(), &size),
              static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(platformRegularFileSize(anchor, widePath("run/a/b/c").c_str(), &size), ERROR_MISSING);
    platformEndUnpacking(anchor);
    platformCloseAnchor(anchor);
}

// Runs with one variable set (nullptr: unset) and restores it afterwards.
class VariableScope {
  public:
    VariableScope(const char* name, const char* value) : name(name) {
        const char* old = getenv(name);
        hadValue = old != nullptr;
        if (hadValue)
            previous = old;
        // The old value was copied above because changing the environment may invalidate the
        // pointer getenv returned.
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~VariableScope() {
        if (hadValue)
            setenv(name, previous.c_str(), 1);
        else
            unsetenv(name);
    }

  private:
    // Not copied, so the name must outlive the scope; the tests pass string literals.
    const char* name;
    // Tells an unset variable from an empty one, which are restored differently.
    bool hadValue;
    std::string previous;
};

std::u16string tempPath() {
    char16_t out[4096];
    uint32_t n = 0;
    EXPECT_EQ(platformTempPath(out, 4096, &n), 0u);
    return std::u16string(out, n);
}

TEST(TempPath, FromTmpdirElseTmpWithATrailingSlash) {
    // An empty TMPDIR counts as unset, and a slash is added only where there is none yet. A byte
    // that is not UTF-8 is carried through as a lone surrogate.
    struct Case {
        const char* tmpdir;
        std::u16string expected;
    } cases[] = {{nullptr, u"/tmp/"},
                 {"", u"/tmp/"},
                 {"/var/x", u"/var/x/"},
                 {"/var/y/", u"/var/y/"},
                 {"/v/\xFF", u"/v/\xDCFF/"}};
    for (const Case& c : cases) {
        VariableScope scope("TMPDIR", c.tmpdir);
        EXPECT_EQ(tempPath(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

TEST(TempPath, TooSmallWritesNothingAndGivesTheSize) {
    VariableScope scope("TMPDIR", "/var/tmp");
    char16_t out[10] = {u'#'};
    uint32_t length = 0;
    EXPECT_EQ(platformTempPath(out, 9, &length), ERROR_DOES_NOT_FIT);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(out[0], u'#');
    EXPECT_EQ(platformTempPath(out, 10, &length), 0u);
    EXPECT_EQ(length, 9u);
}

std::u16string folder(int which, bool* ok) {
    char16_t out[FOLDER_CAPACITY];
    *ok = platformFolderPath(which, out) == 0;
    return *ok ? std::u16string(out) : u"";
}

TEST(FolderPath, HomeAndCache) {
    bool ok;
    VariableScope home("HOME", "/home/someone");
    {
        // The inner scopes end at their braces, so each block sets XDG_CACHE_HOME afresh while
        // HOME stays the same.
        VariableScope cache("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(folder(FOLDER_PROFILE, &ok), u"/home/someone");
        EXPECT_EQ(folder(FOLDER_LOCAL_APPDATA, &ok), u"/home/someone/.cache");
    }
    {
        VariableScope cache("XDG_CACHE_HOME", "/c");
        EXPECT_EQ(folder(FOLDER_LOCAL_APPDATA, &ok), u"/c");
    }
    {
        // The XDG rules call for absolute paths, so a relative value is ignored in favour of the
        // folder below HOME.
        VariableScope cache("XDG_CACHE_HOME", "relative");
        EXPECT_EQ(folder(FOLDER_LOCAL_APPDATA, &ok), u"/home/someone/.cache");
    }
    folder(0x7F, &ok);
    EXPECT_FALSE(ok);
}

TEST(FolderPath, HomeFromThePasswordEntryWhenUnset) {
    VariableScope home("HOME", nullptr);
    bool ok;
    struct passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(folder(FOLDER_PROFILE, &ok), wide(entry->pw_dir));
}

TEST(FolderPath, FalseWhenItDoesNotFit) {
    // The slash and the letters make FOLDER_CAPACITY - 1 units, which with the NUL fill the buffer
    // exactly.
    std::string fits = "/" + std::string(FOLDER_CAPACITY - 2, 'h');
    bool ok;
    {
        VariableScope home("HOME", fits.c_str());
        EXPECT_EQ(folder(FOLDER_PROFILE, &ok).size(), FOLDER_CAPACITY - 1);
        folder(FOLDER_LOCAL_APPDATA, &ok);
        EXPECT_FALSE(ok) << "no room for /.cache";
    }
    // One letter more leaves no room for the NUL. The temporary string may end with this line
    // because setenv copies the value.
    VariableScope home("HOME", (fits + "h").c_str());
    folder(FOLDER_PROFILE, &ok);
    EXPECT_FALSE(ok);
}

} // namespace

#endif
