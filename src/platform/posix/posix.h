// What the POSIX files share: the crossing between the launcher's UTF-16 and the UTF-8 bytes of the
// system calls, and the argument vector that main received.
#pragma once

#include "../../format/limits.h"
#include "../platform.h"
#include "../utf.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// Every path the launcher hands over fits in OWN_PATH_CAPACITY units, and a unit takes three bytes at
// most.
constexpr size_t NARROW_PATH_CAPACITY = 3 * OWN_PATH_CAPACITY + 1;

// Converts a text for a system call, giving back the bytes a name carried that were not UTF-8.
// False, with errno ENAMETOOLONG, when it does not fit.
inline bool narrowText(const char16_t* text, char* out, size_t capacity) {
    if (utf16ToUtf8(text, out, capacity, true) != SIZE_MAX)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

// A file or process handle is the descriptor plus one, so that descriptor 0 stays apart from "none".
inline int descriptorOf(uintptr_t handle) {
    return static_cast<int>(handle) - 1;
}
inline uintptr_t handleOf(int descriptor) {
    return static_cast<uintptr_t>(descriptor) + 1;
}

// A heap copy in UTF-8, released with free; nullptr (errno ENOMEM) when memory is short.
inline char* narrowCopy(const char16_t* text) {
    size_t capacity = 3 * wideLength(text) + 1;
    char* copy = static_cast<char*>(malloc(capacity));
    if (copy == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    utf16ToUtf8(text, copy, capacity, true);
    return copy;
}

// GetXxxW's contract for bytes the system gave: the units written without the NUL when they fit,
// otherwise the size needed with the NUL and nothing usable in out.
inline uint32_t widenInto(const char* bytes, size_t length, char16_t* out, uint32_t capacity) {
    size_t written = utf8ToUtf16(bytes, length, out, capacity);
    if (written != SIZE_MAX)
        return static_cast<uint32_t>(written);
    size_t needed = utf8ToUtf16Length(bytes, length) + 1;
    return needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed);
}

// Sends a signal to a child the launcher started; false when it could not be sent.
bool signalProcess(ProcessHandle process, int signalNumber);

// main's argument vector as UTF-16, kept twice: the launcher's own, which nobody changes, and the
// one platformCommandLineArguments hands out for the child, whose first element the launcher
// replaces. With argc 0 both hold only the terminating null pointer. The vector itself is kept too,
// for the byte entry. False when memory is short.
bool keepArguments(int argc, char** argv);
extern int32_t keptArgumentCount;
extern char** keptArgumentBytes;
extern char16_t** launcherArguments;
extern char16_t** childArguments;

// console.cpp: job control between the launcher's process group and its child's own. Once the child
// has started (its id is its group's): the terminal goes to the child's group when the launcher's
// group has it.
void startJobControl(int child);
// The child stopped by this signal: for a job control stop the terminal comes back, and the launcher
// stops likewise until it is continued (which continues the child's group again).
void stopWithChild(int stopSignal);
// The child has ended: the terminal comes back to the launcher's group if the child's group had it,
// and the child's group is no longer signalled.
void endJobControl();
