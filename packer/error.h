// The two ways the packer stops: the user's input is wrong (exit status 2) or the work failed (1).
#pragma once

#include <stdexcept>
#include <string>

// A bad option or application tree: one line naming the file, exit status 2.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A missing tool, a failed link, a write that did not go through: exit status 1.
struct PackError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Warnings go to stderr at once, unless --quiet.
void warn(const std::string& message);
void setQuiet(bool quiet);
