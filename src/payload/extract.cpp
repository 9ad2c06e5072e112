#include "extract.h"

#include "../diagnostics/fatal.h"
#include "../paths/directories.h"
#include "../paths/text.h"
#include "blob.h"
#include "stream.h"

char16_t entryPath[PATH_CAPACITY];
char16_t mainDllPath[PATH_CAPACITY];

namespace {

unsigned char copyBuffer[COPY_BUFFER_SIZE];

// targetDirectory + separator + name; a name that would not fit is an archive fault.
void buildEntryPath(const FileTableEntry& entry) {
    wideCopy(entryPath, PATH_CAPACITY, targetDirectory);
    const char16_t separator[2] = {PATH_SEPARATOR, 0};
    wideAppend(entryPath, PATH_CAPACITY, separator);
    uint32_t length = wideLength(entryPath);
    if (static_cast<uint64_t>(length) + entry.nameLength + 1 > PATH_CAPACITY)
        fatalNoBlobHeader();
    for (uint32_t i = 0; i < entry.nameLength; i++) {
        char16_t unit = entryNameUnit(entry.name, i);
        // Archive names separate folders with a backslash on every target.
        entryPath[length + i] = (unit == u'\\') ? PATH_SEPARATOR : unit;
    }
    entryPath[length + entry.nameLength] = 0;
}

void writeEntry(const FileTableEntry& entry) {
    makeParentDirectories(entryPath);
    FileHandle file = platformCreateFile(entryPath);
    if (file == 0)
        fatalOpenForWriting(entryPath);
    uint64_t remaining = entry.size;
    while (remaining > 0) {
        uint32_t n = remaining < COPY_BUFFER_SIZE ? static_cast<uint32_t>(remaining) : COPY_BUFFER_SIZE;
        readPayload(copyBuffer, n);
        if (!platformWriteFile(file, copyBuffer, n))
            fatalSystemError(MESSAGE_UNPACK_FAILED, platformLastError());
        remaining -= n;
    }
    platformCloseFile(file);
}

} // namespace

void extractFiles() {
    if (headerSize == 0) {
        // A child without a first entry has nothing to run; going on as a parent would start yet
        // another instance.
        if (isChild)
            fatalNoBlobHeader();
        finishFileTable();
        closePayloadStream();
        return;
    }
    for (;;) {
        FileTableEntry entry = readFileTableEntry();
        buildEntryPath(entry);
        if (mainDllPath[0] == 0) {
            wideCopy(mainDllPath, PATH_CAPACITY, entryPath);
            if (isChild)
                runMainDll();
            // The parent makes the per-run folder itself, owner-only, before the first file; only
            // then is it ours to remove.
            makeTargetDirectory(targetDirectory);
            removeTargetOnExit = true;
        }
        if (entry.flags & FILE_ENTRY_SECOND_NAME)
            fatalNoBlobHeader();
        writeEntry(entry);
        if (entry.flags & FILE_ENTRY_LAST)
            break;
    }
    finishFileTable();
    closePayloadStream();
}
