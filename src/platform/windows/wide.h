// char16_t and wchar_t are both UTF-16 here: the launcher's buffers go to the W calls as they are.
#pragma once

inline const wchar_t* asWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* asWide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}
inline const char16_t* asUtf16(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* asUtf16(wchar_t* text) {
    return reinterpret_cast<char16_t*>(text);
}

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t must be UTF-16 on Windows");
