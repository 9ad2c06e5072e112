// The system-error line over chosen error texts: the text as the system gives it without its line
// end, and "<unknown>" where it gives none.
#include "diagnostics/fatal.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

namespace {

struct ErrorLineCase {
    const char* systemText; // nullptr: the system has none
    const char* callerText;
    const char* line;
};

TEST(FatalLine, SystemErrorLineForEveryKindOfText) {
    const ErrorLineCase cases[] = {
        {"Access is denied.\r\n", "", "^Error, x \\(\\[Error 5\\] Access is denied\\.\\)\n$"},
        {"Permission denied", "", "^Error, x \\(\\[Error 5\\] Permission denied\\)\n$"},
        {nullptr, "", "^Error, x \\(\\[Error 5\\] <unknown>\\)\n$"},
        {"\r\n\r\n", "", "^Error, x \\(\\[Error 5\\] <unknown>\\)\n$"},
        {"Access is denied.\r\n", "libx.so: cannot open shared object file",
         "^Error, x \\(\\[Error 5\\] libx\\.so: cannot open shared object file\\)\n$"},
    };
    for (const ErrorLineCase& c : cases) {
        resetFakePlatform();
        if (c.systemText != nullptr)
            fake.errorTexts[5] = c.systemText;
        EXPECT_EXIT(fatalSystemErrorWithText("Error, x", 5, c.callerText), testing::ExitedWithCode(2), c.line)
            << c.line;
    }
}

} // namespace

namespace {

// A failure given back by a lower layer ends, once reported, as the fatal call it stands for would.
TEST(FatalLine, AReportedFailureEndsAsItsFatalCall) {
    resetFakePlatform();
    fake.errorTexts[5] = "Access is denied.\r\n";
    static Failure failure;
    failWithMessage(&failure, "Error, couldn't decode attached data.");
    EXPECT_EXIT(reportFailure(&failure), testing::ExitedWithCode(2), "^$");
    failWithSystemError(&failure, "Error, x", 5);
    EXPECT_EXIT(reportFailure(&failure), testing::ExitedWithCode(2),
                "^Error, x \\(\\[Error 5\\] Access is denied\\.\\)\n$");
    failWithOpenForWriting(&failure, u"C:\\T\\main.dll");
    EXPECT_EXIT(reportFailure(&failure), testing::ExitedWithCode(2),
                "^Error, failed to open 'C:\\\\T\\\\main\\.dll' for writing\\.\n$");
    failWithAbort(&failure);
    EXPECT_EXIT(reportFailure(&failure), endedAbnormally, "^$");
}

} // namespace
