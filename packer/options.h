// The command line of bralix-pack.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

enum class Target { Linux, Windows };
enum class Mode { Pack, LinkBlob, WriteBlob, List, Extract, Verify, Help, Version };

constexpr int DEFAULT_LEVEL = 19;
// The launcher's decoder refuses frames whose window is above 2^27 bytes.
constexpr int MAX_WINDOW_LOG = 27;
constexpr int MIN_WINDOW_LOG = 10;
// 8 MiB: what the decoder holds while it runs, unless the payload is smaller.
constexpr int DEFAULT_WINDOW_LOG_CAP = 23;

struct Options {
    Mode mode = Mode::Pack;
    Target target = Target::Linux;
    std::string mainName;
    std::u16string spec;
    std::u16string company;
    std::u16string product;
    std::u16string description; // empty: the product
    std::u16string copyright;
    std::string icon; // an .ico file, or empty
    std::u16string appVersion;
    std::array<uint16_t, 4> numericVersion{};
    int level = DEFAULT_LEVEL;
    std::optional<int> windowLog;
    bool quiet = false;
    // Windows: a console-subsystem launcher instead of a windowed (GUI-subsystem) one.
    bool console = false;
    // A launcher that keeps its folder between runs: the spec names one folder per archive.
    bool cache = false;
    std::string output;
    std::string appDir;
    std::string blob;
    std::string writeBlob;
    std::string launcher;   // --list, --extract, --verify
    std::string extractDir; // --extract
};

// Throws InputError for every usage error.
Options parseOptions(int argc, char** argv);
// One to four numbers of at most 65535, dot-separated; nullopt when the text is not such a version.
std::optional<std::array<uint16_t, 4>> parseVersion(const std::string& text);
const char* targetName(Target target);
std::string helpText();
