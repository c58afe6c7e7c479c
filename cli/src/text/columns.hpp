#pragma once
// Left-aligned columns of human output: widths count characters, a longer value is written
// whole, never cut, and every cell is put on one line (`one_line`), so that no value breaks a row.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// `text` on one line (`one_line`), followed by spaces up to `width` characters (UTF-8 code
/// points); no spaces when it is as long or longer.
std::string pad_right(std::string_view text, std::size_t width);

/// A table: the header line, then one line per row. Each column is as wide as its widest cell
/// (header included); every cell is put on one line, every cell but the last is padded and
/// followed by two spaces, the last is written as it is; trailing white space is removed and
/// every line ends with a line feed.
std::string render_text_table(const std::vector<std::string>& header,
                              const std::vector<std::vector<std::string>>& rows);

}  // namespace tavrel
