#pragma once
// Cutting a text into lines the way program output is read everywhere: at line feeds, with a
// carriage return before the line feed dropped.

#include <istream>
#include <string>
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

/// One read of `read_input_line`: a line, the end of the input, or a failed read.
struct InputLine {
  enum class Kind { kLine, kEnd, kError };
  Kind kind = Kind::kEnd;
  /// The line without its line end (kLine only).
  std::string text;
};

/// Reads up to and including the next line feed. Nothing read is the end; a stream failure or
/// bytes that are not UTF-8 are an error. A final line feed is removed and then one carriage
/// return before it, unless the line was that line feed alone; a carriage return without a line
/// feed after it stays.
InputLine read_input_line(std::istream& in);

}  // namespace tavrel
