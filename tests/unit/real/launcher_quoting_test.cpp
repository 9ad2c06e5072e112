// The child's command line: how each argument is quoted, and the bound of the whole line.
#include "launcher/launcher.h"
#include "paths/text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// One buffer serves all the tests here. Each build writes its text from the start again, so a
// result must be copied or checked before the next build.
CommandLine line;

std::u16string quoted(const char16_t* argument) {
    // The program name needs no quotes, so it takes one unit and the space after it another: the
    // argument's text begins at offset 2.
    char16_t program[] = u"x";
    char16_t* arguments[2] = {program, const_cast<char16_t*>(argument)};
    buildChildCommandLine(&line, 2, arguments);
    return std::u16string(line.text + 2); // after "x "
}

struct QuotingCase {
    const char16_t* argument;
    const char16_t* expected;
};

TEST(ChildCommandLine, QuotesOnlyWhatNeedsIt) {
    const QuotingCase cases[] = {
        {u"abc", u"abc"},
        {u"a\\b", u"a\\b"},
        {u"a b", u"\"a b\""},
        {u"C:\\Program Files\\x.exe", u"\"C:\\Program Files\\x.exe\""},
        {u"a\"b", u"\"a\\\"b\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"a\\\\ b", u"\"a\\\\ b\""},
        {u"a b\\", u"\"a b\\\\\""},
        {u"", u"\"\""},
        {u"a\tb", u"\"a\tb\""},
        {u"a\nb", u"\"a\nb\""},
        {u"a\vb", u"\"a\vb\""},
        {u"a\rb", u"a\rb"},
        {u"\"", u"\"\\\"\""},
        {u"\\\\\"", u"\"\\\\\\\\\\\"\""},
    };
    for (const QuotingCase& c : cases)
        EXPECT_EQ(quoted(c.argument), std::u16string(c.expected));
}

TEST(ChildCommandLine, EmptyArgumentsSurvive) {
    char16_t program[] = u"C:\\My Apps\\tool.exe";
    char16_t a[] = u"a";
    // Without its pair of quotes an empty argument would vanish between two spaces, and b would
    // move up one place in the child.
    char16_t empty[] = u"";
    char16_t b[] = u"b";
    char16_t* arguments[] = {program, a, empty, b};
    buildChildCommandLine(&line, 4, arguments);
    EXPECT_EQ(std::u16string(line.text), u"\"C:\\My Apps\\tool.exe\" a \"\" b");
}

std::u16string longArgument(size_t length) {
    return std::u16string(length, u'x');
}

TEST(ChildCommandLine, AcceptsWhatTheSystemCarries) {
    char16_t program[] = u"p";
    // "p" and the space take 2 units, so 32764 more make 32766, which leaves room for the
    // terminator within the 32767 that Windows takes.
    std::u16string argument = longArgument(32766 - 2);
    char16_t* arguments[] = {program, argument.data()};
    buildChildCommandLine(&line, 2, arguments);
    EXPECT_EQ(wideLength(line.text), 32766u);
    EXPECT_TRUE(childCommandLineFits(&line, 2, arguments));
}

TEST(ChildCommandLineDeathTest, OneUnitMoreEndsAbnormally) {
    char16_t program[] = u"p";
    std::u16string argument = longArgument(32766 - 1);
    char16_t* arguments[] = {program, argument.data()};
    EXPECT_FALSE(childCommandLineFits(&line, 2, arguments));
    // The build ends the process, so it runs in a child of the test; the empty pattern accepts
    // whatever that child prints.
    EXPECT_DEATH(buildChildCommandLine(&line, 2, arguments), "");
}

} // namespace
