// The launcher's archive reader (src/payload/blob.cpp, stream.cpp) runs inside the packer too, so that
// the packer reads an archive by the very rules the launcher does. Where the launcher ends the process
// on a fault, the packer throws ArchiveFault and goes on to report it.
#include "launcher_code.h"

#include "diagnostics/fatal.h"
#include "platform/platform.h"

const char* const MESSAGE_UNPACK_FAILED = "Error, couldn't unpack file to target path.";

// The packer decodes from its own mapping of the file, not from an executable's pages.
void platformReleaseReadOnlyPages(const void*, size_t) {}

// The packer's reader decodes each slot itself, on the thread that throws a fault on to its caller.
bool platformStartThread(void (*)(void*), void*, ThreadHandle*, uint32_t* error) {
    *error = 0;
    return false;
}
void platformJoinThread(ThreadHandle) {}
void platformWaitForChange(std::atomic<uint32_t>*, uint32_t) {}
void platformWakeWaiters(std::atomic<uint32_t>*) {}

void fatalNoBlobHeader() {
    throw ArchiveFault("the archive's header or file table is damaged");
}

void fatalError(const char*) {
    throw ArchiveFault("the archive's compressed stream cannot be decoded");
}
