/*
 * Reads wall-clock time as file time, counts monotonic nanoseconds and sleeps, through POSIX calls
 * without shared state.
 */
#include "../../format/file_time.h"
#include "posix.h"

#include <time.h>

namespace {

constexpr int64_t UNIX_EPOCH_AS_FILE_TIME =
    static_cast<int64_t>(UNIX_EPOCH_IN_FILE_TIME_SECONDS * FILE_TIME_UNITS_PER_SECOND);

} // namespace

int64_t platformFileTime() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Division drops the remainder: 250 ns adds 2 units.
    return UNIX_EPOCH_AS_FILE_TIME +
           static_cast<int64_t>(now.tv_sec) * static_cast<int64_t>(FILE_TIME_UNITS_PER_SECOND) +
           now.tv_nsec / 100;
}

int64_t platformPerformanceCounter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void platformSleep(uint32_t milliseconds) {
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects tv_nsec of a full second.
    timespec left = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000};
    // An interrupting signal leaves the unslept time in left, so the wait resumes rather than
    // restarts.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
