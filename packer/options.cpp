#include "options.h"

#include "error.h"
#include "format/build_defaults.h"
#include "text.h"

#include <charconv>
#include <vector>
#include <zstd.h>

const char* const HELP_TEXT =
    R"(Usage: bralix-pack [OPTIONS] --main NAME -o OUTPUT APP_DIR
       bralix-pack [OPTIONS] --blob ARCHIVE -o OUTPUT
       bralix-pack [--target T] --write-blob ARCHIVE --main NAME [--level N] [--window-log N] APP_DIR
       bralix-pack --help | --version

Turns the application folder APP_DIR into one self-extracting launcher executable.

  --target linux|windows  the system the launcher runs on (default: linux)
  --main NAME             the application's main library, relative to APP_DIR; extracted first
  -o, --output OUTPUT     the executable to write (written as given, no suffix added)
  --spec TEXT             the per-run folder, with placeholders such as {TEMP}, {PID}, {TIME_US},
                          {RANDOM} (default: {TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}, "/" on linux);
                          it must hold one of {PID}, {TIME}, {TIME_US}, {RANDOM} and no "." or ".."
                          component
  --company TEXT          company text of the version block and {COMPANY}
  --product TEXT          product text of the version block and {PRODUCT}
  --app-version X.Y.Z     application version, one to four numbers up to 65535 (default: 1.4.0)
  --level N               zstd compression level, 1 to 22 (default: 19)
  --window-log N          zstd window of 2^N bytes, 10 to 27; the launcher's decoder holds the
                          window in memory (default: the level's own, at most 23, i.e. 8 MiB)
  --blob ARCHIVE          link a launcher around an archive file as it stands, unchecked
  --write-blob ARCHIVE    write only the archive, no executable
  -q, --quiet             show nothing but errors and no warnings
  -h, --help              show this help
  --version               show the packer's version

Only regular files are packed. The launcher unpacks a file to <per-run folder>/<name> in at most
4095 UTF-16 units; a name longer than 3839 units (leaving 255 for the folder) draws a warning, and one
that cannot fit under any folder is refused, and so is a name with ':'. For --target windows, names
Windows cannot create and names that differ only in letter case are refused.
Options also take the form --option=value. Progress and a summary appear on stderr when it is a
terminal. Exit status: 0 on success, 2 on a usage or input error, 1 on any other failure.
SOURCE_DATE_EPOCH, when set, gives the time stamps written into a Windows executable (else zero).
)";

const char* targetName(Target target) {
    return target == Target::Windows ? "windows" : "linux";
}

namespace {

struct Spec {
    const char* name;
    bool takesValue;
};

const std::vector<Spec> OPTION_SPECS = {
    {"--target", true},  {"--main", true},        {"--spec", true},       {"--company", true},
    {"--product", true}, {"--app-version", true}, {"--level", true},      {"--window-log", true},
    {"--output", true},  {"--blob", true},        {"--write-blob", true}, {"--quiet", false},
    {"--help", false},   {"--version", false},
};

std::optional<int> parseInt(const std::string& text) {
    int value = 0;
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    return value;
}

std::string canonicalName(const std::string& name) {
    if (name == "-o")
        return "--output";
    if (name == "-q")
        return "--quiet";
    if (name == "-h")
        return "--help";
    return name;
}

struct Given {
    std::optional<std::string> target, mainName, spec, company, product, appVersion, level, windowLog, output,
        blob, writeBlob;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> operands;
};

std::optional<std::string>* slotFor(Given& given, const std::string& name) {
    if (name == "--target")
        return &given.target;
    if (name == "--main")
        return &given.mainName;
    if (name == "--spec")
        return &given.spec;
    if (name == "--company")
        return &given.company;
    if (name == "--product")
        return &given.product;
    if (name == "--app-version")
        return &given.appVersion;
    if (name == "--level")
        return &given.level;
    if (name == "--window-log")
        return &given.windowLog;
    if (name == "--output")
        return &given.output;
    if (name == "--blob")
        return &given.blob;
    if (name == "--write-blob")
        return &given.writeBlob;
    return nullptr;
}

Given readArguments(int argc, char** argv) {
    Given given;
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            given.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
        } else if (arg.size() > 2 && arg.rfind("-o", 0) == 0) {
            name = "-o";
            value = arg.substr(2);
        }
        name = canonicalName(name);
        const Spec* spec = nullptr;
        for (const Spec& s : OPTION_SPECS)
            if (name == s.name)
                spec = &s;
        if (!spec)
            throw InputError("unknown option " + quoteName(arg) + " (see --help)");
        if (!spec->takesValue) {
            if (value)
                throw InputError(name + " takes no value");
            if (name == "--quiet")
                given.quiet = true;
            else if (name == "--help")
                given.help = true;
            else
                given.version = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= argc)
                throw InputError(name + " needs a value");
            value = argv[++i];
        }
        *slotFor(given, name) = *value;
    }
    return given;
}

