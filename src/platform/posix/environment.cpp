#include "posix.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

// The value as the C library holds it; nullptr when unset or when the name cannot be converted.
const char* lookUp(const char16_t* name) {
    char narrow[NARROW_PATH_CAPACITY];
    if (!narrowText(name, narrow, sizeof narrow))
        return nullptr;
    return getenv(narrow);
}

} // namespace

PlatformError platformGetEnvironment(const char16_t* name, char16_t* out, uint32_t capacity,
                                     uint32_t* length) {
    *length = 0;
    const char* value = lookUp(name);
    if (value == nullptr || value[0] == 0)
        return 0;
    *length = widenInto(value, strlen(value), out, capacity);
    return *length >= capacity ? ERROR_DOES_NOT_FIT : 0;
}

PlatformError platformSetEnvironment(const char16_t* name, const char16_t* value) {
    char narrowName[NARROW_PATH_CAPACITY];
    if (!narrowText(name, narrowName, sizeof narrowName))
        return errno;
    if (value == nullptr)
        return unsetenv(narrowName) == 0 ? 0 : errno;
    char* narrowValue = narrowCopy(value);
    if (narrowValue == nullptr)
        return errno;
    PlatformError error = setenv(narrowName, narrowValue, 1) == 0 ? 0 : errno;
    free(narrowValue);
    return error;
}

// A POSIX process has one environment, which platformSetEnvironment has already changed.
PlatformError platformPutRuntimeEnvironment(const char16_t*) {
    return 0;
}

PlatformError platformPutModuleEnvironment(const char16_t*, const char16_t*) {
    return 0;
}

bool platformRuntimeEnvironment(const char16_t* name, char16_t* out, uint32_t capacity) {
    const char* value = lookUp(name);
    return value != nullptr && utf8ToUtf16(value, strlen(value), out, capacity) != SIZE_MAX;
}

int platformWidenByte(char byte, char16_t* out) {
    const char text[2] = {byte, 0};
    wchar_t wide[2] = {0, 0};
    size_t count = mbstowcs(wide, text, 2);
    if (count == static_cast<size_t>(-1))
        return -1;
    if (count > 0)
        *out = static_cast<char16_t>(wide[0]);
    return static_cast<int>(count);
}

// wcstol itself, over a wchar_t copy (one unit each, so the end maps back); its long has 64 bits
// here, so the result is clamped to 32 bits the way a 32-bit wcstol clamps it.
int32_t platformParseLong(const char16_t* text, const char16_t** end, bool* outOfRange) {
    *end = text;
    *outOfRange = false;
    size_t length = wideLength(text);
    wchar_t* wide = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (wide == nullptr)
        return 0;
    for (size_t i = 0; i <= length; i++)
        wide[i] = static_cast<wchar_t>(text[i]);
    wchar_t* stop = wide;
    errno = 0;
    long value = wcstol(wide, &stop, 10);
    *outOfRange = errno == ERANGE;
    *end = text + (stop - wide);
    free(wide);
    if (value > INT32_MAX || value < INT32_MIN) {
        *outOfRange = true;
        errno = ERANGE;
        return value > INT32_MAX ? INT32_MAX : INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

bool platformIsDigit(char16_t c) {
    return iswctype(static_cast<wint_t>(c), wctype("digit")) != 0;
}
