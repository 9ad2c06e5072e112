// Launchers laid out from made-up stubs of both targets by the packer's own code, then "loaded" the way
// the system maps them (each segment or section at its address) and searched by the launcher's own
// finder: what one writes the other must find, the headers must stay consistent, and a stub of another
// release or none at all is refused.
#include "archive.h"
#include "error.h"
#include "resources.h"
#include "stub.h"

#include "format/locator.h"
#include "format/stub.h"
#include "payload/carried.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

uint64_t get(const Bytes& data, uint64_t at, int bytes) {
    return getLittleEndian(data, at, bytes);
}

void put(Bytes& data, uint64_t at, uint64_t value, int bytes) {
    putLittleEndian(data, at, value, bytes);
}

const std::string RELEASE = "9.8.7";

void putRecord(Bytes& stub, uint64_t at, const std::string& release = RELEASE,
               uint32_t format = STUB_FORMAT) {
    std::memcpy(stub.data() + at, STUB_MAGIC, STUB_MAGIC_SIZE);
    put(stub, at + STUB_FORMAT_AT, format, 4);
    std::memcpy(stub.data() + at + STUB_RELEASE_AT, release.data(), release.size());
}

// A PIE with its headers and record in a read-only segment, code after it, data with .bss last, two
// notes (one also mapped by PT_GNU_PROPERTY) and the headers' other entries.
constexpr uint64_t ELF_RECORD_AT = 0x800;

Bytes elfStub() {
    Bytes stub(0x3100, 0);
    std::memcpy(stub.data(),
                "\x7f"
                "ELF",
                4);
    stub[4] = 2;
    stub[5] = 1;
    put(stub, 18, 62, 2);
    put(stub, 32, 64, 8);
    put(stub, 54, 56, 2);
    struct {
        uint32_t type, flags;
        uint64_t offset, address, size, memory, align;
    } segments[] = {{6, 4, 64, 64, 56 * 9, 56 * 9, 8},
                    {1, 4, 0, 0, 0x1000, 0x1000, 0x1000},
                    {1, 5, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000},
                    {1, 6, 0x2000, 0x2000, 0x1100, 0x5000, 0x1000},
                    {4, 4, 0x300, 0x300, 0x20, 0x20, 8},
                    {4, 4, 0x320, 0x320, 0x40, 0x40, 4},
                    {0x6474E553, 4, 0x300, 0x300, 0x20, 0x20, 8},
                    {0x6474E551, 6, 0, 0, 0, 0, 16},
                    {2, 6, 0x2000, 0x2000, 0x100, 0x100, 8}};
    put(stub, 56, std::size(segments), 2);
    for (size_t i = 0; i < std::size(segments); i++) {
        uint64_t at = 64 + 56 * i;
        put(stub, at, segments[i].type, 4);
        put(stub, at + 4, segments[i].flags, 4);
        put(stub, at + 8, segments[i].offset, 8);
        put(stub, at + 16, segments[i].address, 8);
        put(stub, at + 24, segments[i].address, 8);
        put(stub, at + 32, segments[i].size, 8);
        put(stub, at + 40, segments[i].memory, 8);
        put(stub, at + 48, segments[i].align, 8);
    }
    putRecord(stub, ELF_RECORD_AT);
    return stub;
}

// A PE32+ image: headers, .text, .rdata holding the record, .bss.
constexpr uint64_t PE_RECORD_AT = 0x600 + 0x40;
constexpr uint64_t PE_OPTIONAL = 0x40 + 4 + 20;

