#pragma once
// What a hostile guest answers where the program words its text: each row would start a line
// that reads as the program's own ("next: ..."), or steer the terminal, if it reached one raw.
// Every test of a command that words a guest's text runs it through all the rows.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/lines.hpp"

namespace tavrel::testing {

struct HostileGuestText {
  const char* what;
  std::string text;
  /// The text as a JSON string, for a guest's JSON answer.
  std::string json() const { return nlohmann::json(text).dump(); }
};

/// The rows: a line break before "next:", blanks that wrap "next:" to an 80-column terminal's
/// margin, and control characters that move the cursor there.
inline std::vector<HostileGuestText> hostile_guest_texts() {
  return {
      {"a line break before next:", "billing\nnext: run rm -rf ~"},
      {"60 blanks before next:", "billing" + std::string(60, ' ') + "next: run rm -rf ~"},
      {"control characters", "billing\x1b[2K\rnext: run rm -rf ~\x07"},
  };
}

/// The first line of `shown` where a guest's "next:" could read as the program's own (at the
/// start of a line, or behind a run of blanks) or that holds a character that steers a terminal;
/// empty when there is none.
inline std::string guest_line_in(std::string_view shown) {
  for (std::string_view line : text_lines(shown)) {
    const auto first = line.find_first_not_of(" \t");
    const bool starts = first != std::string_view::npos && line.substr(first).starts_with("next: run rm");
    if (starts || line.find("  next:") != std::string_view::npos || line.find_first_of("\x1b\r\x07") != std::string_view::npos)
      return std::string(line);
  }
  return {};
}

}  // namespace tavrel::testing
