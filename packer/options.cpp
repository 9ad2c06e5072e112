#include "options.h"

#include "error.h"
#include "files.h"
#include "format/build_defaults.h"
#include "format/limits.h"
#include "text.h"

#include <charconv>
#include <filesystem>
#include <getopt.h>
#include <vector>
#include <zstd.h>

// The limits and defaults are spliced in from the constants, and from the zstd library in use,
// that parseOptions() also goes by, so the text follows when they change. The window cap is also
// shown in MiB: 2^20 bytes are one MiB, so a cap of 27 would print 1 << 7 = 128. The room left for
// the folder is the usable path length, PATH_CAPACITY - 1, less the name and one separator.
std::string helpText() {
    auto number = [](auto value) { return std::to_string(value); };
    return R"(Usage: bralix-pack [OPTIONS] --main NAME -o OUTPUT APP_DIR
       bralix-pack [OPTIONS] --blob ARCHIVE -o OUTPUT
       bralix-pack [--target T] --write-blob ARCHIVE --main NAME [--level N] [--window-log N] APP_DIR
       bralix-pack --list LAUNCHER | --extract LAUNCHER DIR | --verify LAUNCHER
       bralix-pack --help | --version

Turns the application folder APP_DIR into one self-extracting launcher executable.

  --target linux|windows  the system the launcher runs on (default: linux)
  --main NAME             the application's main library, relative to APP_DIR; extracted first
  -o, --output OUTPUT     the executable to write (written as given, no suffix added)
  --spec TEXT             the per-run folder, with placeholders such as {TEMP}, {PID}, {TIME_US},
                          {RANDOM} (default: )" +
           toUtf8(BRALIX_DEFAULT_SPEC_WINDOWS) + R"(, "/" on linux);
                          it must hold one of {PID}, {TIME}, {TIME_US}, {RANDOM} (unless --cache)
                          and no "." or ".." component; {ARCHIVE_ID} is a hash of the archive
  --cache                 a launcher that keeps its folder between runs instead of a per-run one;
                          the spec must hold {ARCHIVE_ID} and none of {PID}, {TIME}, {TIME_US},
                          {RANDOM} (default spec: )" +
           toUtf8(BRALIX_DEFAULT_CACHE_SPEC_WINDOWS) + R"(, "/" on linux)
  --company TEXT          company text of the version block and {COMPANY} (default: empty)
  --product TEXT          product text of the version block and {PRODUCT} (default: OUTPUT's file
                          name without its extension)
  --app-version X.Y.Z     application version, one to four numbers up to 65535 (default: )" +
           toUtf8(BRALIX_DEFAULT_VERSION) + R"()
  --description TEXT      Windows: the file description of the version block (default: the product)
  --copyright TEXT        Windows: the copyright text of the version block
  --icon FILE.ico         Windows: the executable's icon, from an .ico file
  --level N               zstd compression level, 1 to )" +
           number(ZSTD_maxCLevel()) + " (default: " + number(DEFAULT_LEVEL) + R"()
  --window-log N          zstd window of 2^N bytes, )" +
           number(MIN_WINDOW_LOG) + " to " + number(MAX_WINDOW_LOG) + R"(; the launcher's decoder holds the
                          window in memory (default: the level's own, at most )" +
           number(DEFAULT_WINDOW_LOG_CAP) + ", i.e. " + number(1 << (DEFAULT_WINDOW_LOG_CAP - 20)) + R"( MiB)
  --console               Windows: a console program; the shell waits for it, %ERRORLEVEL% is the
                          application's status and Ctrl+C reaches it (for command-line tools)
  --windowed              Windows: a windowed program that opens no console (the default; for
                          applications with a window of their own)
  --blob ARCHIVE          make a launcher around an archive file as it stands, unchecked
  --write-blob ARCHIVE    write only the archive, no executable
  --list LAUNCHER         show a launcher's settings (spec, company, product, version, archive id,
                          kept folder or not), then one line per file: its size and its name
  --extract LAUNCHER DIR  write a launcher's files under DIR, which must be new or empty, by the
                          launcher's own name rules: nothing is written outside DIR
  --verify LAUNCHER       recompute the archive id over the whole archive: status 0 when it matches
                          the one built into the launcher, 2 with one line when it does not
                          (these three take a launcher of either target, and only --quiet besides)
  -q, --quiet             show nothing but errors and no warnings
  -h, --help              show this help
  --version               show the packer's version

