#pragma once
// The "quoted" form of a value in messages.

#include <string>
#include <string_view>

namespace tavrel::kit {

/// `text` between double quotes with backslash escapes for the double quote, the backslash and
/// control characters (\n, \r, \t, \0, else \u{hex}); every other character as it stands.
std::string quoted(std::string_view text);

}  // namespace tavrel::kit
