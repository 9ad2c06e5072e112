/*
 * Formats a greeting into the caller's buffer, cut to fit capacity.
 */
#include "greet.h"

#include <stdio.h>

int greet(const char* name, char* out, int capacity) {
    return snprintf(out, (size_t)capacity, "greet library says: hello, %s!", name);
}
