#include "../platform.h"

#include <windows.h>

#include <cstdlib>

namespace {

struct ThreadStart {
    void (*entry)(void*);
    void* argument;
};

DWORD WINAPI runThread(void* start) {
    ThreadStart* given = static_cast<ThreadStart*>(start);
    // Copied and freed before entry runs, so nothing leaks if entry ends the thread itself.
    ThreadStart copy = *given;
    free(given);
    copy.entry(copy.argument);
    return 0;
}

} // namespace

PlatformError platformStartThread(void (*entry)(void*), void* argument, ThreadHandle* thread) {
    ThreadStart* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *start = {entry, argument};
    HANDLE started = CreateThread(nullptr, 0, runThread, start, 0, nullptr);
    if (started == nullptr) {
        DWORD error = GetLastError();
        free(start);
        return error;
    }
    *thread = reinterpret_cast<ThreadHandle>(started);
    return 0;
}

// Closes the handle too, so join a thread once only.
void platformJoinThread(ThreadHandle thread) {
    HANDLE handle = reinterpret_cast<HANDLE>(thread);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

uint32_t platformUsableProcessors() {
    DWORD_PTR own = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &own, &system))
        return 1;
    uint32_t count = 0;
    for (; own != 0; own &= own - 1)
        count++;
    return count > 1 ? count : 1;
}

// Returns at once if the value already differs from seen, and may wake without a change: callers
// must reload and loop.
void platformWaitForChange(std::atomic<uint32_t>* value, uint32_t seen) {
    WaitOnAddress(reinterpret_cast<volatile VOID*>(value), &seen, sizeof seen, INFINITE);
}

// Store the new value first, or woken threads may see the old one and sleep again.
void platformWakeWaiters(std::atomic<uint32_t>* value) {
    WakeByAddressAll(reinterpret_cast<PVOID>(value));
}
