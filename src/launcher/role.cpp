#include "../diagnostics/fatal.h"
#include "../paths/environment.h"
#include "../paths/own_path.h"
#include "../paths/text.h"
#include "launcher.h"

#include <cstdlib>

namespace {

char16_t parentModulePath[PARENT_PATH_CAPACITY];

// The number in a variable of ours, or -1 when it is missing or not a whole number.
int32_t readNumber(const char* name) {
    char16_t* value = readEnvironmentNarrow(name);
    if (value == nullptr)
        return -1;
    const char16_t* end = nullptr;
    bool outOfRange = false;
    int32_t number = platformParseLong(value, &end, &outOfRange);
    bool isNumber = !outOfRange && end != value && *end == 0;
    free(value);
    return isNumber ? number : -1;
}

} // namespace

// A parent whose path its own child cannot read (not dumpable, another user's, OpenProcess refused)
// would make that child a parent too, and so on without end: the child stops instead.
bool decideRole() {
    int32_t processId = readNumber("BRALIX_ONEFILE_PARENT");
    // No process is its own parent; taken for one, it would load from a folder nobody made.
    if (processId == -1 || static_cast<uint32_t>(processId) == platformProcessId())
        return false;
    uint32_t error = 0;
    run.parentId = static_cast<uint32_t>(processId);
    if (!platformProcessExecutablePath(static_cast<uint32_t>(processId), parentModulePath,
                                       PARENT_PATH_CAPACITY, &error)) {
        uint32_t parent = platformParentProcessId();
        // 0 is no process: Wine names no parent for a program started from the Unix side.
        if (parent != 0 && static_cast<uint32_t>(processId) == parent)
            fatalSystemError("Error, couldn't launch child", error);
        return false;
    }
    resolveFinalPath(parentModulePath, PARENT_PATH_CAPACITY);
    shortenPath(parentModulePath, PARENT_PATH_CAPACITY);
    return wideEqual(parentModulePath, ownNormalizedPath());
}

// Checked in every form the child goes through: the raw path it reads, the resolved one (which must
// fit the same buffer) and the shortened one it compares.
bool childCanRecognizeParent() {
    char16_t rawPath[OWN_PATH_CAPACITY];
    uint32_t rawLength = platformOwnExecutablePath(rawPath, OWN_PATH_CAPACITY);
    return rawLength > 0 && rawLength < PARENT_PATH_CAPACITY && ownResolvedLength() < PARENT_PATH_CAPACITY &&
           wideLength(ownNormalizedPath()) < PARENT_PATH_CAPACITY;
}

int32_t inheritedNestingDepth() {
    int32_t depth = readNumber("BRALIX_ONEFILE_DEPTH");
    return depth < 0 ? 0 : depth;
}
