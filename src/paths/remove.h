// Removal of a file, a link or a whole tree, never following a link out of it.
#pragma once

#include "../platform/platform.h"

// True when the path does not exist or every deletion succeeded. anchor: the one that holds the
// tree's folder, if any, which the walk may use when no descriptor is left.
bool removeTree(const char16_t* path, FolderAnchor anchor = 0);
