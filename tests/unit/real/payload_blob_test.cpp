// The archive's header and file table: what is accepted and what ends the launcher with the header
// message (status 2).
#include "format/device_names.h"
#include "payload/blob.h"
#include "platform/platform.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

void putU64(Bytes& out, uint64_t value) {
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putU32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putName(Bytes& out, const std::u16string& name, bool terminate = true) {
    for (char16_t unit : name) {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>(unit >> 8));
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
}

Bytes record(uint32_t flags, uint64_t size, const std::u16string& name) {
    Bytes out;
    putU32(out, flags);
    putU64(out, size);
    putName(out, name);
    return out;
}

// Zlib's CRC-32, bit by bit, apart from the reader's table-driven one.
uint32_t crc32(const Bytes& data) {
    uint32_t value = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        value ^= byte;
        for (int bit = 0; bit < 8; bit++)
            value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1)));
    }
    return ~value;
}

// Header, table and payload; the stated sizes and the check default to the real ones.
Bytes blob(const Bytes& table, const Bytes& payload = {}, int64_t headerSize = -1, int64_t payloadSize = -1,
           int64_t check = -1) {
    Bytes out;
    putU64(out, headerSize < 0 ? table.size() : static_cast<uint64_t>(headerSize));
    putU64(out, payloadSize < 0 ? payload.size() : static_cast<uint64_t>(payloadSize));
    putU32(out, check < 0 ? crc32(table) : static_cast<uint32_t>(check));
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The message goes to standard output, which a death test does not capture: the dying statement sends
// it to standard error, so that the whole of it is compared.
void toStderr() {
    fflush(stdout);
    dup2(2, 1);
}

void expectRejected(const Bytes& data) {
    EXPECT_EXIT(
        {
            toStderr();
            BlobReader reader = openBlob(data.data(), data.size());
            for (;;) {
                FileTableEntry entry = readFileTableEntry(&reader);
                if (entry.flags & FILE_ENTRY_LAST)
                    break;
            }
            finishFileTable(&reader);
            exit(0);
        },
        testing::ExitedWithCode(2),
        testing::Matcher<const std::string&>(
            testing::Eq(std::string("Error, couldn't find attached data header.\n"))));
}

std::u16string nameOf(const FileTableEntry& entry) {
    std::u16string name;
    for (uint32_t i = 0; i < entry.nameLength; i++)
        name += entryNameUnit(entry.name, i);
    return name;
}

TEST(AttachedBlob, TableCheckIsZlibsCrc32) {
    const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(tableCheck(digits, sizeof digits), 0xCBF43926u);
    EXPECT_EQ(tableCheck(digits, 0), 0u);
    Bytes table = record(FILE_ENTRY_LAST, 77, u"lib\\data.txt");
    EXPECT_EQ(tableCheck(table.data(), table.size()), crc32(table));
}

TEST(AttachedBlob, TwentyZeroBytesAreAnEmptyTable) {
    Bytes data = blob({});
    BlobReader reader = openBlob(data.data(), data.size());
    EXPECT_EQ(reader.headerSize, 0u);
    finishFileTable(&reader);
}

TEST(AttachedBlob, ReadsRecordsInPlaceAndIgnoresTrailingBytes) {
    Bytes table = record(1, 5, u"main.dll");
    Bytes second = record(FILE_ENTRY_LAST, 1ull << 40, u"lib\\a.txt");
    table.insert(table.end(), second.begin(), second.end());
    Bytes data = blob(table, Bytes(3, 0xAB));
    data.insert(data.end(), 10, 0); // the writer's zero bytes and trailer, or anything else
    BlobReader reader = openBlob(data.data(), data.size());
    FileTableEntry first = readFileTableEntry(&reader);
    EXPECT_EQ(first.flags, 1u);
    EXPECT_EQ(first.size, 5u);
    EXPECT_EQ(nameOf(first), u"main.dll");
    FileTableEntry last = readFileTableEntry(&reader);
    EXPECT_EQ(last.flags, FILE_ENTRY_LAST);
    EXPECT_EQ(last.size, 1ull << 40);
    EXPECT_EQ(nameOf(last), u"lib\\a.txt");
    finishFileTable(&reader);
    EXPECT_EQ(reader.tableEnd, data.data() + ARCHIVE_HEADER_SIZE + table.size());
}

TEST(AttachedBlob, SecondNameIsParsedWithFlagsSeven) {
    Bytes table = record(7, 0, u"a");
    putName(table, u"bb");
    Bytes data = blob(table);
    BlobReader reader = openBlob(data.data(), data.size());
    FileTableEntry entry = readFileTableEntry(&reader);
    EXPECT_EQ(entry.secondNameLength, 2u);
    finishFileTable(&reader);
}

TEST(AttachedBlob, NameOf4095UnitsIsAccepted) {
    Bytes data = blob(record(FILE_ENTRY_LAST, 0, std::u16string(4095, u'n')));
    BlobReader reader = openBlob(data.data(), data.size());
    EXPECT_EQ(readFileTableEntry(&reader).nameLength, 4095u);
}

TEST(AttachedBlob, PayloadEndingExactlyAtTheBlobEndIsAccepted) {
    Bytes payload(5, 0);
    Bytes exact = blob({}, payload);
    BlobReader reader = openBlob(exact.data(), exact.size());
    EXPECT_EQ(reader.payloadSize, 5u);
}

TEST(AttachedBlobDeathTest, MalformedHeadersAndTablesEndWithTheHeaderMessage) {
    Bytes twelveLeft = record(FILE_ENTRY_LAST, 0, u"a");
    twelveLeft.resize(12);
    Bytes unterminated;
    putU32(unterminated, FILE_ENTRY_LAST);
    putU64(unterminated, 0);
    putName(unterminated, std::u16string(4096, u'n'), true);
    Bytes crossesEnd = record(FILE_ENTRY_LAST, 0, u"abc");
    crossesEnd.pop_back();
    Bytes emptySecond = record(FILE_ENTRY_SECOND_NAME | FILE_ENTRY_LAST, 0, u"a");
    putName(emptySecond, u"");
    Bytes secondPastEnd = record(FILE_ENTRY_SECOND_NAME | FILE_ENTRY_LAST, 0, u"a");
    putName(secondPastEnd, u"b", false);
    Bytes lastInTheMiddle = record(FILE_ENTRY_LAST, 0, u"a");
    Bytes more = record(0, 0, u"b");
    lastInTheMiddle.insert(lastInTheMiddle.end(), more.begin(), more.end());
    Bytes noLast = record(0, 0, u"a");
    // Sound records whose bytes no longer match the check: one unit of a name, one of a size.
    Bytes sound = record(FILE_ENTRY_LAST, 5, u"lib\\a.txt");
    Bytes renamed = sound;
    renamed[12 + 2 * 4] = 'b';
    Bytes resized = sound;
    resized[4] = 6;

    const Bytes cases[] = {
        Bytes(19, 0),                               // shorter than the header
        blob({}, {}, 1, 0),                         // table past the end
        blob({}, {}, 0x10000001, 0),                // table over 256 MiB
        blob({}, Bytes(5, 0), 0, 6),                // payload one past the end
        blob(twelveLeft),                           // no room for the name's zero unit
        blob(record(8 | FILE_ENTRY_LAST, 0, u"a")), // unknown flag
        blob(record(FILE_ENTRY_LAST, 0, u"")),      // empty name
        blob(unterminated),                         // 4096 units without a zero
        blob(crossesEnd),                           // name crosses the table end
        blob(emptySecond),                          // empty second name
        blob(secondPastEnd),                        // second name without its zero unit
        blob(lastInTheMiddle),                      // table goes on after the last entry
        blob(noLast),                               // no last entry at all
        blob(renamed, {}, -1, -1, crc32(sound)),    // a name changed after the check was made
        blob(resized, {}, -1, -1, crc32(sound)),    // a size changed after the check was made
        blob(sound, {}, -1, -1, crc32(sound) ^ 1),  // the check itself changed
        blob({}, {}, -1, -1, 1),                    // an empty table's check is zero
    };
    for (const Bytes& data : cases)
        expectRejected(data);
}

TEST(AttachedBlobDeathTest, HeaderSizeLimitHoldsWhateverTheBlobLength) {
    Bytes big(ARCHIVE_HEADER_SIZE + 0x10000000 + 1, 0);
    Bytes header;
    putU64(header, 0x10000001);
    putU64(header, 0);
    putU32(header, tableCheck(big.data() + ARCHIVE_HEADER_SIZE, 0x10000000));
    std::copy(header.begin(), header.end(), big.begin());
    expectRejected(big);
    // The bound itself passes the header rules.
    Bytes bound = header;
    bound[0] = 0;
    bound[3] = 0x10;
    std::copy(bound.begin(), bound.end(), big.begin());
    BlobReader reader = openBlob(big.data(), big.size());
    EXPECT_EQ(reader.headerSize, 0x10000000u);
}

// Names must stay plain relative paths below the per-run folder; the separator is a backslash.
TEST(AttachedBlobDeathTest, NamesThatWouldLeaveTheFolderAreRejected) {
    const char16_t* rejected[] = {u"..",  u".",   u"..\\x",  u"a\\..\\..\\x", u"a\\.\\b",
                                  u"\\x", u"x\\", u"a\\\\b", u"/x",           u"a/../../x",
                                  u"a/b", u"C:x", u"C:\\x",  u"\\\\?\\C:\\x", u"a:b"};
    for (const char16_t* name : rejected) {
        SCOPED_TRACE(testing::Message()
                     << std::string(name, name + std::char_traits<char16_t>::length(name)));
        expectRejected(blob(record(FILE_ENTRY_LAST, 0, name)));
    }
}

struct DeviceCase {
    std::u16string name;
    bool device;
};

// tests/cases/device_names.txt, which the packer's tests read too.
std::vector<DeviceCase> deviceCases() {
    std::ifstream in(BRALIX_TEST_CASES "/device_names.txt");
    EXPECT_TRUE(in.good()) << BRALIX_TEST_CASES "/device_names.txt";
    std::vector<DeviceCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t open = line.find(" \"");
        EXPECT_TRUE(open != std::string::npos && line.back() == '"') << line;
        std::string kind = line.substr(0, open);
        EXPECT_TRUE(kind == "device" || kind == "plain") << line;
        std::u16string name;
        for (size_t i = open + 2; i + 1 < line.size(); i++) {
            if (line.compare(i, 2, "\\u") == 0) {
                name += static_cast<char16_t>(std::stoul(line.substr(i + 2, 4), nullptr, 16));
                i += 5;
            } else {
                name += static_cast<char16_t>(static_cast<unsigned char>(line[i]));
            }
        }
        cases.push_back({name, kind == "device"});
    }
    EXPECT_GT(cases.size(), 0u);
    return cases;
}

