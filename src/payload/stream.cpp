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

struct PayloadStream {
    ZSTD_inBuffer input;
    bool releaseConsumed;
    size_t released;
    ZSTD_DCtx* context;
    unsigned char* decodedBuffer;
    size_t decodedFilled;
    size_t decodedTaken;
};

PayloadStream payloadStream;

// One decode call into the whole output buffer; returns whether it filled the buffer.
bool decodeMore() {
    ZSTD_outBuffer output = {payloadStream.decodedBuffer, DECODED_BUFFER_SIZE, 0};
    size_t result = ZSTD_decompressStream(payloadStream.context, &output, &payloadStream.input);
    if (ZSTD_isError(result))
        fatalError(MESSAGE_DECODE_FAILED);
    payloadStream.decodedFilled = output.pos;
    payloadStream.decodedTaken = 0;
    if (payloadStream.releaseConsumed && payloadStream.input.pos - payloadStream.released >= RELEASE_STEP) {
        const unsigned char* source = static_cast<const unsigned char*>(payloadStream.input.src);
        platformReleaseReadOnlyPages(source, payloadStream.input.pos);
        payloadStream.released = payloadStream.input.pos;
    }
    return output.pos == DECODED_BUFFER_SIZE;
}

} // namespace

void openPayloadStream(const unsigned char* source, uint64_t size, bool releaseConsumed) {
    payloadStream.decodedBuffer = static_cast<unsigned char*>(malloc(DECODED_BUFFER_SIZE));
    if (payloadStream.decodedBuffer == nullptr)
        fatalError(MESSAGE_NO_MEMORY);
    payloadStream.context = ZSTD_createDCtx();
    if (payloadStream.context == nullptr)
        fatalError(MESSAGE_NO_MEMORY);
    payloadStream.input = {source, static_cast<size_t>(size), 0};
    payloadStream.releaseConsumed = releaseConsumed;
    payloadStream.released = 0;
    payloadStream.decodedFilled = 0;
    payloadStream.decodedTaken = 0;
}

void readPayload(unsigned char* destination, size_t count) {
    bool lastCallFilled = false;
    while (count > 0) {
        size_t available = payloadStream.decodedFilled - payloadStream.decodedTaken;
        if (available > 0) {
            size_t k = count < available ? count : available;
            memcpy(destination, payloadStream.decodedBuffer + payloadStream.decodedTaken, k);
            payloadStream.decodedTaken += k;
            destination += k;
            count -= k;
        } else if (payloadStream.input.pos < payloadStream.input.size || lastCallFilled) {
            lastCallFilled = decodeMore();
        } else {
            fatalError(MESSAGE_DECODE_FAILED);
        }
    }
}

void closePayloadStream() {
    ZSTD_freeDCtx(payloadStream.context);
    payloadStream.context = nullptr;
    free(payloadStream.decodedBuffer);
    payloadStream.decodedBuffer = nullptr;
}
