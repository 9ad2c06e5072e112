// What the Windows side offers its own tests beyond platform.h.
#pragma once

#include "../platform.h"

// platformMakePrivateDirectory with the integrity label chosen instead of read from the token
// (0: none; else a mandatory label at that level, no write up, inherited by everything inside).
PlatformError makeLabelledPrivateDirectory(const char16_t* path, uint32_t labelLevel);

// What an entry on the way to a run's folder is: a folder, where others may add entries of their
// own, or a link (junction, symbolic link), which nobody else may write to at all.
enum WayEntryKind { WAY_FOLDER, WAY_LINK };
// Whether an entry on the way, with this owner and DACL (a PSID and an ACL*, nullptr for a NULL DACL),
// belongs to the user (the PSID `user`) or the administrator, and nobody else may rename, delete or
// replace what it holds, nor change who may. `wine`: the DACL is made from a Unix mode, where what
// Everyone is granted on a folder may be a sticky folder's.
bool isTrustedWayEntry(const void* owner, const void* dacl, const void* user, WayEntryKind kind, bool wine);
