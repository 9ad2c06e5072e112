#include "spec.h"

#include "../diagnostics/fatal.h"
#include "../format/limits.h"
#include "../format/placeholders.h"
#include "../platform/platform.h"
#include "identity.h"
#include "text.h"

namespace {

bool equalsIgnoringAsciiCase(const char16_t* wide, const char* narrow) {
    for (; *narrow != 0; wide++, narrow++)
        if (asciiUpper(*wide) != static_cast<char16_t>(*narrow))
            return false;
    return *wide == 0;
}

Placeholder lookUpPlaceholder(const SpecToken& token) {
    const PlaceholderName* entry = findPlaceholder(token.start, token.length);
    return entry == nullptr ? PLACEHOLDER_UNKNOWN : entry->placeholder;
}

// The trailing separators go from the output as a whole, so that an empty value also takes those
// of the literal text before it.
void trimTrailingSeparators(char16_t* output, char16_t separator) {
    uint32_t length = wideLength(output);
    while (length > 0 && output[length - 1] == separator)
        output[--length] = 0;
}

// A temporary path that fails or does not fit fails the expansion: taken as empty, it would put the
// folder at the root of the file system.
bool appendTempValue(char16_t* output, uint32_t capacity) {
    uint32_t length = wideLength(output);
    uint32_t remaining = capacity - length;
    uint32_t written = 0;
    if (platformTempPath(output + length, remaining, &written) == 0 && written != 0)
        return true;
    output[length] = 0;
    return false;
}

bool appendFolderValue(char16_t* output, uint32_t capacity, int folder) {
    char16_t value[FOLDER_CAPACITY] = {};
    if (platformFolderPath(folder, value) != 0)
        return false;
    value[FOLDER_CAPACITY - 1] = 0;
    wideAppend(output, capacity, value);
    return true;
}

// The executable as the system knows it, the same in the parent and in the child: argv[0] would be
// whatever the user typed in the parent.
void appendProgramValue(char16_t* output, uint32_t capacity) {
    char16_t program[OWN_PATH_CAPACITY];
    uint32_t length = 0;
    if (platformOwnExecutablePath(program, OWN_PATH_CAPACITY, &length) != 0 || length == 0)
        abortLauncher();
    program[length] = 0;
    wideAppend(output, capacity, program);
}

void removeExeSuffix(char16_t* value) {
    uint32_t length = wideLength(value);
    if (length > 3 && equalsIgnoringAsciiCase(value + length - 4, ".EXE"))
        value[length - 4] = 0;
}

void cutAtLastSeparator(char16_t* value, char16_t separator) {
    int32_t last = wideFindLast(value, separator);
    if (last >= 0)
        value[last] = 0;
}

// One placeholder's value, made in a buffer of its own.
bool makeValue(char16_t* value, uint32_t capacity, Placeholder placeholder, char16_t separator) {
    switch (placeholder) {
    case PLACEHOLDER_UNKNOWN:
        return false;
    case PLACEHOLDER_TEMP:
        return appendTempValue(value, capacity);
    case PLACEHOLDER_HOME:
    case PLACEHOLDER_CACHE_DIR:
        return appendFolderValue(value, capacity,
                                 placeholder == PLACEHOLDER_HOME ? FOLDER_PROFILE : FOLDER_LOCAL_APPDATA);
    case PLACEHOLDER_PROGRAM:
        appendProgramValue(value, capacity);
        return true;
    case PLACEHOLDER_PROGRAM_BASE:
        appendProgramValue(value, capacity);
        removeExeSuffix(value);
        return true;
    case PLACEHOLDER_PROGRAM_DIR:
        appendProgramValue(value, capacity);
        cutAtLastSeparator(value, separator);
        return true;
    case PLACEHOLDER_PID:
        appendProcessIdValue(value, capacity);
        return true;
    case PLACEHOLDER_TIME:
        appendTimeValue(value, capacity);
        return true;
    case PLACEHOLDER_TIME_US:
        appendTimeMicrosecondsValue(value, capacity);
        return true;
    case PLACEHOLDER_RANDOM:
        appendRandomValue(value, capacity);
        return true;
    case PLACEHOLDER_COMPANY:
        wideAppend(value, capacity, buildCompany);
        return true;
    case PLACEHOLDER_PRODUCT:
        wideAppend(value, capacity, buildProduct);
        return true;
    case PLACEHOLDER_VERSION:
        wideAppend(value, capacity, buildVersion);
        return true;
    case PLACEHOLDER_ARCHIVE_ID:
        wideAppend(value, capacity, buildArchiveId);
        return true;
    }
    return false;
}

// Any one value fits this buffer; whether it fits the output is checked before it is appended, so
// that a value that does not (a long temporary folder) fails the expansion instead of ending the
// process without a word.
constexpr uint32_t VALUE_CAPACITY = OWN_PATH_CAPACITY;

bool appendValue(char16_t* output, uint32_t capacity, Placeholder placeholder, char16_t separator) {
    static char16_t value[VALUE_CAPACITY];
    value[0] = 0;
    if (!makeValue(value, VALUE_CAPACITY, placeholder, separator))
        return false;
    if (static_cast<uint64_t>(wideLength(output)) + wideLength(value) + 1 > capacity)
        return false;
    wideAppend(output, capacity, value);
    if (placeholder == PLACEHOLDER_TEMP || placeholder == PLACEHOLDER_HOME ||
        placeholder == PLACEHOLDER_CACHE_DIR)
        trimTrailingSeparators(output, separator);
    return true;
}

} // namespace

bool expandSpecWith(char16_t* output, const char16_t* spec, uint32_t capacity, char16_t separator) {
    if (capacity == 0)
        abortLauncher();
    output[0] = 0;
    uint32_t length = 0;
    SpecToken token;
    for (const char16_t* cursor = spec; nextSpecToken(&cursor, &token);) {
        if (token.kind == SPEC_PLACEHOLDER) {
            if (!appendValue(output, capacity, lookUpPlaceholder(token), separator))
                return false;
            length = wideLength(output);
        } else if (token.kind == SPEC_TEXT || token.kind == SPEC_STRAY_CLOSE) {
            // A '}' outside a placeholder is literal text like any other character.
            for (uint32_t i = 0; i < token.length; i++) {
                if (length + 1 >= capacity)
                    return false;
                output[length++] = token.start[i];
                output[length] = 0;
            }
        }
    }
    return true;
}

bool expandSpec(char16_t* output, const char16_t* spec, uint32_t capacity) {
    return expandSpecWith(output, spec, capacity, PATH_SEPARATOR);
}

bool hasDotComponent(const char16_t* path) {
    const char16_t* start = path;
    for (const char16_t* c = path;; c++) {
        if (*c == 0 || *c == PATH_SEPARATOR || (BRALIX_WINDOWS && *c == u'/')) {
            uint32_t length = static_cast<uint32_t>(c - start);
            if ((length == 1 && start[0] == u'.') || (length == 2 && start[0] == u'.' && start[1] == u'.'))
                return true;
            if (*c == 0)
                return false;
            start = c + 1;
        }
    }
}
