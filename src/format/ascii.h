// ASCII case: the only case that the launcher's own names (placeholders, device names, ".exe") ignore.
#pragma once

inline constexpr char16_t asciiUpper(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}
