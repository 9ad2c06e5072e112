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
            uint32_t error = 0;
            _exit(platformLockFolder(folder.c_str(), FOLDER_LOCK_ALONE, &lock, &error) ? 0
                  : error == ERROR_LOCK_HELD                                              ? 1
                                                                                       : 2);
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
    uint32_t error = 0;
    ASSERT_TRUE(platformCreateFolderLock(folder.c_str(), &own, &error)) << error;
    EXPECT_TRUE(fs::is_regular_file(path("run/.bralix-lock")));
    EXPECT_FALSE(fs::exists(path("run/.bralix-lock-new")));
    EXPECT_FALSE(anotherProcessCouldTakeIt());
    // A second instance shares it; the folder stays taken until both have let go.
    FolderLock second = 0;
    ASSERT_TRUE(platformLockFolder(folder.c_str(), FOLDER_LOCK_SHARED, &second, &error));
    platformUnlockFolder(own);
    EXPECT_FALSE(anotherProcessCouldTakeIt());
    platformUnlockFolder(second);
    EXPECT_TRUE(anotherProcessCouldTakeIt());
}

// Close-on-exec: a program the instance starts does not keep the folder by inheritance.
TEST_F(FolderLocks, TheLockIsNotPassedToStartedPrograms) {
    FolderLock own = 0;
    uint32_t error = 0;
    ASSERT_TRUE(platformCreateFolderLock(folder.c_str(), &own, &error));
    int flags = fcntl(static_cast<int>(own) - 1, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0);
    platformUnlockFolder(own);
}

TEST_F(FolderLocks, NoLockFileOrOneThatIsNotAPlainFileOfTheUserIsMissing) {
    uint32_t error = 0;
    FolderLock lock = 0;
    EXPECT_FALSE(platformLockFolder(folder.c_str(), FOLDER_LOCK_ALONE, &lock, &error));
    EXPECT_EQ(error, ERROR_MISSING);
    fs::create_directory(path("outside"));
    std::ofstream(path("outside/.bralix-lock")).put('x');
    fs::create_symlink(path("outside/.bralix-lock"), path("run/.bralix-lock"));
    EXPECT_FALSE(platformLockFolder(folder.c_str(), FOLDER_LOCK_ALONE, &lock, &error));
    fs::create_directory_symlink(path("outside"), path("link"));
    EXPECT_FALSE(platformLockFolder(widePath("link").c_str(), FOLDER_LOCK_ALONE, &lock, &error));
}

// Whoever held it alone removed it: a lock taken on a file no longer linked is no lock on the folder.
TEST_F(FolderLocks, ALockFileRemovedWhileWaitingCountsAsMissing) {
    FolderLock own = 0;
    uint32_t error = 0;
    ASSERT_TRUE(platformCreateFolderLock(folder.c_str(), &own, &error));
    pid_t pid = fork();
    if (pid == 0) {
        // Its copy of the parent's descriptor shares the parent's lock: the lock goes with the last copy.
        platformUnlockFolder(own);
        FolderLock lock = 0;
        uint32_t childError = 0;
        bool taken = platformLockFolder(folder.c_str(), FOLDER_LOCK_WAIT, &lock, &childError);
        _exit(!taken && childError == ERROR_MISSING ? 0 : 1);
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
