// Expansion of target-directory specs over chosen system answers. The pure logic is run with the
// Windows separator here, so the backslash cases hold on every host.
#include "fake_platform.h"
#include "format/placeholders.h"
#include "paths/identity.h"
#include "paths/spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The output is kept on failure too, cut at its first NUL, so a test can see which text had been
// written before the expansion gave up.
struct Expansion {
    bool expanded;
    std::u16string output;
};

// The buffer starts full of # signs, so a missing terminator shows up as trailing # in the output.
// The capacity counts UTF-16 units, the closing NUL included.
Expansion expandWindows(const std::u16string& spec, uint32_t capacity = 4096) {
    std::u16string output(capacity, u'#');
    bool expanded = expandSpecWith(output.data(), spec.c_str(), capacity, u'\\');
    return {expanded, std::u16string(output.c_str())};
}

// The fake platform is one global that tests change freely, so each test begins by resetting it.
class SpecTest : public testing::Test {
  protected:
    void SetUp() override { resetFakePlatform(); }
};

struct SpecCase {
    const char16_t* spec;
    bool expanded;
    const char16_t* output;
};

// The pieces both the launcher and the packer read a spec as, each kind with its name or text.
TEST(SpecTokens, SplitsTextPlaceholdersAndStrayBraces) {
    struct Case {
        const char16_t* spec;
        const char*
            tokens; // one letter a kind: T text, P placeholder, C stray '}', R restarted, U unfinished
        std::vector<std::u16string> texts;
    };
    const Case cases[] = {
        {u"", "", {}},
        {u"a\\b", "T", {u"a\\b"}},
        {u"x{PID}y", "TPT", {u"x", u"PID", u"y"}},
        {u"{}", "P", {u""}},
        {u"a}b", "TCT", {u"a", u"}", u"b"}},
        {u"{AB{PID}", "RP", {u"AB", u"PID"}},
        {u"abc{TEMP", "TU", {u"abc", u"TEMP"}},
        {u"{{", "RU", {u"", u""}},
    };
    for (const Case& c : cases) {
        std::string kinds;
        std::vector<std::u16string> texts;
        SpecToken token;
        for (const char16_t* cursor = c.spec; nextSpecToken(&cursor, &token);) {
            kinds += "TPCRU"[token.kind];
            texts.emplace_back(token.start, token.length);
        }
        EXPECT_EQ(kinds, c.tokens);
        EXPECT_EQ(texts, c.texts);
    }
}

// The two states are plain text and the name inside braces. An opening brace inside a name drops
// what was collected and starts over, so {AB{PID} gives 4242; a name never closed is dropped
// without failing; an unknown name fails but leaves the text before it.
TEST_F(SpecTest, ExpandsEveryPlaceholderAndScansBothStates) {
    const SpecCase cases[] = {
        {u"", true, u""},
        {u"no braces at all", true, u"no braces at all"},
        {u"{TEMP}", true, u"C:\\Temp"},
        {u"{temp}", true, u"C:\\Temp"},
        {u"{Temp}", true, u"C:\\Temp"},
        {u"{TEMP}\\x", true, u"C:\\Temp\\x"},
        {u"{HOME}", true, u"C:\\Users\\me"},
        {u"{CACHE_DIR}\\{PRODUCT}", true, u"C:\\Users\\me\\AppData\\Local\\Bralix Onefile Application"},
        {u"{PROGRAM}", true, u"C:\\app\\Tool.EXE"},
        {u"{program_base}", true, u"C:\\app\\Tool"},
        {u"{PROGRAM_DIR}", true, u"C:\\app"},
        {u"{PID}", true, u"4242"},
        {u"{TIME}", true, u"133000000001234567"},
        {u"{TIME_US}", true, u"123456"},
        {u"{COMPANY}", true, u"Bralix"},
        {u"{VERSION}|{FILE_VERSION}|{PRODUCT_VERSION}", true, u"1.4.0|1.4.0|1.4.0"},
        {u"{CACHE_DIR}\\bralix\\{PRODUCT}-{archive_id}", true,
         u"C:\\Users\\me\\AppData\\Local\\bralix\\Bralix Onefile Application-0123456789abcdef"},
        {u"{}", false, u""},
        {u"{NOPE}", false, u""},
        {u"x{NOPE}", false, u"x"},
        {u"{AB{PID}", true, u"4242"},
        {u"abc{TEMP", true, u"abc"},
        // A closing brace outside a placeholder is plain text.
        {u"a}b{PID}}", true, u"a}b4242}"},
    };
    for (const SpecCase& c : cases) {
        SCOPED_TRACE(std::string(c.spec, c.spec + std::u16string(c.spec).size()));
        Expansion result = expandWindows(c.spec);
        EXPECT_EQ(result.expanded, c.expanded);
        EXPECT_EQ(result.output, c.output);
    }
}

