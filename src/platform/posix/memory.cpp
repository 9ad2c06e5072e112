#include "../platform.h"

#include <sys/mman.h>
#include <unistd.h>

void platformReleaseReadOnlyPages(const void* address, size_t length) {
    // Asked each time: a static with a run-time value would bring in the C++ runtime's guard.
    const uintptr_t PAGE = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t start = (reinterpret_cast<uintptr_t>(address) + PAGE - 1) & ~(PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(address) + length) & ~(PAGE - 1);
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// The linker's name for the loaded ELF header.
extern "C" const unsigned char __ehdr_start[];

const unsigned char* platformImageBase() {
    return __ehdr_start;
}
