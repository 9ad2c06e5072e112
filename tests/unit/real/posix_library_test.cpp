/*
 * Checks how loading a shared library fails, with an error number and a text cut to the caller's
 * buffer, and how a library that loads but lacks an entry is told apart from one that does not
 * load.
 */
#include "platform/platform.h"

#if !BRALIX_WINDOWS

#include "posix_scratch.h"

#include <fstream>

namespace {

using Library = ScratchTest;

TEST_F(Library, FailureCarriesTheLoadersText) {
    std::ofstream(path("not-a-library.so")) << "plain text, long enough to be read as a header";
    for (const char* name : {"missing.so", "not-a-library.so"}) {
        // Both outputs start with stale values, so a failure that left them unset would show.
        uint32_t error = 12345;
        char detail[512] = "old";
        EXPECT_EQ(platformLoadLibrary(widePath(name).c_str(), &error, detail, sizeof detail), nullptr);
        EXPECT_NE(std::string(detail).find(name), std::string::npos) << detail;
        EXPECT_NE(error, 12345u);
    }
}

TEST_F(Library, DetailIsBounded) {
    uint32_t error = 0;
    char detail[8];
    EXPECT_EQ(platformLoadLibrary(widePath("missing.so").c_str(), &error, detail, sizeof detail), nullptr);
    // Eight bytes hold seven characters and the terminating null.
    EXPECT_EQ(strlen(detail), 7u);
}

TEST(LibraryEntry, MissingEntryIsNull) {
    uint32_t error = 0;
    char detail[256];
    LibraryHandle library = platformLoadLibrary(u"libc.so.6", &error, detail, sizeof detail);
    ASSERT_NE(library, nullptr) << detail;
    MainEntry entry = platformFindEntry(library);
    EXPECT_EQ(entry.kind, ENTRY_NONE);
    EXPECT_EQ(entry.address, nullptr);
}

} // namespace

#endif
