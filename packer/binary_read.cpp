#include "binary_read.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- PE: bounds-checked reads --------------------------------------------------------------------------

class PeBytes {
  public:
    PeBytes(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    void need(uint64_t at, uint64_t length, const char* what) const {
        if (at > size_ || length > size_ - at)
            throw PeFormatError(std::string(what) + " lies outside the file");
    }
    uint16_t u16(uint64_t at, const char* what) const {
        need(at, 2, what);
        return static_cast<uint16_t>(data_[at] | data_[at + 1] << 8);
    }
    uint32_t u32(uint64_t at, const char* what) const {
        need(at, 4, what);
        return static_cast<uint32_t>(data_[at]) | static_cast<uint32_t>(data_[at + 1]) << 8 |
               static_cast<uint32_t>(data_[at + 2]) << 16 | static_cast<uint32_t>(data_[at + 3]) << 24;
    }
    // A zero-terminated name of at most `limit` bytes, inside the file.
    std::string name(uint64_t at, size_t limit, const char* what) const {
        need(at, 1, what);
        size_t room = std::min<uint64_t>(size_ - at, limit + 1);
        const void* end = std::memchr(data_ + at, 0, room);
        if (!end)
            throw PeFormatError(std::string(what) + (room == size_ - at ? " runs past the end of the file"
                                                                        : " is longer than any name"));
        return std::string(reinterpret_cast<const char*>(data_ + at),
                           static_cast<const unsigned char*>(end) - (data_ + at));
    }

  private:
    const unsigned char* data_;
    size_t size_;
};

struct Section {
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t rawOffset;
};

// Where the byte at a relative virtual address lies in the file: in the headers, or in the part of a
// section that the file holds.
uint64_t fileOffset(const std::vector<Section>& sections, uint32_t sizeOfHeaders, uint32_t rva,
                    const char* what) {
    for (const Section& section : sections) {
        uint64_t start = section.virtualAddress;
        uint64_t extent = std::max(section.virtualSize, section.rawSize);
        if (rva >= start && rva - start < extent) {
            if (rva - start >= section.rawSize)
                throw PeFormatError(std::string(what) +
                                    " lies in a part of a section that the file does not hold");
            return static_cast<uint64_t>(section.rawOffset) + (rva - start);
        }
    }
    if (rva < sizeOfHeaders)
        return rva;
    throw PeFormatError(std::string(what) + " lies outside every section");
}

// Export ordinals are 16 bits; an import table of more DLLs than this is no real program's.
constexpr uint32_t MAX_EXPORTS = 65536;
constexpr uint32_t MAX_IMPORTED_DLLS = 4096;
constexpr size_t MAX_NAME = 4096;

void readExports(const PeBytes& bytes, const std::vector<Section>& sections, uint32_t sizeOfHeaders,
                 uint32_t directoryRva, PeFacts& facts) {
    uint64_t at = fileOffset(sections, sizeOfHeaders, directoryRva, "the export directory");
    bytes.need(at, 40, "the export directory");
    uint32_t base = bytes.u32(at + 16, "the export directory");
    uint32_t functionCount = bytes.u32(at + 20, "the export directory");
    uint32_t nameCount = bytes.u32(at + 24, "the export directory");
    uint32_t functionsRva = bytes.u32(at + 28, "the export directory");
    uint32_t namesRva = bytes.u32(at + 32, "the export directory");
    uint32_t ordinalsRva = bytes.u32(at + 36, "the export directory");
    if (functionCount > MAX_EXPORTS || nameCount > MAX_EXPORTS)
        throw PeFormatError("the export directory counts more than " + std::to_string(MAX_EXPORTS) +
                            " exports");

    std::optional<uint32_t> indexOfOne;
    if (base <= 1 && 1 - base < functionCount) {
        indexOfOne = 1 - base;
        uint64_t functions = fileOffset(sections, sizeOfHeaders, functionsRva, "the export address table");
        facts.hasOrdinalOne =
            bytes.u32(functions + 4 * static_cast<uint64_t>(*indexOfOne), "the export address table") != 0;
    }
    if (nameCount == 0)
        return;
    uint64_t names = fileOffset(sections, sizeOfHeaders, namesRva, "the export name table");
    uint64_t ordinals = fileOffset(sections, sizeOfHeaders, ordinalsRva, "the export ordinal table");
    bytes.need(names, 4 * static_cast<uint64_t>(nameCount), "the export name table");
    bytes.need(ordinals, 2 * static_cast<uint64_t>(nameCount), "the export ordinal table");
    for (uint32_t i = 0; i < nameCount; i++) {
        uint16_t index = bytes.u16(ordinals + 2 * static_cast<uint64_t>(i), "the export ordinal table");
        uint32_t nameRva = bytes.u32(names + 4 * static_cast<uint64_t>(i), "the export name table");
        std::string name = bytes.name(fileOffset(sections, sizeOfHeaders, nameRva, "an export name"),
                                      MAX_NAME, "an export name");
        if (indexOfOne && index == *indexOfOne && !facts.ordinalOneName)
            facts.ordinalOneName = name;
        if (name == ENTRY_SYMBOL && index < functionCount)
            facts.entryOrdinal = base + index;
    }
}

void readImports(const PeBytes& bytes, const std::vector<Section>& sections, uint32_t sizeOfHeaders,
                 uint32_t directoryRva, PeFacts& facts) {
    uint64_t at = fileOffset(sections, sizeOfHeaders, directoryRva, "the import directory");
    std::set<std::string> seen;
    for (uint32_t i = 0;; i++, at += 20) {
        if (i == MAX_IMPORTED_DLLS)
            throw PeFormatError("the import directory names more than " + std::to_string(MAX_IMPORTED_DLLS) +
                                " DLLs");
        bytes.need(at, 20, "the import directory");
        uint32_t nameRva = bytes.u32(at + 12, "the import directory");
        // The table ends with a zeroed descriptor; the loader stops at the first without a name.
        if (nameRva == 0)
            return;
        std::string name = bytes.name(fileOffset(sections, sizeOfHeaders, nameRva, "an imported DLL's name"),
                                      MAX_NAME, "an imported DLL's name");
        if (seen.insert(lowerAscii(name)).second)
            facts.imports.push_back(name);
    }
}

// ---- ELF: bounds-checked reads -------------------------------------------------------------------------

class ElfBytes {
  public:
    ElfBytes(const unsigned char* data, size_t size, bool bigEndian)
        : data_(data), size_(size), big_(bigEndian) {}

