#pragma once
// Escaping a text for use between double quotes (labels, quoted values in generated lines), and
// the characters an XML 1.0 document may hold.

#include <string>
#include <string_view>

namespace tavrel {

/// "\" becomes "\\", a double quote becomes \", a line feed becomes one space; carriage returns
/// and tabs are kept.
std::string escape_quotes(std::string_view text);

/// `text` with every character an XML 1.0 document may not hold replaced by U+FFFD: the C0
/// controls but tab, line feed and carriage return, U+FFFE and U+FFFF, and each ill-formed
/// UTF-8 sequence. Every writer of XML passes outside text through it before its own quoting.
std::string xml_characters(std::string_view text);

}  // namespace tavrel
