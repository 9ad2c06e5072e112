/*
 * Converts between UTF-8 and UTF-16 without losing bytes that are not valid UTF-8. Widening turns
 * such a byte into a lone low surrogate, and narrowing with restoreBytes turns that back into the
 * byte, so a file name survives the round trip. Both converters report SIZE_MAX when the result
 * and its NUL do not fit, and the length counter must step through input just as the widening
 * does.
 */
#include "utf.h"

namespace {

bool isContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at bytes (1..4), and its code point; 0 when it is not valid.
size_t decodeSequence(const unsigned char* bytes, size_t left, uint32_t* codePoint) {
    unsigned char b = bytes[0];
    size_t need;
    uint32_t cp;
    if (b < 0x80) {
        *codePoint = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        cp = b & 0x07;
    } else {
        // A continuation byte, C0, C1 or anything from F5 up cannot begin a sequence.
        return 0;
    }
    if (left < need)
        return 0;
    for (size_t i = 1; i < need; i++) {
        if (!isContinuation(bytes[i]))
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (bytes[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if ((need == 3 && cp < 0x800) || (need == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *codePoint = cp;
    return need;
}

} // namespace

// The result excludes the NUL. On SIZE_MAX, out may hold a partial text with no terminator.
size_t utf8ToUtf16(const char* bytes, size_t length, char16_t* out, size_t capacity) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
    size_t written = 0;
    size_t i = 0;
    while (i < length) {
        uint32_t cp;
        size_t used = decodeSequence(in + i, length - i, &cp);
        if (used == 0) {
            // Only bytes from 0x80 up fail to decode, so the unit lies in DC80..DCFF: 0xFF becomes
            // 0xDCFF. Decoding resumes at the very next byte.
            cp = 0xDC00 + in[i];
            used = 1;
        }
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (written + units + 1 > capacity)
            return SIZE_MAX;
        if (units == 2) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out[written++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[written++] = static_cast<char16_t>(cp);
        }
        i += used;
    }
    if (written + 1 > capacity)
        return SIZE_MAX;
    out[written] = 0;
    return written;
}

size_t utf8ToUtf16Length(const char* bytes, size_t length) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
    size_t units = 0;
    size_t i = 0;
    while (i < length) {
        uint32_t cp;
        size_t used = decodeSequence(in + i, length - i, &cp);
        // Only four-byte sequences need a surrogate pair; an invalid byte counts as one unit.
        units += used == 4 ? 2 : 1;
        i += used == 0 ? 1 : used;
    }
    return units;
}

// A unit yields at most three bytes, and a pair four for its two units, so a buffer of three times
// the length plus one always suffices.
size_t utf16ToUtf8(const char16_t* text, char* out, size_t capacity, bool restoreBytes) {
    size_t written = 0;
    for (size_t i = 0; text[i] != 0; i++) {
        uint32_t cp = text[i];
        // Paths are mostly ASCII: one byte each, the room for the terminator kept.
        if (cp < 0x80 && written + 2 <= capacity) {
            out[written++] = static_cast<char>(cp);
            continue;
        }
        unsigned char encoded[4];
        size_t n;
        // Reading text[i + 1] is in bounds, since text[i] is not the NUL; a NUL there fails the
        // range check.
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Restored bytes travel above the Unicode range to stay apart from real characters:
            // 0xDCFF becomes 0x1100FF and is written as the byte FF. Other lone surrogates become
            // U+FFFD.
            cp = (restoreBytes && cp >= 0xDC80 && cp <= 0xDCFF) ? 0x110000 + (cp - 0xDC00) : 0xFFFD;
        }
        if (cp >= 0x110000) {
            encoded[0] = static_cast<unsigned char>(cp - 0x110000);
            n = 1;
        } else if (cp < 0x80) {
            encoded[0] = static_cast<unsigned char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            encoded[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            encoded[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            encoded[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            encoded[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            encoded[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            encoded[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            encoded[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            encoded[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            encoded[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        // Checked for the whole sequence, so a character is never written in part.
        if (written + n + 1 > capacity)
            return SIZE_MAX;
        for (size_t k = 0; k < n; k++)
            out[written++] = static_cast<char>(encoded[k]);
    }
    if (written + 1 > capacity)
        return SIZE_MAX;
    out[written] = 0;
    return written;
}

uint32_t wideLength(const char16_t* text) {
    uint32_t n = 0;
    while (text[n] != 0)
        n++;
    return n;
}