    void need(uint64_t at, uint64_t length, const char* what) const {
        if (at > size_ || length > size_ - at)
            throw ElfFormatError(std::string(what) + " lies outside the file");
    }
    uint64_t number(uint64_t at, int bytes, const char* what) const {
        need(at, bytes, what);
        uint64_t value = 0;
        for (int i = 0; i < bytes; i++)
            value |= static_cast<uint64_t>(data_[at + (big_ ? bytes - 1 - i : i)]) << (8 * i);
        return value;
    }
    uint16_t u16(uint64_t at, const char* what) const { return static_cast<uint16_t>(number(at, 2, what)); }
    uint32_t u32(uint64_t at, const char* what) const { return static_cast<uint32_t>(number(at, 4, what)); }
    uint64_t u64(uint64_t at, const char* what) const { return number(at, 8, what); }
    unsigned char byte(uint64_t at, const char* what) const {
        need(at, 1, what);
        return data_[at];
    }
    // A zero-terminated string of a string table [start, start + size).
    std::string text(uint64_t start, uint64_t size, uint64_t index, const char* what) const {
        // A table that claims no bytes of the file (SHT_NOBITS) still names its size.
        need(start, size, what);
        if (index >= size)
            throw ElfFormatError(std::string(what) + " lies outside its string table");
        const unsigned char* at = data_ + start + index;
        const void* end = std::memchr(at, 0, static_cast<size_t>(size - index));
        if (!end)
            throw ElfFormatError(std::string(what) + " runs past the end of its string table");
        return std::string(reinterpret_cast<const char*>(at), static_cast<const unsigned char*>(end) - at);
    }

