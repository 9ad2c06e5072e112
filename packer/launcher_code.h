// What the launcher's archive reader throws inside the packer.
#pragma once

#include <stdexcept>

struct ArchiveFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};
