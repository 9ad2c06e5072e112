// What the Windows side offers its own tests beyond platform.h.
#pragma once

#include "../platform.h"

// platformMakePrivateDirectory with the integrity label chosen instead of read from the token
// (0: none; else a mandatory label at that level, no write up, inherited by everything inside).
PrivateDirectoryResult makeLabelledPrivateDirectory(const char16_t* path, uint32_t labelLevel, uint32_t* error);
