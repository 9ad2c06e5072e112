#include "inspect.h"

#include "archive.h"
#include "cleanup.h"
#include "error.h"
#include "files.h"
#include "format/locator.h"
#include "launcher_code.h"
#include "text.h"

#include "diagnostics/fatal.h"
#include "format/archive.h"
#include "payload/blob.h"
#include "payload/stream.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <xxhash.h>

namespace fs = std::filesystem;

namespace {

// The launcher's texts are far shorter; a longer run of units is not one of them.
constexpr uint64_t MAX_TEXT_UNITS = 32768;
constexpr size_t COPY_CHUNK = 1 << 16;

// Builds the value from the last byte down, so the first byte ends up lowest: 10 02 and six zero
// bytes give 0x0210. Reading single bytes works at any alignment.
uint64_t readU64(const unsigned char* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | p[i];
    return value;
}

// Where a field of the locator at `at` points: strictly before it, or nowhere.
bool pointsBack(uint64_t at, uint64_t field, uint64_t* target) {
    // The field is a negative distance in two's complement, and unsigned negation recovers its
    // size. With `at` 100, a field of 0xFFFFFFFFFFFFFFF0 gives back 16 and target 84; a field of 5
    // gives a huge back and is refused, as is 0.
    uint64_t back = 0 - field;
    if (back == 0 || back > at)
        return false;
    *target = at - back;
    return true;
}

// A zero-terminated UTF-16 text that ends before `limit`.
bool readText(const unsigned char* data, uint64_t limit, uint64_t at, std::u16string* text) {
    text->clear();
    // Comparing limit - i with 2, once i > limit is ruled out, avoids the overflow that i + 2 >
    // limit could have. On failure the text keeps the units read so far.
    for (uint64_t i = at;; i += 2) {
        if (i > limit || limit - i < 2 || text->size() >= MAX_TEXT_UNITS)
            return false;
        char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0)
            return true;
        *text += unit;
    }
}

// Checks one candidate position; `at` must not exceed size. It writes to out as it goes, so a
// false return may leave out half filled. The target is left to the caller.
bool readLocator(const unsigned char* data, uint64_t size, uint64_t at, LocatedArchive* out) {
    if (size - at < LOCATOR_SIZE)
        return false;
    // After the magic come 8-byte fields: the locator's size at 0, the archive's distance at 8,
    // its length at 16, one distance per text from 24, and last that of the cache flag. Distances
    // count from `at`, the start of the magic.
    const unsigned char* field = data + at + LOCATOR_MAGIC_SIZE;
    if (readU64(field) != LOCATOR_SIZE)
        return false;
    uint64_t archiveSize = readU64(field + 16);
    // pointsBack must succeed first: it guarantees an offset below `at`, so the subtraction cannot
    // wrap, and the archive has to end at or before the locator.
    if (!pointsBack(at, readU64(field + 8), &out->offset) || archiveSize > at - out->offset)
        return false;
    out->size = archiveSize;
    // The order here is the order of the distances in the locator; swapping two entries would swap
    // the settings without any error.
    std::u16string* texts[LOCATOR_TEXTS] = {&out->settings.spec, &out->settings.company,
                                            &out->settings.product, &out->settings.version,
                                            &out->settings.archiveId};
    for (int i = 0; i < LOCATOR_TEXTS; i++) {
        uint64_t text = 0;
        if (!pointsBack(at, readU64(field + 24 + 8 * i), &text) || !readText(data, at, text, texts[i]))
            return false;
    }
    uint64_t keeps = 0;
    if (!pointsBack(at, readU64(field + 24 + 8 * LOCATOR_TEXTS), &keeps) || data[keeps] > 1)
        return false;
    out->settings.keepsCache = data[keeps] == 1;
    return true;
}

const char* targetOf(const unsigned char* data, uint64_t size) {
    if (size >= 4 && std::memcmp(data,
                                 "\x7f"
                                 "ELF",
                                 4) == 0)
        return "linux";
    if (size >= 2 && std::memcmp(data, "MZ", 2) == 0)
        return "windows";
    return "unknown";
}