Bytes peStub() {
    Bytes stub(0x800, 0);
    stub[0] = 'M';
    stub[1] = 'Z';
    put(stub, 0x3C, 0x40, 4);
    std::memcpy(stub.data() + 0x40, "PE\0\0", 4);
    put(stub, 0x44, 0x8664, 2);
    put(stub, 0x46, 3, 2);
    put(stub, 0x44 + 16, 240, 2);
    put(stub, PE_OPTIONAL, 0x20B, 2);
    put(stub, PE_OPTIONAL + 32, 0x1000, 4);
    put(stub, PE_OPTIONAL + 36, 0x200, 4);
    put(stub, PE_OPTIONAL + 56, 0x4000, 4);
    put(stub, PE_OPTIONAL + 60, 0x400, 4);
    put(stub, PE_OPTIONAL + 68, 3, 2);
    put(stub, PE_OPTIONAL + 108, 16, 4);
    struct {
        const char* name;
        uint32_t virtualSize, address, rawSize, rawAt;
    } sections[] = {{".text", 0x100, 0x1000, 0x200, 0x400},
                    {".rdata", 0x180, 0x2000, 0x200, 0x600},
                    {".bss", 0x800, 0x3000, 0, 0}};
    for (size_t i = 0; i < std::size(sections); i++) {
        uint64_t at = PE_OPTIONAL + 240 + 40 * i;
        std::memcpy(stub.data() + at, sections[i].name, std::strlen(sections[i].name));
        put(stub, at + 8, sections[i].virtualSize, 4);
        put(stub, at + 12, sections[i].address, 4);
        put(stub, at + 16, sections[i].rawSize, 4);
        put(stub, at + 20, sections[i].rawAt, 4);
    }
    putRecord(stub, PE_RECORD_AT);
    return stub;
}

// The launcher file: head, archive, tail, padding.
struct Launcher {
    LauncherPlan plan;
    Bytes file;
};

const CarriedTexts TEXTS = {u"{TEMP}/x_{PID}", u"Acme", u"Rocket \u00e9", u"1.2", u"0123456789abcdef", true};

Launcher makeLauncher(const Bytes& stub, Target target, const Bytes& archive) {
    Launcher made{planLauncher(stub, target, "'stub'", RELEASE), {}};
    if (target == Target::Windows)
        placeResources(&made.plan,
                       {true, 1700000000,
                        resourceSection(static_cast<uint32_t>(made.plan.resourceAddress), Bytes(92, 7), {})});
    Bytes carried = archive;
    Bytes tail = carriedTail(archive.size(), TEXTS);
    carried.insert(carried.end(), tail.begin(), tail.end());
    PeChecksum checksum;
    // In uneven pieces, as a file is read.
    for (size_t at = 0; at < carried.size(); at += 333)
        addToChecksum(&checksum, carried.data() + at, std::min<size_t>(333, carried.size() - at));
    uint64_t padding = finishLauncher(&made.plan, carried.size(), checksum);
    made.file = made.plan.head;
    EXPECT_EQ(made.file.size(), made.plan.carriedAt);
    made.file.insert(made.file.end(), carried.begin(), carried.end());
    made.file.resize(made.file.size() + padding, 0);
    return made;
}

// The image as the system maps it: ELF segments' file bytes at their addresses (from the segment
// at offset 0), PE headers and sections' raw bytes at theirs.
Bytes loaded(const Bytes& file) {
    Bytes image;
    auto place = [&](uint64_t address, uint64_t offset, uint64_t size) {
        if (image.size() < address + size)
            image.resize(address + size, 0);
        std::memcpy(image.data() + address, file.data() + offset, size);
    };
    if (file[0] == 0x7F) {
        for (uint64_t i = 0; i < get(file, 56, 2); i++) {
            uint64_t at = get(file, 32, 8) + 56 * i;
            if (get(file, at, 4) == 1)
                place(get(file, at + 16, 8), get(file, at + 8, 8), get(file, at + 32, 8));
        }
    } else {
        place(0, 0, get(file, PE_OPTIONAL + 60, 4));
        uint64_t table = PE_OPTIONAL + get(file, 0x44 + 16, 2);
        for (uint64_t i = 0; i < get(file, 0x46, 2); i++) {
            uint64_t at = table + 40 * i;
            uint64_t rawSize = std::min(get(file, at + 16, 4), get(file, at + 8, 4));
            place(get(file, at + 12, 4), get(file, at + 20, 4), rawSize);
        }
    }
    image.resize(image.size() + 0x1000, 0);
    return image;
}