  private:
    const unsigned char* data_;
    size_t size_;
    bool big_;
};

constexpr uint32_t SECTION_SYMTAB = 2;
constexpr uint32_t SECTION_DYNAMIC = 6;
constexpr uint32_t SECTION_NOBITS = 8;
constexpr uint32_t SECTION_DYNSYM = 11;
constexpr uint64_t SECTION_HEADER_SIZE = 64;
constexpr uint64_t SYMBOL_SIZE = 24;
constexpr uint64_t DYNAMIC_ENTRY_SIZE = 16;
constexpr int64_t DYNAMIC_NULL = 0;
constexpr int64_t DYNAMIC_NEEDED = 1;
constexpr int64_t DYNAMIC_RPATH = 15;
constexpr int64_t DYNAMIC_RUNPATH = 29;
constexpr int64_t DYNAMIC_FLAGS_1 = 0x6ffffffb;
constexpr uint64_t FLAG_1_PIE = 0x08000000;
constexpr unsigned BINDING_GLOBAL = 1;
constexpr unsigned BINDING_WEAK = 2;
constexpr unsigned BINDING_GNU_UNIQUE = 10;

struct ElfSection {
    uint32_t type;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
};

// The bytes of a section that the file holds, checked to lie inside it.
ElfSection sectionAt(const ElfBytes& bytes, const std::vector<ElfSection>& sections, uint32_t index,
                     const char* what) {
    if (index >= sections.size())
        throw ElfFormatError(std::string(what) + " names a section that does not exist");
    const ElfSection& section = sections[index];
    bytes.need(section.offset, section.type == SECTION_NOBITS ? 0 : section.size, what);
    return section;
}

void readSymbols(const ElfBytes& bytes, const std::vector<ElfSection>& sections, const ElfSection& table,
                 ElfFacts& facts) {
    bool dynamic = table.type == SECTION_DYNSYM;
    ElfSection strings = sectionAt(bytes, sections, table.link, "a symbol table's string table");
    bytes.need(table.offset, table.size, "a symbol table");
    for (uint64_t at = table.offset; table.offset + table.size - at >= SYMBOL_SIZE; at += SYMBOL_SIZE) {
        uint32_t nameIndex = bytes.u32(at, "a symbol");
        if (nameIndex == 0)
            continue;
        std::string name = bytes.text(strings.offset, strings.size, nameIndex, "a symbol's name");
        unsigned char info = bytes.byte(at + 4, "a symbol");
        unsigned type = info & 0xF;
        unsigned binding = info >> 4;
        bool defined = bytes.u16(at + 6, "a symbol") != 0;
        bool isByte = name == BYTE_ENTRY_SYMBOL, isText = name == ENTRY_SYMBOL;
        if (!dynamic) {
            if ((isByte || isText) && defined && facts.hidden.empty())
                facts.hidden = name;
            continue;
        }
        if (isByte || isText) {
            // dlsym finds global and weak symbols only.
            if (binding != BINDING_GLOBAL && binding != BINDING_WEAK && binding != BINDING_GNU_UNIQUE)
                continue;
            std::optional<ElfEntrySymbol>& slot = isByte ? facts.byteEntry : facts.entry;
            if (slot && slot->defined)
                continue;
            slot = ElfEntrySymbol{defined, type == ELF_SYMBOL_FUNC || type == ELF_SYMBOL_GNU_IFUNC, type};
        } else if (facts.mangled.empty() && defined && name.rfind("_Z", 0) == 0 &&
                   (name.find(BYTE_ENTRY_SYMBOL) != std::string::npos ||
                    name.find(ENTRY_SYMBOL) != std::string::npos)) {
            facts.mangled = name;
        }
    }
}

void readDynamic(const ElfBytes& bytes, const std::vector<ElfSection>& sections, const ElfSection& table,
                 ElfFacts& facts) {
    ElfSection strings = sectionAt(bytes, sections, table.link, "the dynamic section's string table");
    bytes.need(table.offset, table.size, "the dynamic section");
    for (uint64_t at = table.offset; table.offset + table.size - at >= DYNAMIC_ENTRY_SIZE;
         at += DYNAMIC_ENTRY_SIZE) {
        int64_t tag = static_cast<int64_t>(bytes.u64(at, "the dynamic section"));
        uint64_t value = bytes.u64(at + 8, "the dynamic section");
        if (tag == DYNAMIC_NULL)
            return;
        if (tag == DYNAMIC_NEEDED) {
            std::string name = bytes.text(strings.offset, strings.size, value, "a needed library's name");
            if (std::find(facts.needed.begin(), facts.needed.end(), name) == facts.needed.end())
                facts.needed.push_back(name);
        } else if (tag == DYNAMIC_RUNPATH || tag == DYNAMIC_RPATH) {
            std::string path = bytes.text(strings.offset, strings.size, value, "a library search path");
            std::optional<std::string>& slot = tag == DYNAMIC_RUNPATH ? facts.runpath : facts.rpath;
            slot = slot ? *slot + ":" + path : path;
        } else if (tag == DYNAMIC_FLAGS_1 && (value & FLAG_1_PIE)) {
            facts.pie = true;
        }
    }
}

} // namespace

