// Looking inside a launcher over made-up bytes laid out as the packer's stub lays them out: the
// locator found from the end, the table read by the launcher's own reader, damaged bytes refused with
// an ArchiveFault and never read past.
#include "archive.h"
#include "error.h"
#include "format/locator.h"
#include "inspect.h"
#include "launcher_code.h"
#include "scratch.h"

#include "format/archive.h"
#include "payload/blob.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void put(Bytes& out, uint64_t value, int bytes) {
    appendLittleEndian(out, value, bytes);
}

void align(Bytes& out, size_t to) {
    while (out.size() % to != 0)
        out.push_back(0xCC);
}

struct File {
    std::u16string name;
    std::string content;
};

// An archive as the packer writes it, of these files in this order.
Bytes packedArchive(const std::vector<File>& files) {
    Scratch scratch;
    std::vector<PackEntry> entries;
    for (size_t i = 0; i < files.size(); i++) {
        fs::path source = scratch.path / std::to_string(i);
        std::ofstream(source, std::ios::binary) << files[i].content;
        entries.push_back({source, files[i].name, files[i].content.size()});
    }
    fs::path archive = scratch.path / "archive";
    writeArchive(
        entries, {3, std::nullopt}, archive, [](uint64_t, uint64_t) {}, std::nullopt);
    std::ifstream in(archive, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

const CarriedTexts SETTINGS = {u"{TEMP}/onefile_{PID}", u"Company", u"Product \u00e9", u"1.2.3",
                               u"0123456789abcdef",     false};

struct Launcher {
    Bytes bytes;
    uint64_t archiveAt;
    uint64_t locatorAt;
};

// head, the archive, its size, the texts, the flag and the locator, then tail: the stub's order.
Launcher fakeLauncher(const Bytes& archive, const CarriedTexts& settings = SETTINGS,
                      const std::string& head = "\x7f"
                                                "ELF and some code",
                      const Bytes& tail = Bytes(300, 0x90)) {
    Launcher launcher;
    Bytes& out = launcher.bytes;
    out.assign(head.begin(), head.end());
    align(out, 16);
    launcher.archiveAt = out.size();
    out.insert(out.end(), archive.begin(), archive.end());
    align(out, 8);
    put(out, archive.size(), 8);
    std::vector<uint64_t> texts;
    for (const std::u16string* text :
         {&settings.spec, &settings.company, &settings.product, &settings.version, &settings.archiveId}) {
        align(out, 2);
        texts.push_back(out.size());
        for (char16_t unit : *text)
            put(out, unit, 2);
        put(out, 0, 2);
    }
    uint64_t keeps = out.size();
    out.push_back(settings.keepsCache ? 1 : 0);
    align(out, 8);
    uint64_t at = launcher.locatorAt = out.size();
    out.insert(out.end(), LOCATOR_MAGIC, LOCATOR_MAGIC + LOCATOR_MAGIC_SIZE);
    put(out, LOCATOR_SIZE, 8);
    put(out, launcher.archiveAt - at, 8);
    put(out, archive.size(), 8);
    for (uint64_t text : texts)
        put(out, text - at, 8);
    put(out, keeps - at, 8);
    out.insert(out.end(), tail.begin(), tail.end());
    return launcher;
}

const std::vector<File> FILES = {{u"main.so", "the main library"},
                                 {u"data\\a.txt", "alpha\n"},
                                 {u"data\\deeper\\b.bin", std::string(5000, 'b')},
                                 {u"empty", ""}};

// Whatever the bytes, the three reads end in a result or an ArchiveFault.
void readAll(const Bytes& bytes) {
    try {
        LocatedArchive located = locateArchive(bytes.data(), bytes.size());
        ASSERT_LE(located.offset + located.size, bytes.size());
        archiveIdOf(bytes.data() + located.offset, located.size);
        listing(located, listFiles(bytes.data() + located.offset, located.size));
    } catch (const ArchiveFault&) {
    }
}

} // namespace

TEST(Inspect, FindsTheArchiveAndSettingsFromTheEnd) {
    Bytes archive = packedArchive(FILES);
    CarriedTexts kept = SETTINGS;
    kept.keepsCache = true;
    for (const CarriedTexts& settings : {SETTINGS, kept}) {
        Launcher launcher = fakeLauncher(archive, settings);
        LocatedArchive located = locateArchive(launcher.bytes.data(), launcher.bytes.size());
        EXPECT_EQ(located.offset, launcher.archiveAt);
        EXPECT_EQ(located.size, archive.size());
        EXPECT_EQ(located.settings.spec, settings.spec);
        EXPECT_EQ(located.settings.company, settings.company);
        EXPECT_EQ(located.settings.product, settings.product);
        EXPECT_EQ(located.settings.version, settings.version);
        EXPECT_EQ(located.settings.archiveId, settings.archiveId);
        EXPECT_EQ(located.settings.keepsCache, settings.keepsCache);
        EXPECT_STREQ(located.target, "linux");
    }
    Launcher pe = fakeLauncher(archive, SETTINGS, "MZ and the rest");
    EXPECT_STREQ(locateArchive(pe.bytes.data(), pe.bytes.size()).target, "windows");
    Launcher other = fakeLauncher(archive, SETTINGS, "#!/bin/sh");
    EXPECT_STREQ(locateArchive(other.bytes.data(), other.bytes.size()).target, "unknown");
}

TEST(Inspect, ListsSettingsThenOneLinePerFile) {
    Bytes archive = packedArchive(FILES);
    Launcher launcher = fakeLauncher(archive);
    LocatedArchive located = locateArchive(launcher.bytes.data(), launcher.bytes.size());
    std::vector<ListedFile> files = listFiles(launcher.bytes.data() + located.offset, located.size);
    ASSERT_EQ(files.size(), FILES.size());
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(files[i].name, FILES[i].name);
        EXPECT_EQ(files[i].size, FILES[i].content.size());
    }
    EXPECT_EQ(listing(located, files), "target: linux\n"
                                       "spec: {TEMP}/onefile_{PID}\n"
                                       "company: Company\n"
                                       "product: Product \xc3\xa9\n"
                                       "version: 1.2.3\n"
                                       "archive id: 0123456789abcdef\n"
                                       "kept folder: no\n"
                                       "archive: " +
                                           std::to_string(archive.size()) + " bytes at offset " +
                                           std::to_string(launcher.archiveAt) +
                                           "\n"
                                           "files: 4, 5022 bytes\n"
                                           "16 main.so\n"
                                           "6 data/a.txt\n"
                                           "5000 data/deeper/b.bin\n"
                                           "0 empty\n");
}

