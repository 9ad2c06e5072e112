// The archive's compressed stream read as one forward-only stream of decoded bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DECODED_BUFFER_SIZE = 131072;

// With releaseConsumed (the source is the executable's own read-only data), the pages the decoder is
// done with leave the resident set as it goes.
void openPayloadStream(const unsigned char* source, uint64_t size, bool releaseConsumed);
// Copies the next count bytes (1 or more) to destination; every failure ends the process.
void readPayload(unsigned char* destination, size_t count);
void closePayloadStream();
