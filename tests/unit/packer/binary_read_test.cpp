// The ELF reader over bytes made here: what the check of a Linux main library reads (the header, the
// entry symbols of both symbol tables, DT_NEEDED, the search paths, the PIE flag), and refusals, never
// reads, of what lies outside the bytes.
#include "binary_read.h"
#include "bytes.h"
#include "error.h"
#include "library_check.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Symbol {
    std::string name;
    unsigned type = ELF_SYMBOL_FUNC;
    unsigned binding = 1; // global
    bool defined = true;
};

struct Dynamic {
    int64_t tag;
    std::string text; // for a tag that names a string
    uint64_t value = 0;
};

struct ElfSpec {
    unsigned char elfClass = 2;
    uint16_t type = ELF_TYPE_SHARED;
    uint16_t machine = ELF_MACHINE_X86_64;
    std::vector<Symbol> dynamicSymbols;
    std::vector<Symbol> localSymbols; // .symtab
    std::vector<Dynamic> dynamic;
    bool withDynamicSymbols = true;
};

void put(Bytes& out, uint64_t value, int bytes) {
    appendLittleEndian(out, value, bytes);
}

void putAt(Bytes& out, size_t at, uint64_t value, int bytes) {
    putLittleEndian(out, at, value, bytes);
}

uint32_t addString(Bytes& table, const std::string& text) {
    uint32_t at = static_cast<uint32_t>(table.size());
    table.insert(table.end(), text.begin(), text.end());
    table.push_back(0);
    return at;
}

Bytes symbols(const std::vector<Symbol>& list, Bytes& strings) {
    Bytes out(24, 0); // the null symbol
    for (const Symbol& symbol : list) {
        put(out, addString(strings, symbol.name), 4);
        out.push_back(static_cast<unsigned char>(symbol.binding << 4 | symbol.type));
        out.push_back(0);
        put(out, symbol.defined ? 7 : 0, 2);
        put(out, 0x1000, 8);
        put(out, 16, 8);
    }
    return out;
}

// Header, then .dynstr, .dynsym, .dynamic, .strtab, .symtab, then the section headers.
Bytes buildElf(const ElfSpec& spec) {
    Bytes dynstr(1, 0), strtab(1, 0);
    Bytes dynsym = symbols(spec.dynamicSymbols, dynstr);
    Bytes symtab = symbols(spec.localSymbols, strtab);
    Bytes dynamic;
    for (const Dynamic& entry : spec.dynamic) {
        put(dynamic, static_cast<uint64_t>(entry.tag), 8);
        put(dynamic, entry.text.empty() ? entry.value : addString(dynstr, entry.text), 8);
    }
    put(dynamic, 0, 16);
    Bytes out(64, 0);
    std::memcpy(out.data(),
                "\x7f"
                "ELF",
                4);
    out[4] = spec.elfClass;
    out[5] = 1;
    out[6] = 1;
    putAt(out, 16, spec.type, 2);
    putAt(out, 18, spec.machine, 2);
    struct Section {
        uint32_t type;
        const Bytes* data;
        uint32_t link;
        uint64_t offset = 0;
    };
    std::vector<Section> sections = {{3, &dynstr, 0},
                                     {spec.withDynamicSymbols ? 11u : 2u, &dynsym, 1},
                                     {6, &dynamic, 1},
                                     {3, &strtab, 0},
                                     {2, &symtab, 4}};
    for (Section& section : sections) {
        section.offset = out.size();
        out.insert(out.end(), section.data->begin(), section.data->end());
    }
    while (out.size() % 8)
        out.push_back(0);
    putAt(out, 40, out.size(), 8);
    putAt(out, 58, 64, 2);
    putAt(out, 60, sections.size() + 1, 2);
    out.resize(out.size() + 64, 0); // section 0
    for (const Section& section : sections) {
        Bytes header(64, 0);
        putAt(header, 4, section.type, 4);
        putAt(header, 24, section.offset, 8);
        putAt(header, 32, section.data->size(), 8);
        putAt(header, 40, section.link, 4);
        out.insert(out.end(), header.begin(), header.end());
    }
    return out;
}