// Units as they can be shown on one line; with slashes, backslashes become '/'.
std::string shownText(const std::u16string& text, bool slashes) {
    std::u16string shown;
    char hex[8];
    for (size_t i = 0; i < text.size(); i++) {
        char16_t unit = text[i];
        // A proper surrogate pair is tested first and copied whole, since its second half may fall
        // in the range that below stands for a raw byte.
        bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                    text[i + 1] <= 0xDFFF;
        if (pair) {
            shown += unit;
            shown += text[++i];
            continue;
        }
        if (unit >= 0xDC80 && unit <= 0xDCFF)
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(unit - 0xDC00));
        else if (unit < 0x20 || unit == 0x7F)
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(unit));
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(unit));
        else {
            shown += slashes && unit == u'\\' ? u'/' : unit;
            continue;
        }
        for (const char* c = hex; *c; c++)
            shown += static_cast<char16_t>(*c);
    }
    return toUtf8(shown);
}

// Closes the stream on every way out of writeArchiveFiles, including a throw; it is built after
// openPayloadStream, so it never closes an unopened stream.
struct StreamCloser {
    PayloadStream* stream;
    ~StreamCloser() { closePayloadStream(stream); }
};

// A name's fault: the names clash with each other or with what they meet, not the system.
[[noreturn]] void failWrite(const std::u16string& name, const fs::path& folder, const WriteFailure& failure) {
    std::string message = "cannot write " + quoteName(shownText(name, true)) + " under " + quoteName(folder) +
                          ": " + failure.reason;
    if (failure.clash)
        throw InputError(message + " (the archive's names clash)");
    throw PackError(message);
}

struct EntryCloser {
    EntryFile* file;
    ~EntryCloser() {
        try {
            closeEntryFile(file);
        } catch (const WriteFailure&) {
        }
    }
};

// The launcher file, mapped read-only.
MappedFile* openLauncher(const fs::path& path, std::unique_ptr<MappedFile>* holder) {
    try {
        holder->reset(new MappedFile(path));
    } catch (const ReadFailure& failure) {
        if (failure.notRegular)
            throw InputError(quoteName(path) + " is not a regular file");
        throw InputError("cannot read " + quoteName(path) + ": " + failure.reason);
    }
    return holder->get();
}

// Runs one verb's work; a fault of the archive becomes the launcher's one line.
template <typename Work> void overLauncher(const fs::path& launcher, Work work) {
    std::unique_ptr<MappedFile> holder;
    const MappedFile& file = *openLauncher(launcher, &holder);
    try {
        LocatedArchive located = locateArchive(file.data, file.size);
        work(file, located);
    } catch (const ArchiveFault& fault) {
        throw InputError(quoteName(launcher) + ": " + fault.what());
    }
}

bool isEmptyFolder(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        throw InputError("cannot read " + quoteName(folder) + ": " + error.message());
    return entries == fs::directory_iterator();
}

} // namespace

LocatedArchive locateArchive(const unsigned char* data, uint64_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string_view magic(reinterpret_cast<const char*>(LOCATOR_MAGIC), LOCATOR_MAGIC_SIZE);
    // The locator follows the archive: searched from the end, it is met before any copy of its magic
    // that an archive might hold.
    LocatedArchive located{};
    for (size_t at = bytes.rfind(magic); at != std::string_view::npos; at = bytes.rfind(magic, at - 1)) {
        if (readLocator(data, size, at, &located)) {
            located.target = targetOf(data, size);
            return located;
        }
        // At 0, at - 1 would wrap to npos and start the search from the end again, without end.
        if (at == 0)
            break;
    }
    throw ArchiveFault("no archive found: not a launcher of bralix-pack, or a damaged one");
}

std::vector<ListedFile> listFiles(const unsigned char* archive, uint64_t size) {
    BlobReader reader = openBlob(archive, size);
    std::vector<ListedFile> files;
    // With a header size of 0 no records are read, yet finishFileTable still runs. No count is
    // used here: the record flagged FILE_ENTRY_LAST ends the table and is itself listed.
    if (reader.headerSize != 0) {
        for (;;) {
            FileTableEntry entry = readFileTableEntry(&reader);
            // The launcher refuses a second name.
            if (entry.flags & FILE_ENTRY_SECOND_NAME)
                fatalNoBlobHeader();
            ListedFile file{entry.size, {}};
            for (uint32_t i = 0; i < entry.nameLength; i++)
                file.name += entryNameUnit(entry.name, i);
            files.push_back(std::move(file));
            if (entry.flags & FILE_ENTRY_LAST)
                break;
        }
    }
    finishFileTable(&reader);
    return files;
}

std::string archiveIdOf(const unsigned char* data, uint64_t size) {
    char digits[ARCHIVE_ID_DIGITS + 1];
    // The padding keeps leading zeros, so a hash of 0x1F prints as fourteen zeros and 1f;
    // verifyLauncher compares these digits as text.
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(XXH3_64bits(data, size)));
    return digits;
}

