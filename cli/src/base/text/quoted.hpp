#pragma once
// The "quoted" form of a value in messages. Call it qualified (`tavrel::quoted`): an unqualified
// call with a std::string argument finds std::quoted.

#include <string>
#include <string_view>

namespace tavrel {

/// `text` between double quotes with backslash escapes for the double quote, the backslash and
/// control characters (\n, \r, \t, \0), and \u{hex} for every other character that does not
/// show as itself (other controls, format characters such as U+200B and U+202E, U+2028 and
/// U+2029, private use, noncharacters); every other character as it stands.
std::string quoted(std::string_view text);

}  // namespace tavrel
