// Files the packer has made and must not leave behind: removed on failure, on a signal, or after use.
#pragma once

#include <filesystem>

// Remembers a file or (empty) folder to remove; folders after the files in them, so register a folder
// before its files.
void removeLater(const std::filesystem::path& path);
// Removes everything registered, last first, and forgets it.
void removeAll();
// Forgets a path without removing it (the output, once renamed into place).
void keep(const std::filesystem::path& path);
// SIGINT, SIGTERM, SIGHUP (on Windows the console's Ctrl+C and its kin): remove everything
// registered, then end as the signal would.
void removeOnSignals();
