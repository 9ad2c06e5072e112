/*
 * Loads real files through the platform layer and checks the error text on failure, its limit to
 * the buffer given, and the empty result for a library without a program entry.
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
        // The old text must be replaced, since the file's name is looked for in it.
        char detail[512] = "old";
        LibraryHandle library = nullptr;
        EXPECT_NE(platformLoadLibrary(widePath(name).c_str(), &library, detail, sizeof detail), 0u);
        EXPECT_NE(std::string(detail).find(name), std::string::npos) << detail;
    }
}

TEST_F(Library, DetailIsBounded) {
    char detail[8];
    LibraryHandle library = nullptr;
    EXPECT_NE(platformLoadLibrary(widePath("missing.so").c_str(), &library, detail, sizeof detail), 0u);
    // Eight bytes hold seven characters and the terminator, so a longer message is cut, not
    // dropped.
    EXPECT_EQ(strlen(detail), 7u);
}

TEST(LibraryEntry, MissingEntryIsNull) {
    char detail[256];
    LibraryHandle library = nullptr;
    ASSERT_EQ(platformLoadLibrary(u"libc.so.6", &library, detail, sizeof detail), 0u) << detail;
    ASSERT_NE(library, nullptr);
    MainEntry entry = platformFindEntry(library);
    EXPECT_EQ(entry.kind, ENTRY_NONE);
    EXPECT_EQ(entry.address, nullptr);
}

} // namespace

#endif
