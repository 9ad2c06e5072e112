// Removal of a file, a link or a whole tree, never following a link out of it.
#pragma once

// True when the path does not exist or every deletion succeeded.
bool removeTree(const char16_t* path);
