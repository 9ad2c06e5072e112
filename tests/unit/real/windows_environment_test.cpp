// The environment under Wine: the process block, the runtime copies of msvcrt.dll and of other
// runtimes loaded in the process, and the runtime's number parsing and character classes.
#include "platform/platform.h"
#include "platform/platform_test.h"

#if BRALIX_WINDOWS

#include "paths/environment.h"

#include "support/child_actions.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// The calling convention is part of the type: on 32-bit x86 a call with the wrong one would leave
// the stack unbalanced.
typedef wchar_t*(__cdecl* RuntimeGetEnvironment)(const wchar_t*);

// What another runtime library of the process (one the packaged application might use) sees.
const wchar_t* seenBy(HMODULE runtime, const wchar_t* name) {
    // A C runtime keeps an environment copy of its own, so the lookup has to be the export of the
    // very module asked about. The pointer returned belongs to that runtime and must not be freed.
    FARPROC get = GetProcAddress(runtime, "_wgetenv");
    EXPECT_NE(get, nullptr);
    return reinterpret_cast<RuntimeGetEnvironment>(reinterpret_cast<void (*)()>(get))(name);
}

// The marker keeps a missing variable apart from one that is present but empty.
std::u16string runtimeValue(const char16_t* name) {
    char16_t value[256];
    return platformRuntimeEnvironment(name, value, 256) ? std::u16string(value) : u"<unset>";
}

// readEnvironment hands over a buffer the caller must free, or null when there is nothing to read.
// The text is copied out first, so callers can compare it without owning anything.
std::u16string readBack(const char16_t* name) {
    char16_t* value = readEnvironment(name);
    if (value == nullptr)
        return u"<none>";
    std::u16string text(value);
    free(value);
    return text;
}

} // namespace

TEST(WindowsEnvironment, EntryReachesEveryLoadedRuntimeAndLoadsNone) {
    // Holds ucrtbase.dll in the process, so that there is a second runtime whose copy can be
    // checked whichever one the program itself uses.
    HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
    ASSERT_NE(ucrt, nullptr);
    // If msvcr90.dll were already present, the later check that it was not loaded could prove
    // nothing.
    ASSERT_EQ(GetModuleHandleW(L"msvcr90.dll"), nullptr);

    // One module is loaded and one is absent: the first has to receive the entry, the second has
    // to be passed over.
    for (const char16_t* module : {u"ucrtbase.dll", u"msvcr90.dll"}) {
        platformPutModuleEnvironment(module, u"BRALIX_TEST_EVERYWHERE=yes");
    }
    // The program's own runtime is served by a separate call, which is why two lookups follow:
    // runtimeValue for this one and seenBy for ucrtbase.dll.
    platformPutRuntimeEnvironment(u"BRALIX_TEST_EVERYWHERE=yes");
    EXPECT_EQ(runtimeValue(u"BRALIX_TEST_EVERYWHERE"), u"yes");
    // Stops here on null, from which the next line could not build a string.
    ASSERT_NE(seenBy(ucrt, L"BRALIX_TEST_EVERYWHERE"), nullptr);
    EXPECT_EQ(std::wstring(seenBy(ucrt, L"BRALIX_TEST_EVERYWHERE")), L"yes");
    EXPECT_EQ(GetModuleHandleW(L"msvcr90.dll"), nullptr); // skipped, not loaded

    // An entry without a value removes the variable from a runtime's copy.
    platformPutModuleEnvironment(u"ucrtbase.dll", u"BRALIX_TEST_EVERYWHERE=");
    platformPutRuntimeEnvironment(u"BRALIX_TEST_EVERYWHERE=");
    EXPECT_EQ(runtimeValue(u"BRALIX_TEST_EVERYWHERE"), u"<unset>");
    EXPECT_EQ(seenBy(ucrt, L"BRALIX_TEST_EVERYWHERE"), nullptr);
    // Gives back the reference taken by LoadLibraryW above.
    FreeLibrary(ucrt);
}

