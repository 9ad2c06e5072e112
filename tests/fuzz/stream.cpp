// The payload stream over arbitrary compressed bytes, read in requests whose sizes come from the input.
// Checked against a plain decode of the same bytes: what a request delivers is that decode's next
// bytes, and a request fails only where that decode runs out, or fails itself soon after.
#include "payload/stream.h"
#include "fatal_return.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zstd.h>

namespace {

const char* const DECODE_MESSAGE = "Error, couldn't decode attached data.";
// Enough for several output buffers; more only slows the fuzzer down.
constexpr size_t MAX_TOTAL_REQUESTED = 1 << 20;
constexpr size_t MAX_REQUESTS = 32;
constexpr size_t MAX_CALLS = 2048;

// The bytes a whole decode yields before it ends or fails, at most limit of them (more when the last
// call went past it); failed tells whether it ended on an error.
std::vector<unsigned char> referenceDecode(const unsigned char* data, size_t size, size_t limit,
                                           bool* failed) {
    std::vector<unsigned char> out;
    // A fresh context for every input, as the reader has: a reused one carried state from the input
    // before (a reset of the session did not clear it) and decoded what a fresh one refuses.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    REQUIRE(context != nullptr);
    ZSTD_inBuffer input = {data, size, 0};
    // Not a divisor of the reader's buffer, so that the two cut the stream in different places.
    static std::vector<unsigned char> chunk(1000);
    bool filled = false;
    *failed = false;
    while (out.size() < limit && (input.pos < input.size || filled)) {
        ZSTD_outBuffer output = {chunk.data(), chunk.size(), 0};
        size_t result = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(result)) {
            *failed = true;
            break;
        }
        out.insert(out.end(), chunk.data(), chunk.data() + output.pos);
        filled = output.pos == output.size;
    }
    ZSTD_freeDCtx(context);
    return out;
}

// How far past the reader a plain decode may still go before it meets the same fault. On a corrupt
// frame, how many bytes libzstd hands out before it reports the fault depends on the output buffer:
// with a buffer as large as the block it reports at once, with small pieces it streams most of the
// block first. The reader's buffer is one output buffer and at most one block ahead of that.
constexpr size_t FAULT_LOOKAHEAD = ZSTD_BLOCKSIZE_MAX + DECODED_SLOT_SIZE;

// Requests and where they stand, kept outside the frame that setjmp returns to.
size_t requests[MAX_REQUESTS];
size_t requestCount;
size_t delivered;
size_t current;
unsigned char destination[1 << 16];
PayloadStream stream;

} // namespace

// Input: one byte n (requests = n % 32 + 1), n little-endian u16 request sizes (each + 1), then the
// compressed stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    requestCount = data[0] % MAX_REQUESTS + 1;
    size_t header = 1 + 2 * requestCount;
    if (size < header)
        return 0;
    size_t total = 0;
    for (size_t i = 0; i < requestCount; i++) {
        requests[i] = (data[1 + 2 * i] | data[2 + 2 * i] << 8) + 1;
        total += requests[i];
    }
    // Repeated, the requests read up to MAX_TOTAL_REQUESTED bytes; once when they ask for more.
    size_t rounds = std::max<size_t>(1, std::min(MAX_TOTAL_REQUESTED / total, MAX_CALLS / requestCount));
    const unsigned char* payload = data + header;
    size_t payloadSize = size - header;
    bool referenceFailed = false;
    std::vector<unsigned char> expected =
        referenceDecode(payload, payloadSize, rounds * total + 1 + FAULT_LOOKAHEAD, &referenceFailed);

    delivered = 0;
    lastFatalMessage = nullptr;
    if (setjmp(fatalReturn) == 0) {
        fatalReturnArmed = true;
        openPayloadStream(&stream, payload, payloadSize, false);
        for (size_t round = 0; round < rounds; round++) {
            for (size_t i = 0; i < requestCount; i++) {
                current = i;
                readPayload(&stream, destination, requests[i]);
                // A decode that failed drops the output of its failing call, so it may hold less.
                if (!referenceFailed)
                    REQUIRE(delivered + requests[i] <= expected.size());
                size_t known = expected.size() > delivered ? expected.size() - delivered : 0;
                size_t compared = requests[i] < known ? requests[i] : known;
                REQUIRE(memcmp(destination, expected.data() + delivered, compared) == 0);
                delivered += requests[i];
            }
        }
        fatalReturnArmed = false;
    } else {
        REQUIRE(lastFatalMessage != nullptr && strcmp(lastFatalMessage, DECODE_MESSAGE) == 0);
        // A clean stream runs dry only where the plain decode ran out too; a corrupt one fails no
        // earlier than the lookahead before the plain decode's fault.
        if (!referenceFailed)
            REQUIRE(delivered + requests[current] > expected.size());
    }
    closePayloadStream(&stream);
    return 0;
}
