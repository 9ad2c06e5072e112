#include "archive.h"

#include "error.h"
#include "format/archive.h"
#include "payload/blob.h"
#include "text.h"

#include <memory>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getCParams: the level's own window
#include <zstd.h>

namespace {

constexpr size_t READ_CHUNK = 1 << 20;

// The fields of format/archive.h: header, record and trailer are made of these.
constexpr int U16 = 2;
constexpr int U32 = 4;
constexpr int U64 = 8;
static_assert(ARCHIVE_HEADER_SIZE == U64 + U64 + U32, "table size, payload size, table check");
static_assert(TABLE_CHECK_OFFSET == U64 + U64);
static_assert(RECORD_FIXED_SIZE == U32 + U64, "flags, decoded size");
static_assert(ARCHIVE_TRAILER_SIZE == U16 + U64, "zero unit, offset");
// The header's payload size, written once the payload is.
constexpr uint64_t PAYLOAD_SIZE_AT = U64;
// A zstd frame takes at least its magic and a two-byte header, and each block of up to
// ZSTD_BLOCKSIZE_MAX bytes at least its three-byte header and one byte (a block of one repeated byte).
constexpr uint64_t SMALLEST_FRAME_HEADER = 6;
constexpr uint64_t SMALLEST_BLOCK = 4;

void putLittleEndian(std::vector<unsigned char>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

struct Output {
    const ArchiveSink& sink;
    const std::optional<ArchiveLimit>& limit;
    uint64_t written = 0;

    // Appends; the limit counts the trailer that closes the archive from the start.
    void write(const void* data, size_t size, uint64_t trailer = ARCHIVE_TRAILER_SIZE) {
        if (limit && written + size + trailer > limit->bytes)
            throw InputError("the archive grew past " + groupedNumber(limit->bytes) +
                             " bytes while it was compressed: " + limit->carrier +
                             " carries an archive of at most " + groupedNumber(limit->bytes) + " bytes");
        if (size > 0)
            sink.append(data, size);
        written += size;
    }
};

struct ContextDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

void check(size_t result, const char* what) {
    if (ZSTD_isError(result))
        throw PackError(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
}

ZSTD_CCtx* makeContext(const Compression& compression, uint64_t total) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (!context)
        throw PackError("zstd: out of memory");
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, compression.level), "level");
    int windowLog = chooseWindowLog(compression, total);
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog), "window log");
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1), "checksum");
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1), "content size");
    // A library built without threads refuses this and compresses on the calling thread instead.
    // One core counts as one worker, never as none: zstd's single-threaded mode writes other bytes.
    ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, std::max(1, compression.workers));
    JobLayout layout = jobLayout(total, windowLog);
    ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, static_cast<int>(layout.jobSize));
    ZSTD_CCtx_setParameter(context, ZSTD_c_overlapLog, layout.overlapLog);
    check(ZSTD_CCtx_setPledgedSrcSize(context, total), "content size");
    return context;
}

// Feeds input (or, with end set, finishes the frame) and writes what comes out.
void pump(ZSTD_CCtx* context, Output& out, const unsigned char* data, size_t size, bool end) {
    static std::vector<unsigned char> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{data, size, 0};
    while (true) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        size_t left = ZSTD_compressStream2(context, &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
        check(left, "compression");
        out.write(buffer.data(), output.pos);
        if (end ? left == 0 : input.pos == input.size)
            return;
    }
}

void compressEntry(ZSTD_CCtx* context, Output& out, const PackEntry& entry, const EntryReader& in,
                   uint64_t& done, uint64_t total, const Progress& progress) {
    static std::vector<unsigned char> chunk(READ_CHUNK);
    uint64_t read = 0;
    while (true) {
        size_t got = in(chunk.data(), chunk.size());
        if (got == 0)
            break;
        read += got;
        if (read > entry.size)
            break;
        pump(context, out, chunk.data(), got, false);
        done += got;
        progress(done, total);
    }
    if (read != entry.size)
        throw InputError(quoteName(entry.source) + " changed while it was being packed");
}

} // namespace

