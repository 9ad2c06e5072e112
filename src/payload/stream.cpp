#include "stream.h"

#include "../diagnostics/fatal.h"
#include "../platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <zstd.h>

namespace {

const char* const MESSAGE_DECODE_FAILED = "Error, couldn't decode attached data.";
const char* const MESSAGE_NO_MEMORY = "Error, couldn't allocate memory.";

// The archive is read in place from the executable's read-only data: what the decoder has consumed
// is handed back in steps of this size, so that the compressed pages do not stay resident beside the
// decoder's window. Each step hands back everything consumed so far: the system maps a large page-
// cache folio whole when one of its pages is touched, which brings back pages behind the last step.
constexpr size_t RELEASE_STEP = 256 << 10;

// One decode call into the whole output buffer; returns whether it filled the buffer.
bool decodeMore(PayloadStream* stream) {
    ZSTD_inBuffer input = {stream->source, stream->size, stream->consumed};
    ZSTD_outBuffer output = {stream->decoded, DECODED_BUFFER_SIZE, 0};
    size_t result = ZSTD_decompressStream(stream->decoder, &output, &input);
    if (ZSTD_isError(result))
        fatalError(MESSAGE_DECODE_FAILED);
    stream->consumed = input.pos;
    stream->decodedFilled = output.pos;
    stream->decodedTaken = 0;
    if (stream->releaseConsumed && stream->consumed - stream->released >= RELEASE_STEP) {
        platformReleaseReadOnlyPages(stream->source, stream->consumed);
        stream->released = stream->consumed;
    }
    return output.pos == DECODED_BUFFER_SIZE;
}

} // namespace

void openPayloadStream(PayloadStream* stream, const unsigned char* source, uint64_t size,
                       bool releaseConsumed) {
    *stream = {};
    stream->decoded = static_cast<unsigned char*>(malloc(DECODED_BUFFER_SIZE));
    if (stream->decoded == nullptr)
        fatalError(MESSAGE_NO_MEMORY);
    stream->decoder = ZSTD_createDCtx();
    if (stream->decoder == nullptr)
        fatalError(MESSAGE_NO_MEMORY);
    stream->source = source;
    stream->size = static_cast<size_t>(size);
    stream->releaseConsumed = releaseConsumed;
}

size_t takePayload(PayloadStream* stream, uint64_t most, const unsigned char** data) {
    while (stream->decodedFilled == stream->decodedTaken) {
        if (stream->consumed >= stream->size && !stream->decodedWasFull)
            fatalError(MESSAGE_DECODE_FAILED);
        stream->decodedWasFull = decodeMore(stream);
    }
    size_t available = stream->decodedFilled - stream->decodedTaken;
    size_t count = most < available ? static_cast<size_t>(most) : available;
    *data = stream->decoded + stream->decodedTaken;
    stream->decodedTaken += count;
    return count;
}

void readPayload(PayloadStream* stream, unsigned char* destination, size_t count) {
    while (count > 0) {
        const unsigned char* data = nullptr;
        size_t taken = takePayload(stream, count, &data);
        memcpy(destination, data, taken);
        destination += taken;
        count -= taken;
    }
}

void closePayloadStream(PayloadStream* stream) {
    ZSTD_freeDCtx(stream->decoder);
    stream->decoder = nullptr;
    free(stream->decoded);
    stream->decoded = nullptr;
}
