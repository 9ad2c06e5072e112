// A main library that defines both entries. Each prints one line naming itself, with its arguments
// and its own path in hexadecimal: bytes for bralix_onefile_main, 16-bit units for
// bralix_onefile_entry, and whether argv[argc] is a null pointer. Windows calls the entry at ordinal 1
// and knows no byte entry: there this library exports bralix_onefile_main by name only.
#include <bralix/onefile_entry.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string hex(const char* text) {
    std::string out;
    char digits[3];
    for (size_t i = 0; text[i] != 0; i++) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(text[i]));
        out += digits;
    }
    return out;
}

std::string hex(const BRALIX_CHAR* text) {
    std::string out;
    char digits[5];
    for (size_t i = 0; text[i] != 0; i++) {
        std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(static_cast<uint16_t>(text[i])));
        out += digits;
    }
    return out;
}

template <typename Char> int report(const char* entry, int argc, const Char* const* argv, const Char* self) {
    std::string line = std::string("{\"entry\":\"") + entry + "\",\"argv\":[";
    for (int i = 0; i < argc; i++)
        line += (i > 0 ? ",\"" : "\"") + hex(argv[i]) + "\"";
    line += std::string("],\"terminated\":") + (argv[argc] == nullptr ? "true" : "false");
    line += ",\"self\":\"" + hex(self) + "\"}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace

extern "C" int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv, const BRALIX_CHAR* self_path) {
    return report("utf16", argc, argv, self_path);
}

extern "C" int bralix_onefile_main(int argc, char** argv, const char* self_path) {
    return report("bytes", argc, argv, self_path);
}
