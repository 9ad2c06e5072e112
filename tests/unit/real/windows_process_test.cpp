// The Windows process calls, run for real under Wine: children and their exit codes, the abnormal
// end, the system's error texts and the path queries.
#include "platform/platform.h"
#include "platform/platform_test.h"

#if BRALIX_WINDOWS

#include "support/child_actions.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

// Checks the platform process calls against real children, which are this same test program
// started again. startSelf passes an action name and argument on the command line, the matching
// CHILD_ACTION body runs in the child, and runToEnd waits, fetches the exit code and closes the
// handle. A test therefore owns each started handle until it calls runToEnd or closes it. The path
// tests start no child and mostly check what each call returns for a fitting, a too small and a
// missing input.
const char16_t* utf16(const std::wstring& text) {
    return reinterpret_cast<const char16_t*>(text.c_str());
}

// Started through the launcher's own start call, which these tests are about.
ProcessHandle startSelf(const char* action, const char* argument = "") {
    std::wstring executable = ownTestProgram();
    std::wstring commandLine = childActionCommandLine(action, argument);
    ProcessHandle child = 0;
    PlatformError error = platformStartChild(utf16(executable), utf16(commandLine), 0, nullptr, &child);
    EXPECT_EQ(error, 0u);
    return child;
}

uint32_t runToEnd(ProcessHandle child) {
    uint32_t code = 0xDEAD;
    EXPECT_TRUE(endsWithin(child, WAIT_FOREVER));
    EXPECT_EQ(platformProcessExitCode(child, &code), 0u);
    platformCloseProcess(child);
    return code;
}

} // namespace

// Two minutes far outlast the test, which ends this child itself; the limit only stops a child
// left behind from staying forever.
CHILD_ACTION(sleep) {
    Sleep(120000);
    return 0;
}

CHILD_ACTION(abort) {
    platformWriteStdout("flushed", 7);
    platformAbort();
    // Reached only if platformAbort returned; the parent would then see 0 instead of the expected
    // 3.
    return 0;
}

CHILD_ACTION(exit) {
    // Base 0 lets the argument be decimal or 0x-prefixed hex, and the test parses its expected
    // value the same way.
    ExitProcess(static_cast<UINT>(strtoul(argument, nullptr, 0)));
}

TEST(WindowsProcess, ChildExitCodeKeepsAll32Bits) {
    // The last two values need all 32 bits: cut to the low byte, 0xC0000005 would arrive as 5 and
    // 0xFFFFFFFF as 255.
    for (const char* code : {"0", "1", "7", "0xC0000005", "0xFFFFFFFF"}) {
        SCOPED_TRACE(code);
        ProcessHandle child = startSelf("exit", code);
        ASSERT_NE(child, 0u);
        EXPECT_EQ(runToEnd(child), strtoul(code, nullptr, 0));
    }
}

TEST(WindowsProcess, DuplicateOutlivesTheOriginalAndSeesTheTermination) {
    ProcessHandle child = startSelf("sleep");
    ASSERT_NE(child, 0u);
    EXPECT_FALSE(endsWithin(child, 0)); // still running
    ProcessHandle second = duplicateOf(child);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(platformTerminateProcess(child), 0u);
    platformCloseProcess(child);
    EXPECT_EQ(runToEnd(second), 0u); // terminated with exit code 0
}

TEST(WindowsProcess, AbortFlushesAndEndsWithStatus3) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    // CreatePipe made both ends inheritable; this leaves only the write end for the child.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    // The child receives the standard handles the parent has at the moment of the start.
    HANDLE savedOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    ProcessHandle child = startSelf("abort");
    // Restored before the first assertion that can leave the test, or later output would go into
    // the pipe.
    SetStdHandle(STD_OUTPUT_HANDLE, savedOutput);
    // The parent's copy must be closed before reading: while a write end stays open here, the loop
    // below would never see the end of the pipe.
    CloseHandle(writeEnd);
    ASSERT_NE(child, 0u);
    std::string output;
    char chunk[4096];
    DWORD got = 0;
    // ReadFile fails once the child, the last writer, is gone. Draining before the wait also keeps
    // a child from blocking on a full pipe.
    while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        output.append(chunk, got);
    }
    CloseHandle(readEnd);
    EXPECT_EQ(runToEnd(child), 3u);
    EXPECT_NE(output.find("flushed"), std::string::npos) << output;
}

TEST(WindowsProcess, StartFailureGivesTheSystemError) {
    ProcessHandle child = 0;
    PlatformError error =
        platformStartChild(u"C:\\no\\such\\program.exe", u"program.exe", 0, nullptr, &child);
    EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
    EXPECT_EQ(child, 0u);
}

