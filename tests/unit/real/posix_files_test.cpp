#include "platform/platform.h"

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
    uint32_t n = platformFullPath(path.c_str(), out, 4096);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, 4096u);
    return std::u16string(out, n);
}

struct FullPathCase {
    const char* name;
    std::u16string path;
    std::u16string expected; // a leading "." stands for the current directory
};

class FullPath : public testing::TestWithParam<FullPathCase> {};

TEST_P(FullPath, JoinsAndFoldsWithoutTouchingTheDisk) {
    const FullPathCase& c = GetParam();
    std::u16string expected = c.expected;
    if (!expected.empty() && expected[0] == u'.')
        expected = currentDirectory() + expected.substr(1);
    EXPECT_EQ(fullPath(c.path), expected);
}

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
    EXPECT_EQ(platformFullPath(u"/abcdefgh", out, 8), 10u);
    EXPECT_EQ(platformFullPath(u"/abcdefg", out, 8), 9u);
    EXPECT_EQ(platformFullPath(u"/abcdef", out, 8), 7u);
    EXPECT_EQ(std::u16string(out), u"/abcdef");
    EXPECT_EQ(platformFullPath(u"", out, 8), 0u);
}

class PrivateDirectory : public ScratchTest {
  protected:
    // The folder's owner and mode and one file inside, to see that a refusal changed nothing.
    void expectUntouched(const std::string& folder, uid_t owner, mode_t mode) {
        struct stat status;
        ASSERT_EQ(lstat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, owner);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_TRUE(fs::exists(folder + "/keep"));
    }
    void makeFolder(const std::string& folder, mode_t mode) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
        std::ofstream(folder + "/keep") << "x";
    }
};

TEST_F(PrivateDirectory, CreatedForTheOwnerAlone) {
    mode_t previous = umask(0);
    uint32_t error = 0;
    PrivateDirectoryResult result = platformMakePrivateDirectory(widePath("new").c_str(), &error);
    umask(previous);
    EXPECT_EQ(result, PRIVATE_CREATED);
    struct stat status;
    ASSERT_EQ(lstat(path("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(PrivateDirectory, OwnPrivateOneAccepted) {
    makeFolder(path("own"), 0755);
    uint32_t error = 0;
    EXPECT_EQ(platformMakePrivateDirectory(widePath("own").c_str(), &error), PRIVATE_ACCEPTED);
    expectUntouched(path("own"), geteuid(), 0755);
}

TEST_F(PrivateDirectory, ForeignOneRefused) {
    makeFolder(path("foreign"), 0700);
    ASSERT_EQ(chown(path("foreign").c_str(), 65534, 65534), 0) << "the tests run as root";
    uint32_t error = 0;
    EXPECT_EQ(platformMakePrivateDirectory(widePath("foreign").c_str(), &error), PRIVATE_REFUSED);
    EXPECT_EQ(error, static_cast<uint32_t>(EPERM));
    expectUntouched(path("foreign"), 65534, 0700);
}

TEST_F(PrivateDirectory, OthersWritableOneRefused) {
    for (mode_t mode : {0777, 0770, 0702}) {
        std::string folder = path("open" + std::to_string(mode));
        makeFolder(folder, mode);
        uint32_t error = 0;
        EXPECT_EQ(platformMakePrivateDirectory(wide(folder).c_str(), &error), PRIVATE_REFUSED) << mode;
        EXPECT_EQ(error, static_cast<uint32_t>(EACCES));
        expectUntouched(folder, geteuid(), mode);
    }
}

TEST_F(PrivateDirectory, LinkInItsPlaceRefused) {
    makeFolder(path("target"), 0700);
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    std::ofstream(path("file")) << "x";
    for (const char* name : {"link", "file"}) {
        uint32_t error = 0;
        EXPECT_EQ(platformMakePrivateDirectory(widePath(name).c_str(), &error), PRIVATE_REFUSED) << name;
        EXPECT_EQ(error, static_cast<uint32_t>(ENOTDIR)) << name;
    }
    EXPECT_TRUE(fs::is_symlink(path("link")));
    expectUntouched(path("target"), geteuid(), 0700);
}

using Files = ScratchTest;

TEST_F(Files, CreateDirectoryTellsCreatedFromExisting) {
    EXPECT_EQ(platformCreateDirectory(widePath("d").c_str()), DIRECTORY_CREATED);
    EXPECT_EQ(platformCreateDirectory(widePath("d").c_str()), DIRECTORY_EXISTS);
    EXPECT_EQ(platformCreateDirectory(widePath("missing/d").c_str()), DIRECTORY_FAILED);
    EXPECT_EQ(platformLastError(), static_cast<uint32_t>(ENOENT));
}

TEST_F(Files, CreateFileTruncatesAndWritesEverything) {
    std::ofstream(path("f")) << "old contents that are longer";
    FileHandle file = platformCreateFile(widePath("f").c_str());
    ASSERT_NE(file, 0u);
    std::string data(1 << 20, 'z');
    EXPECT_TRUE(platformWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_TRUE(platformWriteFile(file, "", 0));
    platformCloseFile(file);
    EXPECT_EQ(fs::file_size(path("f")), data.size());
    EXPECT_EQ(fcntl(static_cast<int>(file) - 1, F_GETFD), -1) << "closed";
}

TEST_F(Files, CreatedFileIsCloseOnExec) {
    FileHandle file = platformCreateFile(widePath("f").c_str());
    ASSERT_NE(file, 0u);
    EXPECT_NE(fcntl(static_cast<int>(file) - 1, F_GETFD) & FD_CLOEXEC, 0);
    platformCloseFile(file);
}

TEST_F(Files, CreateFileDoesNotFollowALink) {
    std::ofstream(path("target")) << "precious";
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(platformCreateFile(widePath("link").c_str()), 0u);
    EXPECT_EQ(fs::file_size(path("target")), 8u);
}

TEST_F(Files, WriteFailureKeepsTheError) {
    EXPECT_FALSE(platformWriteFile(static_cast<FileHandle>(1000) + 1, "x", 1));
    EXPECT_EQ(platformLastError(), static_cast<uint32_t>(EBADF));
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
        EXPECT_EQ(platformFileAttributes(widePath(c.name).c_str()), c.attributes) << c.name;
    uint32_t file = platformFileAttributes(widePath("file").c_str());
    EXPECT_EQ(file & (ATTRIBUTE_DIRECTORY | ATTRIBUTE_REPARSE_POINT), 0u);
    EXPECT_NE(file, ATTRIBUTES_NOT_FOUND);
    EXPECT_NE(file, ATTRIBUTES_FAILED);
}

TEST_F(Files, RemovingADirectoryLinkKeepsItsTarget) {
    fs::create_directory(path("dir"));
    std::ofstream(path("dir/inside")) << "x";
    fs::create_directory_symlink(path("dir"), path("dirLink"));
    EXPECT_TRUE(platformRemoveDirectory(widePath("dirLink").c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("dirLink"))));
    EXPECT_TRUE(fs::exists(path("dir/inside")));
    EXPECT_FALSE(platformRemoveDirectory(widePath("dir").c_str())) << "not empty";
    std::ofstream(path("file")) << "x";
    EXPECT_FALSE(platformRemoveDirectory(widePath("file").c_str())) << "a file is not a folder";
    EXPECT_TRUE(fs::exists(path("file")));
    EXPECT_TRUE(platformDeleteFile(widePath("file").c_str()));
    EXPECT_FALSE(platformDeleteFile(widePath("file").c_str()));
}

TEST_F(Files, ListingYieldsEveryNameAndCarriesBytes) {
    fs::create_directory(path("dir"));
    std::ofstream(path("dir/plain")) << "x";
    std::ofstream(path("dir/...")) << "x";
    std::ofstream(path("dir/\xFF\xC3\xA9")) << "x";
    std::set<std::u16string> names;
    char16_t name[LISTING_NAME_CAPACITY];
    ListingHandle listing = platformFindFirst(widePath("dir/*").c_str(), name);
    ASSERT_NE(listing, 0u);
    do
        names.insert(name);
    while (platformFindNext(listing, name));
    platformFindClose(listing);
    EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"plain", u"...", u"\xDCFF\u00E9"}));
    EXPECT_TRUE(platformDeleteFile((widePath("dir/") + u"\xDCFF\u00E9").c_str()));
}