ElfFacts read(const Bytes& bytes) {
    return readElf(bytes.data(), bytes.size());
}

} // namespace

TEST(ElfReader, FindsTheEntrySymbolsAsTheLoaderSeesThem) {
    ElfSpec spec;
    spec.dynamicSymbols = {{"bralix_onefile_entry"}, {"bralix_onefile_main", ELF_SYMBOL_OBJECT}};
    ElfFacts facts = read(buildElf(spec));
    EXPECT_TRUE(facts.is64);
    EXPECT_EQ(facts.machine, ELF_MACHINE_X86_64);
    EXPECT_EQ(facts.type, ELF_TYPE_SHARED);
    EXPECT_TRUE(facts.hasDynamicSymbols);
    ASSERT_TRUE(facts.entry && facts.byteEntry);
    EXPECT_TRUE(facts.entry->defined && facts.entry->function);
    EXPECT_TRUE(facts.byteEntry->defined && !facts.byteEntry->function);
    EXPECT_EQ(facts.byteEntry->type, ELF_SYMBOL_OBJECT);

    // A local binding is no export; an undefined reference is kept as one; an IFUNC is a function.
    spec.dynamicSymbols = {{"bralix_onefile_main", ELF_SYMBOL_FUNC, 0},
                           {"bralix_onefile_entry", 2, 1, false}};
    facts = read(buildElf(spec));
    EXPECT_FALSE(facts.byteEntry);
    ASSERT_TRUE(facts.entry);
    EXPECT_FALSE(facts.entry->defined);
    spec.dynamicSymbols = {{"bralix_onefile_entry", ELF_SYMBOL_GNU_IFUNC}};
    EXPECT_TRUE(read(buildElf(spec)).entry->function);
}

TEST(ElfReader, HiddenAndCxxNamesAreFoundForTheHints) {
    ElfSpec spec;
    spec.dynamicSymbols = {{"_Z20bralix_onefile_entryiPKPKDsS0_"}};
    spec.localSymbols = {{"bralix_onefile_entry"}};
    ElfFacts facts = read(buildElf(spec));
    EXPECT_FALSE(facts.entry);
    EXPECT_EQ(facts.mangled, "_Z20bralix_onefile_entryiPKPKDsS0_");
    EXPECT_EQ(facts.hidden, "bralix_onefile_entry");
}

TEST(ElfReader, ReadsNeededLibrariesSearchPathsAndThePieFlag) {
    ElfSpec spec;
    spec.dynamic = {{1, "libz.so.1"},
                    {29, "$ORIGIN"},
                    {1, "libc.so.6"},
                    {1, "libz.so.1"},
                    {29, "$ORIGIN/lib"},
                    {15, "/opt"},
                    {0x6ffffffb, "", 0x08000001}};
    ElfFacts facts = read(buildElf(spec));
    EXPECT_EQ(facts.needed, (std::vector<std::string>{"libz.so.1", "libc.so.6"}));
    EXPECT_EQ(facts.runpath, "$ORIGIN:$ORIGIN/lib");
    EXPECT_EQ(facts.rpath, "/opt");
    EXPECT_TRUE(facts.pie);
    // Entries after DT_NULL are not read.
    spec.dynamic = {{0, "", 0}, {1, "libafter.so"}};
    EXPECT_TRUE(read(buildElf(spec)).needed.empty());
}

TEST(ElfReader, ThirtyTwoBitFilesGiveTheirHeaderOnly) {
    ElfSpec spec;
    spec.elfClass = 1;
    spec.machine = ELF_MACHINE_I386;
    spec.dynamicSymbols = {{"bralix_onefile_entry"}};
    ElfFacts facts = read(buildElf(spec));
    EXPECT_FALSE(facts.is64);
    EXPECT_EQ(facts.machine, ELF_MACHINE_I386);
    EXPECT_FALSE(facts.entry);
}

