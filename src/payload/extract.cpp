#include "extract.h"

#include "../diagnostics/fatal.h"
#include "../format/ascii.h"
#include "../paths/directories.h"
#include "../paths/spec.h"
#include "../paths/text.h"
#include "../platform/platform.h"
#include "stream.h"

#include <cstdlib>
#include <cstring>

namespace {

// A write the system could not complete is reported at the close at the latest: a lost file. A kept
// folder's files reach the disk before the folder is trusted (where the system flushes file by file).
bool closeFile(FileHandle file, Failure* failure) {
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

bool closeEntry(Extraction* extraction, Failure* failure) {
    FileHandle file = extraction->openEntry;
    extraction->openEntry = 0;
    return closeFile(file, failure);
}

bool createEntry(FolderAnchor anchor, const char16_t* entryPath, FileHandle* file, Failure* failure) {
    PlatformError error = platformCreateFile(anchor, entryPath, file);
    if (error == 0)
        return true;
    // A limit that ran out is named, not taken for a file that cannot be made.
    if (error == ERROR_OUT_OF_DESCRIPTORS || error == ERROR_SYSTEM_OUT_OF_DESCRIPTORS)
        return failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
    return failWithOpenForWriting(failure, entryPath);
}

ExtractOutcome writeEntry(Extraction* extraction, const FileTableEntry& entry, const std::atomic<bool>& stop,
                          Failure* failure) {
    const char16_t* entryPath = extraction->entryPath;
    FileHandle file = 0;
    if (!createEntry(extraction->folders.anchor, entryPath, &file, failure))
        return EXTRACT_FAILED;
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
        PlatformError error = platformWriteFile(file, data, static_cast<uint32_t>(n));
        if (error != 0) {
            failWithSystemError(failure, MESSAGE_UNPACK_FAILED, error);
            return EXTRACT_FAILED;
        }
        remaining -= n;
    }
    return closeEntry(extraction, failure) ? EXTRACT_DONE : EXTRACT_FAILED;
}

// ---- writers ----

// Only the earliest failure in table order counts; later ones are dropped.
void recordWriterFailure(WriterRecord* writer, uint32_t index, const Failure& failure) {
    if (index < writer->failedAt) {
        writer->failedAt = index;
        writer->failure = failure;
    }
    uint32_t first = writer->pool->firstFailure.load(std::memory_order_relaxed);
    while (index < first &&
           !writer->pool->firstFailure.compare_exchange_weak(first, index, std::memory_order_relaxed)) {
    }
}

// A file after the first failure is not made: the run fails there anyway. Once stop is set, the next
// write is not made either.
void writeJob(WriterRecord* writer, const WriteJob* job) {
    WritePool* pool = writer->pool;
    if (*pool->stop || job->index > pool->firstFailure.load(std::memory_order_relaxed))
        return;
    Failure failure;
    FileHandle file = 0;
    if (!createEntry(writer->anchor, job->path, &file, &failure)) {
        recordWriterFailure(writer, job->index, failure);
        return;
    }
    PlatformError error = 0;
    if (job->size > 0 && !*pool->stop)
        error = platformWriteFile(file, job->bytes, job->size);
    if (error != 0) {
        // The run is failing already: what the close would say changes nothing.
        platformCloseFile(file);
        failWithSystemError(&failure, MESSAGE_UNPACK_FAILED, error);
        recordWriterFailure(writer, job->index, failure);
        return;
    }
    if (!closeFile(file, &failure))
        recordWriterFailure(writer, job->index, failure);
}

void runWriter(void* argument) {
    WriterRecord* writer = static_cast<WriterRecord*>(argument);
    WritePool* pool = writer->pool;
    for (;;) {
        uint32_t queued = pool->queued.load(std::memory_order_acquire);
        uint32_t claimed = pool->claimed.load(std::memory_order_relaxed);
        if (claimed == (queued & ~POOL_CLOSED)) {
            if (queued & POOL_CLOSED)
                return;
            platformWaitForChange(&pool->queued, queued);
            continue;
        }
        if (!pool->claimed.compare_exchange_weak(claimed, claimed + 1, std::memory_order_relaxed))
            continue;
        WriteJob* job = &pool->jobs[claimed % WRITE_JOBS];
        writeJob(writer, job);
        job->busy.store(0, std::memory_order_release);
        platformWakeWaiters(&job->busy);
    }
}

// Each writer holds the folder on its own, so that the folders it holds on the way are its alone;
// each needs that many descriptors, besides its file, and more are left for everyone else.
constexpr uint32_t DESCRIPTORS_PER_WRITER = 20;
constexpr uint32_t DESCRIPTORS_KEPT = 64;

// As many writers as there are processors beyond the unpacking thread's and the decoder's; none below
// four processors, where they slowed the unpacking down, and none where descriptors are counted too
// closely to spare theirs.
uint32_t plannedWriters() {
    uint32_t processors = platformUsableProcessors();
    uint32_t writers = processors < 4 ? 0 : processors - 2;
    if (writers > MAX_WRITERS)
        writers = MAX_WRITERS;
    uint32_t limit = platformDescriptorLimit();
    while (writers > 0 && static_cast<uint64_t>(writers) * DESCRIPTORS_PER_WRITER + DESCRIPTORS_KEPT > limit)
        writers--;
    return writers;
}

// A pool that cannot be had (memory, a thread, a hold on the folder) leaves every file to the
// unpacking thread, as without writers.
void startWriters(Extraction* extraction, const std::atomic<bool>& stop) {
    extraction->poolTried = true;
    uint32_t planned = plannedWriters();
    if (planned == 0)
        return;
    WritePool* pool = static_cast<WritePool*>(calloc(1, sizeof(WritePool)));
    if (pool == nullptr)
        return;
    pool->stop = &stop;
    pool->firstFailure.store(NO_FAILURE, std::memory_order_relaxed);
    for (uint32_t i = 0; i < planned; i++) {
        WriterRecord* writer = &pool->writers[pool->writerCount];
        writer->pool = pool;
        writer->failedAt = NO_FAILURE;
        if (platformCopyAnchor(extraction->folders.anchor, &writer->anchor) != 0)
            break;
        if (platformStartThread(runWriter, writer, &writer->thread) != 0) {
            platformCloseAnchor(writer->anchor);
            break;
        }
        pool->writerCount++;
    }
    if (pool->writerCount == 0) {
        free(pool);
        return;
    }
    extraction->pool = pool;
}

// Waits until every writer is done and gone, then gives the earliest failure of any writer, if it
// comes before `index` in table order (NO_FAILURE: before anything); the pool is released.
bool joinWriters(Extraction* extraction, uint32_t index, Failure* failure) {
    WritePool* pool = extraction->pool;
    if (pool == nullptr)
        return false;
    extraction->pool = nullptr;
    pool->queued.fetch_or(POOL_CLOSED, std::memory_order_release);
    platformWakeWaiters(&pool->queued);
    const WriterRecord* first = nullptr;
    for (uint32_t i = 0; i < pool->writerCount; i++) {
        WriterRecord* writer = &pool->writers[i];
        platformJoinThread(writer->thread);
        platformEndUnpacking(writer->anchor);
        platformCloseAnchor(writer->anchor);
        if (writer->failedAt < index && (first == nullptr || writer->failedAt < first->failedAt))
            first = writer;
    }
    if (first != nullptr)
        *failure = first->failure;
    free(pool);
    return first != nullptr;
}

char16_t foldedUnit(char16_t unit) {
    return unit >= 0x80 ? 0x80 : asciiUpper(unit);
}

// Whether two paths may name one file or a file and a folder on the other's way, as the file system
// may see them: ASCII case folded, any two units outside ASCII taken as alike, and a short name's
// tilde taken as alike with anything. Saying yes too often only costs a wait.
bool pathsMayMeet(const char16_t* a, const char16_t* b) {
    if (wideFindLast(a, u'~') >= 0 || wideFindLast(b, u'~') >= 0)
        return true;
    uint32_t i = 0;
    for (; a[i] != 0 && b[i] != 0; i++)
        if (foldedUnit(a[i]) != foldedUnit(b[i]))
            return false;
    return a[i] == b[i] || a[i] == PATH_SEPARATOR || b[i] == PATH_SEPARATOR;
}

// A name repeated in the table is written again after its earlier file is done, so that the later
// entry wins; so is a file on the way of a later entry's folders, or one below an earlier file's name.
void waitForWritersOn(WritePool* pool, const char16_t* entryPath) {
    for (uint32_t i = 0; i < WRITE_JOBS; i++) {
        WriteJob* job = &pool->jobs[i];
        if (job->busy.load(std::memory_order_acquire) == 0 || !pathsMayMeet(job->path, entryPath))
            continue;
        while (job->busy.load(std::memory_order_acquire) != 0)
            platformWaitForChange(&job->busy, 1);
    }
}

// Hands a small file to the writers: waits for its job to be free, copies its path and bytes. False,
// with the failure, when the stream fails first.
bool queueEntry(Extraction* extraction, const FileTableEntry& entry, uint32_t index, Failure* failure) {
    WritePool* pool = extraction->pool;
    uint32_t queued = pool->queued.load(std::memory_order_relaxed);
    WriteJob* job = &pool->jobs[queued % WRITE_JOBS];
    while (job->busy.load(std::memory_order_acquire) != 0)
        platformWaitForChange(&job->busy, 1);
    job->index = index;
    job->size = static_cast<uint32_t>(entry.size);
    wideCopy(job->path, PATH_CAPACITY, extraction->entryPath);
    for (uint32_t filled = 0; filled < job->size;) {
        const unsigned char* data = nullptr;
        size_t n = takePayload(&extraction->stream, job->size - filled, &data);
        if (n == 0)
            return failWithMessage(failure, MESSAGE_DECODE_FAILED);
        memcpy(job->bytes + filled, data, n);
        filled += static_cast<uint32_t>(n);
    }
    job->busy.store(1, std::memory_order_relaxed);
    pool->queued.store(queued + 1, std::memory_order_release);
    platformWakeWaiters(&pool->queued);
    return true;
}

// One entry, its folders made first on this thread in table order: handed to the writers when it is
// small and there are any, written here otherwise.
ExtractOutcome unpackEntry(Extraction* extraction, const FileTableEntry& entry, uint32_t index,
                           const std::atomic<bool>& stop, Failure* failure) {
    if (!extraction->poolTried && ++extraction->filesSeen >= WRITERS_AFTER_FILES)
        startWriters(extraction, stop);
    if (stop)
        return EXTRACT_STOPPED;
    WritePool* pool = extraction->pool;
    // A writer failed: the run fails there, and nothing after it is of use.
    if (pool != nullptr && pool->firstFailure.load(std::memory_order_relaxed) != NO_FAILURE)
        return EXTRACT_FAILED;
    if (pool != nullptr)
        waitForWritersOn(pool, extraction->entryPath);
    makeParentDirectories(&extraction->folders, extraction->entryPath);
    if (pool != nullptr && entry.size <= WRITE_JOB_BYTES)
        return queueEntry(extraction, entry, index, failure) ? EXTRACT_DONE : EXTRACT_FAILED;
    return writeEntry(extraction, entry, stop, failure);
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

namespace {

ArchiveTotals walkFileTable(BlobReader reader, bool nameRules, uint32_t* longestName) {
    ArchiveTotals totals = {0, 0};
    uint32_t longest = 0;
    if (reader.headerSize != 0) {
        for (;;) {
            FileTableEntry entry =
                nameRules ? readFileTableEntry(&reader) : readCheckedFileTableEntry(&reader);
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

} // namespace

ArchiveTotals checkFileTable(BlobReader reader, uint32_t* longestName) {
    return walkFileTable(reader, true, longestName);
}

ArchiveTotals measureFileTable(BlobReader reader, uint32_t* longestName) {
    return walkFileTable(reader, false, longestName);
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
    extraction->pool = nullptr;
    extraction->filesSeen = 0;
    extraction->poolTried = false;
    if (reader->headerSize != 0) {
        // The folder is made before anything tells that an entry's path fits below it.
        if (!prefixFits(folder)) {
            failWithAbort(failure);
            return EXTRACT_FAILED;
        }
        for (uint32_t index = 0;; index++) {
            // The table passed checkFileTable: its names are not held to the rules a second time.
            FileTableEntry entry = readCheckedFileTableEntry(reader);
            ExtractOutcome outcome = EXTRACT_FAILED;
            if (entry.flags & FILE_ENTRY_SECOND_NAME)
                failWithMessage(failure, MESSAGE_NO_BLOB_HEADER);
            else if (composeEntryPath(folder, entry, extraction->entryPath, failure))
                outcome = unpackEntry(extraction, entry, index, stop, failure);
            if (outcome == EXTRACT_DONE && (entry.flags & FILE_ENTRY_LAST))
                break;
            if (outcome == EXTRACT_DONE)
                continue;
            // An earlier file that a writer could not make is the failure to report, and a failure a
            // writer met is this one's cause when this thread met none. A failure of this thread's own
            // stays one: its file may still be open, which the failure path closes.
            if (joinWriters(extraction, outcome == EXTRACT_FAILED ? index : NO_FAILURE, failure) &&
                outcome != EXTRACT_STOPPED)
                outcome = EXTRACT_FAILED;
            if (outcome == EXTRACT_STOPPED)
                platformEndUnpacking(extraction->folders.anchor);
            return outcome;
        }
    }
    // Writers skip what is left once stop is set: the tree may then lack a file with no failure met.
    bool hadWriters = extraction->pool != nullptr;
    bool writerFailed = joinWriters(extraction, NO_FAILURE, failure);
    if (writerFailed && !stop)
        return EXTRACT_FAILED;
    if (stop && (writerFailed || hadWriters)) {
        platformEndUnpacking(extraction->folders.anchor);
        return EXTRACT_STOPPED;
    }
    finishFileTable(reader);
    closePayloadStream(&extraction->stream);
    platformEndUnpacking(extraction->folders.anchor);
    return EXTRACT_DONE;
}
