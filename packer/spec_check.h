// The per-run folder spec, checked as the launcher will expand it.
#pragma once

#include <string>

struct BuildStrings {
    std::u16string spec;
    std::u16string company;
    std::u16string product;
    std::u16string version;
};

// Throws InputError for a spec the launcher could not expand or must not use: an unknown or empty
// placeholder name, a '}' outside a placeholder, fixed text alone longer than the launcher's paths, a
// "." or ".." component, or no placeholder that makes the folder differ between runs. For a launcher
// that keeps its folder (cache), the reverse: a value made anew by each run is refused, and
// {ARCHIVE_ID} is required, so that another archive never takes over the folder of this one. Warns
// when text between braces would be dropped.
void checkSpec(const BuildStrings& strings, bool cache);
