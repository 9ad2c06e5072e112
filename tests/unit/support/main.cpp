// The unit-test programs' main: a child action when the command line names one, else the tests.
#include "child_actions.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    int status = 0;
    if (runChildActionOfCommandLine(argc, argv, &status))
        return status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
