// The environment protocol over the real process environment and runtime of the target.
#include "paths/environment.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::u16string runtimeValue(const char16_t* name) {
    static char16_t value[40000];
    return platformRuntimeEnvironment(name, value, 40000) ? std::u16string(value) : u"<unset>";
}

std::u16string readBack(const char* name) {
    char16_t* value = readEnvironmentNarrow(name);
    if (value == nullptr)
        return u"<none>";
    std::u16string text(value);
    free(value);
    return text;
}

TEST(EnvironmentRoundTrip, SetIsSeenAtOnceByTheRuntimeAndRemovalRemoves) {
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", u"v\u00E9rt \U0001F600");
    EXPECT_EQ(runtimeValue(u"BRALIX_PATHS_TEST"), u"v\u00E9rt \U0001F600");
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"v\u00E9rt \U0001F600");
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", nullptr);
    EXPECT_EQ(runtimeValue(u"BRALIX_PATHS_TEST"), u"<unset>");
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"<none>");
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", nullptr);
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"<none>");
}

TEST(EnvironmentRoundTrip, EmptyReadsAsNone) {
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", u"");
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"<none>");
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", nullptr);
}

#if !BRALIX_WINDOWS
// A Windows block holds no value that long at all; the bound itself is shown over the fake platform.
TEST(EnvironmentRoundTrip, LongestValueFits) {
    std::u16string longest(32767, u'v');
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", longest.c_str());
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST").size(), 32767u);
    std::u16string tooLong(32768, u'v');
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", tooLong.c_str());
    EXPECT_EQ(readBack("BRALIX_PATHS_TEST"), u"<none>");
    setEnvironmentEverywhere("BRALIX_PATHS_TEST", nullptr);
}
#endif

} // namespace
