// The packer's rules that need no toolchain: names it refuses for Windows, and the archive's limit.
#include "archive.h"
#include "error.h"
#include "scratch.h"
#include "tree.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <stdlib.h>
#include <string>
#include <vector>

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
