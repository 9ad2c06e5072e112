#include "extract.h"

#include "../diagnostics/fatal.h"
#include "../paths/directories.h"
#include "../paths/spec.h"
#include "../paths/text.h"
#include "../platform/platform.h"
#include "stream.h"

namespace {

// A write the system could not complete is reported at the close at the latest: a lost file. A kept
// folder's files reach the disk before the folder is trusted (where the system flushes file by file).
bool closeEntry(Extraction* extraction, Failure* failure) {
    FileHandle file = extraction->openEntry;
    extraction->openEntry = 0;
    PlatformError error = buildKeepsCache ? platformFlushFile(file) : 0;
    if (error != 0) {
        // The flush's error is the one to report.
        platformCloseFile(file);
        return failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
    }
    error = platformCloseFile(file);
    if (error != 0)
        return failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
    return true;
}

ExtractOutcome writeEntry(Extraction* extraction, const FileTableEntry& entry, const std::atomic<bool>& stop,
                          Failure* failure) {
    const char16_t* entryPath = extraction->entryPath;
    makeParentDirectories(&extraction->folders, entryPath);
    FileHandle file = 0;
    PlatformError error = platformCreateFile(extraction->folders.anchor, entryPath, &file);
    if (error != 0) {
        // A limit that ran out is named, not taken for a file that cannot be made.
        if (error == ERROR_OUT_OF_DESCRIPTORS || error == ERROR_SYSTEM_OUT_OF_DESCRIPTORS)
            failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
        else
            failWithOpenForWriting(failure, entryPath);
        return EXTRACT_FAILED;
    }
    extraction->openEntry = file;
    uint64_t remaining = entry.size;
    // Written from where the decoder put the bytes, with no copy in between.
    while (remaining > 0) {
        if (stop)
            return closeEntry(extraction, failure) ? EXTRACT_STOPPED : EXTRACT_FAILED;
        const unsigned char* data = nullptr;
        size_t n = takePayload(&extraction->stream, remaining, &data);
        if (n == 0) {
            failWithMessage(failure, MESSAGE_DECODE_FAILED);
            return EXTRACT_FAILED;
        }
        error = platformWriteFile(file, data, static_cast<uint32_t>(n));
        if (error != 0) {
            failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
            return EXTRACT_FAILED;
        }
        remaining -= n;
    }
    return closeEntry(extraction, failure) ? EXTRACT_DONE : EXTRACT_FAILED;
}

} // namespace

void abandonExtraction(Extraction* extraction) {
    FileHandle file = extraction->openEntry;
    extraction->openEntry = 0;
    // The run is failing already: a write lost in this file changes nothing.
    if (file != 0)
        platformCloseFile(file);
    platformEndUnpacking(extraction->folders.anchor);
}

namespace {

// folder + separator, the length of which the entry's names follow at.
uint32_t composeFolderPrefix(const char16_t* folder, char16_t out[PATH_CAPACITY]) {
    wideCopy(out, PATH_CAPACITY, folder);
    const char16_t separator[2] = {PATH_SEPARATOR, 0};
    wideAppend(out, PATH_CAPACITY, separator);
    return wideLength(out);
}

// Whether folder + separator fits, which composeFolderPrefix needs.
bool prefixFits(const char16_t* folder) {
    return wideLength(folder) + 2 <= PATH_CAPACITY;
}

// The entry's name after a prefix of length units that out holds already; false when it does not fit,
// an archive fault.
bool composeEntryName(uint32_t length, const FileTableEntry& entry, char16_t out[PATH_CAPACITY]) {
    if (static_cast<uint64_t>(length) + entry.nameLength + 1 > PATH_CAPACITY)
        return false;
    for (uint32_t i = 0; i < entry.nameLength; i++) {
        char16_t unit = entryNameUnit(entry.name, i);
        out[length + i] = (unit == u'\\') ? PATH_SEPARATOR : unit;
    }
    out[length + entry.nameLength] = 0;
    return true;
}

} // namespace

