/*
 * Reads and changes environment variables in two places: the process's own block, through Win32,
 * and the copies that C runtimes keep, through _wputenv and _wgetenv. A runtime's copy does not
 * follow SetEnvironmentVariableW, so each side has its own setter. The last functions lend the
 * runtime's own byte widening, number parsing and digit test to callers that hold UTF-16 text.
 */
#include "../platform.h"
#include "wide.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

// Read from the environment block rather than through GetEnvironmentVariableW: Wine's takes a value's
// length modulo 32768 units and so hands back the start of a longer value as if it were all of it.
// The answer is the one GetEnvironmentVariableW gives on Windows.
PlatformError platformGetEnvironment(const char16_t* name, char16_t* out, uint32_t capacity,
                                     uint32_t* length) {
    *length = 0;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const wchar_t* wideName = asWide(name);
    size_t nameLength = wcslen(wideName);
    PlatformError result = 0;
    // The block is a run of NUL-terminated NAME=value strings closed by an empty one, hence the
    // step of length + 1.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        size_t entryLength = wcslen(entry);
        // The length test comes first so that entry[nameLength] stays inside the entry. For PATH,
        // the entry PATHEXT=.COM fails because its unit 4 is E and not an equals sign.
        if (nameLength == 0 || entryLength <= nameLength || entry[nameLength] != L'=' ||
            CompareStringOrdinal(entry, static_cast<int>(nameLength), wideName, static_cast<int>(nameLength),
                                 TRUE) != CSTR_EQUAL) {
            continue;
        }
        size_t valueLength = entryLength - nameLength - 1;
        // On success the length excludes the NUL, but here it is the capacity needed, NUL
        // included: PATH=ab with capacity 2 reports 3.
        if (valueLength >= capacity) {
            *length = valueLength + 1 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(valueLength + 1);
            result = ERROR_DOES_NOT_FIT;
        } else if (valueLength != 0) {
            wmemcpy(asWide(out), entry + nameLength + 1, valueLength + 1);
            *length = static_cast<uint32_t>(valueLength);
        }
        break;
    }
    FreeEnvironmentStringsW(block);
    return result;
}

// A null value removes the variable.
PlatformError platformSetEnvironment(const char16_t* name, const char16_t* value) {
    return SetEnvironmentVariableW(asWide(name), value == nullptr ? nullptr : asWide(value)) ? 0
                                                                                             : GetLastError();
}

PlatformError platformPutRuntimeEnvironment(const char16_t* entry) {
    return _wputenv(asWide(entry)) == 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

typedef int(__cdecl* RuntimePutEnvironment)(const wchar_t*);

PlatformError platformPutModuleEnvironment(const char16_t* moduleName, const char16_t* entry) {
    // Only a runtime that is already loaded has a copy to update; loading one here would be wrong.
    HMODULE runtime = GetModuleHandleW(asWide(moduleName));
    if (runtime == nullptr) {
        return 0;
    }
    FARPROC put = GetProcAddress(runtime, "_wputenv");
    if (put == nullptr) {
        return GetLastError();
    }
    int result = reinterpret_cast<RuntimePutEnvironment>(reinterpret_cast<void (*)()>(put))(asWide(entry));
    return result == 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

// Writes out only when it returns true; an absent value and one that does not fit with its NUL
// both give false.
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

// Returns 1 for a character, 0 for the NUL byte and -1 for a byte that is no character by itself
// in the runtime's locale.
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
    // wcstol sets errno on overflow but never clears it, so an old ERANGE would pass for a new
    // one.
    errno = 0;
    long value = wcstol(asWide(text), &parsedEnd, 10);
    *outOfRange = errno == ERANGE;
    *end = asUtf16(parsedEnd);
    // long has 32 bits on Windows, so the cast loses nothing: 2147483648 comes back as 2147483647
    // with outOfRange set.
    return static_cast<int32_t>(value);
}

bool platformIsDigit(char16_t c) {
    return iswctype(static_cast<wint_t>(c), _DIGIT) != 0;
}
