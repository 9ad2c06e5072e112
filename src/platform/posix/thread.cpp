/*
 * Starts and joins threads over pthreads, counts the processors this process may run on, and lets
 * threads sleep on a 32-bit word until another changes it. A waker must store the new value before
 * it wakes, or a sleeper can miss the change.
 */
#include "../platform.h"

#include <csignal>
#include <cstdlib>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ThreadStart {
    void (*entry)(void*);
    void* argument;
};

// Owns the heap block from platformStartThread and frees it before the entry runs, so the entry
// need not return for it to be released.
void* runThread(void* start) {
    ThreadStart* given = static_cast<ThreadStart*>(start);
    ThreadStart copy = *given;
    free(given);
    copy.entry(copy.argument);
    return nullptr;
}

} // namespace

PlatformError platformStartThread(void (*entry)(void*), void* argument, ThreadHandle* thread) {
    ThreadStart* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr)
        return ENOMEM;
    *start = {entry, argument};
    // The thread inherits the mask it is started with.
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    pthread_t started;
    int result = pthread_create(&started, nullptr, runThread, start);
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    if (result != 0) {
        // No thread took the block over, so it is still ours.
        free(start);
        return result;
    }
    *thread = static_cast<ThreadHandle>(started);
    return 0;
}

void platformJoinThread(ThreadHandle thread) {
    pthread_join(static_cast<pthread_t>(thread), nullptr);
}

uint32_t platformUsableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 1 ? static_cast<uint32_t>(count) : 1;
}

// The futex calls below hand the kernel the atomic's address as a plain 32-bit word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Returns at once if the value is no longer seen, and may also return early on a signal, so
// callers recheck the value in a loop.
void platformWaitForChange(std::atomic<uint32_t>* value, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(value), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void platformWakeWaiters(std::atomic<uint32_t>* value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(value), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
            0);
}
