#pragma once
// ASCII classes, case and white space: the digit, letter, hexadecimal and space tests, lowering,
// raising, comparing without regard to case, trimming white space and trailing slashes.
// Only A-Z and a-z change case; every other byte, UTF-8 included, is left as it is. Inline,
// because the masks use them in their inner loops.

#include <string>
#include <string_view>

namespace tavrel {

/// True for 0-9.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
/// True for a-z.
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
/// True for A-Z.
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
/// True for A-Z and a-z.
constexpr bool is_ascii_alpha(char c) { return is_ascii_lower(c) || is_ascii_upper(c); }
/// True for A-Z, a-z and 0-9.
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
/// True for 0-9, a-f and A-F.
constexpr bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
/// True for 0-9 and a-f, the digits of the hexadecimal digests and commit ids we compare.
constexpr bool is_lower_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
/// True for ASCII white space: space, tab, CR, LF, form feed and vertical tab.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

/// The byte with A-Z lowered to a-z.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

/// The byte with a-z raised to A-Z.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c & ~0x20) : c; }

/// The text without ASCII white space (space, tab, CR, LF, form feed, vertical tab) at either end.
constexpr std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

/// The text without ASCII white space at its end, as a block of lines becomes the last line's
/// end.
constexpr std::string_view trim_trailing_ascii_space(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

/// The text without the "/" characters at its end, as base addresses are compared and joined.
constexpr std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

/// The text with A-Z lowered to a-z.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

/// The text with a-z raised to A-Z.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

/// True when the texts are equal but for ASCII case.
constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

/// True when `text` starts with `prefix` but for ASCII case.
constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

/// A plain name: 1 to 200 bytes, an ASCII letter or digit first, then ASCII letters, digits,
/// "-", ".", "@" and "_" only (nothing a path, a shell or an option could read more into).
constexpr bool is_plain_name(std::string_view text) {
  if (text.empty() || text.size() > 200 || !is_ascii_alnum(text.front())) return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '@' && c != '_') return false;
  return true;
}

}  // namespace tavrel
