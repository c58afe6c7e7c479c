// The SQL Server quoting both converters use; compiled into the program and the EDMX module.

#include "cli/src/pack/pack.hpp"

namespace tavrel::pack {

std::string bracketed(std::string_view name) {
  std::string text = "[";
  for (char c : name) text += c == ']' ? "]]" : std::string(1, c);
  return text + "]";
}

std::string literal_text(std::string_view text) {
  std::string doubled;
  for (char c : text) doubled += c == '\'' ? "''" : std::string(1, c);
  return doubled;
}

}  // namespace tavrel::pack
