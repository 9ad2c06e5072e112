// The placeholders of a target-directory spec: one table for the launcher that expands them and the
// packer that checks a spec before it is built in. Names match in any ASCII case.
#pragma once

#include "ascii.h"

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

// The entry for a name, in any ASCII case; nullptr when there is none.
inline const PlaceholderName* findPlaceholder(const char16_t* name) {
    for (const PlaceholderName& entry : PLACEHOLDER_NAMES) {
        const char16_t* a = name;
        const char16_t* b = entry.name;
        while (*a != 0 && asciiUpper(*a) == *b) {
            a++;
            b++;
        }
        if (*a == 0 && *b == 0)
            return &entry;
    }
    return nullptr;
}
