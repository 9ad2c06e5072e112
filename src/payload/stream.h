// The archive's compressed stream read as one forward-only stream of decoded bytes. A thread of its
// own decodes ahead of the reader, a few slots at most, so that decoding and writing files overlap;
// where no thread can be started the reader decodes each slot itself when it needs it.
#pragma once

#include "../platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t DECODED_SLOT_SIZE = 65536;
constexpr uint32_t DECODED_SLOTS = 4;

struct ZSTD_DCtx_s;

// Set in `produced` once the decoder has stopped (the stream ended, or is corrupt: the reader cannot
// tell, nor needs to), and in `taken` once the reader is done (the decoder stops at its next slot).
constexpr uint32_t STREAM_STOPPED = 0x80000000u;

struct PayloadStream {
    // The decoder's alone while it runs.
    const unsigned char* source;
    size_t size;
    size_t consumed;
    // The source is the executable's own read-only data: the pages consumed up to `released` have been
    // handed back.
    bool releaseConsumed;
    size_t released;
    bool lastCallFilled;
    ZSTD_DCtx_s* decoder;
    // DECODED_SLOTS slots of DECODED_SLOT_SIZE bytes, filled in turn; slot n % DECODED_SLOTS holds
    // slotFilled[n % DECODED_SLOTS] bytes once `produced` has passed n.
    unsigned char* decoded;
    size_t slotFilled[DECODED_SLOTS];
    // Slots filled by the decoder and slots the reader is done with, counted from the start, each
    // written by one side only (release) and read by the other (acquire); each side waits for a change
    // of the other's count.
    std::atomic<uint32_t> produced;
    std::atomic<uint32_t> taken;
    // The reader's: the bytes of the current slot not handed out yet, and whether it holds one.
    const unsigned char* current;
    size_t remaining;
    bool holdsSlot;
    bool threaded;
    ThreadHandle thread;
};

extern const char* const MESSAGE_DECODE_FAILED;
extern const char* const MESSAGE_NO_MEMORY;

// With releaseConsumed, the pages the decoder is done with leave the resident set as it goes. False
// when the decoder's memory cannot be had (MESSAGE_NO_MEMORY); the stream can be closed all the same.
bool startPayloadStream(PayloadStream* stream, const unsigned char* source, uint64_t size,
                        bool releaseConsumed);
// The same, ending the process with MESSAGE_NO_MEMORY on that failure.
void openPayloadStream(PayloadStream* stream, const unsigned char* source, uint64_t size,
                       bool releaseConsumed);
// The next bytes where the decoder put them, at most `most` (1 or more) of them; valid until the next
// call on the stream. 0 when the stream fails or ends first (MESSAGE_DECODE_FAILED).
size_t takePayload(PayloadStream* stream, uint64_t most, const unsigned char** data);
// Copies the next count bytes (1 or more) to destination, as takePayload hands them out; a stream
// that fails or ends first ends the process with MESSAGE_DECODE_FAILED, from the reader's thread.
void readPayload(PayloadStream* stream, unsigned char* destination, size_t count);
// Stops the decoder, waits for its thread, and frees what the stream holds.
void closePayloadStream(PayloadStream* stream);
