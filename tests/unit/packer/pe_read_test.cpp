// The PE reader over a small DLL that MinGW-w64 built (tests/cases/entry.dll, made by
// tests/fuzz/make_seeds.py): what it reads, and what it says of each damage to it.
#include "binary_read.h"
#include "error.h"
#include "library_check.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Opened in binary mode because the offsets used below count the file's exact bytes. The empty
// braces are the end-of-stream iterator, so the whole file is read.
Bytes entryDll() {
    std::ifstream in(BRALIX_TEST_CASES "/entry.dll", std::ios::binary);
    EXPECT_TRUE(in.good());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads a little-endian number; at + 3 must lie inside data. The top byte is made unsigned before
// the shift, since as an int a byte of 0x80 or more would reach the sign bit.
uint32_t u32(const Bytes& data, size_t at) {
    return static_cast<uint32_t>(data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                 static_cast<uint32_t>(data[at + 3]) << 24);
}

uint16_t u16(const Bytes& data, size_t at) {
    return static_cast<uint16_t>(data[at] | data[at + 1] << 8);
}

// The opposite of u32 and u16: writes the low bytes of value, lowest first, so 0x1000 over 4 bytes
// becomes 00 10 00 00. Data comes by value, which leaves the caller's DLL intact for the next
// case.
Bytes patched(Bytes data, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        data[at + i] = static_cast<unsigned char>(value >> (8 * i));
    return data;
}

// Copies the first size bytes; size must not exceed the length of data.
Bytes cut(const Bytes& data, size_t size) {
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
}

// Offsets of the fields the damage changes.
struct Layout {
    // All are file offsets. sections is where the section count is stored, not the section table,
    // and exportDirectory is the entry that points to the export table, while exports and imports
    // are the tables themselves.
    size_t lfanew, optional, sections, directoryCount, exportDirectory, exports, imports;
};

// Holds for a PE32+ file only, as the optional header of PE32 has its directory count and
// directories at other offsets. The 24 bytes skipped are the 4-byte signature and the 20-byte COFF
// header.
Layout layoutOf(const Bytes& data) {
    Layout layout{};
    layout.lfanew = u32(data, 0x3C);
    layout.optional = layout.lfanew + 24;
    layout.sections = layout.lfanew + 6;
    layout.directoryCount = layout.optional + 108;
    layout.exportDirectory = layout.optional + 112;
    // The section table follows the optional header, whose size the COFF header states.
    size_t table = layout.optional + u16(data, layout.lfanew + 20);
    // Turns an address in the loaded image into a file offset through the section that holds it.
    // With a section loaded at 0x1000 and stored at 0x400, the address 0x1010 gives 0x410.
    auto offsetOf = [&](uint32_t rva) -> size_t {
        for (size_t i = 0; i < u16(data, layout.sections); i++) {
            size_t at = table + 40 * i;
            uint32_t start = u32(data, at + 12), size = u32(data, at + 8);
            if (rva >= start && rva < start + size)
                return u32(data, at + 20) + (rva - start);
        }
        ADD_FAILURE() << "no section holds " << rva;
        return 0;
    };
    layout.exports = offsetOf(u32(data, layout.exportDirectory));
    // The import entry is the second directory, 8 bytes after the export entry.
    layout.imports = offsetOf(u32(data, layout.exportDirectory + 8));
    return layout;
}

} // namespace

TEST(PeReader, ReadsTheEntryAtOrdinalOneAndTheImports) {
    Bytes dll = entryDll();
    PeFacts facts = readPe(dll.data(), dll.size());
    EXPECT_EQ(facts.machine, PE_MACHINE_AMD64);
    EXPECT_EQ(facts.magic, PE_MAGIC_PE32_PLUS);
    EXPECT_TRUE(facts.dll);
    EXPECT_TRUE(facts.hasOrdinalOne);
    EXPECT_EQ(facts.ordinalOneName, "bralix_onefile_entry");
    EXPECT_EQ(facts.entryOrdinal, 1u);
    // Compares the whole list, so one more import in the DLL would fail here too.
    EXPECT_EQ(facts.imports, std::vector<std::string>{"KERNEL32.dll"});
}

