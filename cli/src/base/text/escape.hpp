#pragma once
// Escaping a text for use between double quotes (labels, quoted values in generated lines).

#include <string>
#include <string_view>

namespace tavrel {

/// "\" becomes "\\", a double quote becomes \", a line feed becomes one space; carriage returns
/// and tabs are kept.
std::string escape_quotes(std::string_view text);

}  // namespace tavrel
