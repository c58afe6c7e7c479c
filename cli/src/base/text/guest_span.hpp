#pragma once
// A guest's text inside a message of the program's own: marked where it begins and ends, so that
// the output layer, which alone knows the terminal's width and what stands before it on its line,
// cuts it to the room left there. A record keeps it whole, without the marks.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

/// The marks around a guest's text: two noncharacters (U+FDD0, U+FDD1), which no text of the
/// program's own holds and a guest's text has had replaced before it is marked.
inline constexpr std::string_view kGuestSpanOpen = "\xEF\xB7\x90";
inline constexpr std::string_view kGuestSpanClose = "\xEF\xB7\x91";

/// The width of a terminal whose own is not known.
inline constexpr std::size_t kDefaultTerminalColumns = 80;

/// `shown` (a guest's text in the form a line shows it) between the marks.
std::string guest_span(std::string_view shown);

/// `text` without the marks: what a record, a report or a log keeps, the guest's text whole.
std::string without_guest_spans(std::string_view text);

/// `text` as a terminal `columns` wide is to show it, `first_column` columns of its first line
/// taken already: each guest span cut to what is left of its row of the terminal (after the
/// program's own text before it, wrapped as the terminal wraps it), ending in "…" when cut, so
/// that no word of it stands at the start of a row; the marks gone. Lines are the text's own.
/// Characters are counted as a terminal draws them (`character_columns`); where that is the
/// terminal's choice (the ambiguous and unassigned ones), a span's room is the least that either
/// reading leaves it and it is cut so that its widest reading fits, so that no terminal draws it
/// past its row, nor an earlier span's reading gives a later one room it does not have.
std::string fit_guest_spans(std::string_view text, std::size_t columns, std::size_t first_column = 0);

}  // namespace tavrel
