#include "posix.h"

#include <time.h>

namespace {

// 1601-01-01 to 1970-01-01 in 100-ns units.
constexpr int64_t UNIX_EPOCH_AS_FILE_TIME = 116444736000000000LL;

} // namespace

int64_t platformFileTime() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return UNIX_EPOCH_AS_FILE_TIME + static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

int64_t platformPerformanceCounter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void platformSleep(uint32_t milliseconds) {
    timespec left = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
