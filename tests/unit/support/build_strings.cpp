// What loadCarriedData finds in a real launcher: an empty archive, the default spec and build-time
// strings of a test product, which the tests' expectations name.
#include "format/build_defaults.h"
#include "platform/platform.h"

#include <cstdint>

namespace {
// An empty table's check is zero, like its sizes.
const unsigned char EMPTY_ARCHIVE[20] = {0};
} // namespace

const unsigned char* attachedBlobData = EMPTY_ARCHIVE;
uint64_t attachedBlobSize = sizeof EMPTY_ARCHIVE;
#if BRALIX_WINDOWS
const char16_t* targetDirectorySpec = BRALIX_DEFAULT_SPEC_WINDOWS;
#else
const char16_t* targetDirectorySpec = BRALIX_DEFAULT_SPEC_POSIX;
#endif
const char16_t* buildCompany = u"Bralix";
const char16_t* buildProduct = u"Bralix Onefile Application";
const char16_t* buildVersion = u"1.4.0";
const char16_t* buildArchiveId = u"0123456789abcdef";
unsigned char buildKeepsCache = 0;
