// The payload stream: decoded bytes handed out in order across decode calls and frames, and every
// decoding fault ending the launcher with the decode message (status 2).
#include "payload/stream.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes content(size_t size, unsigned seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<unsigned char>(i % 7 == 0 ? x : (i & 0x3F)); // compressible, not trivial
    }
    return out;
}

// A frame as the packer might write it; with a window log, the content size stays undeclared so that
// the frame header names the whole window.
Bytes frame(const Bytes& data, bool checksum = true, int windowLog = 0) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    if (windowLog != 0)
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
    Bytes out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_outBuffer output = {out.data(), out.size(), 0};
    ZSTD_inBuffer input = {data.data(), data.size(), 0};
    size_t result = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_continue);
    EXPECT_FALSE(ZSTD_isError(result));
    ZSTD_inBuffer none = {nullptr, 0, 0};
    do {
        result = ZSTD_compressStream2(cctx, &output, &none, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(result));
    } while (result != 0 && !ZSTD_isError(result));
    ZSTD_freeCCtx(cctx);
    out.resize(output.pos);
    return out;
}

Bytes skippable(size_t size) {
    Bytes out = {0x50, 0x2A, 0x4D, 0x18};
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<unsigned char>(size >> (8 * i)));
    out.insert(out.end(), size, 0x11);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads total bytes in requests of the given sizes, cycling through them.
Bytes readAll(const Bytes& stream, size_t total, std::initializer_list<size_t> requests) {
    PayloadStream payload = {};
    openPayloadStream(&payload, stream.data(), stream.size(), false);
    Bytes out(total);
    size_t done = 0;
    std::vector<size_t> sizes(requests);
    for (size_t i = 0; done < total; i++) {
        size_t n = std::min(sizes[i % sizes.size()], total - done);
        readPayload(&payload, out.data() + done, n);
        done += n;
    }
    closePayloadStream(&payload);
    return out;
}

TEST(PayloadStream, RequestsSpanDecodeCallsAndFrames) {
    Bytes a = content(300000, 1), b = content(70000, 2), c = content(1, 3);
    Bytes stream = concat({frame(a), skippable(10), frame(b, false), skippable(0), frame(c)});
    Bytes expected = concat({a, b, c});
    for (auto requests : {std::initializer_list<size_t>{32768}, {1}, {131071, 2, 131072}, {32769, 7}})
        EXPECT_EQ(readAll(stream, expected.size(), requests), expected);
}

// The decoder runs ahead on its own thread and reuses its slots many times over: every byte comes in
// order whatever the reader's pace.
TEST(PayloadStream, ALongStreamComesWholeThroughTheDecodersSlots) {
    Bytes a = content(3 << 20, 5), b = content(1 << 20, 6);
    Bytes stream = concat({frame(a), frame(b)});
    Bytes expected = concat({a, b});
    for (auto requests : {std::initializer_list<size_t>{65536}, {65535, 1, 65537}, {1 << 20}, {3, 40000}})
        EXPECT_EQ(readAll(stream, expected.size(), requests), expected);
}

TEST(PayloadStream, SurplusDecodedDataIsNeverAnError) {
    Bytes a = content(200000, 4);
    Bytes stream = frame(a);
    Bytes got = readAll(stream, 1000, {1000});
    EXPECT_EQ(got, Bytes(a.begin(), a.begin() + 1000));
}

// The message goes to standard output, which a death test does not capture: the dying statement sends
// it to standard error, so that the whole of it is compared.
void toStderr() {
    fflush(stdout);
    dup2(2, 1);
}

void expectDecodeFailure(const Bytes& stream, size_t request) {
    EXPECT_EXIT(
        {
            toStderr();
            PayloadStream payload = {};
            openPayloadStream(&payload, stream.data(), stream.size(), false);
            Bytes out(request);
            readPayload(&payload, out.data(), request);
            exit(0);
        },
        testing::ExitedWithCode(2),
        testing::Matcher<const std::string&>(
            testing::Eq(std::string("Error, couldn't decode attached data.\n"))));
}

TEST(PayloadStreamDeathTest, DecodingFaultsEndWithTheDecodeMessage) {
    Bytes a = content(100000, 5);
    Bytes cut = frame(a);
    cut.resize(cut.size() / 2);
    Bytes badChecksum = frame(a);
    badChecksum[badChecksum.size() - 1] ^= 0xFF;
    Bytes more = concat({badChecksum, frame(content(10, 6))});
    Bytes notZstd(64, 0x42);
    Bytes hugeWindow = frame(content(1000, 7), true, 28);

    expectDecodeFailure({}, 1);               // nothing to decode
    expectDecodeFailure(cut, a.size());       // stream cut inside a frame
    expectDecodeFailure(more, a.size() + 10); // checksum reached before the next frame
    expectDecodeFailure(notZstd, 1);
    expectDecodeFailure(hugeWindow, 1);          // a window past 2^27
    expectDecodeFailure(frame(a), a.size() + 1); // more than the stream holds
}

TEST(PayloadStream, BytesBeforeACutAreDelivered) {
    Bytes a = content(400000, 8);
    Bytes cut = frame(a);
    cut.resize(cut.size() * 3 / 4);
    Bytes got = readAll(cut, 131072, {4096});
    EXPECT_EQ(got, Bytes(a.begin(), a.begin() + 131072));
}

} // namespace