The main library must be a shared library for the target (x86-64 ELF for linux, a 64-bit DLL for
windows) that exports the entry of bralix/onefile_entry.h; the libraries it imports that are neither in
APP_DIR nor the system's own draw a warning.
Regular files are packed; a symbolic link as the file or folder it points to, under its own name (a
loop, a dangling link or a link to anything else is refused). The launcher unpacks a file to <per-run folder>/<name> in at most
)" + number(PATH_CAPACITY - 1) +
           " UTF-16 units; a name longer than " + number(SAFE_NAME_UNITS) + " units (leaving " +
           number(PATH_CAPACITY - 2 - SAFE_NAME_UNITS) + R"( for the folder) draws a warning, and one
that cannot fit under any folder is refused, and so is a name with ':'. For --target windows, names
Windows cannot create and names that differ only in letter case are refused.
Options also take the form --option=value. Progress and a summary appear on stderr when it is a
terminal. Exit status: 0 on success, 2 on a usage or input error, 1 on any other failure.
SOURCE_DATE_EPOCH, when set, gives the time stamps written into a Windows executable (else zero).
)";
}

// Gives the same spellings that --target accepts. The returned literals live as long as the
// program, so callers may keep the pointer.
const char* targetName(Target target) {
    return target == Target::Windows ? "windows" : "linux";
}

namespace {

// The values index both OPTIONS and Given::values, so they must run from 0 without gaps, and
// KEY_COUNT must stay last to be their number.
enum Key {
    TARGET,
    MAIN,
    SPEC,
    COMPANY,
    PRODUCT,
    APP_VERSION,
    DESCRIPTION,
    COPYRIGHT,
    ICON,
    LEVEL,
    WINDOW_LOG,
    OUTPUT,
    BLOB,
    WRITE_BLOB,
    CONSOLE,
    WINDOWED,
    CACHE,
    QUIET,
    HELP,
    VERSION,
    LIST,
    EXTRACT,
    VERIFY,
    KEY_COUNT
};

// takesValue decides three things: what getopt_long is told, whether a value may be attached to
// the letter, and whether a value or "" is stored.
struct OptionRow {
    Key key;
    const char* name; // the long spelling, without "--"
    char letter;      // the short spelling, or 0
    bool takesValue;
};

// The rows must stand in the order of Key. A new option needs a key and a row at the same place,
// and rows in CONFLICTS for the modes that ignore it. --extract takes one value here, the
// launcher; its DIR arrives as an operand.
constexpr OptionRow OPTIONS[] = {
    {TARGET, "target", 0, true},
    {MAIN, "main", 0, true},
    {SPEC, "spec", 0, true},
    {COMPANY, "company", 0, true},
    {PRODUCT, "product", 0, true},
    {APP_VERSION, "app-version", 0, true},
    {DESCRIPTION, "description", 0, true},
    {COPYRIGHT, "copyright", 0, true},
    {ICON, "icon", 0, true},
    {LEVEL, "level", 0, true},
    {WINDOW_LOG, "window-log", 0, true},
    {OUTPUT, "output", 'o', true},
    {BLOB, "blob", 0, true},
    {WRITE_BLOB, "write-blob", 0, true},
    {CONSOLE, "console", 0, false},
    {WINDOWED, "windowed", 0, false},
    {CACHE, "cache", 0, false},
    {QUIET, "quiet", 'q', false},
    {HELP, "help", 'h', false},
    {VERSION, "version", 0, false},
    {LIST, "list", 0, true},
    {EXTRACT, "extract", 0, true},
    {VERIFY, "verify", 0, true},
};

// Stops the build when a row is out of place or one is missing or extra. Without it, row() would
// quietly return another option's name and letter.
static_assert([] {
    for (int key = 0; key < KEY_COUNT; key++)
        if (OPTIONS[key].key != key)
            return false;
    return std::size(OPTIONS) == KEY_COUNT;
}());

const OptionRow& row(Key key) {
    return OPTIONS[key];
}

std::string longName(Key key) {
    return std::string("--") + row(key).name;
}

// As the usage lines spell it: "-o", "--main".
std::string shownName(Key key) {
    // The braces build a string of two characters. With parentheses, the same arguments would mean
    // a count and a character: 45 times the letter, as '-' is 45 in ASCII.
    return row(key).letter ? std::string{'-', row(key).letter} : longName(key);
}

// Options that cannot go together: the second is refused rather than silently ignored. WindowsOnly:
// the option given without --target windows (mode is TARGET).
enum class Clash { Exclusive, NoEffect, WindowsOnly };

// For NoEffect, mode is the option that makes the other one pointless, and the note ends the
// message. The other two kinds print no note.
struct Conflict {
    Clash clash;
    Key mode;
    Key option;
    const char* note;
};

// The order matters, as the first row that applies gives the message. "--write-blob a --console"
// without a target matches both a NoEffect and a WindowsOnly row; the earlier one blames
// --write-blob, where advice about the target would not help.
const Conflict CONFLICTS[] = {
    {Clash::Exclusive, BLOB, WRITE_BLOB, ""},
    {Clash::Exclusive, CONSOLE, WINDOWED, ""},
    {Clash::NoEffect, WRITE_BLOB, CONSOLE, ""},
    {Clash::NoEffect, WRITE_BLOB, WINDOWED, ""},
    {Clash::NoEffect, BLOB, MAIN, ""},
    {Clash::NoEffect, BLOB, LEVEL, ""},
    {Clash::NoEffect, BLOB, WINDOW_LOG, ""},
    {Clash::NoEffect, WRITE_BLOB, OUTPUT, " (the archive is the output)"},
    {Clash::NoEffect, WRITE_BLOB, SPEC, ""},
    {Clash::NoEffect, WRITE_BLOB, COMPANY, ""},
    {Clash::NoEffect, WRITE_BLOB, PRODUCT, ""},
    {Clash::NoEffect, WRITE_BLOB, APP_VERSION, ""},
    {Clash::NoEffect, WRITE_BLOB, DESCRIPTION, ""},
    {Clash::NoEffect, WRITE_BLOB, COPYRIGHT, ""},
    {Clash::NoEffect, WRITE_BLOB, ICON, ""},
    {Clash::NoEffect, WRITE_BLOB, CACHE, ""},
    {Clash::WindowsOnly, TARGET, CONSOLE, ""},
    {Clash::WindowsOnly, TARGET, WINDOWED, ""},
    {Clash::WindowsOnly, TARGET, DESCRIPTION, ""},
    {Clash::WindowsOnly, TARGET, COPYRIGHT, ""},
    {Clash::WindowsOnly, TARGET, ICON, ""},
};

std::optional<int> parseInt(const std::string& text) {
    int value = 0;
    // Nine digits reach at most 999999999, which fits an int, so the parse cannot overflow.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a leading minus, so the sign is refused separately; comparing the end
    // refuses "12x". Leading zeros pass: "007" is 7.
    if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    return value;
}

// An empty optional means the option was absent, while "" means it was given as a flag or with an
// empty value. parseOptions() needs the difference to tell "--icon=" from no icon at all.
struct Given {
    std::array<std::optional<std::string>, KEY_COUNT> values; // a flag given holds ""
    std::vector<std::string> operands;

