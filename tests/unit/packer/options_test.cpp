// The command line and the folder spec as the packer reads them before it touches a file: each
// refusal is an InputError (exit status 2) whose one line names the option and what is wrong.
#include "error.h"
#include "options.h"
#include "spec_check.h"
#include "text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What the packer says about the arguments before it looks at APP_DIR: "" when it takes them.
std::string refusal(std::vector<std::string> args) {
    // This comes before any pointer is taken: the insert moves every string along and may
    // reallocate the vector, which would leave earlier data() pointers dangling. The cases
    // themselves list only what follows the program name.
    args.insert(args.begin(), "bralix-pack");
    std::vector<char*> argv;
    // The loop goes by reference, so each pointer leads into a string that args owns until the
    // function returns. A copy here would die at the end of its iteration.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // A real argv ends in a null pointer that argc does not count, which is why the call below
    // passes args.size() and not argv.size().
    argv.push_back(nullptr);
    try {
        Options options = parseOptions(static_cast<int>(args.size()), argv.data());
        // The spec is checked only after the whole command line has parsed, so a usage error is
        // reported ahead of a bad spec. In any other mode parseOptions alone decides.
        if (options.mode == Mode::Pack || options.mode == Mode::LinkBlob)
            checkSpec({options.spec, options.company, options.product, options.appVersion}, options.cache);
        return "";
    } catch (const InputError& error) {
        // Only InputError becomes a message. An exception of another type leaves the helper and
        // fails the test that called it.
        return error.what();
    }
}

// One refused command line and a part of the refusal expected for it. CommandLine looks for the
// part anywhere in the message; FolderSpec wants it right behind the quoted spec.
struct Row {
    // In FolderSpec the first element is the bare spec, not an option, and the options that belong
    // to it follow.
    std::vector<std::string> args;
    std::string message;
};

} // namespace

TEST(CommandLine, UsageErrorsNameTheOptionAndTheProblem) {
    // Complete by itself, with APP_DIR last, so that a row built on it is refused for what the row
    // adds and not for something left out.
    const std::vector<std::string> pack = {"--main", "libapp.so", "-o", "out", "app"};
    // Puts the extra arguments in front of the complete command line. The row for a missing value
    // cannot use it, as --main would then follow --level; it is written out with --level at the
    // very end.
    auto with = [&pack](std::vector<std::string> before) {
        before.insert(before.end(), pack.begin(), pack.end());
        return before;
    };
    // Values come both as a separate argument and behind "=", as in "--window-log 28" and
    // "--window-log=9". Those two also differ in their message: 28 is refused by value, while 9
    // and x get the general "must be" text.
    const Row rows[] = {
        {{"--main", "libapp.so", "-o", "out"}, "no APP_DIR"},
        {{"-o", "out", "app"}, "--main NAME is required"},
        {{"--main", "libapp.so", "app"}, "-o OUTPUT is required"},
        {with({"--app-version", "1.2.3.4.5"}), "--app-version must be"},
        {with({"--app-version", "65536"}), "--app-version must be"},
        {with({"--app-version", "1..2"}), "--app-version must be"},
        {with({"--app-version="}), "--app-version must be"},
        {with({"--app-version", "1.-2"}), "--app-version must be"},
        {with({"--app-version", "v1"}), "--app-version must be"},
        {with({"--window-log", "28"}), "--window-log 28 is refused"},
        {with({"--window-log=9"}), "--window-log must be"},
        {with({"--window-log", "x"}), "--window-log must be"},
        {with({"--level", "0"}), "--level must be"},
        {with({"--level", "23"}), "--level must be"},
        {with({"--spec", "{NOPE}/x"}), "unknown placeholder '{NOPE}'"},
        {with({"--spec", "{TEMP}/{}"}), "empty placeholder"},
        {with({"--spec="}), "--spec is empty"},
        {with({"--spec", "{TEMP}/a}{PID}"}), "'}' outside"},
        {with({"--spec", std::string(4096, 'x') + "{PID}"}), "longer than"},
        {with({"--target", "macos"}), "--target must be"},
        {with({"--bogus"}), "unknown option '--bogus'"},
        {{"--main", "libapp.so", "-o", "out", "app", "--level"}, "--level needs a value"},
        {{"--main", "libapp.so", "-o", "out", "app", "app"}, "unexpected argument"},
        {with({"--quiet=yes"}), "--quiet takes no value"},
        {{"--blob", "a.blob", "--write-blob", "out"}, "cannot be used together"},
        {{"--blob", "a.blob", "-o", "out", "app"}, "--blob takes no APP_DIR"},
        {{"--blob", "a.blob", "--main", "libapp.so", "-o", "out"}, "--main has no effect"},
        {{"--write-blob", "out", "--main", "libapp.so", "-o", "x", "app"}, "-o has no effect"},
        {{"--write-blob", "out", "--main", "libapp.so", "--spec", "{PID}", "app"}, "--spec has no effect"},
        {{"--cache", "--write-blob", "out", "--main", "libapp.so", "app"},
         "--cache has no effect with --write-blob"},
        {with({"--target", "windows", "--console", "--windowed"}),
         "--console and --windowed cannot be used together"},
        {with({"--console"}), "--console has no effect with --target linux"},
        {with({"--icon", "none.ico"}), "--icon has no effect with --target linux"},
        {with({"--target", "linux", "--description", "d"}),
         "--description has no effect with --target linux"},
        {with({"--copyright", "c"}), "--copyright has no effect with --target linux"},
        {{"--target", "windows", "--write-blob", "out", "--icon", "x", "--main", "libapp.so", "app"},
         "--icon has no effect with --write-blob"},
        {{"--target", "windows", "--write-blob", "out", "--description", "x", "--main", "libapp.so", "app"},
         "--description has no effect with --write-blob"},
        {{"--target", "windows", "--write-blob", "out", "--copyright", "x", "--main", "libapp.so", "app"},
         "--copyright has no effect with --write-blob"},
    };
    for (const Row& row : rows) {
        std::string said = refusal(row.args);
        SCOPED_TRACE(said);
        // An accepted command line gives "", in which no row's message can be found, so a missing
        // refusal fails here just as a wrong one does.
        EXPECT_NE(said.find(row.message), std::string::npos) << row.message;
    }
    // And what is well formed is taken, in any order.
    EXPECT_EQ(refusal(with({"--level=3", "--window-log", "20", "--app-version", "1.2"})), "");
    // APP_DIR stands first here and --main takes its value behind "=", the reverse of the order
    // and form the rows use.
    EXPECT_EQ(refusal({"app", "-o", "out", "--main=libapp.so", "--quiet"}), "");
}

