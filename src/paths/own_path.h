// The executable's own path in the forms the role decision and the environment protocol compare.
#pragma once

#include <cstdint>

// The final path of an existing file, without a \\?\ or \\?\UNC\ prefix; the path stays as it is
// when the system cannot resolve it.
void resolveFinalPath(char16_t* path, uint32_t capacity);
// The folder part in its short form (Windows 8.3 names), the last component kept.
void shortenPath(char16_t* path, uint32_t capacity);
// The own path as the system reports it, resolved, then shortened: what a child compares its
// parent's path with.
const char16_t* ownNormalizedPath();
// The own path resolved only, not shortened; its length in units.
uint32_t ownResolvedLength();