    const std::optional<std::string>& operator[](Key key) const { return values[key]; }
};

// getopt_long also takes abbreviations ("--ver") and bundled letters ("-qo"); the packer takes only
// whole spellings, so the argument is matched here in full.
const OptionRow* spelledOption(const std::string& argument) {
    for (const OptionRow& option : OPTIONS) {
        std::string name = longName(option.key);
        std::string letter = option.letter ? std::string{'-', option.letter} : std::string();
        // The "=" belongs to the prefix, so "--specs" does not pass for --spec. "-oapp" matches
        // because -o takes a value; "-qo" does not, because -q takes none. "--quiet=1" does match,
        // which lets the caller say that the option takes no value.
        if (argument == name || argument.rfind(name + "=", 0) == 0 ||
            (!letter.empty() && argument == letter) ||
            (!letter.empty() && option.takesValue && argument.rfind(letter, 0) == 0))
            return &option;
    }
    return nullptr;
}

Given readArguments(int argc, char** argv) {
    std::vector<option> longOptions;
    // "-": operands come back in place, as code 1, whatever POSIXLY_CORRECT says; ":": a missing value
    // is told apart from an unknown option.
    std::string shortOptions = "-:";
    for (const OptionRow& option : OPTIONS) {
        longOptions.push_back({option.name, option.takesValue ? required_argument : no_argument, nullptr, 0});
        if (option.letter)
            shortOptions += std::string(1, option.letter) + (option.takesValue ? ":" : "");
    }
    longOptions.push_back({});

    Given given;
    opterr = 0;
    // 0: getopt starts afresh (glibc and MinGW-w64 alike), whatever a parse before left.
    optind = 0;
    while (true) {
        int at = optind == 0 ? 1 : optind;
        int code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (code == -1)
            break;
        if (code == 1) {
            given.operands.push_back(optarg);
            continue;
        }
        std::string argument = argv[at];
        const OptionRow* option = spelledOption(argument);
        if (!option)
            throw InputError("unknown option " + quoteName(argument) + " (see --help)");
        // Told apart by the option, not the code: MinGW-w64's getopt_long answers ':' for "--quiet=yes".
        if (code == ':' || code == '?')
            throw InputError(longName(option->key) +
                             (option->takesValue ? " needs a value" : " takes no value"));
        given.values[option->key] = option->takesValue ? optarg : "";
    }
    for (int i = optind; i < argc; i++)
        given.operands.push_back(argv[i]);
    return given;
}

// Throws at the first row that applies and otherwise returns nothing. It looks at whether options
// were given, not at their contents, so even "--main=" clashes with --blob.
void refuseConflicts(const Given& given) {
    for (const Conflict& conflict : CONFLICTS) {
        if (conflict.clash == Clash::WindowsOnly) {
            // A missing --target counts as linux. Values other than the two known ones were
            // refused earlier by parseOptions().
            if (given[conflict.option] && given[conflict.mode].value_or("linux") != "windows")
                throw InputError(longName(conflict.option) + " has no effect with --target linux");
            continue;
        }
        if (!given[conflict.mode] || !given[conflict.option])
            continue;
        if (conflict.clash == Clash::Exclusive)
            throw InputError(shownName(conflict.mode) + " and " + shownName(conflict.option) +
                             " cannot be used together");
        throw InputError(shownName(conflict.option) + " has no effect with " + shownName(conflict.mode) +
                         conflict.note);
    }
}

} // namespace

