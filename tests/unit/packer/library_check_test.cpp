// Where a Linux main library's search path leads inside the application folder.
#include "library_check.h"

#include <gtest/gtest.h>

TEST(OriginFolders, OnlyOriginEntriesReachTheFolderAndNeverAboveIt) {
    struct Case {
        const char* searchPath;
        const char* mainFolder;
        std::vector<std::string> reached;
    };
    const Case cases[] = {
        {"", "", {}},
        {"$ORIGIN", "", {""}},
        {"${ORIGIN}", "bin", {"bin"}},
        {"$ORIGIN/lib", "", {"lib"}},
        {"$ORIGIN/lib/", "", {"lib"}},
        {"$ORIGIN/../lib", "bin", {"lib"}},
        {"$ORIGIN/./x/../y", "a/b", {"a/b/y"}},
        {"/usr/lib:$ORIGIN:/opt", "", {""}},
        {"$ORIGIN/..", "bin", {""}},
        // Above the top, and tokens that only begin like $ORIGIN.
        {"$ORIGIN/..", "", {}},
        {"$ORIGIN/../../x", "bin", {}},
        {"$ORIGINAL:${ORIGIN}x", "", {}},
        {"lib:./x:$LIB", "", {}},
        {"$ORIGIN:$ORIGIN/sub", "d", {"d", "d/sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.searchPath) + " from '" + c.mainFolder + "'");
        EXPECT_EQ(originFolders(c.searchPath, c.mainFolder), c.reached);
    }
}
