// Looking inside a launcher: where its archive and build-time settings lie, the archive's files, its
// id recomputed, and the files written out under a folder. Every read of the launcher's bytes is
// bounded: a damaged or foreign file is an ArchiveFault (launcher_code.h), never a crash.
#pragma once

#include "stub.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct LocatedArchive {
    uint64_t offset; // in the launcher file
    uint64_t size;
    CarriedTexts settings;
    const char* target; // "linux", "windows", or "unknown" for neither an ELF nor a PE file
};

struct ListedFile {
    uint64_t size;
    std::u16string name; // backslash-separated, as the table holds it
};

// The last locator in the bytes that holds together: its archive and texts inside the file, before it.
LocatedArchive locateArchive(const unsigned char* data, uint64_t size);
// The table's files by the launcher's own reader and rules: the header and its check, each record, the
// names that stay inside the folder, no second names, the table's end.
std::vector<ListedFile> listFiles(const unsigned char* archive, uint64_t size);
// XXH3-64 of the bytes, as ARCHIVE_ID_DIGITS lowercase hexadecimal digits.
std::string archiveIdOf(const unsigned char* data, uint64_t size);
// A name for one line of output: '/' between components, control characters and bytes that were not
// UTF-8 shown as \xHH, other lone surrogates as \uHHHH.
std::string shownEntryName(const std::u16string& name);
// The settings, then one line per file: its size, a space, its shown name.
std::string listing(const LocatedArchive& located, const std::vector<ListedFile>& files);
// Decodes the archive's files into folder, which must exist and be empty; nothing is made outside it
// (every folder is opened and every file created without following a link). A name given twice is
// written by its later entry, as the launcher does. Throws ArchiveFault for a fault of the archive,
// InputError for names that clash (a file where a folder must go) or meet a link, PackError for a
// failed write.
void writeArchiveFiles(const unsigned char* archive, uint64_t size, const std::vector<ListedFile>& files,
                       const std::filesystem::path& folder);

// The three verbs over a launcher file. Each throws InputError (exit status 2) with one line.
void listLauncher(const std::filesystem::path& launcher);
void extractLauncher(const std::filesystem::path& launcher, const std::filesystem::path& folder);
void verifyLauncher(const std::filesystem::path& launcher);
