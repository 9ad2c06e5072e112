// A scratch folder per test and conversions between test strings and the launcher's UTF-16.
#pragma once

#include "platform/utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A byte gives at most one UTF-16 unit, whether decoded or carried (four bytes give a pair), so
// size() + 1 has room for the text and its NUL.
inline std::u16string wide(const std::string& bytes) {
    std::u16string out(bytes.size() + 1, u'\0');
    size_t n = utf8ToUtf16(bytes.data(), bytes.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

// A unit takes at most three bytes and a surrogate pair four, so three per unit plus the NUL
// suffices. Carried bytes are restored.
inline std::string narrow(const std::u16string& text) {
    std::string out(3 * text.size() + 1, '\0');
    size_t n = utf16ToUtf8(text.c_str(), out.data(), out.size(), true);
    out.resize(n);
    return out;
}

class ScratchTest : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/bralix-posix-test-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // A root that a test made unreadable or unwritable could not be emptied otherwise.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(root, ignored);
    }
    std::string path(const std::string& name) const { return root + "/" + name; }
    std::u16string widePath(const std::string& name) const { return wide(path(name)); }

    std::string root;
};
