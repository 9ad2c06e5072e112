// The archive's compressed stream read as one forward-only stream of decoded bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DECODED_BUFFER_SIZE = 131072;

struct ZSTD_DCtx_s;

// The decoder over the compressed stream, and what it has decoded but not handed out yet.
struct PayloadStream {
    const unsigned char* source;
    size_t size;
    size_t consumed;
    // The source is the executable's own read-only data: the pages consumed up to `released` have been
    // handed back.
    bool releaseConsumed;
    size_t released;
    ZSTD_DCtx_s* decoder;
    unsigned char* decoded;
    size_t decodedFilled;
    size_t decodedTaken;
    // The last decode filled the buffer: the decoder may hold more even with the source consumed.
    bool decodedWasFull;
};

// With releaseConsumed, the pages the decoder is done with leave the resident set as it goes.
void openPayloadStream(PayloadStream* stream, const unsigned char* source, uint64_t size,
                       bool releaseConsumed);
// Copies the next count bytes (1 or more) to destination; every failure ends the process.
void readPayload(PayloadStream* stream, unsigned char* destination, size_t count);
// The next bytes where the decoder put them, at most `most` (1 or more) of them; valid until the next
// call on the stream. Every failure ends the process.
size_t takePayload(PayloadStream* stream, uint64_t most, const unsigned char** data);
void closePayloadStream(PayloadStream* stream);
