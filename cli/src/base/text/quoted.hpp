#pragma once
// The forms of text meant for a terminal: a value "quoted" in messages or bare on one line, and
// whole texts with their control characters replaced. Call `quoted` qualified
// (`tavrel::quoted`): an unqualified call with a std::string argument finds std::quoted.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

/// Whether a reader cannot see `c` or it changes how the text around it shows, by Unicode's own
/// data (unicode_display_tables.hpp): controls, format characters (soft hyphen, zero-width and
/// joiner characters, the direction marks, embeddings, overrides and isolates, the byte-order
/// mark, tags...), surrogates, private use, the line and paragraph separators and noncharacters.
bool is_non_printable(char32_t c);

/// Whether a terminal draws `c` as empty space: Unicode's White_Space and
/// Default_Ignorable_Code_Point, the Hangul fillers and the Braille pattern without dots.
bool draws_blank(char32_t c);

/// How a terminal reads the characters whose width is its own choice: the ambiguous ones
/// (East_Asian_Width A, wide in an East Asian setting) and the code points the program's Unicode
/// tables leave unassigned (which a terminal that knows a later version may draw wide).
enum class ColumnReading { kNarrow, kWide };

/// The columns a terminal gives `c`: none for the combining and enclosing marks and the format
/// characters (drawn on the character before them, or not at all), 2 for the wide ones
/// (East_Asian_Width W and F), 1 or 2 by `reading` for those whose width is the terminal's
/// choice, else 1. The wide reading is the widest a terminal may draw.
std::size_t character_columns(char32_t c, ColumnReading reading = ColumnReading::kWide);

/// The columns of `text` by `character_columns`; an ill-formed byte counts as the U+FFFD a
/// terminal draws for it.
std::size_t text_columns(std::string_view text, ColumnReading reading = ColumnReading::kWide);

/// `text` between double quotes with backslash escapes for the double quote, the backslash and
/// control characters (\n, \r, \t, \0), and \u{hex} for every other character that does not
/// show as itself (other controls, format characters such as U+200B and U+202E, U+2028 and
/// U+2029, private use, noncharacters); every other character as it stands.
std::string quoted(std::string_view text);

/// `text` as a terminal shows it: line feeds and tabs stay, every other control character (C0,
/// DEL, C1 U+0080 to U+009F) and every bidirectional embedding, override or isolate (U+202A to
/// U+202E, U+2066 to U+2069) becomes "?". The form of every human text the program writes.
std::string printable(std::string_view text);

/// `text` as a bare value inside one line of human text: each line break (line feed, carriage
/// return, or the pair of both) becomes one space and every other control character but tab (C0,
/// DEL, C1) and every bidirectional embedding, override or isolate becomes "?", so that a value
/// from outside can neither start a line of its own, steer the terminal nor reorder what is
/// shown around it. Every other byte stays as it is.
std::string one_line(std::string_view text);

/// Appends `one_line(text)` to `out`, for a line built from many values without a text for each.
void append_one_line(std::string& out, std::string_view text);

}  // namespace tavrel