// A spec the launcher must not be given: one folder for every run, or a folder reached through "." or
// "..". Placeholders are not components; build constants are, as the launcher inserts them.
TEST(FolderSpec, DangerousSpecsAreRefused) {
    // Rows mix "/" and "\" because both separate components. Constants count once inserted:
    // "{TEMP}/x_{PID}{PRODUCT}" with the product "/../y" turns into "x_{PID}/../y", whose ".." is
    // not visible in the spec. The "{TEMP}/{ARCHIVE_ID}/.." row meets the --cache rule, so that
    // only its ".." is left to refuse.
    const Row rows[] = {
        {{"{TEMP}/fixed"}, "holds none of {PID}, {TIME}, {TIME_US}, {RANDOM}"},
        {{"{TEMP}\\{COMPANY}", "--company", "x"}, "holds none of {PID}, {TIME}, {TIME_US}, {RANDOM}"},
        {{"{TEMP}/../x_{PID}"}, "holds a '..' component"},
        {{"{TEMP}/./x_{PID}"}, "holds a '.' component"},
        {{"{TEMP}\\..\\x_{PID}"}, "holds a '..' component"},
        {{"{TEMP}/x_{PID}/.."}, "holds a '..' component"},
        {{"{TEMP}/x_{RANDOM}\\."}, "holds a '.' component"},
        {{"..{TEMP}/x_{PID}"}, "holds a '..' component"},
        {{"{TEMP}/{COMPANY}/x_{PID}", "--company", ".."}, "holds a '..' component"},
        {{"{TEMP}/x_{PID}{PRODUCT}", "--product", "/../y"}, "holds a '..' component"},
        // {ARCHIVE_ID} is the same for every run of one launcher.
        {{"{TEMP}/x_{ARCHIVE_ID}"}, "holds none of {PID}, {TIME}, {TIME_US}, {RANDOM}"},
        // A --cache folder is the reverse: one per archive, found again by every run.
        {{"{TEMP}/x_{ARCHIVE_ID}_{PID}", "--cache"}, "holds {PID}, which differs in every run"},
        {{"{CACHE_DIR}/{time}{ARCHIVE_ID}", "--cache"}, "holds {time}, which differs in every run"},
        {{"{TEMP}\\{ARCHIVE_ID}-{TIME_US}", "--cache"}, "holds {TIME_US}, which differs in every run"},
        {{"{TEMP}/{RANDOM}/{ARCHIVE_ID}", "--cache"}, "holds {RANDOM}, which differs in every run"},
        {{"{CACHE_DIR}/bralix/{PRODUCT}", "--cache"}, "holds no {ARCHIVE_ID}: with --cache"},
        {{"{TEMP}/{ARCHIVE_ID}/..", "--cache"}, "holds a '..' component"},
        {{"{CACHE_DIR}/{COMPANY}/{ARCHIVE_ID}", "--cache", "--company", "."}, "holds a '.' component"},
    };
    // Every row must be refused alike for both targets, so a backslash separates components in a
    // Linux spec too.
    for (const char* target : {"linux", "windows"})
        for (const Row& row : rows) {
            std::vector<std::string> args = {"--target", target, "--spec", row.args[0]};
            // Skips the spec, which the line above has already placed behind --spec. A row that
            // holds nothing else adds nothing.
            args.insert(args.end(), row.args.begin() + 1, row.args.end());
            args.insert(args.end(), {"--main", "libapp.so", "-o", "out", "app"});
            std::string said = refusal(args);
            SCOPED_TRACE(said);
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the message begins with the option, the spec and the problem. The spec is
            // expected as typed: the row with --company ".." still quotes {COMPANY}. What follows
            // the prefix is left open.
            EXPECT_EQ(said.rfind("--spec '" + row.args[0] + "' " + row.message, 0), 0u) << target;
        }
}
