// Names Windows opens as a device instead of a file: one rule for the launcher, which refuses such a
// name in its table, and the packer, which refuses to carry one, so that nothing the packer writes is
// refused at run time. tests/cases/device_names.txt holds the cases both sides are tested with.
//
// Windows looks at the part of a component before its first dot, with trailing spaces (and the
// trailing dots and spaces of the whole name) ignored, in any letter case: "nul.txt", "Aux .c" and
// "COM1  " are devices, "AUX x.c" and "CONSOLE" are not.
#pragma once

#include "ascii.h"

#include <cstdint>

inline constexpr const char16_t* WINDOWS_DEVICE_NAMES[] = {u"CON", u"PRN",    u"AUX",
                                                           u"NUL", u"CONIN$", u"CONOUT$"};
// Followed by one digit: 0 to 9, or the superscripts one, two and three, which Windows counts as digits.
inline constexpr const char16_t* WINDOWS_NUMBERED_DEVICES[] = {u"COM", u"LPT"};

inline bool isWindowsDeviceDigit(char16_t unit) {
    return (unit >= u'0' && unit <= u'9') || unit == u'\u00B9' || unit == u'\u00B2' || unit == u'\u00B3';
}

// Whether the first units of the stem spell word in any ASCII case; the stem may be longer.
template <typename UnitAt> bool spellsDeviceWord(UnitAt unitAt, uint32_t stem, const char16_t* word) {
    uint32_t i = 0;
    for (; word[i] != 0; i++) {
        if (i == stem)
            return false;
        if (asciiUpper(unitAt(i)) != word[i])
            return false;
    }
    return true;
}

// unitAt(i) gives unit i of a path component of length units (no separator inside): a template, so
// that the launcher reads its unaligned table in place and the packer its strings.
template <typename UnitAt> bool isWindowsDeviceName(UnitAt unitAt, uint32_t length) {
    uint32_t stem = 0;
    while (stem < length && unitAt(stem) != u'.')
        stem++;
    while (stem > 0 && unitAt(stem - 1) == u' ')
        stem--;
    for (const char16_t* device : WINDOWS_DEVICE_NAMES) {
        uint32_t size = 0;
        while (device[size] != 0)
            size++;
        if (stem == size && spellsDeviceWord(unitAt, stem, device))
            return true;
    }
    for (const char16_t* prefix : WINDOWS_NUMBERED_DEVICES)
        if (stem == 4 && spellsDeviceWord(unitAt, stem, prefix) && isWindowsDeviceDigit(unitAt(3)))
            return true;
    return false;
}

inline bool isWindowsDeviceName(const char16_t* component, uint32_t length) {
    return isWindowsDeviceName([component](uint32_t i) { return component[i]; }, length);
}
