/*
 * Lays out cells as a text table with aligned columns, counted in characters and not bytes. Cells
 * are first made fit for one line, then each column is measured over header and rows, and only
 * then are lines padded. Measuring and padding both leave out the guest marks; if only one did,
 * the columns would shift.
 */
#include "cli/src/base/text/columns.hpp"

#include <algorithm>

#include "cli/src/base/text/guest_span.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

// Text wider than `width` comes back uncut, so columns line up only if the widths were measured
// beforehand.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out = one_line(text);
  // The marks around a guest's text take no room on the screen.
  const std::size_t chars = utf8_char_count(without_guest_spans(out));
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// When one span covers the whole text, its inside is shortened first and marked again afterwards,
// so the cut cannot take the closing mark.
std::string table_cell(std::string_view text) {
  // A guest's text keeps its marks around what the table shows of it.
  if (text.size() >= kGuestSpanOpen.size() + kGuestSpanClose.size() && text.starts_with(kGuestSpanOpen) &&
      text.ends_with(kGuestSpanClose) &&
      text.find(kGuestSpanClose) == text.size() - kGuestSpanClose.size())
    return guest_span(table_cell(text.substr(kGuestSpanOpen.size(),
                                             text.size() - kGuestSpanOpen.size() - kGuestSpanClose.size())));
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  std::string cell = one_line(spaced);
  if (utf8_char_count(cell) <= kTableCellChars) return cell;
  // One character fewer leaves room for the ellipsis, so a cut cell counts exactly
  // kTableCellChars.
  return std::string(first_utf8_chars(cell, kTableCellChars - 1)) + "\u2026";
}

std::string render_table_line(const std::vector<std::size_t>& widths, const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i + 1 < cells.size()) {
      // A column without a width gets no padding. With width 3, "a" takes two spaces of padding
      // and two of gap before the next cell.
      out += pad_right(cells[i], i < widths.size() ? widths[i] : 0);
      out += "  ";
    } else {
      out += cells[i];
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out + "\n";
}

std::string render_text_table(const std::vector<std::string>& header_cells,
                              const std::vector<std::vector<std::string>>& row_cells) {
  std::vector<std::string> header;
  header.reserve(header_cells.size());
  // Header cells are not shortened, unlike row cells.
  for (const std::string& cell : header_cells) header.push_back(one_line(cell));
  std::vector<std::vector<std::string>> rows;
  rows.reserve(row_cells.size());
  for (const auto& row : row_cells) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const std::string& cell : row) cells.push_back(table_cell(cell));
    rows.push_back(std::move(cells));
  }
  std::vector<std::size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // A row longer than the header adds columns of its own, which have no heading.
      if (i >= widths.size()) widths.push_back(0);
      widths[i] = std::max(widths[i], utf8_char_count(without_guest_spans(cells[i])));
    }
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  std::string text = render_table_line(widths, header);
  for (const auto& row : rows) text += render_table_line(widths, row);
  return text;
}

}  // namespace tavrel
