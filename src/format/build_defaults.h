// The defaults of the build-time strings: the packer writes them when no option overrides them.
// They name nothing of ours: a packed application is not our product.
#pragma once

#define BRALIX_DEFAULT_SPEC_WINDOWS u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"
#define BRALIX_DEFAULT_SPEC_POSIX u"{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}"
// A --cache launcher's folder: one per product and archive, kept between runs.
#define BRALIX_DEFAULT_CACHE_SPEC_WINDOWS u"{CACHE_DIR}\\bralix\\{PRODUCT}-{ARCHIVE_ID}"
#define BRALIX_DEFAULT_CACHE_SPEC_POSIX u"{CACHE_DIR}/bralix/{PRODUCT}-{ARCHIVE_ID}"
// The product defaults to the output file's base name, which only the packer knows.
#define BRALIX_DEFAULT_COMPANY u""
#define BRALIX_DEFAULT_VERSION u"0.0.0.0"