// The archive id is the hash of the archive's bytes, table included: any changed byte changes it.
TEST(Inspect, ArchiveIdCoversEveryByteOfTheArchive) {
    Bytes archive = packedArchive(FILES);
    std::string id = archiveIdOf(archive.data(), archive.size());
    EXPECT_EQ(id.size(), ARCHIVE_ID_DIGITS);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (size_t at : {size_t(0), size_t(ARCHIVE_HEADER_SIZE + 14), archive.size() / 2, archive.size() - 1}) {
        Bytes changed = archive;
        changed[at] ^= 1;
        EXPECT_NE(archiveIdOf(changed.data(), changed.size()), id) << at;
    }
}

// A launcher carried inside the application: its locator lies inside the outer archive, before the
// outer locator, which is the one found.
TEST(Inspect, AnInnerLauncherDoesNotHideTheOuterOne) {
    Launcher inner = fakeLauncher(packedArchive({{u"inner.so", "inner"}}));
    std::string innerBytes(inner.bytes.begin(), inner.bytes.end());
    Bytes archive = packedArchive({{u"main.so", "main"}, {u"inner", innerBytes}});
    // Compressed, the inner locator may not appear in the outer archive; a copy ahead of it does.
    Launcher outer = fakeLauncher(archive, SETTINGS,
                                  "\x7f"
                                  "ELF" +
                                      innerBytes);
    LocatedArchive located = locateArchive(outer.bytes.data(), outer.bytes.size());
    EXPECT_EQ(located.offset, outer.archiveAt);
    EXPECT_EQ(listFiles(outer.bytes.data() + located.offset, located.size).size(), 2u);
    // Without its own locator the outer file shows the inner launcher's, which lies wholly before.
    Bytes cut(outer.bytes.begin(), outer.bytes.begin() + static_cast<long>(outer.locatorAt));
    EXPECT_EQ(locateArchive(cut.data(), cut.size()).offset, 4 + inner.archiveAt);
}

TEST(Inspect, DamagedLocatorsAreFaultsNotReads) {
    Bytes archive = packedArchive(FILES);
    Launcher launcher = fakeLauncher(archive);
    auto located = [](const Bytes& bytes) { return locateArchive(bytes.data(), bytes.size()); };
    // Each u64 field of the locator pointed outside what it may point at.
    for (uint64_t field = 0; field < 1 + 2 + LOCATOR_TEXTS + 1; field++) {
        for (uint64_t value :
             {uint64_t(0), uint64_t(1) << 40, uint64_t(0) - (uint64_t(1) << 40), uint64_t(8)}) {
            Bytes bytes = launcher.bytes;
            uint64_t at = launcher.locatorAt + LOCATOR_MAGIC_SIZE + 8 * field;
            for (int i = 0; i < 8; i++)
                bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
            // The archive's size may shrink: a shorter archive still lies before the locator.
            if (field == 2 && value <= 8) {
                EXPECT_EQ(located(bytes).size, value);
                EXPECT_THROW(listFiles(bytes.data() + launcher.archiveAt, value), ArchiveFault);
                continue;
            }
            EXPECT_THROW(located(bytes), ArchiveFault) << field << " " << value;
        }
    }
    // A text without its zero unit before the locator, a flag that is neither 0 nor 1.
    Bytes bytes = launcher.bytes;
    for (uint64_t i = launcher.archiveAt + archive.size(); i < launcher.locatorAt; i++)
        if (bytes[i] == 0)
            bytes[i] = 2;
    EXPECT_THROW(located(bytes), ArchiveFault);
    // Cut anywhere before the locator's end: nothing is found.
    for (uint64_t size = 0; size < launcher.locatorAt + LOCATOR_SIZE; size += 7)
        EXPECT_THROW(locateArchive(launcher.bytes.data(), size), ArchiveFault) << size;
    EXPECT_THROW(locateArchive(nullptr, 0), ArchiveFault);
}

