// The parent's unpacking over chosen system answers: a failure comes back to the launcher, which
// removes what the run made before the line is written.
#include "fake_platform.h"
#include "launcher/launcher.h"
#include "paths/text.h"
#include "payload/extract.h"
#include "test_archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class UnpackTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        readOwnPath(&run.ownPath);
        temp = nativePath(u"C:\\T");
        fakeAddFolder(temp);
        wideCopy(run.targetDirectory, PATH_CAPACITY, (temp + nativePath(u"\\onefile_1")).c_str());
        run.removeTargetOnExit = false;
        run.interruptInProgress = false;
        run.extraction.folders.knownCount = 0;
        run.extraction.openEntry = 0;
        data = archive({{u"main.dll", "main"}, {u"lib\\a.txt", "abc"}});
        reader = openBlob(data.data(), data.size());
        checkFileTable(reader);
    }
    std::u16string temp;
    Bytes data;
    BlobReader reader;
};

// The folder, its lock and the files written so far are gone when the process ends with the line.
TEST_F(UnpackTest, AFailureInTheFolderRemovesItBeforeTheLine) {
    struct Case {
        uint32_t closeError;
        uint32_t createError;
        const char* line;
    };
    const Case cases[] = {
        {28, 0, "Error, couldn't unpack file to target path\\. \\(\\[Error 28\\] There is not enough space"},
        {0, ERROR_NOT_PERMITTED, "Error, failed to open '.*main\\.dll' for writing\\."},
    };
    for (const Case& c : cases) {
        fake.errorTexts[28] = "There is not enough space on the disk.\r\n";
        fake.closeError = c.closeError;
        fake.createError = c.createError;
        fake.reportCallsAtEnd = true;
        std::string files = std::to_string(fake.files.size());
        EXPECT_EXIT(unpackRunFolder(reader), testing::ExitedWithCode(2),
                    std::string("^") + c.line + ".*\ncalls:\nfiles: " + files + "\n$");
    }
}

// Without a failure the folder holds every file and stays for the child.
TEST_F(UnpackTest, AWholeUnpackingLeavesTheFolderToTheRun) {
    unpackRunFolder(reader);
    EXPECT_TRUE(run.removeTargetOnExit);
    std::u16string folder = run.targetDirectory;
    EXPECT_EQ(fake.files.count(folder), 1u);
    EXPECT_EQ(fake.createdFiles, (std::vector<std::u16string>{folder + PATH_SEPARATOR + u"main.dll",
                                                              folder + nativePath(u"\\lib\\a.txt")}));
}

} // namespace
