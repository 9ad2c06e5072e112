// What only the tests call beyond platform.h: the launcher never includes this header.
#pragma once

#include "platform.h"

// The last system error number of the calling thread (GetLastError / errno).
uint32_t platformLastError();

// The runtime's view of a variable: _wgetenv / getenv, converted. False when unset.
bool platformRuntimeEnvironment(const char16_t* name, char16_t* out, uint32_t capacity);

// Attributes for a test's checks, with QUERY_FAILED when they cannot be read.
constexpr uint32_t QUERY_FAILED = 0xFFFFFFFEu;
inline uint32_t attributesOf(const char16_t* path) {
    uint32_t attributes = 0;
    return platformFileAttributes(path, &attributes) == 0 ? attributes : QUERY_FAILED;
}
inline uint32_t entryAttributesOf(FolderCursor cursor, const char16_t* name) {
    uint32_t attributes = 0;
    return platformEntryAttributes(cursor, name, &attributes) == 0 ? attributes : QUERY_FAILED;
}

// Whether the process ended within the time; false on a failure too.
inline bool endsWithin(ProcessHandle process, uint32_t milliseconds) {
    bool ended = false;
    return platformWaitProcess(process, milliseconds, &ended) == 0 && ended;
}
// A second handle on the process, 0 when there is none.
inline ProcessHandle duplicateOf(ProcessHandle process) {
    ProcessHandle copy = 0;
    return platformDuplicateProcess(process, &copy) == 0 ? copy : 0;
}