TEST_F(SpecTest, NameLongerThanItsBufferIsUnknownAndStaysInBounds) {
    for (size_t length : {1023u, 1024u, 5000u}) {
        // The x before the placeholder stays and the y after it is never reached, so the scan
        // stops at the unknown name.
        Expansion result = expandWindows(u"x{" + std::u16string(length, u'P') + u"}y");
        EXPECT_FALSE(result.expanded);
        EXPECT_EQ(result.output, u"x");
    }
    // Cut to its buffer, a long name still starts afresh at the next brace.
    EXPECT_EQ(expandWindows(u"{" + std::u16string(3000, u'P') + u"{PID}").output, u"4242");
}

struct TrimCase {
    const char16_t* tempPath;
    bool tempFails;
    const char16_t* spec;
    const char16_t* output;
};

TEST_F(SpecTest, TempHomeAndCacheLoseTrailingSeparatorsOfTheWholeOutput) {
    const TrimCase cases[] = {
        {u"C:\\Temp\\", false, u"{TEMP}", u"C:\\Temp"},
        {u"C:\\Temp\\\\", false, u"{TEMP}", u"C:\\Temp"},
        {u"C:\\", false, u"{TEMP}\\x", u"C:\\x"},
    };
    for (const TrimCase& c : cases) {
        resetFakePlatform();
        fake.tempPath = c.tempPath;
        fake.tempFails = c.tempFails;
        Expansion result = expandWindows(c.spec);
        EXPECT_TRUE(result.expanded);
        EXPECT_EQ(result.output, c.output);
    }
    fake.folders[FOLDER_PROFILE] = u"C:\\Users\\me\\\\";
    fake.folders[FOLDER_LOCAL_APPDATA] = u"\\";
    EXPECT_EQ(expandWindows(u"{HOME}").output, u"C:\\Users\\me");
    // The value is a lone separator placed after a literal one. Both go, since trimming does not
    // stop where the value began, and only a is left.
    EXPECT_EQ(expandWindows(u"a\\{CACHE_DIR}").output, u"a");
    // Other values keep theirs.
    fake.environment[u"BRALIX_ONEFILE_RANDOM"] = u"ab\\";
    fake.ownPath = u"C:\\app\\";
    EXPECT_EQ(expandWindows(u"{RANDOM}|{PROGRAM}").output, u"ab\\|C:\\app\\");
}

// Taken as empty, a temporary path that fails or does not fit would put the folder at the root.
TEST_F(SpecTest, TempPathThatFailsOrDoesNotFitFailsTheExpansion) {
    // "C:\Temp\" and its NUL need 9 units; 7 remain after "ab".
    Expansion result = expandWindows(u"ab{TEMP}c", 9);
    EXPECT_FALSE(result.expanded);
    EXPECT_EQ(result.output, u"ab");
    // With the default capacity of 4096 there is room for any path here, so the refused query
    // alone causes this failure.
    fake.tempFails = true;
    EXPECT_FALSE(expandWindows(u"{TEMP}\\x").expanded);
}

