#include "platform/platform.h"
#include "platform/platform_test.h"

#if !BRALIX_WINDOWS

#include "posix_scratch.h"

#include <cerrno>
#include <cstring>

namespace {

const char16_t* const NAME = u"BRALIX_POSIX_TEST_VARIABLE";

class Environment : public testing::Test {
  protected:
    void TearDown() override { unsetenv("BRALIX_POSIX_TEST_VARIABLE"); }
};

// A value holding bytes that are not UTF-8 reaches the C library as those bytes and comes back as
// the same UTF-16.
TEST_F(Environment, ValuesThatAreNotUtf8SurviveTheRoundTrip) {
    std::u16string value = u"a\xDCFF\u00E9\U0001F600\xDC80z";
    platformSetEnvironment(NAME, value.c_str());
    const char* raw = getenv("BRALIX_POSIX_TEST_VARIABLE");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw), "a\xFF\xC3\xA9\xF0\x9F\x98\x80\x80z");
    char16_t out[64];
    uint32_t length = 0;
    EXPECT_EQ(platformGetEnvironment(NAME, out, 64, &length), 0u);
    EXPECT_EQ(length, value.size());
    EXPECT_EQ(std::u16string(out), value);
    ASSERT_TRUE(platformRuntimeEnvironment(NAME, out, 64));
    EXPECT_EQ(std::u16string(out), value);
}

TEST_F(Environment, GetFollowsTheWindowsContract) {
    char16_t out[4] = {u'#'};
    uint32_t length = 99;
    EXPECT_EQ(platformGetEnvironment(NAME, out, 4, &length), 0u);
    EXPECT_EQ(length, 0u) << "missing";
    EXPECT_FALSE(platformRuntimeEnvironment(NAME, out, 4));
    EXPECT_EQ(platformSetEnvironment(NAME, u""), 0u);
    EXPECT_EQ(platformGetEnvironment(NAME, out, 4, &length), 0u);
    EXPECT_EQ(length, 0u) << "empty";
    EXPECT_TRUE(platformRuntimeEnvironment(NAME, out, 4));
    EXPECT_EQ(out[0], 0);
    platformSetEnvironment(NAME, u"abc");
    EXPECT_EQ(platformGetEnvironment(NAME, out, 4, &length), 0u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::u16string(out), u"abc");
    platformSetEnvironment(NAME, u"ab\U0001F600");
    EXPECT_EQ(platformGetEnvironment(NAME, out, 4, &length), ERROR_DOES_NOT_FIT);
    EXPECT_EQ(length, 5u) << "the size needed, NUL included";
    EXPECT_EQ(platformSetEnvironment(NAME, nullptr), 0u);
    EXPECT_EQ(getenv("BRALIX_POSIX_TEST_VARIABLE"), nullptr);
    EXPECT_EQ(platformSetEnvironment(NAME, nullptr), 0u) << "removing a missing one is no failure";
}

TEST(WidenByte, CLocaleTakesAsciiOnly) {
    char16_t out = 0;
    EXPECT_EQ(platformWidenByte('A', &out), 1);
    EXPECT_EQ(out, u'A');
    EXPECT_NE(platformWidenByte(static_cast<char>(0x80), &out), 1);
    EXPECT_NE(platformWidenByte(static_cast<char>(0xFF), &out), 1);
}

struct ParseCase {
    std::u16string text;
    int32_t value;
    size_t consumed;
    bool outOfRange;
};

class ParseLong : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseLong, AsA32BitWcstol) {
    const ParseCase& c = GetParam();
    const char16_t* end = nullptr;
    // Starts as the opposite of the expected answer, so a call that never writes the flag fails
    // the test.
    bool outOfRange = !c.outOfRange;
    // Cleared first, because a successful parse need not reset errno and an older ERANGE would be
    // taken for this one.
    errno = 0;
    EXPECT_EQ(platformParseLong(c.text.c_str(), &end, &outOfRange), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text.c_str()), c.consumed);
    EXPECT_EQ(outOfRange, c.outOfRange);
    EXPECT_EQ(errno == ERANGE, c.outOfRange);
}

// Without a digit nothing is consumed, not even the blank and sign of " -". An overflow clamps the
// value but still consumes the whole number: twenty nines, stopping at the x.
INSTANTIATE_TEST_SUITE_P(Texts, ParseLong,
                         testing::Values(ParseCase{u"42", 42, 2, false}, ParseCase{u" +42", 42, 4, false},
                                         ParseCase{u"\t\n-1", -1, 4, false}, ParseCase{u"42x", 42, 2, false},
                                         ParseCase{u"x", 0, 0, false}, ParseCase{u"", 0, 0, false},
                                         ParseCase{u" -", 0, 0, false},
                                         ParseCase{u"2147483647", 2147483647, 10, false},
                                         ParseCase{u"-2147483648", INT32_MIN, 11, false},
                                         ParseCase{u"2147483648", INT32_MAX, 10, true},
                                         ParseCase{u"-2147483649", INT32_MIN, 11, true},
                                         ParseCase{u"99999999999999999999x", INT32_MAX, 20, true},
                                         ParseCase{u"\uFF11", 0, 0, false}));

TEST(IsDigit, AsciiDigitsOnly) {
    EXPECT_TRUE(platformIsDigit(u'0'));
    EXPECT_TRUE(platformIsDigit(u'9'));
    EXPECT_FALSE(platformIsDigit(u'a'));
    EXPECT_FALSE(platformIsDigit(u'\uFF11'));
}

} // namespace

#endif
