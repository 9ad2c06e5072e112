// Tree removal on the real file system of the target.
#include "fake/small_stack.h"
#include "paths/remove.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#if BRALIX_WINDOWS
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] bool endedAbnormally(int status) {
#if BRALIX_WINDOWS
    return status == 3;
#else
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
#endif
}

class RemoveTreeTest : public testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> next{0};
        root = (fs::temp_directory_path() /
                ("bralix-remove-" + std::to_string(platformProcessId()) + "-" +
                 std::to_string(platformPerformanceCounter() % 1000000) + "-" + std::to_string(next++)))
                   .u16string();
        ASSERT_EQ(platformCreateDirectory(0, root.c_str()), 0u);
    }
    // What a test leaves may be beyond removeTree's bounds.
    void TearDown() override {
        std::error_code ignored;
#if !BRALIX_WINDOWS
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(root), ignored))
            chmod(entry.path().c_str(), 0700);
#endif
        fs::remove_all(fs::path(root), ignored);
    }

    std::u16string at(const std::u16string& relative) const {
        std::u16string path = root;
        for (char16_t c : relative)
            path += c == u'/' ? PATH_SEPARATOR : c;
        return path;
    }
    static bool exists(const std::u16string& path) {
        return attributesOf(path.c_str()) != ATTRIBUTES_NOT_FOUND;
    }
    static void makeFolder(const std::u16string& path) {
        ASSERT_EQ(platformCreateDirectory(0, path.c_str()), 0u);
    }
    static void makeFile(const std::u16string& path) {
        FileHandle file = 0;
        ASSERT_EQ(platformCreateFile(0, path.c_str(), &file), 0u);
        ASSERT_EQ(platformWriteFile(file, "data", 4), 0u);
        ASSERT_EQ(platformCloseFile(file), 0u);
    }
    // A file whose full path may be longer than the system takes in one piece.
    static void makeFileIn(const std::u16string& folder, const char* name) {
#if BRALIX_WINDOWS
        std::wstring path = L"\\\\?\\" + fs::path(folder).wstring() + L"\\" + fs::path(name).wstring();
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
#else
        int directory = open(fs::path(folder).c_str(), O_DIRECTORY | O_RDONLY);
        ASSERT_GE(directory, 0);
        int file = openat(directory, name, O_CREAT | O_WRONLY | O_EXCL, 0600);
        ASSERT_GE(file, 0);
        close(file);
        close(directory);
#endif
    }
    // Folders "d" inside each other below the root, with a file "f" in every fiftieth, made one level
    // at a time relative to the one above where the system allows it, which keeps the setup quick.
    void makeDeepTree(size_t levels) {
#if BRALIX_WINDOWS
        std::u16string path = root;
        for (size_t level = 0; level < levels; level++) {
            path += PATH_SEPARATOR;
            path += u'd';
            makeFolder(path);
            if (level % 50 == 0)
                makeFile(path + PATH_SEPARATOR + u'f');
        }
#else
        int folder = open(fs::path(root).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        for (size_t level = 0; level < levels; level++) {
            ASSERT_EQ(mkdirat(folder, "d", 0700), 0);
            int below = openat(folder, "d", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            close(folder);
            ASSERT_GE(below, 0);
            folder = below;
            if (level % 50 == 0)
                close(openat(folder, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        }
        close(folder);
#endif
    }
    // A chain of folders under the root whose deepest path has exactly `length` units.
    std::u16string makeFolderOfLength(size_t length) {
        std::u16string path = root;
        while (path.size() < length) {
            size_t take = std::min<size_t>(201, length - path.size());
            if (length - path.size() - take == 1)
                take--;
            path += PATH_SEPARATOR;
            path += std::u16string(take - 1, u'n');
            makeFolder(path);
        }
        EXPECT_EQ(path.size(), length);
        return path;
    }

    std::u16string root;
};

TEST_F(RemoveTreeTest, MissingPathIsNothingToRemove) {
    EXPECT_TRUE(removeTree(at(u"/missing").c_str()));
    EXPECT_TRUE(removeTree(at(u"/missing/below").c_str()));
    EXPECT_TRUE(exists(root));
}

TEST_F(RemoveTreeTest, SingleFileAndEmptyFolder) {
    makeFile(at(u"/file"));
    makeFolder(at(u"/empty"));
    EXPECT_TRUE(removeTree(at(u"/file").c_str()));
    EXPECT_TRUE(removeTree(at(u"/empty").c_str()));
    EXPECT_FALSE(exists(at(u"/file")));
    EXPECT_FALSE(exists(at(u"/empty")));
}

TEST_F(RemoveTreeTest, DotNamesAndHiddenEntriesGoLikeAllOthers) {
    makeFolder(at(u"/tree"));
    for (const char16_t* name : {u"/tree/..x", u"/tree/.hidden", u"/tree/visible"})
        makeFile(at(name));
#if !BRALIX_WINDOWS
    // Windows drops trailing dots from a path, so there these names cannot be made with plain calls.
    makeFile(at(u"/tree/..."));
    makeFile(at(u"/tree/x."));
#endif
    makeFolder(at(u"/tree/.hidden folder"));
    makeFile(at(u"/tree/.hidden folder/.f"));
#if BRALIX_WINDOWS
    SetFileAttributesW(fs::path(at(u"/tree/visible")).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
#endif
    EXPECT_TRUE(removeTree(at(u"/tree").c_str()));
    EXPECT_FALSE(exists(at(u"/tree")));
}

#if BRALIX_WINDOWS
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows code under Wine makes no links: the build makes <folder>/folder-link, <folder>/file-link and
// <folder>/drive-link on the Unix side, each a tree holding a file and a link to <folder>/outside, to
// outside/keep, or to the file of the same path as the link on drive Y: (drive Z: is the Unix root).
// Each tree is there once per ctest run.
TEST(RemoveTreeLinks, LinksGoWithoutWhatTheyPointTo) {
    const char* unixFolder = getenv("BRALIX_TEST_UNIX_LINKS");
    ASSERT_NE(unixFolder, nullptr) << "run through ctest, which makes the links";
    std::u16string folder = u"Z:";
    for (const char* c = unixFolder; *c != '\0'; ++c)
        folder += *c == '/' ? u'\\' : static_cast<char16_t>(*c);
    auto exists = [](const std::u16string& path) {
        return attributesOf(path.c_str()) != ATTRIBUTES_NOT_FOUND;
    };
    // Under Wine a link to a file shows as a plain file, and a handle on a Unix link is a handle on what
    // it points to, whose final path lies outside the tree: the deletion is refused, so the link and
    // its tree stay and what it points to is kept.
    struct Case {
        const char16_t* tree;
        bool toAFolder;
        std::u16string kept;
    };
    std::u16string keep = folder + u"\\outside\\keep";
    std::u16string sameNameElsewhere = folder + u"\\other-drive" + folder.substr(2) + u"\\drive-link\\link";
    for (const Case& c : {Case{u"\\folder-link", true, keep}, Case{u"\\file-link", false, keep},
                          Case{u"\\drive-link", false, sameNameElsewhere}}) {
        std::u16string tree = folder + c.tree;
        SCOPED_TRACE(testing::Message() << std::string(tree.begin(), tree.end()));
        ASSERT_TRUE(exists(tree + u"\\file")) << "made once per ctest run";
        if (c.toAFolder || !underWine()) {
            uint32_t attributes = attributesOf((tree + u"\\link").c_str());
            ASSERT_EQ(attributes & ATTRIBUTE_REPARSE_POINT, ATTRIBUTE_REPARSE_POINT);
        }
        bool removed = removeTree(tree.c_str());
        EXPECT_FALSE(exists(tree + u"\\file"));
        if (underWine()) {
            EXPECT_FALSE(removed);
            EXPECT_TRUE(exists(tree)); // with the link in it
        } else {
            EXPECT_TRUE(removed);
            EXPECT_FALSE(exists(tree));
        }
        EXPECT_TRUE(exists(c.kept));
    }
}
#else
TEST_F(RemoveTreeTest, LinksGoWithoutWhatTheyPointTo) {
    makeFolder(at(u"/outside"));
    makeFile(at(u"/outside/keep"));
    makeFolder(at(u"/tree"));
    makeFile(at(u"/tree/file"));
    std::error_code error;
    fs::create_directory_symlink(fs::path(at(u"/outside")), fs::path(at(u"/tree/folder link")), error);
    ASSERT_FALSE(error) << error.message();
    fs::create_symlink(fs::path(at(u"/outside/keep")), fs::path(at(u"/tree/file link")), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(removeTree(at(u"/tree").c_str()));
    EXPECT_FALSE(exists(at(u"/tree")));
    EXPECT_TRUE(exists(at(u"/outside/keep")));
    // A link as the starting path goes itself too.
    fs::create_directory_symlink(fs::path(at(u"/outside")), fs::path(at(u"/link")), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(removeTree(at(u"/link").c_str()));
    EXPECT_FALSE(exists(at(u"/link")));
    EXPECT_TRUE(exists(at(u"/outside/keep")));
}
#endif

// About two thousand levels with a file every fifty: no stack frame and no open listing per level. It
// runs on a thread with a small stack, like an interruption handler's; the main thread has more.
TEST_F(RemoveTreeTest, DeepTreeOnASmallStack) {
#if BRALIX_WINDOWS
    // Wine looks up every component of a path on its own, so a deep tree costs the square of its
    // depth there; three hundred levels already need more than the small stack with a frame per level.
    size_t levels = 300;
#else
    size_t levels = std::min<size_t>(2000, (4093 - 2 - root.size()) / 2);
    ASSERT_GT(levels, 1900u);
#endif
    makeDeepTree(levels);
#if !BRALIX_WINDOWS
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
#endif
    bool removed = false;
    runOnSmallStack(256 * 1024, [&] { removed = removeTree(at(u"/d").c_str()); });
#if !BRALIX_WINDOWS
    setrlimit(RLIMIT_NOFILE, &limit);
#endif
    EXPECT_TRUE(removed);
    EXPECT_FALSE(exists(at(u"/d")));
}

#if !BRALIX_WINDOWS
// An application may make paths longer than any buffer of the launcher: they go all the same. (Under
// Wine every path also takes the Unix path of its drive, so such lengths cannot be made there.)
TEST_F(RemoveTreeTest, PathsLongerThanTheBuffersAreRemoved) {
    std::u16string deepest = makeFolderOfLength(4094);
    makeFileIn(deepest, "far"); // 4098 units
    makeFileIn(deepest.substr(0, deepest.rfind(PATH_SEPARATOR)), "near");
    EXPECT_TRUE(removeTree(root.c_str()));
    EXPECT_FALSE(exists(root));
}
#endif

#if BRALIX_WINDOWS
// What the application made read-only, a file and a folder, loses that attribute and goes; a file held
// open without delete sharing stays with every folder above it until a later call finds it closed.
TEST_F(RemoveTreeTest, ReadOnlyEntriesGoAndAHeldFileStaysUntilALaterCall) {
    makeFolder(at(u"/tree"));
    makeFolder(at(u"/tree/sub"));
    makeFile(at(u"/tree/sub/read-only"));
    makeFolder(at(u"/tree/read-only folder"));
    makeFile(at(u"/tree/read-only folder/inside"));
    ASSERT_TRUE(SetFileAttributesW(fs::path(at(u"/tree/sub/read-only")).c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(fs::path(at(u"/tree/read-only folder")).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(removeTree(at(u"/tree").c_str()));
    EXPECT_FALSE(exists(at(u"/tree")));

    makeFolder(at(u"/tree"));
    makeFolder(at(u"/tree/sub"));
    makeFile(at(u"/tree/sub/held"));
    makeFile(at(u"/tree/other"));
    HANDLE held = CreateFileW(fs::path(at(u"/tree/sub/held")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(removeTree(at(u"/tree").c_str()));
    EXPECT_TRUE(exists(at(u"/tree/sub/held")));
    EXPECT_FALSE(exists(at(u"/tree/other")));
    CloseHandle(held);
    EXPECT_TRUE(removeTree(at(u"/tree").c_str()));
    EXPECT_FALSE(exists(at(u"/tree")));
}
#else
// The walk runs as another user in a child (root reads and changes any folder).
void removeAsNobody(const std::u16string& tree, int expectedStatus) {
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(3);
            _exit(removeTree(tree.c_str()) ? 0 : 1);
        },
        testing::ExitedWithCode(expectedStatus), "");
}

void chownTree(const std::string& tree, uid_t user, gid_t group) {
    ASSERT_EQ(lchown(tree.c_str(), user, group), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        ASSERT_EQ(lchown(entry.path().c_str(), user, group), 0);
}

// Folders the owner made read-only or closed (modes 500, 000, 100) get the owner's rights back and go;
// a folder of mode 500 that a link points to keeps its mode.
TEST_F(RemoveTreeTest, ReadOnlyFoldersOfTheOwnerGoAndNothingOutsideChanges) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to walk as another user";
    makeFolder(at(u"/outside"));
    makeFolder(at(u"/tree"));
    for (const char16_t* folder : {u"/tree/r-x", u"/tree/r-x/deeper", u"/tree/none", u"/tree/x"}) {
        makeFolder(at(folder));
        makeFile(at(folder) + u"/f");
    }
    std::error_code error;
    fs::create_directory_symlink(fs::path(at(u"/outside")), fs::path(at(u"/tree/r-x/link")), error);
    ASSERT_FALSE(error) << error.message();
    std::string tree = fs::path(at(u"/tree")).string();
    chownTree(tree, 65534, 65534);
    ASSERT_EQ(lchown(fs::path(root).c_str(), 65534, 65534), 0); // where the tree itself goes
    ASSERT_EQ(chmod(fs::path(at(u"/outside")).c_str(), 0500), 0);
    for (const auto& [folder, mode] : {std::pair{u"/tree/r-x/deeper", 0500}, std::pair{u"/tree/r-x", 0500},
                                       std::pair{u"/tree/none", 0}, std::pair{u"/tree/x", 0100}})
        ASSERT_EQ(chmod(fs::path(at(folder)).c_str(), mode), 0);
    removeAsNobody(at(u"/tree"), 0);
    EXPECT_FALSE(exists(at(u"/tree")));
    struct stat outside;
    ASSERT_EQ(stat(fs::path(at(u"/outside")).c_str(), &outside), 0);
    EXPECT_EQ(outside.st_mode & 07777, 0500u);
}

// A folder of another user that cannot be listed: it and what is in it stay, the rest goes, and a
// later call, once it can be listed, removes everything.
TEST_F(RemoveTreeTest, UnreadableFolderOfAnotherUserStaysAndASecondCallResumes) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another user";
    makeFolder(at(u"/tree"));
    makeFolder(at(u"/tree/closed"));
    makeFile(at(u"/tree/closed/inside"));
    makeFile(at(u"/tree/open"));
    std::string tree = fs::path(at(u"/tree")).string();
    chownTree(tree, 65534, 65534);
    // The closed folder stays root's, so its rights cannot be given back.
    ASSERT_EQ(lchown(fs::path(at(u"/tree/closed")).c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(fs::path(root).c_str(), 0711), 0); // the other user passes through to the tree
    ASSERT_EQ(chmod(fs::path(at(u"/tree/closed")).c_str(), 0), 0);
    removeAsNobody(at(u"/tree"), 1);
    EXPECT_TRUE(exists(at(u"/tree/closed/inside")));
    EXPECT_FALSE(exists(at(u"/tree/open")));
    ASSERT_EQ(chmod(fs::path(at(u"/tree/closed")).c_str(), 0700), 0);
    EXPECT_TRUE(removeTree(at(u"/tree").c_str()));
    EXPECT_FALSE(exists(at(u"/tree")));
}
#endif

} // namespace
