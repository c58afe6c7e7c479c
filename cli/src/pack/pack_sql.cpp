// The SQL Server quoting both converters use; compiled into the program and the EDMX module.

#include "cli/src/pack/pack.hpp"

namespace tavrel::pack {

namespace {

// `text` with each `quote` in it doubled, appended to `out`.
void append_doubled(std::string& out, std::string_view text, char quote) {
  for (std::size_t at = 0; at < text.size();) {
    const auto next = text.find(quote, at);
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      return;
    }
    out.append(text.substr(at, next + 1 - at));
    out.push_back(quote);
    at = next + 1;
  }
}

}  // namespace

void append_bracketed(std::string& out, std::string_view name) {
  out.push_back('[');
  append_doubled(out, name, ']');
  out.push_back(']');
}

void append_literal_text(std::string& out, std::string_view text) { append_doubled(out, text, '\''); }

std::string bracketed(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  append_bracketed(text, name);
  return text;
}

std::string literal_text(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size());
  append_literal_text(doubled, text);
  return doubled;
}

}  // namespace tavrel::pack
