/*
 * Lays out text in padded columns, measured in characters instead of bytes. The table is built in
 * two passes: all cells are first flattened and measured, then each line is padded to the final
 * widths, since a late row can still widen a column.
 */
#include "cli/src/text/columns.hpp"

#include <algorithm>

#include "cli/src/text/quoted.hpp"
#include "cli/src/text/utf8.hpp"

namespace tavrel {

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out = one_line(text);
  const std::size_t chars = utf8_char_count(out);
  // The test also guards the unsigned subtraction, which would wrap to a huge count for text wider
  // than `width`.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string render_text_table(const std::vector<std::string>& header_cells,
                              const std::vector<std::vector<std::string>>& row_cells) {
  // Each cell on one line, so that a value never breaks its row.
  auto on_one_line = [](const std::vector<std::string>& cells) {
    std::vector<std::string> out;
    out.reserve(cells.size());
    for (const std::string& cell : cells) out.push_back(one_line(cell));
    return out;
  };
  const std::vector<std::string> header = on_one_line(header_cells);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(row_cells.size());
  for (const auto& row : row_cells) rows.push_back(on_one_line(row));
  std::vector<std::size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // A row may have more cells than the header; growing here keeps `widths[i]` valid in `line`.
      if (i >= widths.size()) widths.push_back(0);
      widths[i] = std::max(widths[i], utf8_char_count(cells[i]));
    }
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // With widths 4 and 2, cells `ab` and `c` give `ab`, four spaces, then `c`.
      if (i + 1 < cells.size()) {
        out += pad_right(cells[i], widths[i]);
        out += "  ";
      } else {
        out += cells[i];
      }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out + "\n";
  };
  std::string text = line(header);
  for (const auto& row : rows) text += line(row);
  return text;
}

}  // namespace tavrel
