#include "../platform.h"
#include "wide.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

uint32_t platformGetEnvironment(const char16_t* name, char16_t* out, uint32_t capacity) {
    return GetEnvironmentVariableW(asWide(name), asWide(out), capacity);
}

void platformSetEnvironment(const char16_t* name, const char16_t* value) {
    SetEnvironmentVariableW(asWide(name), value == nullptr ? nullptr : asWide(value));
}

void platformPutRuntimeEnvironment(const char16_t* entry) {
    _wputenv(asWide(entry));
}

typedef int(__cdecl* RuntimePutEnvironment)(const wchar_t*);

void platformPutModuleEnvironment(const char16_t* moduleName, const char16_t* entry) {
    // Only a runtime that is already loaded has a copy to update; loading one here would be wrong.
    HMODULE runtime = GetModuleHandleW(asWide(moduleName));
    if (runtime == nullptr) {
        return;
    }
    FARPROC put = GetProcAddress(runtime, "_wputenv");
    if (put != nullptr) {
        reinterpret_cast<RuntimePutEnvironment>(reinterpret_cast<void (*)()>(put))(asWide(entry));
    }
}

bool platformRuntimeEnvironment(const char16_t* name, char16_t* out, uint32_t capacity) {
    const wchar_t* value = _wgetenv(asWide(name));
    if (value == nullptr) {
        return false;
    }
    size_t length = wcslen(value);
    if (length >= capacity) {
        return false;
    }
    wmemcpy(asWide(out), value, length + 1);
    return true;
}

int platformWidenByte(char byte, char16_t* out) {
    const char narrow[2] = {byte, '\0'};
    wchar_t wide[2] = {L'\0', L'\0'};
    size_t count = mbstowcs(wide, narrow, 2);
    if (count == static_cast<size_t>(-1)) {
        return -1;
    }
    *out = static_cast<char16_t>(wide[0]);
    return static_cast<int>(count);
}

int32_t platformParseLong(const char16_t* text, const char16_t** end, bool* outOfRange) {
    wchar_t* parsedEnd = nullptr;
    errno = 0;
    long value = wcstol(asWide(text), &parsedEnd, 10);
    *outOfRange = errno == ERANGE;
    *end = asUtf16(parsedEnd);
    return static_cast<int32_t>(value);
}

bool platformIsDigit(char16_t c) {
    return iswctype(static_cast<wint_t>(c), _DIGIT) != 0;
}
