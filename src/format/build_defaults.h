// The defaults of the build-time strings: the packer writes them when no option overrides them.
#pragma once

#define BRALIX_DEFAULT_SPEC_WINDOWS u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"
#define BRALIX_DEFAULT_SPEC_POSIX u"{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}"
#define BRALIX_DEFAULT_COMPANY u"Bralix"
#define BRALIX_DEFAULT_PRODUCT u"Bralix Onefile Application"
#define BRALIX_DEFAULT_VERSION u"1.4.0"
