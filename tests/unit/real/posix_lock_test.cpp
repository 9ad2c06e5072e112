#include "platform/platform.h"

#if !BRALIX_WINDOWS

#include "posix_scratch.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FolderLocks : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        fs::create_directory(path("run"));
        folder = widePath("run");
    }
    // Whether another process could take the folder's lock alone now: locks of one process's own
    // descriptors are told apart too, but a second process is what a later run is.
    bool anotherProcessCouldTakeIt() {
        pid_t pid = fork();
        if (pid == 0) {
            FolderLock lock = 0;
            PlatformError error = platformLockFolder(folder.c_str(), FOLDER_LOCK_ALONE, &lock);
            _exit(error == 0 ? 0 : error == ERROR_LOCK_HELD ? 1 : 2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << status;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::u16string folder;
};

TEST_F(FolderLocks, AHeldLockKeepsOthersOutUntilItIsGivenUp) {
    FolderLock own = 0;
    ASSERT_EQ(platformCreateFolderLock(folder.c_str(), &own), 0u);
    EXPECT_TRUE(fs::is_regular_file(path("run/.bralix-lock")));
    EXPECT_FALSE(fs::exists(path("run/.bralix-lock-new")));
    EXPECT_FALSE(anotherProcessCouldTakeIt());
    // A second instance shares it; the folder stays taken until both have let go.
    FolderLock second = 0;
    ASSERT_EQ(platformLockFolder(folder.c_str(), FOLDER_LOCK_SHARED, &second), 0u);
    platformUnlockFolder(own);
    EXPECT_FALSE(anotherProcessCouldTakeIt());
    platformUnlockFolder(second);
    EXPECT_TRUE(anotherProcessCouldTakeIt());
}

// Close-on-exec: a program the instance starts does not keep the folder by inheritance.
TEST_F(FolderLocks, TheLockIsNotPassedToStartedPrograms) {
    FolderLock own = 0;
    ASSERT_EQ(platformCreateFolderLock(folder.c_str(), &own), 0u);
    int flags = fcntl(static_cast<int>(own) - 1, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0);
    platformUnlockFolder(own);
}

TEST_F(FolderLocks, NoLockFileOrOneThatIsNotAPlainFileOfTheUserIsMissing) {
    FolderLock lock = 0;
    EXPECT_EQ(platformLockFolder(folder.c_str(), FOLDER_LOCK_ALONE, &lock), ERROR_MISSING);
    fs::create_directory(path("outside"));
    std::ofstream(path("outside/.bralix-lock")).put('x');
    fs::create_symlink(path("outside/.bralix-lock"), path("run/.bralix-lock"));
    EXPECT_NE(platformLockFolder(folder.c_str(), FOLDER_LOCK_ALONE, &lock), 0u);
    fs::create_directory_symlink(path("outside"), path("link"));
    EXPECT_NE(platformLockFolder(widePath("link").c_str(), FOLDER_LOCK_ALONE, &lock), 0u);
}

// Whoever held it alone removed it: a lock taken on a file no longer linked is no lock on the folder.
TEST_F(FolderLocks, ALockFileRemovedWhileWaitingCountsAsMissing) {
    FolderLock own = 0;
    ASSERT_EQ(platformCreateFolderLock(folder.c_str(), &own), 0u);
    pid_t pid = fork();
    if (pid == 0) {
        // Its copy of the parent's descriptor shares the parent's lock: the lock goes with the last copy.
        platformUnlockFolder(own);
        FolderLock lock = 0;
        _exit(platformLockFolder(folder.c_str(), FOLDER_LOCK_WAIT, &lock) == ERROR_MISSING ? 0 : 1);
    }
    usleep(200 * 1000);
    fs::remove(path("run/.bralix-lock"));
    platformUnlockFolder(own);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace

#endif
