// The application tree: which files go into the archive, under which names, in which order.
#pragma once

#include "options.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct PackEntry {
    std::filesystem::path source;
    std::u16string name; // backslash-separated, relative to the per-run folder
    uint64_t size;
};

// The launcher composes folder + separator + name in 4096 units, terminator included. Names up to
// SAFE_NAME_UNITS leave 255 units for the per-run folder; longer ones draw a warning, and a name that
// would not fit under even the shortest absolute folder is refused.
constexpr size_t SAFE_NAME_UNITS = 3839;
constexpr size_t MAX_FITTING_NAME_UNITS = 4093;

// The main library first, then each folder's files in ascending code-unit order before its
// subfolders, which are visited depth first in ascending order. Throws InputError on the first file
// that cannot be carried.
std::vector<PackEntry> collectEntries(const std::filesystem::path& appDir, const std::string& mainName,
                                      Target target);

// Why Windows could not create this path component, or empty when it can.
std::string windowsNameProblem(const std::u16string& component);
