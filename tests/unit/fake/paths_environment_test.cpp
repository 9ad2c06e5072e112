// The environment protocol: reading, setting everywhere, widening names, and the parent's writes.
#include "fake_platform.h"
#include "paths/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Follows environment variables through a fake platform that keeps the process's block, the
// entries given to the program's own runtime and those given to other runtime modules apart. A
// value set everywhere must reach the three of them, the modules in the order of this table. The
// parent's preparation, the child's mark and the launch variables are then checked by what they
// leave in the block and by the order of the runtime entries. Values read back are heap copies,
// which the caller frees.
const std::vector<std::u16string> RUNTIMES = {u"ucrtbase.dll", u"msvcrt.dll",   u"msvcr80.dll",
                                              u"msvcr90.dll",  u"msvcr100.dll", u"msvcr110.dll",
                                              u"msvcr120.dll"};

class EnvironmentTest : public testing::Test {
  protected:
    void SetUp() override { resetFakePlatform(); }

    // The entries handed to the seven runtimes for one variable, in table order.
    static std::vector<std::pair<std::u16string, std::u16string>> moduleEntries(const std::u16string& entry) {
        std::vector<std::pair<std::u16string, std::u16string>> entries;
        for (const std::u16string& runtime : RUNTIMES)
            entries.emplace_back(runtime, entry);
        return entries;
    }
};

// Turns a null result into visible text, so that a missing value can be compared like the others,
// and frees the copy once it is in a string.
std::u16string readBack(const char16_t* name) {
    char16_t* value = readEnvironment(name);
    if (value == nullptr)
        return u"<none>";
    std::u16string text(value);
    free(value);
    return text;
}

TEST_F(EnvironmentTest, ReadGivesACopyOrNone) {
    fake.environment[u"EMPTY"] = u"";
    // 32767 units is the longest value that is read. One unit more counts as no value, rather than
    // being returned cut short.
    fake.environment[u"LONGEST"] = std::u16string(32767, u'v');
    fake.environment[u"TOO_LONG"] = std::u16string(32768, u'v');
    fake.environment[u"PLAIN"] = u"value";
    EXPECT_EQ(readBack(u"MISSING"), u"<none>");
    EXPECT_EQ(readBack(u"EMPTY"), u"<none>");
    EXPECT_EQ(readBack(u"LONGEST"), std::u16string(32767, u'v'));
    EXPECT_EQ(readBack(u"TOO_LONG"), u"<none>");
    EXPECT_EQ(readBack(u"PLAIN"), u"value");
}

TEST_F(EnvironmentTest, SetGoesToTheBlockAndEveryRuntimeInOrder) {
    setEnvironmentEverywhere("BRALIX_X", u"v=1");
    EXPECT_EQ(fake.environment[u"BRALIX_X"], u"v=1");
    // The value keeps its own equals sign: the entry is name, sign and value joined, with nothing
    // escaped.
    EXPECT_EQ(fake.runtimeEntries, std::vector<std::u16string>{u"BRALIX_X=v=1"});
    EXPECT_EQ(fake.moduleEntries, moduleEntries(u"BRALIX_X=v=1"));
}

TEST_F(EnvironmentTest, RemovalAndEmptyValueGiveAnEntryWithNothingAfterTheEqualsSign) {
    fake.environment[u"GONE"] = u"x";
    // A null value removes the variable from the block, while an empty one leaves it there with no
    // text. The runtimes get the same form, name and equals sign, in both cases, and even for a
    // name that was never set.
    setEnvironmentEverywhere("GONE", nullptr);
    setEnvironmentEverywhere("NEVER_SET", nullptr);
    setEnvironmentEverywhere("EMPTY", u"");
    EXPECT_EQ(fake.environment.count(u"GONE"), 0u);
    EXPECT_EQ(fake.environment.count(u"NEVER_SET"), 0u);
    EXPECT_EQ(fake.environment.count(u"EMPTY"), 1u);
    EXPECT_EQ(fake.runtimeEntries, (std::vector<std::u16string>{u"GONE=", u"NEVER_SET=", u"EMPTY="}));
}

TEST_F(EnvironmentTest, AppendNarrowFillsCapacityExactly) {
    char16_t buffer[40] = u"ab";
    appendNarrow(buffer, "", 40);
    EXPECT_EQ(std::u16string(buffer), u"ab");
    // The capacity counts the terminator: 2 units present, 37 added and 1 for the end make 40.
    appendNarrow(buffer, std::string(37, 'N').c_str(), 40);
    EXPECT_EQ(std::u16string(buffer), u"ab" + std::u16string(37, u'N'));

    char16_t name[40] = {};
    appendNarrow(name, std::string(39, 'N').c_str(), 40);
    EXPECT_EQ(std::u16string(name).size(), 39u);
}

TEST_F(EnvironmentTest, AppendNarrowEndsTheProcessWhenFullOrUnconvertible) {
    char16_t name[40] = {};
    // 40 characters and a terminator need 41 units. The process ends rather than go on with a
    // shortened name, which would be a different variable.
    EXPECT_EXIT(appendNarrow(name, std::string(40, 'N').c_str(), 40), endedAbnormally, "");
    EXPECT_EXIT(appendNarrow(name, "caf\xC3\xA9", 40), endedAbnormally, "");
    // Names passed to setEnvironmentEverywhere have the same limit: 39 characters fit, 40 end the
    // process.
    EXPECT_EXIT(setEnvironmentEverywhere(std::string(40, 'N').c_str(), u"v"), endedAbnormally, "");
    setEnvironmentEverywhere(std::string(39, 'N').c_str(), u"v");
    EXPECT_EQ(fake.environment[std::u16string(39, u'N')], u"v");
}

