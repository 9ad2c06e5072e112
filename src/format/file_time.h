// Windows time stamps (FILETIME): 100 ns units since 1601-01-01, which both the launcher's clock and
// the packer's version block count in.
#pragma once

#include <cstdint>

constexpr uint64_t FILE_TIME_UNITS_PER_SECOND = 10000000;
// Seconds from 1601-01-01 to 1970-01-01, where Unix time begins.
constexpr uint64_t UNIX_EPOCH_IN_FILE_TIME_SECONDS = 11644473600;
