#pragma once
// The forms of text meant for a terminal: a value "quoted" in messages or bare on one line, and
// whole texts with their control characters replaced. Call `quoted` qualified
// (`tavrel::quoted`): an unqualified call with a std::string argument finds std::quoted.

#include <string>
#include <string_view>

namespace tavrel {

/// Whether a reader cannot see `c` or it changes how the text around it shows: controls (C0,
/// DEL, C1), format characters (soft hyphen, zero-width and joiner characters, the direction
/// marks, embeddings, overrides and isolates, word joiner and invisible operators, the byte-order
/// mark, interlinear annotation, tags), the line and paragraph separators, private use and
/// noncharacters.
bool is_non_printable(char32_t c);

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
