// The symbols that the packer's generated stub gives a real launcher: an empty archive and the default
// build-time strings.
#include "format/build_defaults.h"
#include "platform/platform.h"

#include <cstdint>

extern "C" const unsigned char attachedBlobData[16] = {0};
extern "C" const uint64_t attachedBlobSize = 16;
#if BRALIX_WINDOWS
extern "C" const char16_t targetDirectorySpec[] = BRALIX_DEFAULT_SPEC_WINDOWS;
#else
extern "C" const char16_t targetDirectorySpec[] = BRALIX_DEFAULT_SPEC_POSIX;
#endif
extern "C" const char16_t buildCompany[] = BRALIX_DEFAULT_COMPANY;
extern "C" const char16_t buildProduct[] = BRALIX_DEFAULT_PRODUCT;
extern "C" const char16_t buildVersion[] = BRALIX_DEFAULT_VERSION;
