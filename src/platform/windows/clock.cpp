/*
 * Reads the system time and the performance counter as 64-bit integers, and sleeps for a number of
 * milliseconds.
 */
#include "../platform.h"

#include <windows.h>

int64_t platformFileTime() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    // Widened before the shift, which would otherwise overflow 32 bits.
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

int64_t platformPerformanceCounter() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

void platformSleep(uint32_t milliseconds) {
    Sleep(milliseconds);
}