TEST(PeReader, EachDamageIsNamed) {
    Bytes dll = entryDll();
    // Taken once from the intact DLL. The offsets stay right for each case, because patching moves
    // no bytes and a cut only drops the end.
    Layout l = layoutOf(dll);
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes&)> damage;
        const char* problem;
    };
    // Each case damages one spot and leaves what the reader checks before it whole. The signature
    // reads as 0x4550, so adding 1 turns its "P" into "Q". The count 0xFFFF stays under the limit
    // of 65536 and so gets as far as the table's size, 4 bytes a name. Keep "no PE signature"
    // third: the check after the loop takes it by index.
    const Case cases[] = {
        {"cut in the DOS header", [](const Bytes& d) { return cut(d, 0x30); },
         "the DOS header lies outside the file"},
        {"PE header past the end", [](const Bytes& d) { return patched(d, 0x3C, 0xFFFFFFF0, 4); },
         "the PE signature lies outside the file"},
        {"no PE signature", [&](const Bytes& d) { return patched(d, l.lfanew, 0x4550 + 1, 4); },
         "no PE signature where the DOS header points"},
        {"cut after the signature", [&](const Bytes& d) { return cut(d, l.lfanew + 6); },
         "the COFF header lies outside the file"},
        {"cut in the optional header", [&](const Bytes& d) { return cut(d, l.optional + 100); },
         "the optional header lies outside the file"},
        {"too many data directories", [&](const Bytes& d) { return patched(d, l.directoryCount, 0x1000, 4); },
         "the optional header counts more data directories than it holds"},
        {"too many sections", [&](const Bytes& d) { return patched(d, l.sections, 0xFFFF, 2); },
         "the section table lies outside the file"},
        {"export directory nowhere",
         [&](const Bytes& d) { return patched(d, l.exportDirectory, 0x7FFFFFF0, 4); },
         "the export directory lies outside every section"},
        {"too many exports", [&](const Bytes& d) { return patched(d, l.exports + 24, 0x7FFFFFFF, 4); },
         "the export directory counts more than 65536 exports"},
        {"export names nowhere", [&](const Bytes& d) { return patched(d, l.exports + 32, 0x7FFFFFF0, 4); },
         "the export name table lies outside every section"},
        // 0xFFFF names take 256 KiB of name table: more than the whole file.
        {"export name table past the end",
         [&](const Bytes& d) { return patched(d, l.exports + 24, 0xFFFF, 4); },
         "the export name table lies outside the file"},
        {"imported name nowhere", [&](const Bytes& d) { return patched(d, l.imports + 12, 0x7FFFFFF0, 4); },
         "an imported DLL's name lies outside every section"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        Bytes bad = row.damage(dll);
        try {
            readPe(bad.data(), bad.size());
            ADD_FAILURE() << "read";
        } catch (const PeFormatError& error) {
            // Compares the full text, so a damage reported as some other problem fails as well.
            EXPECT_STREQ(error.what(), row.problem);
        }
    }
    // The check says it of the main library, by name.
    Bytes bad = cases[2].damage(dll);
    // Its one entry supplies the path that the message must quote; the bytes themselves are handed
    // over separately.
    PackTree tree{{{"app/app.dll", u"app.dll", 0}}, 0, {}};
    try {
        checkMainLibraryBytes(bad.data(), bad.size(), tree, "app", Target::Windows,
                              [](const std::string&) { return false; });
        ADD_FAILURE() << "taken";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(),
                     "main library 'app/app.dll' is not a readable Windows DLL: no PE signature "
                     "where the DOS header points");
    }
}

// Every cut: the parts the reader needs are whole or reported missing (fuzz-binary_read reads the
// same DLL under AddressSanitizer).
TEST(PeReader, ACutAnywhereIsReadOrRefused) {
    Bytes dll = entryDll();
    // Stops one byte short of the whole file, which the first test reads. Either outcome is
    // accepted at each size; an exception other than PeFormatError fails the test.
    for (size_t size = 0; size < dll.size(); size++) {
        try {
            readPe(dll.data(), size);
        } catch (const PeFormatError&) {
        }
    }
}
