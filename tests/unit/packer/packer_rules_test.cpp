// The packer's rules that need no toolchain: names it refuses for Windows, and the archive's limit.
#include "archive.h"
#include "error.h"
#include "scratch.h"
#include "tree.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <stdlib.h>
#include <string>
#include <vector>
#include <zstd.h>

namespace fs = std::filesystem;

namespace {

struct DeviceCase {
    std::u16string name;
    bool device;
};

// tests/cases/device_names.txt, the table the launcher's tests read too.
std::vector<DeviceCase> deviceCases() {
    std::ifstream in(BRALIX_TEST_CASES "/device_names.txt");
    EXPECT_TRUE(in.good());
    std::vector<DeviceCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t open = line.find(" \"");
        std::u16string name;
        for (size_t i = open + 2; i + 1 < line.size(); i++) {
            if (line.compare(i, 2, "\\u") == 0) {
                name += static_cast<char16_t>(std::stoul(line.substr(i + 2, 4), nullptr, 16));
                i += 5;
            } else {
                name += static_cast<char16_t>(static_cast<unsigned char>(line[i]));
            }
        }
        cases.push_back({name, line.compare(0, open, "device") == 0});
    }
    EXPECT_GT(cases.size(), 0u);
    return cases;
}

} // namespace

TEST(WindowsNames, DeviceNamesOfTheSharedTableAndNoOthersAreRefused) {
    for (const DeviceCase& row : deviceCases()) {
        std::string problem = windowsNameProblem(row.name);
        SCOPED_TRACE(problem);
        EXPECT_EQ(problem.find("is the Windows device name") == 0, row.device);
        // A plain row is a name Windows creates.
        EXPECT_EQ(problem.empty(), !row.device);
    }
}

// The compressed size is known only while it is written: the pack stops as soon as it passes.
TEST(ArchiveLimit, AnArchiveGrowingPastTheLimitStopsThePack) {
    Scratch scratch;
    fs::path source = scratch.path / "noise";
    std::vector<char> noise(1 << 20);
    std::mt19937 random(7);
    for (char& byte : noise)
        byte = static_cast<char>(random());
    std::ofstream(source, std::ios::binary).write(noise.data(), static_cast<std::streamsize>(noise.size()));
    std::vector<PackEntry> entries = {{source, u"noise", noise.size()}};
    auto none = [](uint64_t, uint64_t) {};
    fs::path archive = scratch.path / "archive";
    try {
        writeArchive(entries, {1, std::nullopt}, archive, none, ArchiveLimit{500000, "a test launcher"});
        ADD_FAILURE() << "no refusal";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(),
                     "the archive grew past 500,000 bytes while it was compressed: a test launcher "
                     "carries an archive of at most 500,000 bytes");
    }
    // Room for the whole archive: written in full.
    ArchiveSummary summary =
        writeArchive(entries, {1, std::nullopt}, archive, none, ArchiveLimit{2 << 20, "a test launcher"});
    EXPECT_EQ(fs::file_size(archive), summary.archiveSize);
    EXPECT_GT(summary.archiveSize, 500000u);
    // The limit holds the whole archive, trailer included.
    EXPECT_THROW(writeArchive(entries, {1, std::nullopt}, archive, none,
                              ArchiveLimit{summary.archiveSize - 1, "a test launcher"}),
                 InputError);
    EXPECT_NO_THROW(writeArchive(entries, {1, std::nullopt}, archive, none,
                                 ArchiveLimit{summary.archiveSize, "a test launcher"}));
}

// The job layout decides the frame's bytes: it follows the content's size and window alone, in an even
// number of jobs of about a window, and each job's overlap never exceeds a job.
TEST(JobLayout, EvenJobsOfAboutAWindowWhateverTheContent) {
    constexpr uint64_t MIB = uint64_t(1) << 20;
    struct Case {
        uint64_t total;
        int windowLog;
        uint64_t jobs; // 0: not pinned
    };
    const Case cases[] = {
        {uint64_t(20.7 * MIB), 23, 2}, // up to three windows: two jobs
        {6 * MIB, 20, 6},              // a 1 MiB window: a job of a window each
        {100 * MIB, 23, 12},
        {100 << 10, 23, 1}, // less than the smallest job: one
        {0, 10, 0},
        {5 * MIB / 2, 20, 0},
        {3 * 1024 * MIB, 27, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.total) + " bytes at window log " + std::to_string(row.windowLog));
        JobLayout layout = jobLayout(row.total, row.windowLog);
        EXPECT_GE(layout.jobSize, MIB);
        EXPECT_LE(layout.jobSize, 32 * MIB);
        uint64_t jobs = (row.total + layout.jobSize - 1) / layout.jobSize;
        if (row.jobs) {
            EXPECT_EQ(jobs, row.jobs);
        }
        // zstd starts each job from the last 2^-(9 - overlapLog) of the window.
        uint64_t window = uint64_t(1) << row.windowLog;
        while (window / 2 >= row.total && window > 1024)
            window /= 2;
        EXPECT_LE(window >> (9 - layout.overlapLog), layout.jobSize);
        EXPECT_GE(layout.overlapLog, 2);
        EXPECT_LE(layout.overlapLog, 7);
        // The same again: nothing but the arguments decides it.
        JobLayout again = jobLayout(row.total, row.windowLog);
        EXPECT_EQ(again.jobSize, layout.jobSize);
        EXPECT_EQ(again.overlapLog, layout.overlapLog);
    }
}

// The archive's bytes do not depend on the worker count, which needs a libzstd with workers: one
// without them writes another frame (the Linux and the Windows packers would then differ).
TEST(ArchiveBytes, TheSameForAnyWorkerCountWithALibzstdThatHasWorkers) {
    ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    ASSERT_FALSE(ZSTD_isError(workers.error));
    EXPECT_GT(workers.upperBound, 1);
    // Three jobs of 1 MiB at a 1 MiB window, in memory.
    std::string text;
    std::mt19937 random(11);
    while (text.size() < (3u << 20))
        text += std::to_string(random() % 5000) + " ";
    std::vector<PackEntry> entries = {{"a", u"a", text.size()}, {"b", u"b\\c", 5}};
    auto compose = [&](int count) {
        std::vector<unsigned char> out;
        ArchiveSink sink{
            [&out](const void* data, size_t size) {
                out.insert(out.end(), static_cast<const unsigned char*>(data),
                           static_cast<const unsigned char*>(data) + size);
            },
            [&out](uint64_t at, const void* data, size_t size) { std::memcpy(out.data() + at, data, size); }};
        OpenEntry open = [&text](const PackEntry& entry) -> EntryReader {
            auto at = std::make_shared<size_t>(0);
            std::string content = entry.name == u"a" ? text : "fifth";
            return [content, at](unsigned char* buffer, size_t size) {
                size_t n = std::min(size, content.size() - *at);
                std::memcpy(buffer, content.data() + *at, n);
                *at += n;
                return n;
            };
        };
        composeArchive(
            entries, {3, 20, count}, sink, open, [](uint64_t, uint64_t) {}, std::nullopt);
        return out;
    };
    std::vector<unsigned char> one = compose(1);
    EXPECT_EQ(compose(2), one);
    EXPECT_EQ(compose(4), one);
    // An entry whose size is not the one the tree saw is refused.
    entries[1].size = 4;
    EXPECT_THROW(compose(1), InputError);
}