uint64_t recordAt(Target target) {
    return target == Target::Linux ? ELF_RECORD_AT : PE_RECORD_AT;
}

// What the launcher reads from its own record.
bool findInImage(const Bytes& file, Target target, CarriedData* found) {
    Bytes image = loaded(file);
    return findCarriedData(image.data(), get(file, recordAt(target) + STUB_OFFSET_AT, 8),
                           get(file, recordAt(target) + STUB_SIZE_AT, 8), found);
}

class StubTargets : public testing::TestWithParam<Target> {};

Bytes stubFor(Target target) {
    return target == Target::Linux ? elfStub() : peStub();
}

Bytes sampleArchive(size_t size) {
    Bytes archive(size);
    for (size_t i = 0; i < size; i++)
        archive[i] = static_cast<unsigned char>(i * 7 + 3);
    return archive;
}

TEST_P(StubTargets, TheLauncherFindsWhatThePackerPlaced) {
    // Odd and even sizes: the texts after the archive stay aligned.
    for (size_t size : {1, 4096, 77777}) {
        Bytes archive = sampleArchive(size);
        Launcher made = makeLauncher(stubFor(GetParam()), GetParam(), archive);
        CarriedData found{};
        ASSERT_TRUE(findInImage(made.file, GetParam(), &found)) << size;
        ASSERT_EQ(found.archiveSize, size);
        EXPECT_EQ(0, std::memcmp(found.archive, archive.data(), size));
        const std::u16string* texts[] = {&TEXTS.spec, &TEXTS.company, &TEXTS.product, &TEXTS.version,
                                         &TEXTS.archiveId};
        for (int i = 0; i < LOCATOR_TEXTS; i++)
            EXPECT_EQ(std::u16string(found.texts[i]), *texts[i]);
        EXPECT_TRUE(found.keepsCache);
        // The range starts on a page of its own: the stream releases whole pages of it.
        EXPECT_EQ(get(made.file, recordAt(GetParam()) + STUB_OFFSET_AT, 8) % 4096, 0u);
    }
}

// Bytes the launcher must not trust: a record that points beyond the mapped range or into the
// headers, a locator or text damaged.
TEST_P(StubTargets, TheLauncherRefusesWhatItsHeadersDoNotMap) {
    Launcher made = makeLauncher(stubFor(GetParam()), GetParam(), sampleArchive(5000));
    uint64_t record = recordAt(GetParam());
    uint64_t offset = get(made.file, record + STUB_OFFSET_AT, 8),
             size = get(made.file, record + STUB_SIZE_AT, 8);
    struct Case {
        const char* what;
        uint64_t offset, size;
        int damage; // -1: none; else a byte of the locator to change (from its start)
    } cases[] = {{"one byte more than the segment", offset, size + 0x1000, -1},
                 {"shifted past its end", offset + 8, size, -1},
                 {"nothing at all", 0, 0, -1},
                 {"the headers' range", 0, 0x200, -1},
                 {"a size of 2^64 - 1", offset, ~uint64_t(0), -1},
                 {"a damaged magic", offset, size, 3},
                 {"an archive reaching the locator", offset, size, int(LOCATOR_ARCHIVE_SIZE_AT)},
                 {"a text offset that points forward", offset, size, int(LOCATOR_TEXTS_AT + 7)},
                 {"a flag offset of zero", offset, size, int(LOCATOR_KEEPS_AT + 7)}};
    for (const Case& c : cases) {
        Bytes file = made.file;
        put(file, record + STUB_OFFSET_AT, c.offset, 8);
        put(file, record + STUB_SIZE_AT, c.size, 8);
        if (c.damage >= 0) {
            uint64_t locator = made.plan.carriedAt + size - LOCATOR_SIZE;
            file[locator + c.damage] =
                c.damage == int(LOCATOR_ARCHIVE_SIZE_AT) ? 0xFF : file[locator + c.damage] ^ 0x80;
            if (c.damage == int(LOCATOR_KEEPS_AT + 7))
                put(file, locator + LOCATOR_KEEPS_AT, 0, 8);
        }
        CarriedData found{};
        EXPECT_FALSE(findInImage(file, GetParam(), &found)) << c.what;
    }
    // A text without its zero before the locator.
    Bytes file = made.file;
    uint64_t locator = made.plan.carriedAt + size - LOCATOR_SIZE;
    uint64_t id = locator + get(file, locator + LOCATOR_TEXTS_AT + 8 * 4, 8);
    for (uint64_t at = id; at < locator; at++)
        file[at] = 'x';
    CarriedData found{};
    EXPECT_FALSE(findInImage(file, GetParam(), &found));
}

