// What the test applications share: JSON strings of UTF-16 text, and the write of a report line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

// Non-ASCII units as \uXXXX escapes, so that every name and path comes back unit for unit, unpaired
// surrogates included.
template <typename Char> inline void appendJsonString(std::string& out, const std::basic_string<Char>& text) {
    out += '"';
    for (Char c : text) {
        unsigned unit = (unsigned)(uint16_t)c;
        if (unit == '"' || unit == '\\') {
            out += '\\';
            out += (char)unit;
        } else if (unit >= 0x20 && unit < 0x7f) {
            out += (char)unit;
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", unit);
            out += escape;
        }
    }
    out += '"';
}

template <typename Char> inline std::string jsonString(const std::basic_string<Char>& text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

// Straight to the handle, past any buffering of the runtime, so that a line is out before a test
// signals or kills the run.
inline void writeOut(const std::string& bytes) {
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), (DWORD)bytes.size(), &written, nullptr);
#else
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += (size_t)n;
    }
#endif
}