TEST_F(Files, ListingRefusesLinksAndMissingFolders) {
    fs::create_directory(path("dir"));
    fs::create_directory_symlink(path("dir"), path("dirLink"));
    char16_t name[LISTING_NAME_CAPACITY];
    EXPECT_EQ(platformFindFirst(widePath("dirLink/*").c_str(), name), 0u);
    EXPECT_EQ(platformFindFirst(widePath("missing/*").c_str(), name), 0u);
}

// Runs with one variable set (nullptr: unset) and restores it afterwards.
class VariableScope {
  public:
    VariableScope(const char* name, const char* value) : name(name) {
        const char* old = getenv(name);
        hadValue = old != nullptr;
        if (hadValue)
            previous = old;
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
    const char* name;
    bool hadValue;
    std::string previous;
};

std::u16string tempPath() {
    char16_t out[4096];
    uint32_t n = platformTempPath(out, 4096);
    EXPECT_LT(n, 4096u);
    return std::u16string(out, n);
}

TEST(TempPath, FromTmpdirElseTmpWithATrailingSlash) {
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
    EXPECT_EQ(platformTempPath(out, 9), 10u);
    EXPECT_EQ(out[0], u'#');
    EXPECT_EQ(platformTempPath(out, 10), 9u);
}

std::u16string folder(int which, bool* ok) {
    char16_t out[FOLDER_CAPACITY];
    *ok = platformFolderPath(which, out);
    return *ok ? std::u16string(out) : u"";
}

TEST(FolderPath, HomeAndCache) {
    bool ok;
    VariableScope home("HOME", "/home/someone");
    {
        VariableScope cache("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(folder(FOLDER_PROFILE, &ok), u"/home/someone");
        EXPECT_EQ(folder(FOLDER_LOCAL_APPDATA, &ok), u"/home/someone/.cache");
    }
    {
        VariableScope cache("XDG_CACHE_HOME", "/c");
        EXPECT_EQ(folder(FOLDER_LOCAL_APPDATA, &ok), u"/c");
    }
    {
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
    std::string fits = "/" + std::string(FOLDER_CAPACITY - 2, 'h');
    bool ok;
    {
        VariableScope home("HOME", fits.c_str());
        EXPECT_EQ(folder(FOLDER_PROFILE, &ok).size(), FOLDER_CAPACITY - 1);
        folder(FOLDER_LOCAL_APPDATA, &ok);
        EXPECT_FALSE(ok) << "no room for /.cache";
    }
    VariableScope home("HOME", (fits + "h").c_str());
    folder(FOLDER_PROFILE, &ok);
    EXPECT_FALSE(ok);
}

} // namespace

#endif
