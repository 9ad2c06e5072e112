// The executable's own path in the forms the role decision and the environment protocol compare.
#pragma once

#include "../format/limits.h"

#include <cstdint>

// The executable's own path in every form the run compares or publishes, read once at the start.
struct OwnPath {
    // As the system reports it, empty when it cannot; a path longer than the buffer reports the
    // buffer's capacity as its length.
    char16_t reported[OWN_PATH_CAPACITY];
    uint32_t reportedLength;
    // Why the system could not report it (reportedLength 0).
    uint32_t readError;
    // The length of its final path, which a child's buffer must take.
    uint32_t resolvedLength;
    // Resolved, then shortened: what a child compares its parent's path with.
    char16_t normalized[OWN_PATH_CAPACITY];
    // Shortened only: the folder the application is told about.
    char16_t shortened[OWN_PATH_CAPACITY];
};

// The final path of an existing file, without a \\?\ or \\?\UNC\ prefix; the path stays as it is
// when the system cannot resolve it.
void resolveFinalPath(char16_t* path, uint32_t capacity);
// A process's path as the system reported it, resolved unless the system reports final paths.
void resolveProcessPath(char16_t* path, uint32_t capacity);
// The folder part in its short form (Windows 8.3 names), the last component kept.
void shortenPath(char16_t* path, uint32_t capacity);
void readOwnPath(OwnPath* own);
