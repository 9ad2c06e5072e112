#include "../diagnostics/fatal.h"
#include "../paths/environment.h"
#include "../paths/own_path.h"
#include "../paths/text.h"
#include "launcher.h"

#include <cstdlib>

namespace {

const char* const PARENT_ENDED = "Error, the launcher that started this instance has ended.";

// The number in a variable of ours, or -1 when it is missing or not a whole number.
int32_t readNumber(const char* name) {
    char16_t* value = readEnvironmentNarrow(name);
    int32_t number = parsePlainNumber(value);
    free(value);
    return number;
}

// Whether this process is the one its parent started: the parent marked it with its own id.
bool markedBy(int32_t processId) {
    char16_t* mark = takeDirectChildMark();
    bool marked = processId > 0 && parsePlainNumber(mark) == processId;
    free(mark);
    return marked;
}

} // namespace

// A parent whose path its own child cannot read (not dumpable, another user's, OpenProcess refused)
// would make that child a parent too, and so on without end: the child stops instead.
//
// The child its parent started is tied to that parent before it looks at anything else: a parent that
// dies later takes it along, one that has died already is found gone here, and the child ends instead
// of taking the parent's place. An instance the application started carries no mark and no tie.
bool decideRole() {
    ParentVariable parent = readParentVariable();
    free(parent.text);
    int32_t processId = parent.processId;
    bool marked = markedBy(processId);
    if (marked && !platformTieToParent(static_cast<uint32_t>(processId)))
        fatalMessage(PARENT_ENDED);
    // No process is its own parent; taken for one, it would load from a folder nobody made.
    if (processId == -1 || static_cast<uint32_t>(processId) == platformProcessId())
        return false;
    run.parentId = static_cast<uint32_t>(processId);
    char16_t parentModulePath[PARENT_PATH_CAPACITY];
    PlatformError error = platformProcessExecutablePath(static_cast<uint32_t>(processId), parentModulePath,
                                                        PARENT_PATH_CAPACITY);
    if (error != 0) {
        uint32_t parent = platformParentProcessId();
        // 0 is no process: Wine names no parent for a program started from the Unix side.
        if (parent != 0 && static_cast<uint32_t>(processId) == parent) {
            // A parent on its way out has no path any more, and is about to take this process along.
            if (marked && error == ERROR_PROCESS_GONE)
                fatalMessage(PARENT_ENDED);
            fatalSystemError("Error, couldn't launch child", error);
        }
        return false;
    }
    resolveProcessPath(parentModulePath, PARENT_PATH_CAPACITY);
    shortenPath(parentModulePath, PARENT_PATH_CAPACITY);
    return wideEqual(parentModulePath, run.ownPath.normalized);
}

// Checked in every form the child goes through: the raw path it reads, the resolved one (which must
// fit the same buffer) and the shortened one it compares.
bool childCanRecognizeParent() {
    const OwnPath* own = &run.ownPath;
    return own->reportedLength > 0 && own->reportedLength < PARENT_PATH_CAPACITY &&
           own->resolvedLength < PARENT_PATH_CAPACITY && wideLength(own->normalized) < PARENT_PATH_CAPACITY;
}

int32_t inheritedNestingDepth() {
    int32_t depth = readNumber(DEPTH_VARIABLE);
    return depth < 0 ? 0 : depth;
}
