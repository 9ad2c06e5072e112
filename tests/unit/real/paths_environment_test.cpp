// The environment protocol over the real process environment and runtime of the target.
#include "paths/environment.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include "support/child_actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#if BRALIX_WINDOWS
#include <windows.h>
#endif

namespace {

std::u16string runtimeValue(const char16_t* name) {
    // Static, as 40000 units are much for a stack; the size leaves room above the longest value
    // tested, 32767 units. The returned string is a copy, so a later call does not change it.
    static char16_t value[40000];
    return platformRuntimeEnvironment(name, value, 40000) ? std::u16string(value) : u"<unset>";
}

std::u16string readBack(const char* name) {
    char16_t* value = readEnvironmentNarrow(name);
    if (value == nullptr)
        return u"<none>";
    // The value read is the caller's to free, so it is copied first.
    std::u16string text(value);
    free(value);
    return text;
}

TEST(EnvironmentRoundTrip, SetIsSeenAtOnceByTheRuntimeAndRemovalRemoves) {
    // The value holds a unit beyond ASCII and a character that takes two UTF-16 units, so a
    // conversion that loses either shows up.
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", u"v\u00E9rt \U0001F600");
    EXPECT_EQ(runtimeValue(u"BRALIX_PATHS_TEST"), u"v\u00E9rt \U0001F600");
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"v\u00E9rt \U0001F600");
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", nullptr);
    EXPECT_EQ(runtimeValue(u"BRALIX_PATHS_TEST"), u"<unset>");
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"<none>");
    // Removing a variable that is already gone must do no harm.
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", nullptr);
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"<none>");
}

TEST(EnvironmentRoundTrip, EmptyReadsAsNone) {
    // Set but empty and not set at all read the same through readEnvironmentNarrow.
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", u"");
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"<none>");
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", nullptr);
}

#if BRALIX_WINDOWS
// Wine's SetEnvironmentVariableW cuts values of 32767 units and more, so the values reach a child of
// this program through an environment block of its own, and the child reads them back.
CHILD_ACTION(readLongestValue) {
    // The bound from both sides: 32767 units come back whole, and one unit more reads as no value,
    // not as a shortened one. The exit code carries the answer to the parent, which expects 100.
    bool right = readBack("BRALIX_PATHS_TEST") == std::u16string(32767, u'v') &&
                 readBack("BRALIX_PATHS_TEST_LONG") == u"<none>";
    return right ? 100 : 101;
}

TEST(EnvironmentRoundTrip, LongestValueFits) {
    std::wstring block;
    wchar_t* current = GetEnvironmentStringsW();
    // The block is a row of zero-terminated strings ended by an empty one, so each step is the
    // entry's length plus 1. Copying them all gives the child the parent's variables besides the
    // two added below.
    for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1)
        block.append(entry).push_back(L'\0');
    FreeEnvironmentStringsW(current);
    block.append(L"BRALIX_PATHS_TEST=").append(32767, L'v').push_back(L'\0');
    block.append(L"BRALIX_PATHS_TEST_LONG=").append(32768, L'v').push_back(L'\0');
    // The last entry already has its own zero; this second one is the empty string that ends the
    // block.
    block.push_back(L'\0');
    EXPECT_EQ(runChildAction("readLongestValue", "", block.data()), 100u) << "the child read a value wrong";
}
#else
TEST(EnvironmentRoundTrip, LongestValueFits) {
    std::u16string longest(32767, u'v');
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", longest.c_str());
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST").size(), 32767u);
    std::u16string tooLong(32768, u'v');
    // This replaces the 32767 units set before, so reading none also shows that the earlier value
    // is not returned in its place.
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", tooLong.c_str());
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"<none>");
    // The variable belongs to the whole process, so it is removed before other tests run.
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", nullptr);
}
#endif

} // namespace