// The job layout decides the bytes written, so it depends on the content alone (its size and window),
// never on the core count: zstd then writes the same frame for any number of workers >= 1. Jobs of
// about a window, in an even number so that two cores end together. But each job boundary costs
// ratio (reference tree: 0.04-20 KB with a quarter-window overlap, 0-2 KB with a whole one) and the
// size goal has room for one there, so up to three windows (24 MiB; the reference tree is 20.7) make
// two jobs: 16 would pack it 5.8x faster on 16 cores, 8 % slower on 2, and 1.2 % larger.
JobLayout jobLayout(uint64_t total, int windowLog) {
    constexpr uint64_t MIB = uint64_t(1) << 20;
    constexpr uint64_t SMALLEST = MIB;
    // Each worker's input buffer holds one job.
    constexpr uint64_t LARGEST = 32 * MIB;
    uint64_t window = uint64_t(1) << windowLog;
    // zstd shrinks a window larger than the content to the content's size.
    while (window / 2 >= total && window > (uint64_t(1) << ZSTD_WINDOWLOG_MIN))
        window /= 2;
    uint64_t jobs = 2 * std::max<uint64_t>(1, (total + window) / (2 * window));
    uint64_t grain = std::min(window / 8, MIB);
    uint64_t size = ((total + jobs - 1) / jobs + grain - 1) / grain * grain;
    size = std::min(std::max(size, SMALLEST), LARGEST);
    // Each job starts from the last quarter window of the one before (overlap log 7): on the
    // reference tree 331 bytes more than one job, where the whole window would have each job redo
    // most of the one before. Never more than a job, though (a window chosen larger than the
    // content), which zstd would meet by making every job that long.
    int overlapLog = 7;
    while (overlapLog > 2 && (window >> (9 - overlapLog)) > size)
        overlapLog--;
    return {static_cast<size_t>(size), overlapLog};
}

std::vector<unsigned char> fileTable(const std::vector<PackEntry>& entries) {
    std::vector<unsigned char> table;
    for (size_t i = 0; i < entries.size(); i++) {
        putLittleEndian(table, i + 1 == entries.size() ? FILE_ENTRY_LAST : 0, U32);
        putLittleEndian(table, entries[i].size, U64);
        for (char16_t unit : entries[i].name)
            putLittleEndian(table, unit, U16);
        putLittleEndian(table, 0, U16);
    }
    return table;
}

int chooseWindowLog(const Compression& compression, uint64_t contentSize) {
    if (compression.windowLog)
        return *compression.windowLog;
    // The level's own window for this much content, never above the cap.
    int own = static_cast<int>(ZSTD_getCParams(compression.level, contentSize, 0).windowLog);
    return std::max(ZSTD_WINDOWLOG_MIN, std::min(own, DEFAULT_WINDOW_LOG_CAP));
}

uint64_t smallestArchiveSize(uint64_t tableSize, uint64_t contentSize) {
    uint64_t blocks = contentSize / ZSTD_BLOCKSIZE_MAX + (contentSize % ZSTD_BLOCKSIZE_MAX != 0);
    return ARCHIVE_HEADER_SIZE + tableSize + SMALLEST_FRAME_HEADER + SMALLEST_BLOCK * blocks +
           ARCHIVE_TRAILER_SIZE;
}

void checkArchiveCanFit(uint64_t tableSize, uint64_t contentSize, const ArchiveLimit& limit) {
    uint64_t smallest = smallestArchiveSize(tableSize, contentSize);
    if (smallest > limit.bytes)
        throw InputError("the application's " + groupedNumber(contentSize) +
                         " bytes make an archive of at least " + groupedNumber(smallest) +
                         " bytes however well they compress: " + limit.carrier +
                         " carries an archive of at most " + groupedNumber(limit.bytes) + " bytes");
}

ArchiveSummary composeArchive(const std::vector<PackEntry>& entries, const Compression& compression,
                              const ArchiveSink& sink, const OpenEntry& open, const Progress& progress,
                              const std::optional<ArchiveLimit>& limit) {
    std::vector<unsigned char> table = fileTable(entries);
    if (table.size() > MAX_HEADER_SIZE)
        throw InputError("the file table would take " + groupedNumber(table.size()) +
                         " bytes, more than the launcher's limit of " +
                         std::to_string(MAX_HEADER_SIZE >> 20) + " MiB: too many files or names too long");
    uint64_t total = 0;
    for (const PackEntry& entry : entries)
        total += entry.size;
    if (limit)
        checkArchiveCanFit(table.size(), total, *limit);

    Output out{sink, limit};

    // payloadSize is known at the end; its place is filled in then.
    std::vector<unsigned char> header;
    putLittleEndian(header, table.size(), U64);
    putLittleEndian(header, 0, U64);
    putLittleEndian(header, tableCheck(table.data(), table.size()), U32);
    out.write(header.data(), header.size());
    out.write(table.data(), table.size());

    std::unique_ptr<ZSTD_CCtx, ContextDeleter> context(makeContext(compression, total));
    uint64_t done = 0;
    progress(0, total);
    for (const PackEntry& entry : entries)
        compressEntry(context.get(), out, entry, open(entry), done, total, progress);
    pump(context.get(), out, nullptr, 0, true);

    uint64_t end = out.written;
    uint64_t payloadSize = static_cast<uint64_t>(end) - ARCHIVE_HEADER_SIZE - table.size();
    std::vector<unsigned char> trailer;
    putLittleEndian(trailer, 0, U16);
    putLittleEndian(trailer, end + U16, U64);
    out.write(trailer.data(), trailer.size(), 0);
    std::vector<unsigned char> size;
    putLittleEndian(size, payloadSize, U64);
    sink.overwrite(PAYLOAD_SIZE_AT, size.data(), size.size());
    return {entries.size(), total, end + ARCHIVE_TRAILER_SIZE};
}
