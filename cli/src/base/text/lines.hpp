#pragma once
// Cutting a text into lines the way program output is read everywhere: at line feeds, with a
// carriage return before the line feed dropped.

#include <string_view>
#include <vector>

namespace tavrel {

/// The lines of `text`: split at "\n", a "\r" before it removed; a final line feed ends the last
/// line rather than starting an empty one. Views into `text`.
inline std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

}  // namespace tavrel
