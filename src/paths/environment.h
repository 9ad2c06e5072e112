// The environment protocol between parent, child and packaged application.
#pragma once

#include "../format/limits.h"
#include "../format/variables.h"
#include "own_path.h"

#include <cstdint>

// A heap copy of the value, or nullptr when the variable is missing, empty or longer than 32767 units.
char16_t* readEnvironment(const char16_t* name);
// Sets (or, for nullptr, removes) the variable in the process block and in every loaded runtime.
void setEnvironmentEverywhere(const char* name, const char16_t* value);
// Appends narrow text byte by byte; ends the process when it does not fit or a byte does not convert.
void appendNarrow(char16_t* buffer, const char* text, uint32_t capacity);
// readEnvironment of a narrow name.
char16_t* readEnvironmentNarrow(const char* name);
// A number the launcher wrote into a variable of its own: plain digits 0 to 9, within 32 bits; -1 for
// anything else (nullptr, blanks, a sign, too large), which names no process.
int32_t parsePlainNumber(const char16_t* value);
// BRALIX_ONEFILE_PARENT, read and checked once for the role and for {PID}.
struct ParentVariable {
    // The value as stored (a heap copy, the caller frees it), or nullptr when it is unset or empty.
    char16_t* text;
    // Nothing but the digits 0 to 9: the only form a parent writes, and the only one {PID} copies.
    bool plainDigits;
    // The parent's id, or -1 when the value names none.
    int32_t processId;
};
ParentVariable readParentVariable();
// Clears the identity values a parent makes anew, names this process as the parent and publishes its
// nesting depth (BRALIX_ONEFILE_DEPTH).
void prepareParentEnvironment(int32_t depth);
// The folder of the executable (its shortened path's folder) and the first argument, for the application.
void publishLaunchVariables(char16_t** argv, const OwnPath* own);
// The parent's last write before it starts its child: the mark that child alone carries.
void markDirectChild();
// Reads the mark this process was started with and takes it out of the environment; nullptr when
// there was none (a heap copy otherwise).
char16_t* takeDirectChildMark();
