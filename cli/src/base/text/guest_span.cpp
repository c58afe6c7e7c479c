#include "cli/src/base/text/guest_span.hpp"

#include <algorithm>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kCut = "\u2026";
constexpr char32_t kCutCharacter = U'\u2026';

bool mark_at(std::string_view text, std::size_t i, std::string_view mark) { return text.compare(i, mark.size(), mark) == 0; }

// The two readings a terminal may make of the characters whose width is its choice (the cut mark
// "…" among them): the narrow one and the wide one.
constexpr ColumnReading kReadings[] = {ColumnReading::kNarrow, ColumnReading::kWide};

// Where a line stands on its terminal rows under each reading: the columns of the line so far,
// before the terminal wraps it.
struct Place {
  std::size_t column[2] = {0, 0};

  // What is left of the current row under every reading: the least of them. A row the text
  // before filled to its end leaves none (the span would start the next one).
  std::size_t room(std::size_t columns) const {
    std::size_t least = columns;
    for (const std::size_t at : column) {
      const std::size_t in_row = at % columns;
      least = std::min(least, at > 0 && in_row == 0 ? 0 : columns - in_row);
    }
    return least;
  }

  // `cp` drawn: a wide character that does not fit in what is left of its row starts the next
  // one, and the terminal leaves the rest of the row blank.
  void advance(char32_t cp, std::size_t columns) {
    for (std::size_t r = 0; r < 2; ++r) {
      const std::size_t width = character_columns(cp, kReadings[r]);
      std::size_t& at = column[r];
      if (const std::size_t in_row = at % columns; width > 1 && in_row > 0 && in_row + width > columns)
        at += columns - in_row;
      at = cp == '\n' ? 0 : at + width;
    }
  }
};

// `span` cut so that its widest reading fits in `room` columns, "…" at its end when it does not
// fit whole; `place` moved past what was written, under each reading.
void append_fitted(std::string& out, std::string_view span, std::size_t room, Place& place, std::size_t columns) {
  auto write = [&](std::string_view text) {
    out.append(text);
    for (std::size_t i = 0; i < text.size();) {
      const auto [cp, length] = decode_utf8(text, i);
      place.advance(cp, columns);
      i += length;
    }
  };
  if (text_columns(span, ColumnReading::kWide) <= room) {
    write(span);
    return;
  }
  const std::size_t cut_width = character_columns(kCutCharacter, ColumnReading::kWide);
  const std::size_t limit = room > cut_width ? room - cut_width : 0;
  std::size_t used = 0, kept = 0;
  for (std::size_t i = 0; i < span.size();) {
    const auto [cp, length] = decode_utf8(span, i);
    const std::size_t width = character_columns(cp, ColumnReading::kWide);
    if (used + width > limit) break;
    used += width;
    i += length;
    kept = i;
  }
  write(span.substr(0, kept));
  write(kCut);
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
  Place place;  // of the line
  place.column[0] = place.column[1] = first_column;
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
      append_fitted(out, text.substr(i, end - i), place.room(columns), place, columns);
      i = end;
      continue;
    }
    const auto [cp, length] = decode_utf8(text, i);
    out.append(text.substr(i, length));
    place.advance(cp, columns);
    i += length;
  }
  return out;
}

}  // namespace tavrel
