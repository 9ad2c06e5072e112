// The launcher's archive reader (src/payload/blob.cpp, stream.cpp) runs inside the packer too, so that
// the packer reads an archive by the very rules the launcher does. Where the launcher ends the process
// on a fault, the packer throws ArchiveFault and goes on to report it.
#include "launcher_code.h"

#include "diagnostics/fatal.h"
#include "platform/platform.h"

const char* const MESSAGE_UNPACK_FAILED = "Error, couldn't unpack file to target path.";

// The packer decodes from its own mapping of the file, not from an executable's pages.
void platformReleaseReadOnlyPages(const void*, size_t) {}

void fatalNoBlobHeader() {
    throw ArchiveFault("the archive's header or file table is damaged");
}

void fatalError(const char*) {
    throw ArchiveFault("the archive's compressed stream cannot be decoded");
}