TEST(ElfReader, WhatLiesOutsideTheBytesIsRefused) {
    ElfSpec spec;
    spec.dynamicSymbols = {{"bralix_onefile_entry"}};
    spec.dynamic = {{1, "libz.so.1"}};
    Bytes good = buildElf(spec);
    uint64_t table = 0;
    std::memcpy(&table, good.data() + 40, 8);
    struct Case {
        const char* what;
        size_t at;
        uint64_t value;
        int bytes;
        const char* message;
    };
    const Case cases[] = {
        {"section table past the end", 40, good.size(), 8, "the section header table lies outside the file"},
        {"symbol table past the end", table + 2 * 64 + 32, 1u << 20, 8,
         "a symbol table lies outside the file"},
        {"string table past the end", table + 1 * 64 + 24, good.size() - 2, 8,
         "a symbol table's string table lies outside the file"},
        {"no such string table", table + 2 * 64 + 40, 99, 4, "a symbol table's string table names a section"},
        {"class", 4, 3, 1, "its class is neither 32-bit nor 64-bit"},
        {"section header size", 58, 40, 2, "its section headers are not 64 bytes each"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        Bytes bad = good;
        putAt(bad, row.at, row.value, row.bytes);
        try {
            read(bad);
            ADD_FAILURE() << "read";
        } catch (const ElfFormatError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(row.message, 0), 0u) << error.what();
        }
    }
    // A string table that holds no bytes of the file (SHT_NOBITS), placed at its end.
    Bytes empty = good;
    putAt(empty, table + 1 * 64 + 4, 8, 4);
    putAt(empty, table + 1 * 64 + 24, good.size() - 2, 8);
    try {
        read(empty);
        ADD_FAILURE() << "read";
    } catch (const ElfFormatError& error) {
        EXPECT_STREQ(error.what(), "a symbol's name lies outside the file");
    }
    // The last name of a string table without its end, though zeros follow the table.
    Bytes bad = good;
    size_t last = 0;
    for (size_t at = 0; at + 10 < bad.size(); at++)
        if (std::memcmp(bad.data() + at, "libz.so.1", 10) == 0)
            last = at;
    ASSERT_NE(last, 0u);
    bad[last + 9] = 'x';
    try {
        read(bad);
        ADD_FAILURE() << "read";
    } catch (const ElfFormatError& error) {
        EXPECT_STREQ(error.what(), "a needed library's name runs past the end of its string table");
    }
    // Cut anywhere: read or refused (fuzz-binary_read reads under AddressSanitizer).
    for (size_t size = 0; size < good.size(); size++) {
        try {
            readElf(good.data(), size);
        } catch (const ElfFormatError&) {
        }
    }
}

// The check over bytes: what the reader finds becomes the message that names the fix.
TEST(LinuxMainLibrary, TheCheckOverBytesNamesTheFix) {
    PackTree tree{{{"app/libapp.so", u"libapp.so", 0}}, 0, {}};
    auto none = [](const std::string&) { return false; };
    struct Case {
        ElfSpec spec;
        const char* message;
    };
    ElfSpec pie;
    pie.dynamicSymbols = {{"bralix_onefile_entry"}};
    pie.dynamic = {{0x6ffffffb, "", 0x08000000}};
    ElfSpec noDynamic;
    noDynamic.withDynamicSymbols = false;
    ElfSpec object;
    object.type = ELF_TYPE_RELOCATABLE;
    ElfSpec arm;
    arm.machine = 183;
    ElfSpec variable;
    variable.dynamicSymbols = {{"bralix_onefile_entry", ELF_SYMBOL_TLS}};
    const Case cases[] = {
        {pie, "is a program (a position-independent executable), not a shared library"},
        {noDynamic, "has no dynamic symbol table (or no section headers)"},
        {object, "is an object file, not a shared library: link it with -shared"},
        {arm, "is built for AArch64 (ARM64); the Linux launcher is 64-bit x86-64"},
        {variable, "exports bralix_onefile_entry as a thread-local variable: the launcher calls it"},
    };
    for (const Case& row : cases) {
        Bytes bytes = buildElf(row.spec);
        try {
            checkMainLibraryBytes(bytes.data(), bytes.size(), tree, "app", Target::Linux, none);
            ADD_FAILURE() << "taken: " << row.message;
        } catch (const InputError& error) {
            std::string expected = std::string("main library 'app/libapp.so' ") + row.message;
            EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
        }
    }
}