bool composeEntryPath(const char16_t* folder, const FileTableEntry& entry, char16_t out[PATH_CAPACITY],
                      Failure* failure) {
    if (composeEntryName(composeFolderPrefix(folder, out), entry, out))
        return true;
    return failWithMessage(failure, MESSAGE_NO_BLOB_HEADER);
}

void composeEntryPath(const char16_t* folder, const FileTableEntry& entry, char16_t out[PATH_CAPACITY]) {
    if (!composeEntryName(composeFolderPrefix(folder, out), entry, out))
        fatalNoBlobHeader();
}

ArchiveTotals checkFileTable(BlobReader reader, uint32_t* longestName) {
    ArchiveTotals totals = {0, 0};
    uint32_t longest = 0;
    if (reader.headerSize != 0) {
        for (;;) {
            FileTableEntry entry = readFileTableEntry(&reader);
            if (entry.flags & FILE_ENTRY_SECOND_NAME)
                fatalNoBlobHeader();
            totals.files++;
            totals.bytes += entry.size;
            if (entry.nameLength > longest)
                longest = entry.nameLength;
            if (entry.flags & FILE_ENTRY_LAST)
                break;
        }
    }
    finishFileTable(&reader);
    if (longestName != nullptr)
        *longestName = longest;
    return totals;
}

bool folderHoldsEntries(BlobReader reader, FolderAnchor anchor, const char16_t* folder) {
    if (reader.headerSize == 0)
        return true;
    char16_t path[PATH_CAPACITY];
    uint32_t prefix = composeFolderPrefix(folder, path);
    for (;;) {
        FileTableEntry entry = readCheckedFileTableEntry(&reader);
        if (!composeEntryName(prefix, entry, path))
            fatalNoBlobHeader();
        uint64_t size = 0;
        if (platformRegularFileSize(anchor, path, &size) != 0 || size != entry.size)
            return false;
        if (entry.flags & FILE_ENTRY_LAST)
            return true;
    }
}

// A child without a first entry has nothing to run; going on as a parent would start yet another
// instance.
void firstEntryPath(BlobReader reader, const char16_t* folder, char16_t out[PATH_CAPACITY]) {
    if (reader.headerSize == 0)
        fatalNoBlobHeader();
    composeEntryPath(folder, readFileTableEntry(&reader), out);
}

ExtractOutcome extractFiles(Extraction* extraction, BlobReader* reader, const char16_t* folder,
                            const std::atomic<bool>& stop, Failure* failure) {
    if (!startPayloadStream(&extraction->stream, reader->tableEnd, reader->payloadSize,
                            reader->inExecutable)) {
        failWithMessage(failure, MESSAGE_NO_MEMORY);
        return EXTRACT_FAILED;
    }
    platformBeginUnpacking();
    if (reader->headerSize != 0) {
        // The folder is made before anything tells that an entry's path fits below it.
        if (!prefixFits(folder)) {
            failWithAbort(failure);
            return EXTRACT_FAILED;
        }
        for (;;) {
            // The table passed checkFileTable: it reads the same again.
            FileTableEntry entry = readFileTableEntry(reader);
            if (entry.flags & FILE_ENTRY_SECOND_NAME) {
                failWithMessage(failure, MESSAGE_NO_BLOB_HEADER);
                return EXTRACT_FAILED;
            }
            if (!composeEntryPath(folder, entry, extraction->entryPath, failure))
                return EXTRACT_FAILED;
            ExtractOutcome outcome = stop ? EXTRACT_STOPPED : writeEntry(extraction, entry, stop, failure);
            if (outcome == EXTRACT_STOPPED)
                platformEndUnpacking(extraction->folders.anchor);
            if (outcome != EXTRACT_DONE)
                return outcome;
            if (entry.flags & FILE_ENTRY_LAST)
                break;
        }
    }
    finishFileTable(reader);
    closePayloadStream(&extraction->stream);
    platformEndUnpacking(extraction->folders.anchor);
    return EXTRACT_DONE;
}