void refuse(bool present, const std::string& what, const std::string& mode) {
    if (present)
        throw InputError(what + " has no effect with " + mode);
}

} // namespace

std::optional<std::array<uint16_t, 4>> parseVersion(const std::string& text) {
    std::array<uint16_t, 4> parts{};
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (count == 4 || part.empty() || part.size() > 5 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        std::optional<int> value = parseInt(part);
        if (!value || *value > 65535)
            return std::nullopt;
        parts[count++] = static_cast<uint16_t>(*value);
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

Options parseOptions(int argc, char** argv) {
    Given given = readArguments(argc, argv);
    Options options;
    if (given.help) {
        options.mode = Mode::Help;
        return options;
    }
    if (given.version) {
        options.mode = Mode::Version;
        return options;
    }
    options.quiet = given.quiet;

    if (given.target) {
        if (*given.target == "linux")
            options.target = Target::Linux;
        else if (*given.target == "windows")
            options.target = Target::Windows;
        else
            throw InputError("--target must be linux or windows, not " + quoteName(*given.target));
    }
    if (given.level) {
        std::optional<int> level = parseInt(*given.level);
        if (!level || *level < 1 || *level > ZSTD_maxCLevel())
            throw InputError("--level must be a number from 1 to " + std::to_string(ZSTD_maxCLevel()) +
                             ", not " + quoteName(*given.level));
        options.level = *level;
    }
    if (given.windowLog) {
        std::optional<int> windowLog = parseInt(*given.windowLog);
        if (!windowLog || *windowLog < MIN_WINDOW_LOG)
            throw InputError("--window-log must be a number from " + std::to_string(MIN_WINDOW_LOG) + " to " +
                             std::to_string(MAX_WINDOW_LOG) + ", not " + quoteName(*given.windowLog));
        if (*windowLog > MAX_WINDOW_LOG)
            throw InputError("--window-log " + *given.windowLog +
                             " is refused: the launcher decodes windows of at most 2^" +
                             std::to_string(MAX_WINDOW_LOG) + " bytes");
        options.windowLog = *windowLog;
    }
    if (given.appVersion) {
        std::optional<std::array<uint16_t, 4>> numeric = parseVersion(*given.appVersion);
        if (!numeric)
            throw InputError("--app-version must be one to four numbers of at most 65535 separated by dots, "
                             "not " +
                             quoteName(*given.appVersion));
        options.numericVersion = *numeric;
        options.appVersion = toUtf16(*given.appVersion);
    } else {
        options.appVersion = BRALIX_DEFAULT_VERSION;
        options.numericVersion = *parseVersion(toUtf8(options.appVersion));
    }
    options.spec = given.spec ? toUtf16(*given.spec)
                              : (options.target == Target::Windows ? BRALIX_DEFAULT_SPEC_WINDOWS
                                                                   : BRALIX_DEFAULT_SPEC_POSIX);
    options.company = given.company ? toUtf16(*given.company) : BRALIX_DEFAULT_COMPANY;
    options.product = given.product ? toUtf16(*given.product) : BRALIX_DEFAULT_PRODUCT;
    options.mainName = given.mainName.value_or("");
    options.output = given.output.value_or("");
    options.blob = given.blob.value_or("");
    options.writeBlob = given.writeBlob.value_or("");

    if (given.blob && given.writeBlob)
        throw InputError("--blob and --write-blob cannot be used together");
    if (given.blob) {
        options.mode = Mode::LinkBlob;
        refuse(given.mainName.has_value(), "--main", "--blob");
        refuse(given.level.has_value(), "--level", "--blob");
        refuse(given.windowLog.has_value(), "--window-log", "--blob");
        if (!given.operands.empty())
            throw InputError("--blob takes no APP_DIR, but " + quoteName(given.operands[0]) + " was given");
        if (options.blob.empty())
            throw InputError("--blob needs an archive file");
    } else if (given.writeBlob) {
        options.mode = Mode::WriteBlob;
        refuse(given.output.has_value(), "-o", "--write-blob (the archive is the output)");
        refuse(given.spec.has_value(), "--spec", "--write-blob");
        refuse(given.company.has_value(), "--company", "--write-blob");
        refuse(given.product.has_value(), "--product", "--write-blob");
        refuse(given.appVersion.has_value(), "--app-version", "--write-blob");
        if (options.writeBlob.empty())
            throw InputError("--write-blob needs an archive file name");
    }
    if (options.mode != Mode::LinkBlob) {
        if (given.operands.empty())
            throw InputError("no APP_DIR given (see --help)");
        if (given.operands.size() > 1)
            throw InputError("unexpected argument " + quoteName(given.operands[1]) + " after APP_DIR");
        options.appDir = given.operands[0];
        if (options.mainName.empty())
            throw InputError("--main NAME is required: the application's main library");
    }
    if (options.mode != Mode::WriteBlob && options.output.empty())
        throw InputError("-o OUTPUT is required");
    return options;
}
