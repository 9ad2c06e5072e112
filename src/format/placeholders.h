// The placeholders of a target-directory spec: one table for the launcher that expands them and the
// packer that checks a spec before it is built in. Names match in any ASCII case.
#pragma once

#include "ascii.h"

#include <cstdint>

enum Placeholder {
    PLACEHOLDER_UNKNOWN,
    PLACEHOLDER_TEMP,
    PLACEHOLDER_HOME,
    PLACEHOLDER_CACHE_DIR,
    PLACEHOLDER_PROGRAM,
    PLACEHOLDER_PROGRAM_BASE,
    PLACEHOLDER_PROGRAM_DIR,
    PLACEHOLDER_PID,
    PLACEHOLDER_TIME,
    PLACEHOLDER_TIME_US,
    PLACEHOLDER_RANDOM,
    PLACEHOLDER_COMPANY,
    PLACEHOLDER_PRODUCT,
    PLACEHOLDER_VERSION,
    PLACEHOLDER_ARCHIVE_ID,
};

struct PlaceholderName {
    const char16_t* name;
    Placeholder placeholder;
    // A value made anew by each parent: a spec needs one so that two runs never share a folder.
    bool perRun;
    // A whole path, which may begin with a separator.
    bool path;
};

inline constexpr PlaceholderName PLACEHOLDER_NAMES[] = {
    {u"TEMP", PLACEHOLDER_TEMP, false, true},
    {u"HOME", PLACEHOLDER_HOME, false, true},
    {u"CACHE_DIR", PLACEHOLDER_CACHE_DIR, false, true},
    {u"PROGRAM", PLACEHOLDER_PROGRAM, false, true},
    {u"PROGRAM_BASE", PLACEHOLDER_PROGRAM_BASE, false, true},
    {u"PROGRAM_DIR", PLACEHOLDER_PROGRAM_DIR, false, true},
    {u"PID", PLACEHOLDER_PID, true, false},
    {u"TIME", PLACEHOLDER_TIME, true, false},
    {u"TIME_US", PLACEHOLDER_TIME_US, true, false},
    {u"RANDOM", PLACEHOLDER_RANDOM, true, false},
    {u"COMPANY", PLACEHOLDER_COMPANY, false, false},
    {u"PRODUCT", PLACEHOLDER_PRODUCT, false, false},
    {u"VERSION", PLACEHOLDER_VERSION, false, false},
    {u"FILE_VERSION", PLACEHOLDER_VERSION, false, false},
    {u"PRODUCT_VERSION", PLACEHOLDER_VERSION, false, false},
    // 16 hexadecimal digits of a hash of the whole archive, computed by the packer: the same for every
    // run of one launcher, another for another archive.
    {u"ARCHIVE_ID", PLACEHOLDER_ARCHIVE_ID, false, false},
};

// The entry for a name of length units, in any ASCII case; nullptr when there is none.
inline const PlaceholderName* findPlaceholder(const char16_t* name, uint32_t length) {
    for (const PlaceholderName& entry : PLACEHOLDER_NAMES) {
        uint32_t i = 0;
        while (i < length && entry.name[i] != 0 && asciiUpper(name[i]) == entry.name[i])
            i++;
        if (i == length && entry.name[i] == 0)
            return &entry;
    }
    return nullptr;
}

inline const PlaceholderName* findPlaceholder(const char16_t* name) {
    uint32_t length = 0;
    while (name[length] != 0)
        length++;
    return findPlaceholder(name, length);
}

// The pieces a spec reads as. What each side makes of them is its own: the launcher takes a stray '}'
// as text and drops a name cut short, the packer refuses the one and warns of the other.
enum SpecTokenKind {
    // Units without a brace.
    SPEC_TEXT,
    // "{NAME}".
    SPEC_PLACEHOLDER,
    // A '}' outside a placeholder.
    SPEC_STRAY_CLOSE,
    // "{NAME" cut short by another '{', which starts the next token.
    SPEC_RESTARTED,
    // "{NAME" cut short by the spec's end.
    SPEC_UNFINISHED,
};

struct SpecToken {
    SpecTokenKind kind;
    // The text, the '}', or the name after the '{'.
    const char16_t* start;
    uint32_t length;
};

// The token at *cursor of a NUL-terminated spec, moving the cursor past it; false at the end.
inline bool nextSpecToken(const char16_t** cursor, SpecToken* token) {
    const char16_t* c = *cursor;
    if (*c == 0)
        return false;
    if (*c == u'}') {
        *token = {SPEC_STRAY_CLOSE, c, 1};
        *cursor = c + 1;
        return true;
    }
    if (*c != u'{') {
        const char16_t* end = c;
        while (*end != 0 && *end != u'{' && *end != u'}')
            end++;
        *token = {SPEC_TEXT, c, static_cast<uint32_t>(end - c)};
        *cursor = end;
        return true;
    }
    const char16_t* name = c + 1;
    const char16_t* end = name;
    while (*end != 0 && *end != u'{' && *end != u'}')
        end++;
    uint32_t length = static_cast<uint32_t>(end - name);
    if (*end == u'}') {
        *token = {SPEC_PLACEHOLDER, name, length};
        *cursor = end + 1;
    } else {
        *token = {*end == 0 ? SPEC_UNFINISHED : SPEC_RESTARTED, name, length};
        *cursor = end;
    }
    return true;
}