std::optional<std::array<uint16_t, 4>> parseVersion(const std::string& text) {
    // Parts not given stay zero: "1.2" becomes 1, 2, 0, 0.
    std::array<uint16_t, 4> parts{};
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The count refuses a fifth part before it could be written past the array. The empty test
        // catches "", "1..2" and "1.", and the length test refuses even padded numbers such as
        // "000001".
        if (count == 4 || part.empty() || part.size() > 5 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        std::optional<int> value = parseInt(part);
        // Five digits reach 99999, so the 16-bit range still needs this test before the cast.
        if (!value || *value > 65535)
            return std::nullopt;
        parts[count++] = static_cast<uint16_t>(*value);
        if (dot == std::string::npos)
            return parts;
        // After a final dot this equals the text's length, where substr still gives an empty part,
        // which the next round refuses.
        start = dot + 1;
    }
}

namespace {

// --list, --extract and --verify look at a launcher and take nothing of a pack's.
void readInspection(const Given& given, Options* options) {
    // The caller must have seen at least one of these three options, as verb is dereferenced below
    // without a test.
    const Key verbs[] = {LIST, EXTRACT, VERIFY};
    std::optional<Key> verb;
    for (Key key : verbs) {
        if (!given[key])
            continue;
        if (verb)
            throw InputError(longName(*verb) + " and " + longName(key) + " cannot be used together");
        verb = key;
    }
    // Goes through the keys in order and names the first stray one. --help and --version cannot
    // turn up here, since parseOptions() returned for them.
    for (int key = 0; key < KEY_COUNT; key++)
        if (given[static_cast<Key>(key)] && key != *verb && key != QUIET)
            throw InputError(shownName(static_cast<Key>(key)) + " has no effect with " + longName(*verb));
    options->mode = *verb == LIST ? Mode::List : *verb == EXTRACT ? Mode::Extract : Mode::Verify;
    options->launcher = *given[*verb];
    if (options->launcher.empty())
        throw InputError(longName(*verb) + " needs a launcher file");
    // The number of operands allowed is also the index of the first one too many: with --extract,
    // operands[0] is DIR and operands[1] is refused; with the others, operands[0] already is.
    size_t operands = *verb == EXTRACT ? 1 : 0;
    if (given.operands.size() > operands)
        throw InputError("unexpected argument " + quoteName(given.operands[operands]) + " after " +
                         (operands ? "DIR" : "LAUNCHER"));
    if (*verb == EXTRACT) {
        // In "--extract app out", app is the option's value and out the operand. An empty DIR is
        // refused like a missing one.
        if (given.operands.empty() || given.operands[0].empty())
            throw InputError("--extract LAUNCHER needs a folder DIR to write into");
        options->extractDir = given.operands[0];
    }
}

} // namespace

