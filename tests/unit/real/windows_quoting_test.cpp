// The child's command line, split again by the system's own CommandLineToArgvW: every argument the
// parent passes on must arrive unchanged, whatever it holds.
#include "platform/platform.h"

#if BRALIX_WINDOWS

#include "launcher/launcher.h"
#include "paths/text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// Sends arguments through buildChildCommandLine and back through the system's parser, then
// compares them unit by unit. roundTrip replaces the first argument with this path, whose spaces
// make the program name need quoting as well, and hands the finished text to splitBySystem. The
// tests try each argument alone, then all in one line, then empty ones between others.
constexpr char16_t RELAUNCH_PATH[] = u"C:\\Program Files\\app dir\\tool.exe";

std::vector<std::wstring> splitBySystem(const char16_t* commandLine) {
    int count = 0;
    wchar_t** split = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(commandLine), &count);
    EXPECT_NE(split, nullptr);
    std::vector<std::wstring> arguments(split, split + count);
    // The pointers and their strings share one allocation, so a single LocalFree suffices, after
    // the strings have been copied.
    LocalFree(split);
    return arguments;
}

std::vector<std::wstring> roundTrip(std::vector<std::u16string> arguments) {
    // The child's first argument is the executable's path, whatever the user typed.
    std::u16string program = RELAUNCH_PATH;
    std::vector<char16_t*> vector;
    // By reference, since the pointers must lead into the strings held by the parameter; a loop
    // copy would leave them dangling.
    for (std::u16string& argument : arguments) {
        vector.push_back(argument.data());
    }
    // Needs at least one argument; the callers put a placeholder first.
    vector[0] = program.data();
    static CommandLine line;
    buildChildCommandLine(&line, static_cast<int32_t>(vector.size()), vector.data());
    return splitBySystem(line.text);
}

std::wstring wide(const std::u16string& text) {
    return std::wstring(text.begin(), text.end());
}

const std::vector<std::u16string> NASTY = {
    u"plain",
    u"a b",
    u" leading",
    u"trailing ",
    u"a\tb",
    u"a\nb",
    u"a\vb",
    u"a\rb",
    u"a\"b",
    u"\"",
    u"\"\"",
    u"\"quoted whole\"",
    u"\\",
    u"\\\\",
    u"\\\"",
    u"a\\",
    u"a\\\\",
    u"a b\\",
    u"a b\\\\",
    u"\\a",
    u"\\\\server\\share\\x y",
    u"a\\b",
    u"a\\\"b",
    u"a\\\\\"b",
    u"a\\\\ b",
    u"\\\" \\\\\"",
    u"\"\\",
    u"C:\\Program Files\\",
    u" ",
    u"\t",
    u"\x00e4 \x00f6 \x20ac",
};

} // namespace

TEST(WindowsQuoting, EachNastyArgumentSplitsBackUnchanged) {
    for (const std::u16string& argument : NASTY) {
        SCOPED_TRACE(testing::Message() << "[" << wide(argument) << "]");
        std::vector<std::wstring> split = roundTrip({u"typed.exe", argument});
        ASSERT_EQ(split.size(), 2u);
        EXPECT_EQ(split[0], wide(RELAUNCH_PATH));
        EXPECT_EQ(split[1], wide(argument));
    }
}

// Catches an argument whose quoting is right alone but swallows or splits its neighbours.
TEST(WindowsQuoting, AllTogetherInOneLine) {
    std::vector<std::u16string> arguments = {u"typed.exe"};
    arguments.insert(arguments.end(), NASTY.begin(), NASTY.end());
    std::vector<std::wstring> split = roundTrip(arguments);
    ASSERT_EQ(split.size(), arguments.size());
    EXPECT_EQ(split[0], wide(RELAUNCH_PATH));
    for (size_t i = 1; i < arguments.size(); ++i) {
        EXPECT_EQ(split[i], wide(arguments[i])) << i;
    }
}

// An empty argument must be written as a quoted pair; otherwise it would vanish and the later ones
// would move up, giving fewer than the seven expected here.
TEST(WindowsQuoting, EmptyArgumentsArriveInTheirPlaces) {
    std::vector<std::wstring> split = roundTrip({u"typed.exe", u"", u"a", u"", u"", u"b c", u""});
    EXPECT_EQ(split, (std::vector<std::wstring>{wide(RELAUNCH_PATH), L"", L"a", L"", L"", L"b c", L""}));
}

#endif
