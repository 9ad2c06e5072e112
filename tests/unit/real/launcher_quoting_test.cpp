// The child's command line: how each argument is quoted, and the bound of the whole line.
#include "launcher/launcher.h"
#include "paths/text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::u16string quoted(const char16_t* argument) {
    wideCopy(relaunchPath, PATH_CAPACITY, u"x");
    char16_t* arguments[2] = {nullptr, const_cast<char16_t*>(argument)};
    buildChildCommandLine(2, arguments);
    return std::u16string(childCommandLine + 2); // after "x "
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

TEST(ChildCommandLine, FirstArgumentIsTheExecutableAndEmptyOnesSurvive) {
    wideCopy(relaunchPath, PATH_CAPACITY, u"C:\\My Apps\\tool.exe");
    char16_t typed[] = u"tool";
    char16_t a[] = u"a";
    char16_t empty[] = u"";
    char16_t b[] = u"b";
    char16_t* arguments[] = {typed, a, empty, b};
    buildChildCommandLine(4, arguments);
    EXPECT_EQ(std::u16string(childCommandLine), u"\"C:\\My Apps\\tool.exe\" a \"\" b");
    EXPECT_EQ(arguments[0], relaunchPath);
}

std::u16string longArgument(size_t length) {
    return std::u16string(length, u'x');
}

TEST(ChildCommandLine, AcceptsWhatTheSystemCarries) {
    wideCopy(relaunchPath, PATH_CAPACITY, u"p");
    std::u16string argument = longArgument(32766 - 2);
    char16_t* arguments[] = {nullptr, argument.data()};
    buildChildCommandLine(2, arguments);
    EXPECT_EQ(wideLength(childCommandLine), 32766u);
}

TEST(ChildCommandLineDeathTest, OneUnitMoreEndsAbnormally) {
    wideCopy(relaunchPath, PATH_CAPACITY, u"p");
    std::u16string argument = longArgument(32766 - 1);
    char16_t* arguments[] = {nullptr, argument.data()};
    EXPECT_DEATH(buildChildCommandLine(2, arguments), "");
}

} // namespace
