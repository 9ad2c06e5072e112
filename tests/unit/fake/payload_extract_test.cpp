// Extraction over chosen system answers: the order of files, a failure the system reports only at
// the close, a stop requested between two writes, and the span of the unpacking around the files.
#include "fake_platform.h"
#include "payload/extract.h"
#include "payload/stream.h"
#include "test_archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class ExtractTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        folder = nativePath(u"C:\\T\\run");
        fakeAddFolder(folder);
        data = archive({{u"main.dll", std::string(70000, 'm')}, {u"lib\\a.txt", "a"}, {u"b.txt", "b"}});
        reader = openBlob(data.data(), data.size());
    }
    void TearDown() override {
        for (int32_t i = 0; i < extraction.folders.knownCount; i++)
            free(extraction.folders.known[i]);
    }
    std::u16string at(const std::u16string& name) { return folder + PATH_SEPARATOR + nativePath(name); }
    // A failed extraction comes back with its failure, its file closed and its stream released as
    // the launcher's failure path leaves them.
    ExtractOutcome extractOnce() {
        reader = openBlob(data.data(), data.size());
        std::atomic<bool> stop{false};
        ExtractOutcome outcome = extractFiles(&extraction, &reader, folder.c_str(), stop, &failure);
        if (outcome == EXTRACT_FAILED) {
            abandonExtraction(&extraction);
            closePayloadStream(&extraction.stream);
        }
        return outcome;
    }
    std::u16string folder;
    Bytes data;
    BlobReader reader;
    Extraction extraction = {};
    Failure failure = {};
};

TEST_F(ExtractTest, EveryFileInTableOrderBelowTheFolder) {
    checkFileTable(reader);
    EXPECT_EQ(extractOnce(), EXTRACT_DONE);
    EXPECT_EQ(fake.createdFiles,
              (std::vector<std::u16string>{at(u"main.dll"), at(u"lib\\a.txt"), at(u"b.txt")}));
    // The file-size signal is held off around every write, and given back before the application runs.
    EXPECT_EQ(fake.unpacking, (std::vector<std::u16string>{u"begin", u"create " + at(u"main.dll"),
                                                           u"create " + at(u"lib\\a.txt"),
                                                           u"create " + at(u"b.txt"), u"end"}));
    char16_t first[PATH_CAPACITY];
    firstEntryPath(openBlob(data.data(), data.size()), folder.c_str(), first);
    EXPECT_EQ(std::u16string(first), at(u"main.dll"));
}

// The run's folder is held by the anchor its record keeps: every folder and file made below it, and
// the end of the unpacking that lets go of the folders held on the way, are handed that anchor.
TEST_F(ExtractTest, EverythingBelowTheFolderGoesThroughTheRecordsAnchor) {
    ASSERT_EQ(platformOpenAnchor(folder.c_str(), &extraction.folders.anchor), 0u);
    FolderAnchor anchor = extraction.folders.anchor;
    std::atomic<bool> stop{false};
    checkFileTable(reader);
    EXPECT_EQ(extractFiles(&extraction, &reader, folder.c_str(), stop, &failure), EXTRACT_DONE);
    // The folder itself (not yet remembered), main.dll, lib, lib\a.txt and b.txt; then the end.
    EXPECT_EQ(fake.createDirectoryCalls, (std::vector<std::u16string>{folder, at(u"lib")}));
    EXPECT_EQ(fake.anchorsUsed, std::vector<FolderAnchor>(6, anchor));
    EXPECT_NE(anchor, 0u);
}

// Some file systems (network ones, quotas) report a failed write only when the file is closed.
TEST_F(ExtractTest, AFailureReportedAtTheCloseIsTheUnpackError) {
    fake.errorTexts[28] = "There is not enough space on the disk.\r\n";
    fake.closeError = 28;
    EXPECT_EQ(extractOnce(), EXTRACT_FAILED);
    EXPECT_EQ(fake.createdFiles, (std::vector<std::u16string>{at(u"main.dll")}));
    EXPECT_EXIT(
        reportFailure(&failure), testing::ExitedWithCode(2),
        "^Error, couldn't unpack file to target path\\. \\(\\[Error 28\\] There is not enough space on "
        "the disk\\.\\)\n$");
}

// A stream that cannot be decoded comes back as its failure, the file it was filling closed.
TEST_F(ExtractTest, ADecodeFaultIsGivenBackAsTheDecodeMessage) {
    data[reader.tableEnd - data.data()] ^= 0xFF; // the frame's magic number
    EXPECT_EQ(extractOnce(), EXTRACT_FAILED);
    EXPECT_EQ(failure.kind, FAILURE_MESSAGE);
    EXPECT_STREQ(failure.message, "Error, couldn't decode attached data.");
    EXPECT_EQ(extraction.openEntry, 0u);
}

// An interruption stops the extraction between two writes; nothing more is created.
TEST_F(ExtractTest, AStopEndsTheExtractionAtTheNextWrite) {
    std::atomic<bool> stop{true};
    EXPECT_EQ(extractFiles(&extraction, &reader, folder.c_str(), stop, &failure), EXTRACT_STOPPED);
    EXPECT_TRUE(fake.createdFiles.empty());
    EXPECT_EQ(fake.unpacking, (std::vector<std::u16string>{u"begin", u"end"}));
    closePayloadStream(&extraction.stream);
}

// A file that cannot be made because descriptors ran out says so; any other refusal keeps the
// message that names the file.
TEST_F(ExtractTest, RunningOutOfDescriptorsIsNamed) {
    fake.errorTexts[ERROR_OUT_OF_DESCRIPTORS] = "Too many open files\n";
    fake.createError = ERROR_OUT_OF_DESCRIPTORS;
    std::string line = "^Error, couldn't unpack file to target path\\. \\(\\[Error " +
                       std::to_string(ERROR_OUT_OF_DESCRIPTORS) + "\\] Too many open files\\)\n$";
    EXPECT_EQ(extractOnce(), EXTRACT_FAILED);
    EXPECT_EXIT(reportFailure(&failure), testing::ExitedWithCode(2), line);
    fake.createError = ERROR_NOT_PERMITTED;
    EXPECT_EQ(extractOnce(), EXTRACT_FAILED);
    EXPECT_EXIT(reportFailure(&failure), testing::ExitedWithCode(2),
                "^Error, failed to open '.*main\\.dll' for writing\\.\n$");
}

} // namespace
