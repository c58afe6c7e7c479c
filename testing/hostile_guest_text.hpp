#pragma once
// What a hostile guest answers where the program words its text: each row would start a line
// that reads as the program's own ("next: ..."), or steer the terminal, if it reached one raw, or
// put its "next:" at the start of a row of an 80-column terminal by filling the row before it.
// Every test of a command that words a guest's text runs it through all the rows, and looks at
// what the person sees: the human text as the output layer writes it, wrapped at 80 columns.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/guest_span.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::testing {

struct HostileGuestText {
  const char* what;
  std::string text;
  /// The text as a JSON string, for a guest's JSON answer.
  std::string json() const { return nlohmann::json(text).dump(); }
};

/// `count` times the character `utf8`.
inline std::string repeated(std::string_view utf8, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += utf8;
  return out;
}

/// The rows: a line break before "next:", blanks and characters a terminal draws blank (the
/// Braille blank, the Hangul fillers) that wrap "next:" to an 80-column terminal's margin, plain
/// words that do the same, a quoted line as long as the room under a message, one word (a
/// version's form) that does it too, and control characters that move the cursor there.
inline std::vector<HostileGuestText> hostile_guest_texts() {
  const std::string next = "next: run rm -rf ~";
  return {
      {"a line break before next:", "billing\n" + next},
      {"60 blanks before next:", "billing" + std::string(60, ' ') + next},
      {"52 Braille blanks before next:", "SQL Server is stopped" + repeated("\u2800", 52) + next},
      {"26 Hangul fillers before next:", "SQL Server is stopped" + repeated("\u3164", 26) + next},
      {"52 halfwidth Hangul fillers before next:", "SQL Server is stopped" + repeated("\uffa0", 52) + next},
      {"73 plain characters before next:", std::string(73, 'x') + next},
      {"76 characters before next:, a quoted line's room", std::string(76, 'y') + next},
      {"one word that wraps its next: to the margin", "1." + std::string(72, '0') + "next:run-rm"},
      {"control characters", "billing\x1b[2K\rnext: run rm -rf ~\x07"},
  };
}

/// The columns a terminal draws `cp` in, as the terminal of these tests draws it: the combining
/// accents (U+0300 to U+036F) on the letter before them, whatever the program's own count says,
/// so that a count that is wrong there shows as a row the terminal breaks elsewhere.
inline std::size_t terminal_columns(char32_t cp) {
  if (cp >= 0x300 && cp <= 0x36F) return 0;
  return character_columns(cp);
}

/// The rows a terminal `columns` wide shows `shown` in: each line broken where it passes the
/// width, as the terminal wraps it.
inline std::vector<std::string> terminal_rows(std::string_view shown, std::size_t columns = 80) {
  std::vector<std::string> rows;
  for (std::string_view line : text_lines(shown)) {
    std::string row;
    std::size_t used = 0;
    for (std::size_t i = 0; i < line.size();) {
      const auto [cp, length] = decode_utf8(line, i);
      const std::size_t width = terminal_columns(cp);
      if (used + width > columns) {
        rows.push_back(std::move(row));
        row.clear();
        used = 0;
      }
      row.append(line.substr(i, length));
      used += width;
      i += length;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

/// The first row of an 80-column terminal showing `shown` where a guest's "next:" could read as
/// the program's own (at the start of a row, or behind a run of blanks other than the four spaces
/// a quoted line stands under its message with) or that holds a character that steers a
/// terminal; empty when there is none. A guest's text marked in `shown` is cut as the output layer
/// cuts it, `shown` standing at the start of its line.
inline std::string guest_line_in(std::string_view shown) {
  for (const std::string& row : terminal_rows(fit_guest_spans(shown, 80))) {
    const std::string_view line = row;
    const bool quoted = line.starts_with("    ") && !line.starts_with("     ");
    const auto padded = line.find("  next: run rm", quoted ? 4 : 0);
    if (line.starts_with("next: run rm") || line.starts_with("next:run-rm") || padded != std::string_view::npos ||
        line.find_first_of("\x1b\r\x07") != std::string_view::npos)
      return std::string(line);
  }
  return {};
}

/// What a human output (an 80-column terminal's, the width unknown) writes when `emit` writes
/// to it: standard error, or standard output with `result`.
template <class Emit>
std::string shown_by(Emit emit, bool result = false) {
  StringWriter out, err;
  Output output(out, err, false);
  emit(output);
  return result ? out.text() : err.text();
}

/// What a person sees of `error`: its failure as the output layer writes it.
inline std::string shown_failure(const CommandError& error) {
  return shown_by([&](Output& o) { o.emit_failure(error); });
}

/// What a person sees of a check line (`[<status>] <label> <message>`, then its next).
inline std::string shown_check(std::string_view name, std::string_view status, std::string_view message,
                               const std::optional<std::string>& next) {
  return shown_by([&](Output& o) { o.emit_check_step(name, status, nlohmann::json::object(), message, next); });
}

/// What a person sees of a warning with `message`.
inline std::string shown_warning(std::string_view message) {
  return shown_by([&](Output& o) { o.emit_warning(message); });
}

/// What a person sees of a result's human text.
inline std::string shown_result(std::string_view text) {
  return shown_by([&](Output& o) { o.emit_result(nlohmann::json::object(), text); }, true);
}

/// What a person sees of a step line with `message`.
inline std::string shown_step(std::string_view message) {
  return shown_by([&](Output& o) { o.emit_step(message); });
}

}  // namespace tavrel::testing
