// The main library, checked before anything is written: a shared library of the target's format and
// machine that exports the launcher's entry; the libraries it imports that the application does not
// carry and the system does not have are named in a warning.
#pragma once

#include "options.h"
#include "tree.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Throws InputError when the main library (tree.entries.front()) cannot be the application's entry
// on the target; warns (error.h's warn) about its imports that are neither in the tree nor the
// system's own.
void checkMainLibrary(const PackTree& tree, const std::filesystem::path& appDir, Target target);

// ---- The PE reader, on its own for the unit tests ---------------------------------------------------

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

// Reads the headers, the export table and the import table of a PE file held in memory, every read
// checked against the file's bounds (the file is untrusted input). Throws PeFormatError.
PeFacts readPe(const unsigned char* data, size_t size);

// Whether a DLL comes with every 64-bit Windows (kernel32.dll, api-ms-win-*, ...), by name, in any
// letter case.
bool isWindowsSystemDll(const std::string& name);
// The folders of the application ('/'-separated, relative to its top, "" for the top) that a library in
// mainFolder searches through $ORIGIN in searchPath (its RUNPATH, else its RPATH; ':'-separated);
// entries without $ORIGIN, or leading above the top, reach nothing the launcher unpacks.
std::vector<std::string> originFolders(const std::string& searchPath, const std::string& mainFolder);
// Whether a Linux soname belongs to glibc and its dynamic loader (libc.so.6, libm.so.6, ...).
bool isGlibcLibrary(const std::string& soname);
