// The main library, checked before anything is written: a shared library of the target's format and
// machine that exports the launcher's entry; the libraries it imports that the application does not
// carry and the system does not have are named in a warning.
#pragma once

#include "binary_read.h"
#include "options.h"
#include "tree.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Throws InputError when the main library (tree.entries.front()) cannot be the application's entry
// on the target; warns (error.h's warn) about its imports that are neither in the tree nor the
// system's own.
void checkMainLibrary(const PackTree& tree, const std::filesystem::path& appDir, Target target);
// Whether the system has a Linux library of this soname where the loader looks by default.
using SystemLibraryTest = std::function<bool(const std::string& soname)>;
// The same check over the main library's bytes, without reading a file.
void checkMainLibraryBytes(const unsigned char* data, uint64_t size, const PackTree& tree,
                           const std::filesystem::path& appDir, Target target,
                           const SystemLibraryTest& systemHas);

// Whether a DLL comes with every 64-bit Windows (kernel32.dll, api-ms-win-*, ...), by name, in any
// letter case.
bool isWindowsSystemDll(const std::string& name);
// The folders of the application ('/'-separated, relative to its top, "" for the top) that a library in
// mainFolder searches through $ORIGIN in searchPath (its RUNPATH, else its RPATH; ':'-separated);
// entries without $ORIGIN, or leading above the top, reach nothing the launcher unpacks.
std::vector<std::string> originFolders(const std::string& searchPath, const std::string& mainFolder);
// Whether a Linux soname belongs to glibc and its dynamic loader (libc.so.6, libm.so.6, ...).
bool isGlibcLibrary(const std::string& soname);
