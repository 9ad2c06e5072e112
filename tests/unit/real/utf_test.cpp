/*
 * Converts byte strings to UTF-16 and back, with the weight on input that is not valid text.
 * toWide and toBytes wrap the two calls, so a table row fails when either direction, or the
 * separate length count, disagrees with it. A byte that is not UTF-8 travels as U+DC00 plus its
 * value, 0x80 as U+DC80, and becomes that byte again only when restoring is asked for. The last
 * two tests pin the buffer rule: the capacity includes the NUL, the returned count does not, and
 * SIZE_MAX reports too little room.
 */
#include "platform/utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::u16string toWide(const std::string& bytes) {
    char16_t out[64];
    size_t n = utf8ToUtf16(bytes.data(), bytes.size(), out, 64);
    EXPECT_NE(n, SIZE_MAX);
    // The counting function has to agree with what the conversion wrote, the NUL left out of both.
    EXPECT_EQ(n, utf8ToUtf16Length(bytes.data(), bytes.size()));
    // SIZE_MAX is no length: a string built from it would read far past the buffer.
    return n == SIZE_MAX ? u"" : std::u16string(out, n);
}

std::string toBytes(const std::u16string& text, bool restoreBytes) {
    char out[256];
    size_t n = utf16ToUtf8(text.c_str(), out, sizeof out, restoreBytes);
    EXPECT_NE(n, SIZE_MAX);
    return n == SIZE_MAX ? "" : std::string(out, n);
}

struct Conversion {
    // Ends up in the gtest name of the case, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    std::string bytes;
    std::u16string wide;
};

class Utf : public testing::TestWithParam<Conversion> {};

// Every byte string comes back unchanged; bytes that are not UTF-8 are carried one by one.
TEST_P(Utf, BytesSurviveTheRoundTrip) {
    const Conversion& c = GetParam();
    EXPECT_EQ(toWide(c.bytes), c.wide);
    EXPECT_EQ(toBytes(c.wide, true), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf,
    testing::Values(Conversion{"empty", "", u""}, Conversion{"ascii", "a/b c", u"a/b c"},
                    Conversion{"twoAndThreeBytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
                    Conversion{"fourBytes", "x\xF0\x9F\x98\x80y", u"x\U0001F600y"},
                    Conversion{"highestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                    Conversion{"loneContinuation", "a\x80z", u"a\xDC80z"},
                    Conversion{"truncatedAtEnd", "a\xE2\x82", u"a\xDCE2\xDC82"},
                    Conversion{"truncatedBeforeAscii", "\xF0\x9F\x98x", u"\xDCF0\xDC9F\xDC98x"},
                    Conversion{"overlongSlash", "\xC0\xAF", u"\xDCC0\xDCAF"},
                    Conversion{"overlongThreeBytes", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
                    Conversion{"overlongFourBytes", "\xF0\x8F\xBF\xBF", u"\xDCF0\xDC8F\xDCBF\xDCBF"},
                    Conversion{"encodedSurrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
                    Conversion{"beyondUnicode", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
                    Conversion{"byteFF", "\xFF", u"\xDCFF"},
                    Conversion{"invalidThenValid", "\xFF\xC3\xA9", u"\xDCFF\u00E9"}),
    [](const testing::TestParamInfo<Conversion>& info) { return std::string(info.param.name); });

TEST(Utf, CarriedBytesBecomeReplacementsWithoutRestoring) {
    EXPECT_EQ(toBytes(u"a\xDC80\xDCFF", false), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Only U+DC80..U+DCFF stand for bytes; other lone surrogates were never produced from bytes.
TEST(Utf, OtherLoneSurrogatesBecomeReplacements) {
    // U+DC41 would stand for the byte 0x41, which is ASCII and so never needs carrying.
    EXPECT_EQ(toBytes(u"\xDC41", true), "\xEF\xBF\xBD");
    EXPECT_EQ(toBytes(u"\xD83D", true), "\xEF\xBF\xBD");
    EXPECT_EQ(toBytes(u"\xD83Dx", true), "\xEF\xBF\xBDx");
    // The low half comes before the high one, so they form no pair and give one replacement each.
    EXPECT_EQ(toBytes(u"\xDE00\xD83D", true), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf, WideCapacityCountsTheNul) {
    // The filler shows that the NUL in out[3] was written by the call and was not there before.
    char16_t out[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(utf8ToUtf16("abc", 3, out, 4), 3u);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(utf8ToUtf16("abcd", 4, out, 4), SIZE_MAX);
    // A surrogate pair is never split: "a" and the pair need four units with the NUL.
    EXPECT_EQ(utf8ToUtf16("a\xF0\x9F\x98\x80", 5, out, 3), SIZE_MAX);
    EXPECT_EQ(utf8ToUtf16("a\xF0\x9F\x98\x80", 5, out, 4), 3u);
    // Even an empty text needs one unit for its NUL, so a capacity of zero fails.
    EXPECT_EQ(utf8ToUtf16("", 0, out, 0), SIZE_MAX);
}

TEST(Utf, NarrowCapacityCountsTheNul) {
    char out[4];
    EXPECT_EQ(utf16ToUtf8(u"\u20AC", out, 4, true), 3u);
    EXPECT_EQ(std::string(out), "\xE2\x82\xAC");
    EXPECT_EQ(utf16ToUtf8(u"\u20AC", out, 3, true), SIZE_MAX);
    // Four bytes and the NUL need five.
    EXPECT_EQ(utf16ToUtf8(u"\U0001F600", out, 4, true), SIZE_MAX);
    EXPECT_EQ(utf16ToUtf8(u"ab\xDCFF", out, 4, true), 3u);
    // Comparing four bytes includes the NUL after the restored 0xFF.
    EXPECT_EQ(std::memcmp(out, "ab\xFF", 4), 0);
}

} // namespace
