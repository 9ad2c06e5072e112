// The symbols that the packer's generated stub gives a real launcher: an empty archive, the default
// spec and build-time strings of a test product, which the tests' expectations name.
#include "format/build_defaults.h"
#include "platform/platform.h"

#include <cstdint>

// An empty table's check is zero, like its sizes.
extern "C" const unsigned char attachedBlobData[20] = {0};
extern "C" const uint64_t attachedBlobSize = 20;
#if BRALIX_WINDOWS
extern "C" const char16_t targetDirectorySpec[] = BRALIX_DEFAULT_SPEC_WINDOWS;
#else
extern "C" const char16_t targetDirectorySpec[] = BRALIX_DEFAULT_SPEC_POSIX;
#endif
extern "C" const char16_t buildCompany[] = u"Bralix";
extern "C" const char16_t buildProduct[] = u"Bralix Onefile Application";
extern "C" const char16_t buildVersion[] = u"1.4.0";
extern "C" const char16_t buildArchiveId[] = u"0123456789abcdef";
extern "C" const unsigned char buildKeepsCache = 0;
