#include "environment.h"

#include "../diagnostics/fatal.h"
#include "../format/limits.h"
#include "../platform/platform.h"
#include "own_path.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each of these runtimes keeps an environment table of its own, so code linked to one of them
// would go on seeing the old value if only the process block changed.
const char16_t* const runtimeLibraryNames[] = {u"ucrtbase.dll", u"msvcrt.dll",   u"msvcr80.dll",
                                               u"msvcr90.dll",  u"msvcr100.dll", u"msvcr110.dll",
                                               u"msvcr120.dll"};

// A runtime may keep the entry text it was given, so entries are never released. Each one also
// records the one before it, which keeps them all reachable for leak checkers.
struct KeptEntry {
    KeptEntry* previous; // the text follows
};
KeptEntry* lastKeptEntry = nullptr;

// Builds "NAME=value" behind its list header in one allocation, so the returned pointer must not
// go to free. A null value leaves "NAME=", which the Windows runtimes take as a removal; for the
// name "A" that is 1 + 0 + 2 = 3 units with the NUL.
char16_t* makeEntryText(const char16_t* name, const char16_t* value) {
    size_t nameLength = wideLength(name);
    size_t valueLength = value == nullptr ? 0 : wideLength(value);
    size_t units = nameLength + valueLength + 2;
    KeptEntry* kept = static_cast<KeptEntry*>(malloc(sizeof(KeptEntry) + units * sizeof(char16_t)));
    if (kept == nullptr)
        return nullptr;
    kept->previous = lastKeptEntry;
    lastKeptEntry = kept;
    char16_t* text = reinterpret_cast<char16_t*>(kept + 1);
    memcpy(text, name, nameLength * sizeof(char16_t));
    text[nameLength] = u'=';
    // The guard keeps a null value away from memcpy, which may not be given one even for zero
    // bytes.
    if (valueLength > 0)
        memcpy(text + nameLength + 1, value, valueLength * sizeof(char16_t));
    text[nameLength + 1 + valueLength] = 0;
    return text;
}

} // namespace

char16_t* readEnvironment(const char16_t* name) {
    char16_t* value = static_cast<char16_t*>(malloc(VARIABLE_VALUE_CAPACITY * sizeof(char16_t)));
    if (value == nullptr)
        return nullptr;
    uint32_t length = 0;
    char16_t* copy = nullptr;
    if (platformGetEnvironment(name, value, VARIABLE_VALUE_CAPACITY, &length) == 0 && length != 0) {
        value[length] = 0;
        copy = wideDuplicate(value);
    }
    free(value);
    return copy;
}

char16_t* readEnvironmentNarrow(const char* name) {
    char16_t wideName[VARIABLE_NAME_CAPACITY] = {};
    appendNarrow(wideName, name, VARIABLE_NAME_CAPACITY);
    return readEnvironment(wideName);
}

int32_t parsePlainNumber(const char16_t* value) {
    if (value == nullptr || *value == 0)
        return -1;
    for (const char16_t* p = value; *p != 0; p++)
        if (*p < u'0' || *p > u'9')
            return -1;
    const char16_t* end = nullptr;
    bool outOfRange = false;
    int32_t number = platformParseLong(value, &end, &outOfRange);
    return !outOfRange && *end == 0 ? number : -1;
}

ParentVariable readParentVariable() {
    ParentVariable parent = {readEnvironmentNarrow(PARENT_VARIABLE), true, -1};
    if (parent.text == nullptr)
        return parent;
    for (const char16_t* p = parent.text; *p != 0; p++)
        if (*p < u'0' || *p > u'9')
            parent.plainDigits = false;
    if (parent.plainDigits)
        parent.processId = parsePlainNumber(parent.text);
    return parent;
}

void setEnvironmentEverywhere(const char* name, const char16_t* value) {
    char16_t wideName[VARIABLE_NAME_CAPACITY] = {};
    appendNarrow(wideName, name, VARIABLE_NAME_CAPACITY);
    // Best effort, as each copy is: a value the system refuses leaves the variable as it was, which
    // the child then sees.
    platformSetEnvironment(wideName, value);
    // Without memory for the entry the runtimes keep their old copy; the block, which a child
    // inherits, is already set.
    char16_t* entry = makeEntryText(wideName, value);
    if (entry == nullptr)
        return;
    // The same text is handed to several runtimes, so it must not be changed afterwards.
    platformPutRuntimeEnvironment(entry);
    for (const char16_t* library : runtimeLibraryNames)
        platformPutModuleEnvironment(library, entry);
}

// Continues at the buffer's NUL, so a new buffer has to be zeroed first.
void appendNarrow(char16_t* buffer, const char* text, uint32_t capacity) {
    uint32_t length = wideLength(buffer);
    for (const char* byte = text; *byte != 0; byte++) {
        char16_t wide = 0;
        if (platformWidenByte(*byte, &wide) != 1)
            abortLauncher();
        // Keeps one unit for the NUL: with a capacity of 4, a third character still goes in at
        // index 2, and a fourth ends the process.
        if (length + 1 >= capacity)
            abortLauncher();
        buffer[length++] = wide;
        buffer[length] = 0;
    }
}

namespace {

void setNumber(const char* name, long value) {
    char narrow[128];
    snprintf(narrow, sizeof narrow, "%ld", value);
    char16_t wide[128] = {};
    appendNarrow(wide, narrow, sizeof wide / sizeof wide[0]);
    setEnvironmentEverywhere(name, wide);
}

} // namespace

// Has to run before a spec with identity placeholders is expanded: inherited values would
// otherwise be reused, and {PID} reads the parent variable set here.
void prepareParentEnvironment(int32_t depth) {
    setEnvironmentEverywhere(START_VARIABLE, nullptr);
    setEnvironmentEverywhere(TIME_US_VARIABLE, nullptr);
    setEnvironmentEverywhere(RANDOM_VARIABLE, nullptr);
    setEnvironmentEverywhere(SIBLING_VARIABLE, nullptr);
    setEnvironmentEverywhere(DIRECT_CHILD_VARIABLE, nullptr);
    setNumber(PARENT_VARIABLE, static_cast<long>(platformProcessId()));
    setNumber(DEPTH_VARIABLE, depth);
}

void publishLaunchVariables(char16_t** argv, const OwnPath* own) {
    if (own->shortened[0] == 0)
        abortLauncher();
    char16_t executableDirectory[OWN_PATH_CAPACITY];
    wideCopy(executableDirectory, OWN_PATH_CAPACITY, own->shortened);
    int32_t cut = wideFindLast(executableDirectory, PATH_SEPARATOR);
    if (cut >= 0)
        executableDirectory[cut] = 0;
    setEnvironmentEverywhere(DIRECTORY_VARIABLE, executableDirectory);
    // A POSIX program may be started with no argument at all; then there is no first one to pass on.
    const char16_t* first = argv == nullptr ? nullptr : argv[0];
    // A null first argument removes the variable, so a value inherited from an outer launcher does
    // not reach the application.
    setEnvironmentEverywhere(ORIGINAL_ARGV0_VARIABLE, first);
}

void markDirectChild() {
    setNumber(DIRECT_CHILD_VARIABLE, static_cast<long>(platformProcessId()));
}

char16_t* takeDirectChildMark() {
    char16_t* mark = readEnvironmentNarrow(DIRECT_CHILD_VARIABLE);
    // Removed at once, so that processes started from here do not inherit it and pass for the
    // direct child.
    if (mark != nullptr)
        setEnvironmentEverywhere(DIRECT_CHILD_VARIABLE, nullptr);
    return mark;
}
