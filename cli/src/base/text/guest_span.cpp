#include "cli/src/base/text/guest_span.hpp"

#include <algorithm>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kCut = "\u2026";

bool mark_at(std::string_view text, std::size_t i, std::string_view mark) { return text.compare(i, mark.size(), mark) == 0; }

// `span` cut to `room` columns, "…" in its last column when it does not fit; its columns.
std::size_t append_fitted(std::string& out, std::string_view span, std::size_t room) {
  const std::size_t whole = text_columns(span);
  if (whole <= room) {
    out.append(span);
    return whole;
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < span.size() && room > 0;) {
    const auto [cp, length] = decode_utf8(span, i);
    const std::size_t width = character_columns(cp);
    if (used + width > room - 1) break;
    out.append(span.substr(i, length));
    used += width;
    i += length;
  }
  out.append(kCut);
  return used + 1;
}

}  // namespace

std::string guest_span(std::string_view shown) {
  std::string out;
  out.reserve(shown.size() + kGuestSpanOpen.size() + kGuestSpanClose.size());
  out.append(kGuestSpanOpen).append(shown).append(kGuestSpanClose);
  return out;
}

std::string without_guest_spans(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t mark = text.find('\xEF', i);
    if (mark == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, mark - i));
    if (mark_at(text, mark, kGuestSpanOpen) || mark_at(text, mark, kGuestSpanClose)) {
      i = mark + kGuestSpanOpen.size();
    } else {
      out.push_back(text[mark]);
      i = mark + 1;
    }
  }
  return out;
}

std::string fit_guest_spans(std::string_view text, std::size_t columns, std::size_t first_column) {
  if (text.find(kGuestSpanOpen) == std::string_view::npos && text.find(kGuestSpanClose) == std::string_view::npos)
    return std::string(text);
  if (columns == 0) columns = kDefaultTerminalColumns;
  std::string out;
  out.reserve(text.size());
  std::size_t column = first_column;  // of the line, before the terminal wraps it
  for (std::size_t i = 0; i < text.size();) {
    if (mark_at(text, i, kGuestSpanClose)) {
      i += kGuestSpanClose.size();  // one whose opening mark went (a masked secret took it)
      continue;
    }
    if (mark_at(text, i, kGuestSpanOpen)) {
      i += kGuestSpanOpen.size();
      std::size_t end = text.find(kGuestSpanClose, i);
      const std::size_t line_end = text.find('\n', i);
      if (end == std::string_view::npos || (line_end != std::string_view::npos && line_end < end)) end = std::min(line_end, text.size());
      // A row the program's own text filled to its end: the span would start the next one.
      const std::size_t in_row = column % columns;
      const std::size_t room = column > 0 && in_row == 0 ? 0 : columns - in_row;
      column += append_fitted(out, text.substr(i, end - i), room);
      i = end;
      continue;
    }
    const auto [cp, length] = decode_utf8(text, i);
    out.append(text.substr(i, length));
    const std::size_t width = character_columns(cp);
    // A wide character that does not fit in what is left of its row starts the next one, and the
    // terminal leaves the rest of the row blank.
    if (const std::size_t in_row = column % columns; width > 1 && in_row > 0 && in_row + width > columns)
      column += columns - in_row;
    column = cp == '\n' ? 0 : column + width;
    i += length;
  }
  return out;
}

}  // namespace tavrel
