// For builds that decode on the reader's own thread (the packer, the fuzz targets): no thread starts,
// so the stream decodes each slot when the reader needs it, and a fault reaches the reader's caller in
// order.
#include "platform.h"

PlatformError platformStartThread(void (*)(void*), void*, ThreadHandle*) {
    return ERROR_NOT_PERMITTED;
}

void platformJoinThread(ThreadHandle) {}

uint32_t platformUsableProcessors() {
    return 1;
}

void platformWaitForChange(std::atomic<uint32_t>*, uint32_t) {}

void platformWakeWaiters(std::atomic<uint32_t>*) {}
