#include "../platform.h"

#include <windows.h>

// No fork: a folder still in use when the parent ends is left to the next run, which removes it
// once nobody holds its lock.
bool platformDetach(bool* detached, uint32_t* error) {
    *detached = false;
    *error = ERROR_NOT_SUPPORTED;
    return false;
}
