// The per-run folder spec, checked as the launcher will expand it.
#pragma once

#include <string>

struct BuildStrings {
    std::u16string spec;
    std::u16string company;
    std::u16string product;
    std::u16string version;
};

// Throws InputError for a spec the launcher could not expand: an unknown or empty placeholder name, a
// '}' outside a placeholder, or fixed text alone longer than the launcher's paths. Warns when no
// placeholder makes the folder differ between runs, and when text between braces would be dropped.
void checkSpec(const BuildStrings& strings);
