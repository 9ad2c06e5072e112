// Extraction over chosen system answers: the order of files, a failure the system reports only at
// the close, a stop requested between two writes, and the span of the unpacking around the files;
// with several writers, the first failure in table order and a stop that waits for every writer.
#include "fake_platform.h"
#include "payload/extract.h"
#include "payload/stream.h"
#include "test_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// ---- several writers ----

// Enough small files in three folders for writers to start, one larger than a writer takes (written
// by the unpacking thread), and a name repeated after writers took its first file.
constexpr int WRITERS_FILES = 48;
constexpr int LARGE_FILE = 40;
constexpr int REPEATED_FILE = 38; // names the same file as entry 34, while it is still being made

class WritersTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        fake.threads = true;
        fake.processors = 8;
        folder = nativePath(u"C:\\T\\run");
        fakeAddFolder(folder);
        for (int i = 0; i < WRITERS_FILES; i++)
            files.push_back({name(i), std::string(100 + i, static_cast<char>('a' + i % 26))});
        files[LARGE_FILE] = {u"big.bin", std::string(WRITE_JOB_BYTES + 1, 'b')};
        files[REPEATED_FILE] = {name(34), "the later entry"};
        data = archive(files);
        reader = openBlob(data.data(), data.size());
    }
    void TearDown() override {
        for (int32_t i = 0; i < extraction.folders.knownCount; i++)
            free(extraction.folders.known[i]);
    }
    static std::u16string name(int i) {
        std::string text = "d" + std::to_string(i % 3) + "\\f" + std::to_string(i) + ".txt";
        return std::u16string(text.begin(), text.end());
    }
    std::u16string at(int i) { return folder + PATH_SEPARATOR + nativePath(files[i].first); }
    // Whether "create" of one entry came before "done" of another (a slow creation) in unpacking.
    bool createdWhileSlow(int created, int slow) {
        const std::vector<std::u16string>& calls = fake.unpacking;
        auto create = std::find(calls.begin(), calls.end(), u"create " + at(created));
        auto done = std::find(calls.begin(), calls.end(), u"done " + at(slow));
        return create != calls.end() && done != calls.end() && create < done;
    }
    std::vector<std::pair<std::u16string, std::string>> files;
    std::u16string folder;
    Bytes data;
    BlobReader reader;
    Extraction extraction = {};
    Failure failure = {};
    std::atomic<bool> stop{false};
};

TEST_F(WritersTest, EveryFileWholeAndTheLaterOfARepeatedNameWins) {
    fake.slowCreates = {at(34)};
    ASSERT_EQ(extractFiles(&extraction, &reader, folder.c_str(), stop, &failure), EXTRACT_DONE);
    EXPECT_EQ(extraction.pool, nullptr);
    for (int i = 0; i < WRITERS_FILES; i++) {
        if (i == 34)
            continue;
        EXPECT_EQ(fake.fileContents[at(i)], files[i].second) << i;
    }
    EXPECT_EQ(fake.fileContents[at(34)], "the later entry");
    // Files after the slow one were made meanwhile: writers ran beside each other.
    EXPECT_TRUE(createdWhileSlow(36, 34));
}

// Whichever failure happens first in time, the one reported is the first in table order; the
// unpacking thread's own (the large file) counts only when no writer failed before it.
struct FirstFailureCase {
    const char* name;
    int slow;
    std::vector<int> failing;
    int reported;
};

const FirstFailureCase FIRST_FAILURE_CASES[] = {
    {"AnEarlierWriterFailingLater", 35, {35, 37}, 35},
    {"AWriterBeforeTheUnpackingThread", 35, {35, LARGE_FILE}, 35},
    {"TheUnpackingThreadAlone", -1, {LARGE_FILE}, LARGE_FILE},
};

class FirstFailureTest : public WritersTest, public testing::WithParamInterface<FirstFailureCase> {};

TEST_P(FirstFailureTest, IsTheOneReported) {
    const FirstFailureCase& c = GetParam();
    if (c.slow >= 0)
        fake.slowCreates = {at(c.slow)};
    for (int i : c.failing)
        fake.createErrors[at(i)] = ERROR_NOT_PERMITTED;
    ASSERT_EQ(extractFiles(&extraction, &reader, folder.c_str(), stop, &failure), EXTRACT_FAILED);
    EXPECT_EQ(extraction.pool, nullptr);
    EXPECT_EQ(failure.kind, FAILURE_OPEN_FOR_WRITING);
    EXPECT_EQ(std::u16string(failure.path), at(c.reported));
    if (c.slow >= 0) {
        EXPECT_TRUE(createdWhileSlow(c.failing[1], c.slow));
    }
    abandonExtraction(&extraction);
    closePayloadStream(&extraction.stream);
}

INSTANTIATE_TEST_SUITE_P(Writers, FirstFailureTest, testing::ValuesIn(FIRST_FAILURE_CASES),
                         [](const testing::TestParamInfo<FirstFailureCase>& info) {
                             return info.param.name;
                         });

// An interruption while a writer is busy: nothing more is written, and the extraction returns only
// once that writer is done, so that nothing is made behind the removal that follows.
TEST_F(WritersTest, AStopReturnsOnceEveryWriterIsDone) {
    fake.slowCreates = {at(33)};
    fake.stopAt = at(33);
    fake.stopFlag = &stop;
    ASSERT_EQ(extractFiles(&extraction, &reader, folder.c_str(), stop, &failure), EXTRACT_STOPPED);
    EXPECT_EQ(extraction.pool, nullptr);
    std::vector<std::u16string> calls = fake.unpacking;
    EXPECT_NE(std::find(calls.begin(), calls.end(), u"done " + at(33)), calls.end());
    EXPECT_EQ(calls.back(), u"end");
    // The file being made when the stop came gets no bytes.
    EXPECT_EQ(fake.fileContents[at(33)], "");
    fakeSleep(50);
    EXPECT_EQ(fake.unpacking, calls);
    closePayloadStream(&extraction.stream);
}

} // namespace