TEST_F(EnvironmentTest, ParentClearsTheMadeValuesNamesItselfAndItsDepth) {
    // Values as inherited from an earlier launcher with the id 99. Left in place, they would pass
    // for this run's own time, random text and parent.
    fake.environment[u"BRALIX_ONEFILE_START"] = u"1";
    fake.environment[u"BRALIX_ONEFILE_TIME_US"] = u"2";
    fake.environment[u"BRALIX_ONEFILE_RANDOM"] = u"3";
    fake.environment[u"BRALIX_ONEFILE_SIBLING"] = u".run-99-AbCdEfGhIj_";
    fake.environment[u"BRALIX_ONEFILE_CHILD"] = u"99";
    fake.environment[u"BRALIX_ONEFILE_PARENT"] = u"99";
    fake.environment[u"BRALIX_ONEFILE_DEPTH"] = u"4";
    prepareParentEnvironment(5);
    // The whole block is compared, so the five cleared variables must be absent, not merely empty.
    // 4242 is the fake's own process id.
    std::map<std::u16string, std::u16string> expected = {{u"BRALIX_ONEFILE_PARENT", u"4242"},
                                                         {u"BRALIX_ONEFILE_DEPTH", u"5"}};
    EXPECT_EQ(fake.environment, expected);
    EXPECT_EQ(fake.runtimeEntries,
              (std::vector<std::u16string>{u"BRALIX_ONEFILE_START=", u"BRALIX_ONEFILE_TIME_US=",
                                           u"BRALIX_ONEFILE_RANDOM=", u"BRALIX_ONEFILE_SIBLING=",
                                           u"BRALIX_ONEFILE_CHILD=", u"BRALIX_ONEFILE_PARENT=4242",
                                           u"BRALIX_ONEFILE_DEPTH=5"}));
}

// Only the one child the parent starts carries the mark; it takes it out of its environment again.
TEST_F(EnvironmentTest, TheDirectChildsMarkIsSetForItAndTakenByIt) {
    markDirectChild();
    EXPECT_EQ(fake.environment[u"BRALIX_ONEFILE_CHILD"], u"4242");
    char16_t* mark = takeDirectChildMark();
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(std::u16string(mark), u"4242");
    free(mark);
    EXPECT_EQ(fake.environment.count(u"BRALIX_ONEFILE_CHILD"), 0u);
    EXPECT_EQ(fake.runtimeEntries.back(), u"BRALIX_ONEFILE_CHILD=");
    // The mark can be taken once; a second attempt finds nothing, because the first removed it
    // from the block.
    EXPECT_EQ(takeDirectChildMark(), nullptr);
}

TEST_F(EnvironmentTest, LaunchVariablesNameTheExecutableFolderAndTheFirstArgument) {
    fake.ownPath = nativePath(u"C:\\Program Files\\App\\app.exe");
    static OwnPath own;
    readOwnPath(&own);
    char16_t first[] = u".\\app";
    // Ends with a null pointer, as the argument array of a program does.
    char16_t* argv[] = {first, nullptr};
    publishLaunchVariables(argv, &own);
    EXPECT_EQ(fake.environment[u"BRALIX_ONEFILE_DIRECTORY"], nativePath(u"C:\\Program Files\\App"));
    EXPECT_EQ(fake.environment[u"BRALIX_ORIGINAL_ARGV0"], u".\\app");

    // Without a first argument the variable is removed, so the value from the call above does not
    // linger.
    char16_t* noArguments[] = {nullptr};
    publishLaunchVariables(noArguments, &own);
    EXPECT_EQ(fake.environment.count(u"BRALIX_ORIGINAL_ARGV0"), 0u);
    EXPECT_EQ(fake.runtimeEntries.back(), u"BRALIX_ORIGINAL_ARGV0=");
}

} // namespace

// One reading of the parent variable serves both the role (an id, or none) and {PID} (digits to copy,
// or a value put there by hand).
TEST_F(EnvironmentTest, ParentVariableIsReadOnceForRoleAndProcessId) {
    struct Case {
        const char16_t* value; // nullptr: unset
        bool present;
        bool plainDigits;
        int32_t processId;
    };
    const Case cases[] = {
        {nullptr, false, true, -1},    {u"", false, true, -1},          {u"77", true, true, 77},
        {u"0077", true, true, 77},     {u"2147483648", true, true, -1}, {u" 77", true, false, -1},
        {u"+77", true, false, -1},     {u"-1", true, false, -1},        {u"77 ", true, false, -1},
        {u"7\uFF17", true, false, -1},
    };
    for (const Case& c : cases) {
        fake.environment.erase(u"BRALIX_ONEFILE_PARENT");
        if (c.value != nullptr)
            fake.environment[u"BRALIX_ONEFILE_PARENT"] = c.value;
        ParentVariable parent = readParentVariable();
        EXPECT_EQ(parent.text != nullptr, c.present);
        EXPECT_EQ(parent.plainDigits, c.plainDigits);
        EXPECT_EQ(parent.processId, c.processId);
        free(parent.text);
    }
}
