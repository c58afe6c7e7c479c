#pragma once
// Left-aligned columns of human output: widths count characters, every cell is put on one line
// (`one_line`), so that no value breaks a row, and a table's cell never grows past 60 characters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// `text` on one line (`one_line`), followed by spaces up to `width` characters (UTF-8 code
/// points); no spaces when it is as long or longer.
std::string pad_right(std::string_view text, std::size_t width);

/// The most characters a row's cell of `render_text_table` shows.
inline constexpr std::size_t kTableCellChars = 60;

/// A row's cell as a table shows it: each tab, line feed and carriage return a space, the rest
/// on one line (`one_line`), and one of more than kTableCellChars characters cut to one fewer
/// followed by "…"; a guest's marked text (`guest_span`) cut inside its marks, which take no room.
std::string table_cell(std::string_view text);

/// One line of a table: every cell but the last padded to its column's width (characters) and
/// followed by two spaces, the last as it is; trailing white space removed; "\n" at the end.
std::string render_table_line(const std::vector<std::size_t>& widths, const std::vector<std::string>& cells);

/// A table: the header line, then one line per row. Each column is as wide as its widest cell
/// (header included); the header's cells are put on one line, the rows' through `table_cell`;
/// every cell but the last is padded and followed by two spaces, the last is written as it is;
/// trailing white space is removed and every line ends with a line feed.
std::string render_text_table(const std::vector<std::string>& header,
                              const std::vector<std::vector<std::string>>& rows);

}  // namespace tavrel
