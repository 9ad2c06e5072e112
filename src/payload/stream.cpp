#include "stream.h"

#include "../diagnostics/fatal.h"

#include <cstdlib>
#include <cstring>
#include <zstd.h>

namespace {

// The archive is read in place from the executable's read-only data: what the decoder has consumed
// is handed back in steps of this size, so that the compressed pages do not stay resident beside the
// decoder's window. Each step hands back everything consumed so far: the system maps a large page-
// cache folio whole when one of its pages is touched, which brings back pages behind the last step.
constexpr size_t RELEASE_STEP = 256 << 10;

// One decode call into a slot; false when there is nothing more to decode (the input is used up and
// the last call left no output behind) or the stream is corrupt.
bool decodeSlot(PayloadStream* stream, uint32_t slot) {
    if (stream->consumed >= stream->size && !stream->lastCallFilled)
        return false;
    ZSTD_inBuffer input = {stream->source, stream->size, stream->consumed};
    ZSTD_outBuffer output = {stream->decoded + slot * DECODED_SLOT_SIZE, DECODED_SLOT_SIZE, 0};
    size_t result = ZSTD_decompressStream(stream->decoder, &output, &input);
    if (ZSTD_isError(result))
        return false;
    stream->consumed = input.pos;
    stream->lastCallFilled = output.pos == DECODED_SLOT_SIZE;
    stream->slotFilled[slot] = output.pos;
    if (stream->releaseConsumed && stream->consumed - stream->released >= RELEASE_STEP) {
        platformReleaseReadOnlyPages(stream->source, stream->consumed);
        stream->released = stream->consumed;
    }
    return true;
}

// Fills the next slot, which must be free, and publishes it, or publishes that the decoder stopped.
// False once it has stopped.
bool produceSlot(PayloadStream* stream, uint32_t produced) {
    bool more = decodeSlot(stream, produced % DECODED_SLOTS);
    stream->produced.store(more ? produced + 1 : produced | STREAM_STOPPED, std::memory_order_release);
    platformWakeWaiters(&stream->produced);
    return more;
}

void runDecoder(void* argument) {
    PayloadStream* stream = static_cast<PayloadStream*>(argument);
    for (uint32_t produced = 0;; produced++) {
        for (;;) {
            uint32_t taken = stream->taken.load(std::memory_order_acquire);
            if (taken & STREAM_STOPPED)
                return;
            if (produced - taken < DECODED_SLOTS)
                break;
            platformWaitForChange(&stream->taken, taken);
        }
        if (!produceSlot(stream, produced))
            return;
    }
}

// Hands the slot the reader is done with back to the decoder.
void releaseSlot(PayloadStream* stream) {
    if (!stream->holdsSlot)
        return;
    stream->holdsSlot = false;
    stream->taken.store(stream->taken.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (stream->threaded)
        platformWakeWaiters(&stream->taken);
}

// The next slot with its bytes; false when the stream stopped first.
bool takeSlot(PayloadStream* stream) {
    releaseSlot(stream);
    uint32_t taken = stream->taken.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t produced = stream->produced.load(std::memory_order_acquire);
        if ((produced & ~STREAM_STOPPED) != taken)
            break;
        if (produced & STREAM_STOPPED)
            return false;
        if (stream->threaded)
            platformWaitForChange(&stream->produced, produced);
        else
            produceSlot(stream, produced);
    }
    uint32_t slot = taken % DECODED_SLOTS;
    stream->current = stream->decoded + slot * DECODED_SLOT_SIZE;
    stream->remaining = stream->slotFilled[slot];
    stream->holdsSlot = true;
    return true;
}

} // namespace

const char* const MESSAGE_DECODE_FAILED = "Error, couldn't decode attached data.";
const char* const MESSAGE_NO_MEMORY = "Error, couldn't allocate memory.";

bool startPayloadStream(PayloadStream* stream, const unsigned char* source, uint64_t size,
                        bool releaseConsumed) {
    stream->source = source;
    stream->size = static_cast<size_t>(size);
    stream->consumed = 0;
    stream->releaseConsumed = releaseConsumed;
    stream->released = 0;
    stream->lastCallFilled = false;
    stream->produced.store(0, std::memory_order_relaxed);
    stream->taken.store(0, std::memory_order_relaxed);
    stream->current = nullptr;
    stream->remaining = 0;
    stream->holdsSlot = false;
    stream->threaded = false;
    stream->decoder = nullptr;
    stream->decoded = static_cast<unsigned char*>(malloc(DECODED_SLOTS * DECODED_SLOT_SIZE));
    if (stream->decoded == nullptr)
        return false;
    stream->decoder = ZSTD_createDCtx();
    if (stream->decoder == nullptr)
        return false;
    // Without a thread of its own the stream decodes each slot as the reader needs it.
    stream->threaded = platformStartThread(runDecoder, stream, &stream->thread) == 0;
    return true;
}

void openPayloadStream(PayloadStream* stream, const unsigned char* source, uint64_t size,
                       bool releaseConsumed) {
    if (!startPayloadStream(stream, source, size, releaseConsumed))
        fatalError(MESSAGE_NO_MEMORY);
}

size_t takePayload(PayloadStream* stream, uint64_t most, const unsigned char** data) {
    while (stream->remaining == 0)
        if (!takeSlot(stream))
            return 0;
    size_t count = most < stream->remaining ? static_cast<size_t>(most) : stream->remaining;
    *data = stream->current;
    stream->current += count;
    stream->remaining -= count;
    return count;
}

void readPayload(PayloadStream* stream, unsigned char* destination, size_t count) {
    while (count > 0) {
        const unsigned char* data = nullptr;
        size_t taken = takePayload(stream, count, &data);
        if (taken == 0)
            fatalError(MESSAGE_DECODE_FAILED);
        memcpy(destination, data, taken);
        destination += taken;
        count -= taken;
    }
}

void closePayloadStream(PayloadStream* stream) {
    if (stream->threaded) {
        stream->taken.fetch_or(STREAM_STOPPED, std::memory_order_release);
        platformWakeWaiters(&stream->taken);
        platformJoinThread(stream->thread);
        stream->threaded = false;
    }
    ZSTD_freeDCtx(stream->decoder);
    stream->decoder = nullptr;
    free(stream->decoded);
    stream->decoded = nullptr;
}