TEST_F(SpecTest, DotComponentsAreFoundInEitherSeparator) {
    for (const char16_t* path : {u".", u"..", u"a/./b", u"a/../b", u"a/..", u"./a"})
        EXPECT_TRUE(hasDotComponent(nativePath(path).c_str()));
    // Dots count only when they make up a whole component: .b, b., ..b and three dots are ordinary
    // names, and an empty path has no component to match.
    for (const char16_t* path : {u"a/b", u"a/.b", u"a/b.", u"a/.../b", u"a/..b", u""})
        EXPECT_FALSE(hasDotComponent(nativePath(path).c_str()));
    // On Windows a slash separates too; on Linux a backslash is part of a name.
    EXPECT_TRUE(hasDotComponent(u"a/../b"));
    EXPECT_EQ(hasDotComponent(u"a\\..\\b"), BRALIX_WINDOWS == 1);
}

TEST_F(SpecTest, FailedFolderQueryFailsTheExpansion) {
    for (int folder : {FOLDER_PROFILE, FOLDER_LOCAL_APPDATA}) {
        resetFakePlatform();
        fake.failingFolders.insert(folder);
        // HOME depends on the profile folder and CACHE_DIR on the local application data folder,
        // so each pass asks for the placeholder whose query was made to fail.
        Expansion result = expandWindows(folder == FOLDER_PROFILE ? u"a{HOME}" : u"a{CACHE_DIR}");
        EXPECT_FALSE(result.expanded);
        EXPECT_EQ(result.output, u"a");
    }
}

struct ProgramCase {
    const char16_t* ownPath;
    const char16_t* base;
    const char16_t* directory;
};

// The base loses one .exe ending in whatever case, so a.exe.exe gives a.exe, .exe gives nothing
// and exe stays. The directory is what precedes the last separator; a path without one is returned
// whole.
TEST_F(SpecTest, ProgramBaseAndDirectoryOfTheOwnExecutable) {
    const ProgramCase cases[] = {
        {u"C:\\app\\Tool.EXE", u"C:\\app\\Tool", u"C:\\app"},
        {u"C:\\tool.exe", u"C:\\tool", u"C:"},
        {u"tool", u"tool", u"tool"},
        {u"tool.exe", u"tool", u"tool.exe"},
        {u"a.exe.exe", u"a.exe", u"a.exe.exe"},
        {u".exe", u"", u".exe"},
        {u"exe", u"exe", u"exe"},
    };
    for (const ProgramCase& c : cases) {
        fake.ownPath = c.ownPath;
        EXPECT_EQ(expandWindows(u"{PROGRAM_BASE}").output, c.base);
        // The brackets show that literal text continues right where the path was cut: C:\tool.exe
        // gives [C:].
        EXPECT_EQ(expandWindows(u"[{PROGRAM_DIR}]").output, std::u16string(u"[") + c.directory + u"]");
    }
}

TEST_F(SpecTest, ProgramIsTheOwnModuleNotTheFirstArgument) {
    // The argument and the module path differ, so a value taken from the command line would show
    // as app.
    fake.commandLine = {u"app"};
    fake.ownPath = u"C:\\apps\\app.exe";
    EXPECT_EQ(expandWindows(u"{PROGRAM}").output, u"C:\\apps\\app.exe");
}

// One unit of the capacity goes to the NUL: abc fits in 4, while abcd fails there with abc kept.
// Likewise 4242 needs 5, 1.4.0 needs 6 and the 16 digits of the archive id need 17.
TEST_F(SpecTest, CapacityBoundsLiteralTextAndValues) {
    EXPECT_TRUE(expandWindows(u"abc", 4).expanded);
    Expansion full = expandWindows(u"abcd", 4);
    EXPECT_FALSE(full.expanded);
    EXPECT_EQ(full.output, u"abc");
    EXPECT_EQ(expandWindows(u"{PID}", 5).output, u"4242");
    EXPECT_EQ(expandWindows(u"{VERSION}", 6).output, u"1.4.0");
    EXPECT_EQ(expandWindows(u"{ARCHIVE_ID}", 17).output, u"0123456789abcdef");
}

