// Conversion between the launcher's UTF-16 text and the UTF-8 byte strings of POSIX calls and of the
// output streams. Pure code, shared by both platform sides and the diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>

// The units of a NUL-terminated text, without the NUL.
uint32_t wideLength(const char16_t* text);

// Bytes that are not valid UTF-8 become lone low surrogates U+DC80..U+DCFF (one per byte), so that
// any Linux name, argument or value survives the round trip. Returns the units written without the
// NUL, or SIZE_MAX when the result and its NUL do not fit.
size_t utf8ToUtf16(const char* bytes, size_t length, char16_t* out, size_t capacity);

// The units utf8ToUtf16 gives for the bytes, without the NUL.
size_t utf8ToUtf16Length(const char* bytes, size_t length);

// The reverse. With restoreBytes, a lone U+DC80..U+DCFF turns back into its byte; any other lone
// surrogate (and those too, without restoreBytes) becomes U+FFFD. Returns the bytes written without
// the NUL, or SIZE_MAX when they and the NUL do not fit.
size_t utf16ToUtf8(const char16_t* text, char* out, size_t capacity, bool restoreBytes);
