// Bounded operations on NUL-terminated UTF-16 buffers. A capacity counts code units, NUL included;
// every operation that would overflow it ends the process abnormally.
#pragma once

#include "../platform/utf.h"

#include <cstdint>

bool wideEqual(const char16_t* a, const char16_t* b);
// Replaces the buffer's text.
void wideCopy(char16_t* buffer, uint32_t capacity, const char16_t* text);
// Appends to the text already in the buffer.
void wideAppend(char16_t* buffer, uint32_t capacity, const char16_t* text);
void wideAppendUnits(char16_t* buffer, uint32_t capacity, const char16_t* units, uint32_t count);
// Position of the last occurrence of c, or -1.
int32_t wideFindLast(const char16_t* text, char16_t c);
// A heap copy (released by the end of the process); nullptr when memory is short.
char16_t* wideDuplicate(const char16_t* text);