std::string shownEntryName(const std::u16string& name) {
    return shownText(name, true);
}

std::string listing(const LocatedArchive& located, const std::vector<ListedFile>& files) {
    const CarriedTexts& settings = located.settings;
    uint64_t bytes = 0;
    bool overflow = false;
    for (const ListedFile& file : files) {
        overflow = overflow || file.size > UINT64_MAX - bytes;
        bytes += file.size;
    }
    std::string text = std::string("target: ") + located.target + "\n";
    text += "spec: " + shownText(settings.spec, false) + "\n";
    text += "company: " + shownText(settings.company, false) + "\n";
    text += "product: " + shownText(settings.product, false) + "\n";
    text += "version: " + shownText(settings.version, false) + "\n";
    text += "archive id: " + shownText(settings.archiveId, false) + "\n";
    text += std::string("kept folder: ") + (settings.keepsCache ? "yes" : "no") + "\n";
    text += "archive: " + std::to_string(located.size) + " bytes at offset " +
            std::to_string(located.offset) + "\n";
    text += "files: " + std::to_string(files.size()) + ", " +
            (overflow ? "more than 2^64" : std::to_string(bytes)) + " bytes\n";
    for (const ListedFile& file : files)
        text += std::to_string(file.size) + " " + shownEntryName(file.name) + "\n";
    return text;
}

void writeArchiveFiles(const unsigned char* archive, uint64_t size, const std::vector<ListedFile>& files,
                       const fs::path& folder) {
    BlobReader reader = openBlob(archive, size);
    PayloadStream stream;
    openPayloadStream(&stream, reader.tableEnd, reader.payloadSize, false);
    StreamCloser closer{&stream};
    std::vector<unsigned char> chunk(COPY_CHUNK);
    for (const ListedFile& file : files) {
        try {
            EntryFile out = createEntryFile(folder, file.name);
            EntryCloser closer{&out};
            for (uint64_t left = file.size; left > 0;) {
                size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
                readPayload(&stream, chunk.data(), n);
                writeEntryFile(&out, chunk.data(), n);
                left -= n;
            }
            closeEntryFile(&out);
        } catch (const WriteFailure& failure) {
            failWrite(file.name, folder, failure);
        }
    }
}

void listLauncher(const fs::path& launcher) {
    overLauncher(launcher, [](const MappedFile& file, const LocatedArchive& located) {
        std::string text = listing(located, listFiles(file.data + located.offset, located.size));
        std::fputs(text.c_str(), stdout);
    });
}

void extractLauncher(const fs::path& launcher, const fs::path& folder) {
    overLauncher(launcher, [&folder](const MappedFile& file, const LocatedArchive& located) {
        const unsigned char* archive = file.data + located.offset;
        std::vector<ListedFile> files = listFiles(archive, located.size);
        bool made = false;
        std::string reason;
        FolderState state = folderState(folder, &reason);
        if (state == FolderState::Link)
            throw InputError(quoteName(folder) +
                             " is a symbolic link: --extract writes into a new or empty folder");
        if (state == FolderState::NotFolder)
            throw InputError(quoteName(folder) +
                             " is not a folder: --extract writes into a new or empty folder");
        if (state == FolderState::Folder && !isEmptyFolder(folder))
            throw InputError(quoteName(folder) +
                             " is not empty: --extract writes into a new or empty folder");
        if (state == FolderState::Unreadable)
            throw InputError("cannot use " + quoteName(folder) + ": " + reason);
        if (state == FolderState::Missing) {
            makeFolder(folder);
            made = true;
            removeLater(folder);
        }
        try {
            writeArchiveFiles(archive, located.size, files, folder);
        } catch (...) {
            // A folder that was empty is left empty; one made here goes at the end.
            if (!made) {
                std::error_code ignored;
                for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored))
                    fs::remove_all(entry.path(), ignored);
            }
            throw;
        }
        if (made)
            keep(folder);
    });
}

void verifyLauncher(const fs::path& launcher) {
    overLauncher(launcher, [&launcher](const MappedFile& file, const LocatedArchive& located) {
        // The hash covers the archive's bytes alone, not the settings or the launcher around them.
        std::string computed = archiveIdOf(file.data + located.offset, located.size);
        std::string stated = shownText(located.settings.archiveId, false);
        if (computed != stated)
            throw InputError(quoteName(launcher) + ": the archive's hash is " + computed +
                             ", not its archive id " + stated + ": the archive was changed");
        std::printf("archive id %s: the archive matches\n", computed.c_str());
    });
}
