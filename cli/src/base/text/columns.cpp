#include "cli/src/base/text/columns.hpp"

#include <algorithm>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t chars = utf8_char_count(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string render_text_table(const std::vector<std::string>& header,
                              const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i >= widths.size()) widths.push_back(0);
      widths[i] = std::max(widths[i], utf8_char_count(cells[i]));
    }
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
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
