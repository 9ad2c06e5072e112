// Reading a main library's PE or ELF headers from bytes in memory: what the packer's check of the main
// library needs, every read checked against the bytes' bounds (the file is untrusted input). No file
// access here: the caller hands in the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

constexpr const char* ENTRY_SYMBOL = "bralix_onefile_entry";     // both targets; Windows: at ordinal 1
constexpr const char* BYTE_ENTRY_SYMBOL = "bralix_onefile_main"; // Linux; taken first when both are there

// ---- PE ------------------------------------------------------------------------------------------------

// A PE file that cannot be read: cut short, or a header, table or string outside the file. The
// message says what, without the file's name.
struct PeFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr uint16_t PE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t PE_MAGIC_PE32_PLUS = 0x20B;

struct PeFacts {
    uint16_t machine = 0;
    bool dll = false;
    uint16_t magic = 0; // of the optional header: 0x10B PE32, 0x20B PE32+
    // Read only for a PE32+ file (magic 0x20B):
    bool hasOrdinalOne = false;                // export ordinal 1 leads to a function
    std::optional<std::string> ordinalOneName; // its name, when it has one
    std::optional<uint32_t> entryOrdinal;      // the ordinal exported as bralix_onefile_entry
    std::vector<std::string> imports;          // the import table's DLL names, in order, once each
};

// The headers, the export table and the import table. Throws PeFormatError.
PeFacts readPe(const unsigned char* data, size_t size);

// ---- ELF -----------------------------------------------------------------------------------------------

// An ELF file that cannot be read; the message says what, without the file's name.
struct ElfFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr uint16_t ELF_TYPE_RELOCATABLE = 1;
constexpr uint16_t ELF_TYPE_SHARED = 3;
constexpr uint16_t ELF_MACHINE_I386 = 3;
constexpr uint16_t ELF_MACHINE_X86_64 = 62;
constexpr unsigned ELF_SYMBOL_NOTYPE = 0;
constexpr unsigned ELF_SYMBOL_OBJECT = 1;
constexpr unsigned ELF_SYMBOL_FUNC = 2;
constexpr unsigned ELF_SYMBOL_TLS = 6;
constexpr unsigned ELF_SYMBOL_GNU_IFUNC = 10;

struct ElfEntrySymbol {
    bool defined = false; // in this library (not an undefined reference)
    bool function = false;
    unsigned type = ELF_SYMBOL_NOTYPE;
};

struct ElfFacts {
    bool is64 = false;
    uint16_t type = 0;    // e_type
    uint16_t machine = 0; // e_machine
    // Read only for a 64-bit little-endian file:
    std::optional<ElfEntrySymbol> byteEntry; // bralix_onefile_main in the dynamic symbol table
    std::optional<ElfEntrySymbol> entry;     // bralix_onefile_entry
    std::string mangled;                     // a C++ name that holds an entry's name, when neither is there
    std::string hidden;                      // an entry's name defined in .symtab but not exported
    bool hasDynamicSymbols = false;
    bool pie = false;
    std::vector<std::string> needed;    // DT_NEEDED, in order, once each
    std::optional<std::string> runpath; // DT_RUNPATH; when present, DT_RPATH is not searched
    std::optional<std::string> rpath;
};

// The ELF header, the symbol tables and the dynamic section. Throws ElfFormatError.
ElfFacts readElf(const unsigned char* data, size_t size);
