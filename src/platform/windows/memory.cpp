#include "../platform.h"

#include <windows.h>

// Unlocking pages that are not locked fails, and takes them out of the working set all the same.
void platformReleaseReadOnlyPages(const void* address, size_t length) {
    constexpr uintptr_t PAGE = 4096;
    uintptr_t start = (reinterpret_cast<uintptr_t>(address) + PAGE - 1) & ~(PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(address) + length) & ~(PAGE - 1);
    if (end > start) {
        VirtualUnlock(reinterpret_cast<void*>(start), end - start);
    }
}

// The linker's name for the loaded DOS header.
extern "C" const unsigned char __ImageBase[];

const unsigned char* platformImageBase() {
    return __ImageBase;
}