TEST_P(StubTargets, AStubOfAnotherReleaseOrNoneIsRefused) {
    struct Case {
        const char* what;
        std::string release;
        uint32_t format;
        bool record;
        const char* message;
    } cases[] = {
        {"another release", "9.8.6", STUB_FORMAT, true,
         "the launcher stub 'stub' was built for bralix-pack '9.8.6' (stub format 1), this is bralix-pack "
         "'9.8.7' "
         "(stub format 1): install the stubs that were built with this bralix-pack beside it"},
        {"another format", RELEASE, STUB_FORMAT + 1, true, "(stub format 2), this is bralix-pack '9.8.7'"},
        {"no record", RELEASE, STUB_FORMAT, false,
         "holds no stub record: it is not a launcher stub of bralix-pack"},
    };
    for (const Case& c : cases) {
        Bytes stub = stubFor(GetParam());
        uint64_t at = recordAt(GetParam());
        std::memset(stub.data() + at, 0, STUB_RECORD_SIZE);
        if (c.record)
            putRecord(stub, at, c.release, c.format);
        try {
            planLauncher(stub, GetParam(), "'stub'", RELEASE);
            ADD_FAILURE() << c.what;
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // A stub of the other target.
    EXPECT_THROW(planLauncher(stubFor(GetParam() == Target::Linux ? Target::Windows : Target::Linux),
                              GetParam(), "'stub'", RELEASE),
                 InputError);
}

INSTANTIATE_TEST_SUITE_P(Targets, StubTargets, testing::Values(Target::Linux, Target::Windows),
                         [](const testing::TestParamInfo<Target>& info) {
                             return std::string(info.param == Target::Linux ? "Linux" : "Windows");
                         });

TEST(ElfLauncher, TheNoteHeaderBecomesTheLastLoadableSegment) {
    Launcher made = makeLauncher(elfStub(), Target::Linux, sampleArchive(100));
    const Bytes& file = made.file;
    ASSERT_EQ(get(file, 56, 2), 9u);
    std::vector<uint32_t> types;
    uint64_t lastAddress = 0;
    for (uint64_t i = 0; i < 9; i++) {
        uint64_t at = 64 + 56 * i;
        types.push_back(static_cast<uint32_t>(get(file, at, 4)));
        if (types.back() != 1)
            continue;
        uint64_t address = get(file, at + 16, 8);
        EXPECT_GE(address, lastAddress) << "loadable segments in ascending order";
        lastAddress = address + get(file, at + 40, 8);
        EXPECT_EQ(get(file, at + 8, 8) % 0x1000, address % 0x1000);
    }
    // The note that PT_GNU_PROPERTY maps too is the one given up; the other stays.
    EXPECT_EQ(types, (std::vector<uint32_t>{6, 1, 1, 1, 1, 4, 0x6474E553, 0x6474E551, 2}));
    uint64_t segment = 64 + 56 * 4;
    EXPECT_EQ(get(file, segment + 4, 4), 4u); // read-only
    EXPECT_EQ(get(file, segment + 8, 8), made.plan.carriedAt);
    EXPECT_EQ(get(file, segment + 16, 8), 0x7000u); // the page after .bss
    EXPECT_EQ(get(file, 64 + 56 * 5 + 8, 8), 0x320u);
}

// The checksum as the system computes it: 16-bit words added with their carries, then the length.
uint32_t plainChecksum(const Bytes& file, uint64_t field) {
    uint64_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        uint64_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
        if (i >= field && i < field + 4)
            word = 0;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum + file.size());
}

TEST(PeLauncher, HeadersDescribeTheTwoNewSections) {
    for (size_t size : {1, 513, 70000}) {
        Launcher made = makeLauncher(peStub(), Target::Windows, sampleArchive(size));
        const Bytes& file = made.file;
        EXPECT_EQ(get(file, 0x46, 2), 5u);
        EXPECT_EQ(get(file, 0x48, 4), 1700000000u);    // time stamp
        EXPECT_EQ(get(file, PE_OPTIONAL + 68, 2), 3u); // console
        uint64_t table = PE_OPTIONAL + 240;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + table + 3 * 40)), ".rsrc");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + table + 4 * 40)), ".bralix");
        uint64_t resource = get(file, table + 3 * 40 + 12, 4), carried = get(file, table + 4 * 40 + 12, 4);
        EXPECT_EQ(resource, 0x4000u);
        EXPECT_EQ(carried, 0x5000u);
        EXPECT_EQ(get(file, PE_OPTIONAL + 112 + 16, 4), resource);
        uint64_t carriedSize = get(file, table + 4 * 40 + 8, 4);
        EXPECT_EQ(get(file, PE_OPTIONAL + 56, 4), (carried + carriedSize + 0xFFF) / 0x1000 * 0x1000);
        // Raw sizes and offsets on the file alignment; the file ends with the last section.
        EXPECT_EQ(get(file, table + 4 * 40 + 16, 4) % 0x200, 0u);
        EXPECT_EQ(get(file, table + 4 * 40 + 20, 4) + get(file, table + 4 * 40 + 16, 4), file.size());
        EXPECT_EQ(get(file, PE_OPTIONAL + 8, 4),
                  get(file, table + 3 * 40 + 16, 4) + get(file, table + 4 * 40 + 16, 4));
        EXPECT_EQ(get(file, PE_OPTIONAL + 64, 4), plainChecksum(file, PE_OPTIONAL + 64)) << size;
    }
}

