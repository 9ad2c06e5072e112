/*
 * Prints warnings to stderr at once, unless the process-wide quiet flag silences them.
 */
#include "error.h"

#include <cstdio>

namespace {
bool quietMode = false;
}

void setQuiet(bool quiet) {
    quietMode = quiet;
}

void warn(const std::string& message) {
    if (!quietMode)
        std::fprintf(stderr, "bralix-pack: warning: %s\n", message.c_str());
}
