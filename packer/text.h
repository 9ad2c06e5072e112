// Text helpers: UTF-8 file names to the archive's UTF-16 and back, and quoting for messages.
#pragma once

#include <filesystem>
#include <string>

// A Linux name as UTF-16; bytes that are not UTF-8 become U+DC80..U+DCFF, as the launcher reads them.
std::u16string toUtf16(const std::string& bytes);
std::string toUtf8(const std::u16string& text);
// True when toUtf16 had to carry bytes that were not valid UTF-8.
bool holdsRawBytes(const std::u16string& text);
// A file name in single quotes, control characters and invalid bytes shown as \xHH, so that a message
// stays one line.
std::string quoteName(const std::string& text);
std::string quoteName(const std::filesystem::path& path);
// 1234567 -> "1,234,567".
std::string groupedNumber(uint64_t value);
