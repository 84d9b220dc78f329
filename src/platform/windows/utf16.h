// UTF-8, the program's own text form, to and from the UTF-16 of the
// Windows API. Only Windows code (the windows/ folders) includes this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace companion::platform {

// Invalid UTF-8 becomes U+FFFD. No value for a text holding a zero character,
// which a zero-terminated UTF-16 string could not carry whole.
std::optional<std::wstring> toWide(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view utf16);

}  // namespace companion::platform
