#include "text.h"

#include "../diagnostics/fatal.h"

#include <cstdlib>
#include <cstring>

bool wideEqual(const char16_t* a, const char16_t* b) {
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

void wideAppendUnits(char16_t* buffer, uint32_t capacity, const char16_t* units, uint32_t count) {
    uint32_t length = wideLength(buffer);
    // Summed in 64 bits so that it cannot wrap. With capacity 8 and length 3, 4 more units fit
    // beside the NUL and 5 abort.
    if (static_cast<uint64_t>(length) + count + 1 > capacity)
        abortLauncher();
    memcpy(buffer + length, units, count * sizeof(char16_t));
    buffer[length + count] = 0;
}

void wideAppend(char16_t* buffer, uint32_t capacity, const char16_t* text) {
    wideAppendUnits(buffer, capacity, text, wideLength(text));
}

void wideCopy(char16_t* buffer, uint32_t capacity, const char16_t* text) {
    if (capacity == 0)
        abortLauncher();
    // Cleared before text is measured, so text must not point into buffer.
    buffer[0] = 0;
    wideAppend(buffer, capacity, text);
}

int32_t wideFindLast(const char16_t* text, char16_t c) {
    // With -1 for no match, last + 1 is still the start of the last component.
    int32_t last = -1;
    for (int32_t i = 0; text[i] != 0; i++)
        if (text[i] == c)
            last = i;
    return last;
}

char16_t* wideDuplicate(const char16_t* text) {
    size_t bytes = (static_cast<size_t>(wideLength(text)) + 1) * sizeof(char16_t);
    char16_t* copy = static_cast<char16_t*>(malloc(bytes));
    if (copy != nullptr)
        memcpy(copy, text, bytes);
    return copy;
}