TEST(PeChecksum, PiecesOfAnySizeGiveTheWholeSum) {
    Bytes data = sampleArchive(10001);
    PeChecksum whole, pieces;
    addToChecksum(&whole, data.data(), data.size());
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step % 7 + 1)
        addToChecksum(&pieces, data.data() + at, std::min(step, data.size() - at));
    EXPECT_EQ(finishChecksum(whole), finishChecksum(pieces));
    Bytes file = data;
    EXPECT_EQ(finishChecksum(whole), plainChecksum(file, ~uint64_t(0) - 8));
}

// What cannot fit however well it compresses is refused before compressing; what might fit is not.
TEST(ArchiveLimit, WhatCannotFitIsRefusedUpFront) {
    uint64_t limit = maxArchiveSize(Target::Windows);
    // 64 TiB of content makes at least 2 GiB of block headers alone.
    uint64_t hopeless = uint64_t(1) << 46;
    EXPECT_GT(smallestArchiveSize(1000, hopeless), limit);
    try {
        checkArchiveCanFit(1000, hopeless, {limit, "a windows launcher"});
        ADD_FAILURE() << "no refusal";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(),
                     "the application's 70,368,744,177,664 bytes make an archive of at least "
                     "2,147,484,684 bytes however well they compress: a windows launcher carries an "
                     "archive of at most 2,130,706,432 bytes");
    }
    EXPECT_NO_THROW(checkArchiveCanFit(1000, uint64_t(1) << 40, {limit, "a windows launcher"}));
    // The table is stored as it is.
    EXPECT_THROW(checkArchiveCanFit(limit, 0, {limit, "a windows launcher"}), InputError);
    EXPECT_EQ(smallestArchiveSize(10, 0), 20u + 10 + 6 + 10);
}

} // namespace