// A value that does not fit fails the expansion, which the launcher reports with the spec's message:
// a long temporary folder followed by the run's values must not end the process without a word.
TEST_F(SpecTest, ValueOneUnitTooLongFailsTheExpansion) {
    const char16_t* specs[] = {u"{PID}",     u"{VERSION}", u"{HOME}",      u"{PROGRAM}",
                               u"{TIME_US}", u"{RANDOM}",  u"{ARCHIVE_ID}"};
    for (const char16_t* spec : specs) {
        std::u16string value = expandWindows(spec).output;
        // As many units as the value has leave none for its NUL: 4242 gets 4 where it needs 5.
        uint32_t capacity = static_cast<uint32_t>(value.size());
        Expansion cut = expandWindows(spec, capacity);
        EXPECT_FALSE(cut.expanded);
        // No part of the value is left behind, such as 424; the output ends where the value would
        // have begun.
        EXPECT_EQ(cut.output, u"");
        // The x uses up the added unit, so the value is again one short, this time behind text
        // that must survive.
        Expansion after = expandWindows(std::u16string(u"x") + spec, capacity + 1);
        EXPECT_FALSE(after.expanded);
        EXPECT_EQ(after.output, u"x");
    }
}

// Unlike the other failures, this one does not return false. Each EXPECT_EXIT statement runs in a
// child process, so the test itself goes on with the next path.
TEST_F(SpecTest, OwnPathUnavailableOrTooLongEndsTheProcess) {
    fake.ownPath = u"";
    EXPECT_EXIT(expandWindows(u"{PROGRAM_DIR}"), endedAbnormally, "");
    fake.ownPath = std::u16string(4097, u'a');
    EXPECT_EXIT(expandWindows(u"{PROGRAM}"), endedAbnormally, "");
    fake.ownPath = std::u16string(4096, u'a');
    // The longest path accepted is 4096 units. With its NUL it needs 4097, hence a capacity above
    // the helper's default.
    EXPECT_EQ(expandWindows(u"{PROGRAM}", 8192).output.size(), 4096u);
}

TEST_F(SpecTest, BuildSpecGivesTheRunFolder) {
    fake.environment[u"BRALIX_ONEFILE_PARENT"] = u"4242";
    // TIME_US is the last seven digits without the final one, leading zero kept: 0567890 gives
    // 056789.
    fake.fileTime = 133000000000567890;
    fake.environment[u"BRALIX_ONEFILE_RANDOM"] = u"paPEmIhNHSk";
    EXPECT_EQ(expandWindows(u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}").output,
              u"C:\\Temp\\onefile_4242_056789_paPEmIhNHSk");
    // From here expandSpec is used, which takes no separator, so the temporary path and the
    // expected folder are written with the host's own.
    fake.tempPath = nativePath(u"\\tmp\\");
    char16_t output[4096];
    ASSERT_TRUE(expandSpec(output, targetDirectorySpec, 4096));
    EXPECT_EQ(std::u16string(output), nativePath(u"\\tmp\\onefile_4242_056789_paPEmIhNHSk"));
}

TEST_F(SpecTest, BuildSpecExpandsAlikeTwiceAndInAChildWithTheSameEnvironment) {
    fake.environment[u"BRALIX_ONEFILE_PARENT"] = u"4242";
    std::u16string first = expandWindows(u"{TEMP}\\onefile_{PID}_{TIME}_{TIME_US}_{RANDOM}").output;
    // Values made afresh would now differ, so an equal result shows that the first expansion left
    // them in the environment and the second read them there.
    fake.fileTime += 987654321;
    fake.counter ^= 0x5555;
    EXPECT_EQ(expandWindows(u"{TEMP}\\onefile_{PID}_{TIME}_{TIME_US}_{RANDOM}").output, first);
    // A child that lacks one of the values makes it afresh, and so names another folder.
    fake.environment.erase(u"BRALIX_ONEFILE_TIME_US");
    // The clock now reads 133000000988888888, so TIME_US turns from 123456 into 888888 while the
    // other values stay.
    EXPECT_NE(expandWindows(u"{TEMP}\\onefile_{PID}_{TIME}_{TIME_US}_{RANDOM}").output, first);
}

} // namespace