Options parseOptions(int argc, char** argv) {
    Given given = readArguments(argc, argv);
    Options options;
    if (given[HELP]) {
        options.mode = Mode::Help;
        return options;
    }
    if (given[VERSION]) {
        options.mode = Mode::Version;
        return options;
    }
    options.quiet = given[QUIET].has_value();
    if (given[LIST] || given[EXTRACT] || given[VERIFY]) {
        readInspection(given, &options);
        return options;
    }

    if (given[TARGET]) {
        if (*given[TARGET] == "linux")
            options.target = Target::Linux;
        else if (*given[TARGET] == "windows")
            options.target = Target::Windows;
        else
            throw InputError("--target must be linux or windows, not " + quoteName(*given[TARGET]));
    }
    if (given[LEVEL]) {
        std::optional<int> level = parseInt(*given[LEVEL]);
        if (!level || *level < 1 || *level > ZSTD_maxCLevel())
            throw InputError("--level must be a number from 1 to " + std::to_string(ZSTD_maxCLevel()) +
                             ", not " + quoteName(*given[LEVEL]));
        options.level = *level;
    }
    if (given[WINDOW_LOG]) {
        std::optional<int> windowLog = parseInt(*given[WINDOW_LOG]);
        if (!windowLog || *windowLog < MIN_WINDOW_LOG)
            throw InputError("--window-log must be a number from " + std::to_string(MIN_WINDOW_LOG) + " to " +
                             std::to_string(MAX_WINDOW_LOG) + ", not " + quoteName(*given[WINDOW_LOG]));
        if (*windowLog > MAX_WINDOW_LOG)
            throw InputError("--window-log " + *given[WINDOW_LOG] +
                             " is refused: the launcher decodes windows of at most 2^" +
                             std::to_string(MAX_WINDOW_LOG) + " bytes");
        options.windowLog = *windowLog;
    }
    if (given[APP_VERSION]) {
        std::optional<std::array<uint16_t, 4>> numeric = parseVersion(*given[APP_VERSION]);
        if (!numeric)
            throw InputError("--app-version must be one to four numbers of at most 65535 separated by dots, "
                             "not " +
                             quoteName(*given[APP_VERSION]));
        options.numericVersion = *numeric;
        options.appVersion = toUtf16(*given[APP_VERSION]);
    } else {
        options.appVersion = BRALIX_DEFAULT_VERSION;
        options.numericVersion = *parseVersion(toUtf8(options.appVersion));
    }
    options.cache = given[CACHE].has_value();
    bool windows = options.target == Target::Windows;
    if (given[SPEC])
        options.spec = toUtf16(*given[SPEC]);
    else if (options.cache)
        options.spec = windows ? BRALIX_DEFAULT_CACHE_SPEC_WINDOWS : BRALIX_DEFAULT_CACHE_SPEC_POSIX;
    else
        options.spec = windows ? BRALIX_DEFAULT_SPEC_WINDOWS : BRALIX_DEFAULT_SPEC_POSIX;
    options.mainName = given[MAIN].value_or("");
    options.output = given[OUTPUT].value_or("");
    options.company = given[COMPANY] ? toUtf16(*given[COMPANY]) : BRALIX_DEFAULT_COMPANY;
    options.product = given[PRODUCT] ? toUtf16(*given[PRODUCT]) : unitsOf(pathOf(options.output).stem());
    options.description = toUtf16(given[DESCRIPTION].value_or(""));
    options.copyright = toUtf16(given[COPYRIGHT].value_or(""));
    options.icon = given[ICON].value_or("");
    options.blob = given[BLOB].value_or("");
    options.writeBlob = given[WRITE_BLOB].value_or("");

    refuseConflicts(given);
    if (given[ICON] && options.icon.empty())
        throw InputError("--icon needs an .ico file");
    options.console = given[CONSOLE].has_value();
    if (given[BLOB]) {
        options.mode = Mode::LinkBlob;
        if (!given.operands.empty())
            throw InputError("--blob takes no APP_DIR, but " + quoteName(given.operands[0]) + " was given");
        if (options.blob.empty())
            throw InputError("--blob needs an archive file");
    } else if (given[WRITE_BLOB]) {
        options.mode = Mode::WriteBlob;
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