// EnvironmentRoundTrip's cases through the wide reader, with the runtime's copy checked for each.
TEST(WindowsEnvironment, RoundTripIsSeenByTheWideReaderAndTheRuntime) {
    struct Case {
        const char16_t* value;
        const char16_t* read;    // by readEnvironment
        const char16_t* runtime; // by the runtime's own lookup
    };
    for (const Case& c : {
             Case{u"v\x00e4lue", u"v\x00e4lue", u"v\x00e4lue"},
             Case{u"", u"<none>", u"<unset>"}, // an empty value reads as none
         }) {
        // The cast works because wchar_t is 16 bits on Windows, as char16_t is.
        SCOPED_TRACE(testing::Message() << std::wstring(reinterpret_cast<const wchar_t*>(c.value)));
        setEnvironmentEverywhere("BRALIX_TEST_PROTOCOL", c.value);
        EXPECT_EQ(readBack(u"BRALIX_TEST_PROTOCOL"), c.read);
        EXPECT_EQ(runtimeValue(u"BRALIX_TEST_PROTOCOL"), c.runtime);

        // A null value removes the variable. This also means the next case starts without a value
        // left by this one.
        setEnvironmentEverywhere("BRALIX_TEST_PROTOCOL", nullptr);
        EXPECT_EQ(runtimeValue(u"BRALIX_TEST_PROTOCOL"), u"<unset>");
        EXPECT_EQ(readBack(u"BRALIX_TEST_PROTOCOL"), u"<none>");
        setEnvironmentEverywhere("BRALIX_TEST_PROTOCOL", nullptr); // removing again is harmless
        EXPECT_EQ(readBack(u"BRALIX_TEST_PROTOCOL"), u"<none>");
    }
}

namespace {

// Wine's SetEnvironmentVariableW cuts values of 32767 units and more, so long values reach a child of
// this program through an environment block of their own, and the child reads them back.
struct LongValue {
    const char16_t* name;
    size_t length;
    // Whether readEnvironment is to return the value whole; otherwise it has to return null. The
    // table changes over between 32767 and 32768 units.
    bool readable;
};

const LongValue LONG_VALUES[] = {
    {u"BRALIX_TEST_LONG_A", 32766, true},  {u"BRALIX_TEST_LONG_B", 32767, true},
    {u"BRALIX_TEST_LONG_C", 32768, false}, {u"BRALIX_TEST_LONG_D", 32769, false},
    {u"BRALIX_TEST_LONG_E", 40000, false},
};

// The different last unit exposes a value that lost its end even if its length were made up again.
// The length must not be zero, since back() needs a unit to change.
std::wstring longValue(size_t length) {
    std::wstring value(length, L'v');
    value.back() = L'e';
    return value;
}

} // namespace

// Runs in the child process and reports through the exit code: 100 plus one bit per wrong case.
// Cases 1 and 3 wrong give 100 + 2 + 8 = 110. The base of 100 keeps a child that ends early with 0
// or 1 from looking like a success.
CHILD_ACTION(readLongValues) {
    int wrong = 0;
    for (size_t i = 0; i < sizeof LONG_VALUES / sizeof LONG_VALUES[0]; ++i) {
        char16_t* read = readEnvironment(LONG_VALUES[i].name);
        // Null is right only for an unreadable length, and a returned value only if it is readable
        // and equal to the full text, so a shortened value counts as wrong in both groups.
        bool right = read == nullptr ? !LONG_VALUES[i].readable
                                     : LONG_VALUES[i].readable && reinterpret_cast<wchar_t*>(read) ==
                                                                      longValue(LONG_VALUES[i].length);
        wrong |= right ? 0 : 1 << i;
        free(read);
    }
    return 100 + wrong;
}

TEST(WindowsEnvironment, LongestReadableValueIs32767UnitsAndNothingIsCut) {
    std::wstring block;
    // The block is a run of NUL-terminated entries ended by an empty one. The child gets the
    // present entries too, because a block passed to a new process replaces the inherited
    // environment.
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
        // append stops at the entry's NUL, so the separator has to be added by hand.
        block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(current);
    for (const LongValue& value : LONG_VALUES) {
        block.append(reinterpret_cast<const wchar_t*>(value.name)).append(L"=");
        block.append(longValue(value.length)).push_back(L'\0');
    }
    // The empty entry that ends the block.
    block.push_back(L'\0');
    EXPECT_EQ(runChildAction("readLongValues", "", block.data()), 100u) << "bit n set: case n was read wrong";
}