std::string shown(const std::u16string& name) {
    std::string text;
    for (char16_t unit : name) {
        char escaped[8];
        snprintf(escaped, sizeof escaped, unit >= 0x20 && unit < 0x7F ? "%c" : "\\u%04X", unit);
        text += escaped;
    }
    return text;
}

TEST(DeviceNames, FollowTheSharedTable) {
    for (const DeviceCase& row : deviceCases()) {
        SCOPED_TRACE(shown(row.name));
        EXPECT_EQ(isWindowsDeviceName(row.name.data(), static_cast<uint32_t>(row.name.size())), row.device);
    }
}

// On Windows a device name opens the device, whatever folder it is in; elsewhere it is a plain name.
TEST(AttachedBlobDeathTest, DeviceNamesOfTheSharedTableAreRejectedOnWindowsOnly) {
    int row = 0;
    for (const DeviceCase& device : deviceCases()) {
        // As a file at the top, and as a folder on the way.
        std::u16string name = row++ % 2 == 0 ? device.name : u"lib\\" + device.name + u"\\x.dll";
        SCOPED_TRACE(shown(name));
        Bytes data = blob(record(FILE_ENTRY_LAST, 0, name));
        if (BRALIX_WINDOWS && device.device) {
            expectRejected(data);
        } else {
            BlobReader reader = openBlob(data.data(), data.size());
            EXPECT_EQ(nameOf(readFileTableEntry(&reader)), name);
        }
    }
}

TEST(AttachedBlob, PlainNamesWithDotsAndDeviceLikeWordsAreAccepted) {
    for (const char16_t* name :
         {u"...", u"a.", u"..x", u"x..", u".hidden\\.x", u"CONSOLE", u"COM10", u"lpt", u"a b\\c d.dll"}) {
        Bytes data = blob(record(FILE_ENTRY_LAST, 0, name));
        BlobReader reader = openBlob(data.data(), data.size());
        EXPECT_EQ(nameOf(readFileTableEntry(&reader)), name);
    }
}

} // namespace
