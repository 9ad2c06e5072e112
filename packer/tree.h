// The application tree: which files go into the archive, under which names, in which order.
#pragma once

#include "format/limits.h"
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

struct PackTree {
    std::vector<PackEntry> entries;
    uint64_t linksFollowed;
    // The real path of the application folder, then of every folder packed below it.
    std::vector<std::filesystem::path> folders;
};

// The main library first, then each folder's files in ascending code-unit order before its
// subfolders, which are visited depth first in ascending order. A symbolic link counts as what it
// points to, under its own name. Throws InputError on the first file that cannot be carried.
PackTree collectEntries(const std::filesystem::path& appDir, const std::string& mainName, Target target);

// Why Windows could not create this path component, or empty when it can.
std::string windowsNameProblem(const std::u16string& component);