TEST(WindowsEnvironment, ProcessBlockReadsAndSizes) {
    char16_t value[8];
    uint32_t length = 0;
    EXPECT_EQ(platformSetEnvironment(u"BRALIX_TEST_BLOCK", u"abc"), 0u);
    EXPECT_EQ(platformGetEnvironment(u"BRALIX_TEST_BLOCK", value, 8, &length), 0u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::u16string(value), u"abc");
    EXPECT_EQ(platformGetEnvironment(u"BRALIX_TEST_BLOCK", value, 3, &length), ERROR_DOES_NOT_FIT);
    EXPECT_EQ(length, 4u); // the size needed, NUL included
    platformSetEnvironment(u"BRALIX_TEST_BLOCK", u"");
    EXPECT_EQ(platformGetEnvironment(u"BRALIX_TEST_BLOCK", value, 8, &length), 0u);
    EXPECT_EQ(length, 0u);
    platformSetEnvironment(u"BRALIX_TEST_BLOCK", nullptr);
    EXPECT_EQ(platformGetEnvironment(u"BRALIX_TEST_BLOCK", value, 8, &length), 0u);
    EXPECT_EQ(length, 0u) << "missing";
}

TEST(WindowsRuntime, ParseLongIs32Bits) {
    struct Case {
        const char16_t* text;
        int32_t value;
        // Units up to where parsing stopped, with leading space and sign counted: " +42" gives 4.
        // Zero means that no number was found, which the value 0 alone cannot say.
        size_t consumed;
        bool outOfRange;
    };
    for (const Case& c : {
             // Out of range, the value stays at the nearest limit while the digits are still
             // consumed: "2147483648" gives 2147483647 and 10. The lowest value is written as a
             // subtraction because 2147483648 does not fit an int.
             Case{u"42", 42, 2, false},
             Case{u" +42", 42, 4, false},
             Case{u"-1", -1, 2, false},
             Case{u"0042", 42, 4, false},
             Case{u"42x", 42, 2, false},
             Case{u"x", 0, 0, false},
             Case{u"", 0, 0, false},
             Case{u"2147483647", 2147483647, 10, false},
             Case{u"2147483648", 2147483647, 10, true},
             Case{u"-2147483649", -2147483647 - 1, 11, true},
         }) {
        SCOPED_TRACE(testing::Message() << std::wstring(reinterpret_cast<const wchar_t*>(c.text)));
        const char16_t* end = nullptr;
        // Starts as the opposite of what is expected, so a call that never writes the flag fails.
        bool outOfRange = !c.outOfRange;
        EXPECT_EQ(platformParseLong(c.text, &end, &outOfRange), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        EXPECT_EQ(outOfRange, c.outOfRange);
    }
}

TEST(WindowsRuntime, ParseLongClearsAnEarlierRangeError) {
    const char16_t* end = nullptr;
    bool outOfRange = false;
    platformParseLong(u"99999999999", &end, &outOfRange);
    ASSERT_TRUE(outOfRange);
    // The flag is still true from the first call, so this passes only if a successful parse writes
    // false.
    EXPECT_EQ(platformParseLong(u"7", &end, &outOfRange), 7);
    EXPECT_FALSE(outOfRange);
}

TEST(WindowsRuntime, WidenByteAndDigitClass) {
    char16_t wide = 0;
    EXPECT_EQ(platformWidenByte('A', &wide), 1);
    EXPECT_EQ(wide, u'A');
    EXPECT_EQ(platformWidenByte('7', &wide), 1);
    EXPECT_EQ(wide, u'7');
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) {
        EXPECT_TRUE(platformIsDigit(digit)) << static_cast<int>(digit);
    }
    // '/' and ':' are the direct neighbours of '0' and '9', so a range that is one too wide is
    // caught.
    for (char16_t other : {u' ', u'+', u'-', u'a', u'/', u':'}) {
        EXPECT_FALSE(platformIsDigit(other)) << static_cast<int>(other);
    }
}

#endif
