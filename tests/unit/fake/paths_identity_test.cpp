// The run-time identity values {PID}, {TIME}, {TIME_US} and {RANDOM}: where they come from, their
// formats, and that they are stored once made.
#include "fake_platform.h"
#include "paths/identity.h"
#include "paths/spec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the values put in place of {PID}, {TIME}, {TIME_US} and {RANDOM}, first through the
// functions that compute them and then through expandSpecWith. On expansion a value already in the
// environment wins; otherwise time and random values are made, stored everywhere and found again
// by the next expansion, while the process id is never stored. The order of this alphabet matters,
// since a test relies on the position of a character in it.
const std::u16string ALPHABET = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::u16string randomValue(uint32_t seed) {
    // Eleven characters and the terminator.
    char16_t out[12];
    makeRandomValue(seed, out);
    return out;
}

std::u16string expand(const std::u16string& spec) {
    char16_t output[4096];
    EXPECT_TRUE(expandSpecWith(output, spec.c_str(), 4096, u'\\'));
    return output;
}

class IdentityTest : public testing::Test {
  protected:
    void SetUp() override { resetFakePlatform(); }
};

TEST(RandomValueTest, KnownSeeds) {
    EXPECT_EQ(randomValue(0x12345678), u"paPEmIhNHSk");
    EXPECT_EQ(randomValue(1), u"IQHFT9HQGrI");
}

TEST(RandomValueTest, ElevenAlphabetCharactersTheLastFromEveryFourth) {
    // Visits 501 seeds spread over the range. The bound leaves room for one more step of 7990271
    // below 2^32, so the seed cannot wrap round and loop forever.
    for (uint32_t seed = 1; seed < 4000000000u; seed += 7919 * 1009) {
        std::u16string value = randomValue(seed);
        ASSERT_EQ(value.size(), 11u);
        for (char16_t c : value)
            ASSERT_NE(ALPHABET.find(c), std::u16string::npos);
        // Ten characters carry 6 bits each and the last one 4, which makes 64 bits. The last
        // position is therefore a multiple of 4: the k that ends the first known value stands at
        // 36.
        EXPECT_EQ(ALPHABET.find(value[10]) % 4, 0u) << seed;
    }
}

TEST(RandomSeedTest, MixesBothHalvesOfCounterAndAddressWithTheProcessId) {
    struct Case {
        uint64_t counter, address;
        uint32_t processId, seed;
    };
    // The halves are combined by exclusive or: 1 and 2 give 3; 0x10, 0x20 and the id 1 give 0x31.
    // Where the result would be 0, as with 0xF and 0xF, the seed becomes 1.
    const Case cases[] = {
        {0, 0, 0x12345678, 0x12345678},
        {0x0000000100000002, 0, 0, 3},
        {0, 0x0000001000000020, 1, 0x31},
        // mix equal to the process id: never 0
        {0x0000000F00000000, 0, 0xF, 1},
        {0, 0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mixSeed(c.counter, c.address, c.processId), c.seed);
    // Equal counter and process id cancel out to 0, which becomes 1, hence the known text for seed
    // 1.
    EXPECT_EQ(randomValue(mixSeed(0x4242, 0, 0x4242)), u"IQHFT9HQGrI");
}

TEST(TimeFormatTest, FileTimeAndMicrosecond) {
    struct Case {
        int64_t fileTime;
        const char* time;
        const char* microseconds;
    };
    // File times count units of 100 nanoseconds, so the last digit is dropped and the six before
    // it are the microseconds: a time ending in 1234567 gives 123456. Leading zeros stay, as in
    // 000007.
    const Case cases[] = {
        {133000000001234567, "133000000001234567", "123456"},
        {133000000000000000, "133000000000000000", "000000"},
        {133000000000000079, "133000000000000079", "000007"},
    };
    for (const Case& c : cases) {
        char text[32];
        formatTimeValue(c.fileTime, text);
        EXPECT_STREQ(text, c.time);
        formatTimeMicrosecondsValue(c.fileTime, text);
        EXPECT_STREQ(text, c.microseconds);
    }
}

TEST_F(IdentityTest, ProcessIdFromTheParentVariableOrOwnAndNeverStored) {
    struct Case {
        const char16_t* variable; // nullptr: unset
        const char16_t* value;
    };
    // An empty variable counts as unset and gives the own id, 4242. The text 0042 keeps its zeros,
    // so the value is copied as text and not converted to a number and back.
    const Case cases[] = {{nullptr, u"4242"}, {u"", u"4242"}, {u"0042", u"0042"}, {u"17", u"17"}};
    for (const Case& c : cases) {
        resetFakePlatform();
        if (c.variable != nullptr)
            fake.environment[u"BRALIX_ONEFILE_PARENT"] = c.variable;
        EXPECT_EQ(expand(u"{PID}"), c.value);
        EXPECT_TRUE(fake.runtimeEntries.empty());
        EXPECT_EQ(fake.environment.count(u"BRALIX_ONEFILE_PARENT"), c.variable == nullptr ? 0u : 1u);
    }
}

TEST_F(IdentityTest, ParentVariableWithANonDigitEndsTheProcess) {
    for (const char16_t* value : {u"42x", u" 42", u"+42", u"-1", u"4 2"}) {
        fake.environment[u"BRALIX_ONEFILE_PARENT"] = value;
        EXPECT_EXIT(expand(u"{PID}"), endedAbnormally, "");
    }
}

TEST_F(IdentityTest, ValuesReadBackAreUsedUnchanged) {
    fake.environment[u"BRALIX_ONEFILE_START"] = u" 12 ";
    fake.environment[u"BRALIX_ONEFILE_TIME_US"] = u"7";
    // Inserted text is not expanded again, so braces inside a value come out as they are.
    fake.environment[u"BRALIX_ONEFILE_RANDOM"] = u"any text, even {braces}";
    EXPECT_EQ(expand(u"{TIME}|{TIME_US}|{RANDOM}"), u" 12 |7|any text, even {braces}");
    EXPECT_TRUE(fake.runtimeEntries.empty());
}

TEST_F(IdentityTest, MadeValuesAreStoredEverywhereAndReadBack) {
    fake.fileTime = 133000000000567890;
    std::u16string first = expand(u"{TIME}_{TIME_US}_{RANDOM}");
    std::u16string random = fake.environment[u"BRALIX_ONEFILE_RANDOM"];
    EXPECT_EQ(first, u"133000000000567890_056789_" + random);
    EXPECT_EQ(fake.environment[u"BRALIX_ONEFILE_START"], u"133000000000567890");
    EXPECT_EQ(fake.environment[u"BRALIX_ONEFILE_TIME_US"], u"056789");
    std::vector<std::u16string> expected = {u"BRALIX_ONEFILE_START=133000000000567890",
                                            u"BRALIX_ONEFILE_TIME_US=056789",
                                            u"BRALIX_ONEFILE_RANDOM=" + random};
    EXPECT_EQ(fake.runtimeEntries, expected);
    // With another clock and counter, newly made values would differ; the same text and still
    // three entries show that the stored ones are used.
    fake.fileTime = 1;
    fake.counter = 99;
    EXPECT_EQ(expand(u"{TIME}_{TIME_US}_{RANDOM}"), first);
    EXPECT_EQ(fake.runtimeEntries.size(), 3u);
}

} // namespace
