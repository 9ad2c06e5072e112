#include "text.h"

#include "error.h"
#include "files.h"
#include "platform/utf.h"

#include <cstdint>
#include <cstdio>
#include <vector>

std::u16string toUtf16(const std::string& bytes) {
    // Every byte yields at most one unit.
    std::vector<char16_t> out(bytes.size() + 1);
    size_t n = utf8ToUtf16(bytes.data(), bytes.size(), out.data(), out.size());
    // The buffer is sized for the longest possible result, so running out of room is a fault of
    // the packer and not of the name.
    if (n == SIZE_MAX)
        throw PackError("internal error: UTF-16 conversion overflow");
    return std::u16string(out.data(), n);
}

std::string toUtf8(const std::u16string& text) {
    // A unit takes at most three bytes, and a surrogate pair four for its two units; the extra
    // byte is for the NUL.
    std::vector<char> out(text.size() * 3 + 1);
    size_t n = utf16ToUtf8(text.c_str(), out.data(), out.size(), true);
    if (n == SIZE_MAX)
        throw PackError("internal error: UTF-8 conversion overflow");
    return std::string(out.data(), n);
}

bool holdsRawBytes(const std::u16string& text) {
    for (char16_t unit : text)
        if (unit >= 0xDC80 && unit <= 0xDCFF)
            return true;
    return false;
}

std::string quoteName(const std::string& text) {
    std::u16string shown = u"'";
    char hex[8];
    for (char16_t unit : toUtf16(text)) {
        unsigned code = 0;
        if (unit >= 0xDC80 && unit <= 0xDCFF)
            code = unit - 0xDC00;
        else if (unit < 0x20 || unit == 0x7F)
            code = unit;
        else {
            shown += unit;
            continue;
        }
        snprintf(hex, sizeof hex, "\\x%02X", code);
        for (const char* c = hex; *c; c++)
            shown += static_cast<char16_t>(*c);
    }
    shown += u"'";
    return toUtf8(shown);
}

std::string quoteName(const std::filesystem::path& path) {
    return quoteName(utf8Of(path));
}

std::string groupedNumber(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1
        // and i = 4. Without i > 0, 123456 would begin with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}