TEST(WindowsProcess, ErrorTextAsTheSystemGivesIt) {
    char text[1024];
    size_t length = platformErrorText(ERROR_FILE_NOT_FOUND, text, sizeof text);
    // More than two characters are needed because the check below steps back two from the end.
    ASSERT_GT(length, 2u);
    EXPECT_EQ(text[length], '\0');
    EXPECT_EQ(std::string(text + length - 2), "\r\n"); // the caller trims it
    EXPECT_EQ(platformErrorText(0x2FFFFFFFu, text, sizeof text), 0u);
}

TEST(WindowsProcess, ExecutablePathOfAProcessById) {
    char16_t own[4096];
    uint32_t length = 0;
    ASSERT_EQ(platformOwnExecutablePath(own, 4096, &length), 0u);
    ASSERT_GT(length, 0u);
    char16_t byId[2048];
    ASSERT_EQ(platformProcessExecutablePath(platformProcessId(), byId, 2048), 0u);
    EXPECT_EQ(std::u16string(byId), std::u16string(own, length));
    EXPECT_NE(platformProcessExecutablePath(0xFFFFFFF0u, byId, 2048), 0u);
    // Started from the Unix side, Wine names no parent (0); never this process itself.
    EXPECT_NE(platformParentProcessId(), platformProcessId());
}

TEST(WindowsProcess, OwnPathTruncationGivesTheCapacity) {
    char16_t path[8];
    uint32_t length = 0;
    EXPECT_EQ(platformOwnExecutablePath(path, 8, &length), ERROR_DOES_NOT_FIT);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(path[7], u'\0');
}

TEST(WindowsProcess, FinalPathOfAnExistingFile) {
    std::wstring own = ownTestProgram();
    char16_t final[4096];
    uint32_t length = 0;
    ASSERT_EQ(platformFinalPath(utf16(own), final, 4096, &length), 0u);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 4096u);
    std::wstring text(reinterpret_cast<wchar_t*>(final), length);
    EXPECT_EQ(text.rfind(L"\\\\?\\", 0), 0u) << text; // the prefix stays for the caller to strip
    std::wstring name = own.substr(own.find_last_of(L'\\'));
    EXPECT_EQ(text.substr(text.size() - name.size()), name);
    uint32_t needed = 0;
    EXPECT_EQ(platformFinalPath(utf16(own), final, 4, &needed), ERROR_DOES_NOT_FIT);
    EXPECT_EQ(needed, length + 1);
    EXPECT_NE(platformFinalPath(u"C:\\no\\such\\file", final, 4096, &needed), 0u);
}

TEST(WindowsProcess, ShortAndFullPaths) {
    std::wstring own = ownTestProgram();
    uint32_t needed = 0;
    ASSERT_EQ(platformShortPath(utf16(own), nullptr, 0, &needed), ERROR_DOES_NOT_FIT);
    ASSERT_GT(needed, 0u);
    std::u16string shortPath(needed, u'\0');
    uint32_t length = 0;
    EXPECT_EQ(platformShortPath(utf16(own), shortPath.data(), needed, &length), 0u);
    EXPECT_EQ(length, needed - 1);
    EXPECT_NE(platformShortPath(u"C:\\no\\such\\file", nullptr, 0, &length), 0u);
    EXPECT_NE(platformShortPath(u"C:\\no\\such\\file", nullptr, 0, &length), ERROR_DOES_NOT_FIT);

    wchar_t current[MAX_PATH];
    DWORD currentLength = GetCurrentDirectoryW(MAX_PATH, current);
    std::wstring expected(current, currentLength);
    if (expected.back() != L'\\') {
        expected += L'\\';
    }
    expected += L"not\\yet";
    char16_t full[4096];
    EXPECT_EQ(platformFullPath(u"not\\.\\yet", full, 4096, &length), 0u);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(full)), expected);
    EXPECT_EQ(platformFullPath(u"not\\yet", full, 3, &length), ERROR_DOES_NOT_FIT);
    EXPECT_EQ(length, expected.size() + 1); // the size needed, NUL included
}

TEST(WindowsProcess, CommandLineArgumentsOfTheProcess) {
    int32_t count = 0;
    char16_t** arguments = nullptr;
    ASSERT_EQ(platformCommandLineArguments(&arguments, &count), 0u);
    ASSERT_NE(arguments, nullptr);
    ASSERT_GE(count, 1);
    std::wstring own = ownTestProgram();
    std::wstring base = own.substr(own.find_last_of(L'\\') + 1);
    base = base.substr(0, base.size() - 4); // the program may have been named without ".exe"
    EXPECT_NE(std::wstring(reinterpret_cast<wchar_t*>(arguments[0])).find(base), std::wstring::npos);
}

#endif