// A changed byte anywhere in the table: its check no longer matches and nothing is listed.
TEST(Inspect, AChangedTableByteIsAFault) {
    Bytes archive = packedArchive(FILES);
    BlobReader reader = openBlob(archive.data(), archive.size());
    for (uint64_t at = ARCHIVE_HEADER_SIZE; at < ARCHIVE_HEADER_SIZE + reader.headerSize; at++) {
        for (unsigned char flip : {0x01, 0x80}) {
            Bytes changed = archive;
            changed[at] ^= flip;
            EXPECT_THROW(listFiles(changed.data(), changed.size()), ArchiveFault) << at;
        }
    }
}

// Every single changed byte and every cut of a whole launcher ends in a result or a fault.
TEST(Inspect, AnyChangedByteOrCutIsReadSafely) {
    Launcher launcher = fakeLauncher(packedArchive(FILES));
    for (size_t at = 0; at < launcher.bytes.size(); at++) {
        Bytes changed = launcher.bytes;
        changed[at] ^= 0xFF;
        readAll(changed);
        readAll(Bytes(launcher.bytes.begin(), launcher.bytes.begin() + static_cast<long>(at)));
    }
}

TEST(Inspect, NamesAreShownOnOneLine) {
    struct Case {
        std::u16string name;
        std::string shown;
    } cases[] = {
        {u"a\\b\\c.txt", "a/b/c.txt"},
        {u"line\nbreak\x7f", "line\\x0Abreak\\x7F"},
        {u"raw\xdc80\xdcff", "raw\\x80\\xFF"},
        {u"lone\xd800x\xdfff", "lone\\uD800x\\uDFFF"},
        {u"pair\xd83d\xde00", "pair\xf0\x9f\x98\x80"},
        {u"\u00e9\u4e2d", "\xc3\xa9\xe4\xb8\xad"},
    };
    for (const Case& row : cases)
        EXPECT_EQ(shownEntryName(row.name), row.shown);
}

TEST(Inspect, FilesAreWrittenUnderTheFolderExactly) {
    Scratch scratch;
    Bytes archive = packedArchive(FILES);
    fs::path folder = scratch.path / "out";
    fs::create_directory(folder);
    writeArchiveFiles(archive.data(), archive.size(), listFiles(archive.data(), archive.size()), folder);
    size_t count = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        count += entry.is_regular_file();
    EXPECT_EQ(count, FILES.size());
    for (const File& file : FILES) {
        std::string name(file.name.begin(), file.name.end());
        std::replace(name.begin(), name.end(), '\\', '/');
        std::ifstream in(folder / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file.content) << name;
    }
}

// Names that clash with each other or meet a link already below the folder: refused, nothing written
// through the link.
TEST(Inspect, ClashingNamesAndLinksAreRefused) {
    Scratch scratch;
    // A name given twice: the later entry wins, as in the launcher's folder.
    Bytes twice = packedArchive({{u"a", "first"}, {u"a", "2"}});
    fs::path again = scratch.path / "again";
    fs::create_directory(again);
    writeArchiveFiles(twice.data(), twice.size(), listFiles(twice.data(), twice.size()), again);
    std::ifstream in(again / "a", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2");
    Bytes fileThenFolder = packedArchive({{u"a", "1"}, {u"a\\b", "2"}});
    fs::path clash = scratch.path / "clash";
    fs::create_directory(clash);
    EXPECT_THROW(writeArchiveFiles(fileThenFolder.data(), fileThenFolder.size(),
                                   listFiles(fileThenFolder.data(), fileThenFolder.size()), clash),
                 InputError);
#ifndef _WIN32
    // A link where a file or a folder goes is not written through. (Windows code cannot make one under
    // Wine.)
    fs::path outside = scratch.path / "outside";
    fs::create_directory(outside);
    fs::path folder = scratch.path / "linked";
    fs::create_directory(folder);
    fs::create_directory_symlink(outside, folder / "sub");
    fs::create_symlink(outside / "file", folder / "file");
    for (const Bytes& archive : {packedArchive({{u"sub\\x", "1"}}), packedArchive({{u"file", "1"}})})
        EXPECT_THROW(writeArchiveFiles(archive.data(), archive.size(),
                                       listFiles(archive.data(), archive.size()), folder),
                     InputError);
    EXPECT_TRUE(fs::is_empty(outside));
#endif
}
