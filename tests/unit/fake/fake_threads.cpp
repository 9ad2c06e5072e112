// Threads for the fake platform: none unless a test asks for them (fake.threads), as in the builds
// that decode on the reader's own thread; then real ones, so that writers run beside the reader.
#include "fake_platform.h"

#if BRALIX_WINDOWS
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

#include <cstdlib>

namespace {

struct FakeThreadStart {
    void (*entry)(void*);
    void* argument;
};

#if BRALIX_WINDOWS
DWORD WINAPI runFakeThread(void* start) {
#else
void* runFakeThread(void* start) {
#endif
    FakeThreadStart copy = *static_cast<FakeThreadStart*>(start);
    free(start);
    copy.entry(copy.argument);
    return 0;
}

} // namespace

PlatformError platformStartThread(void (*entry)(void*), void* argument, ThreadHandle* thread) {
    if (!fake.threads)
        return ERROR_NOT_PERMITTED;
    auto* start = static_cast<FakeThreadStart*>(malloc(sizeof(FakeThreadStart)));
    if (start == nullptr)
        return ERROR_NOT_PERMITTED;
    *start = {entry, argument};
#if BRALIX_WINDOWS
    HANDLE started = CreateThread(nullptr, 0, runFakeThread, start, 0, nullptr);
    if (started == nullptr) {
        free(start);
        return ERROR_NOT_PERMITTED;
    }
    *thread = reinterpret_cast<ThreadHandle>(started);
#else
    pthread_t started;
    if (pthread_create(&started, nullptr, runFakeThread, start) != 0) {
        free(start);
        return ERROR_NOT_PERMITTED;
    }
    *thread = static_cast<ThreadHandle>(started);
#endif
    return 0;
}

void platformJoinThread(ThreadHandle thread) {
#if BRALIX_WINDOWS
    WaitForSingleObject(reinterpret_cast<HANDLE>(thread), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(thread));
#else
    pthread_join(static_cast<pthread_t>(thread), nullptr);
#endif
}

uint32_t platformUsableProcessors() {
    return fake.processors;
}

// Returning without a change is allowed: the caller looks again.
void platformWaitForChange(std::atomic<uint32_t>*, uint32_t) {
    if (fake.threads)
        fakeYield();
}

void platformWakeWaiters(std::atomic<uint32_t>*) {}

void fakeYield() {
#if BRALIX_WINDOWS
    SwitchToThread();
#else
    sched_yield();
#endif
}

void fakeSleep(uint32_t milliseconds) {
#if BRALIX_WINDOWS
    Sleep(milliseconds);
#else
    struct timespec pause = {static_cast<time_t>(milliseconds / 1000),
                             static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
#endif
}