PeFacts readPe(const unsigned char* data, size_t size) {
    PeBytes bytes(data, size);
    PeFacts facts;
    if (bytes.u16(0, "the DOS header") != 0x5A4D)
        throw PeFormatError("no MZ signature");
    uint32_t peAt = bytes.u32(0x3C, "the DOS header");
    if (bytes.u32(peAt, "the PE signature") != 0x00004550)
        throw PeFormatError("no PE signature where the DOS header points");
    uint64_t coff = static_cast<uint64_t>(peAt) + 4;
    bytes.need(coff, 20, "the COFF header");
    facts.machine = bytes.u16(coff, "the COFF header");
    uint16_t sectionCount = bytes.u16(coff + 2, "the COFF header");
    uint16_t optionalSize = bytes.u16(coff + 16, "the COFF header");
    facts.dll = (bytes.u16(coff + 18, "the COFF header") & 0x2000) != 0;
    uint64_t optional = coff + 20;
    if (optionalSize < 2)
        throw PeFormatError("the optional header is missing");
    bytes.need(optional, optionalSize, "the optional header");
    facts.magic = bytes.u16(optional, "the optional header");
    if (facts.magic != PE_MAGIC_PE32_PLUS)
        return facts;

    // PE32+: SizeOfHeaders at 60, NumberOfRvaAndSizes at 108, the data directories from 112.
    if (optionalSize < 112)
        throw PeFormatError("the optional header is cut short");
    uint32_t sizeOfHeaders = bytes.u32(optional + 60, "the optional header");
    uint32_t directoryCount = bytes.u32(optional + 108, "the optional header");
    uint32_t room = (optionalSize - 112) / 8;
    if (directoryCount > room)
        throw PeFormatError("the optional header counts more data directories than it holds");
    auto directory = [&](uint32_t index) -> uint32_t {
        return index < directoryCount ? bytes.u32(optional + 112 + 8 * index, "a data directory") : 0;
    };

    std::vector<Section> sections;
    uint64_t table = optional + optionalSize;
    bytes.need(table, 40 * static_cast<uint64_t>(sectionCount), "the section table");
    for (uint16_t i = 0; i < sectionCount; i++) {
        uint64_t at = table + 40 * static_cast<uint64_t>(i);
        sections.push_back({bytes.u32(at + 12, "the section table"), bytes.u32(at + 8, "the section table"),
                            bytes.u32(at + 16, "the section table"),
                            bytes.u32(at + 20, "the section table")});
    }
    if (uint32_t exports = directory(0))
        readExports(bytes, sections, sizeOfHeaders, exports, facts);
    if (uint32_t imports = directory(1))
        readImports(bytes, sections, sizeOfHeaders, imports, facts);
    return facts;
}

ElfFacts readElf(const unsigned char* data, size_t size) {
    if (size < 16 || std::memcmp(data,
                                 "\x7f"
                                 "ELF",
                                 4) != 0)
        throw ElfFormatError("no ELF signature");
    unsigned char elfClass = data[4], encoding = data[5];
    if (elfClass != 1 && elfClass != 2)
        throw ElfFormatError("its class is neither 32-bit nor 64-bit");
    if (encoding != 1 && encoding != 2)
        throw ElfFormatError("its byte order is neither little- nor big-endian");
    ElfBytes bytes(data, size, encoding == 2);
    ElfFacts facts;
    facts.is64 = elfClass == 2;
    // e_type and e_machine lie at the same place in either class.
    facts.type = bytes.u16(16, "the ELF header");
    facts.machine = bytes.u16(18, "the ELF header");
    if (!facts.is64 || encoding != 1)
        return facts;
    bytes.need(0, 64, "the ELF header");
    uint64_t tableAt = bytes.u64(40, "the ELF header");
    uint16_t entrySize = bytes.u16(58, "the ELF header");
    uint64_t count = bytes.u16(60, "the ELF header");
    if (tableAt == 0)
        return facts; // no section headers: no symbols to read
    if (entrySize != SECTION_HEADER_SIZE)
        throw ElfFormatError("its section headers are not 64 bytes each");
    // More sections than 0xff00: the count is section 0's size.
    if (count == 0)
        count = bytes.u64(tableAt + 32, "the section header table");
    if (count > size / SECTION_HEADER_SIZE)
        throw ElfFormatError("the section header table lies outside the file");
    bytes.need(tableAt, count * SECTION_HEADER_SIZE, "the section header table");
    std::vector<ElfSection> sections;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t at = tableAt + i * SECTION_HEADER_SIZE;
        sections.push_back({bytes.u32(at + 4, "a section header"), bytes.u64(at + 24, "a section header"),
                            bytes.u64(at + 32, "a section header"), bytes.u32(at + 40, "a section header")});
    }
    for (const ElfSection& section : sections) {
        if (section.type == SECTION_DYNSYM || section.type == SECTION_SYMTAB) {
            readSymbols(bytes, sections, section, facts);
            facts.hasDynamicSymbols |= section.type == SECTION_DYNSYM;
        } else if (section.type == SECTION_DYNAMIC) {
            readDynamic(bytes, sections, section, facts);
        }
    }
    return facts;
}
