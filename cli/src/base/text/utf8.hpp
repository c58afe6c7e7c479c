#pragma once
// UTF-8 at the byte level: stepping through text one character at a time, checking and repairing
// it, control characters and Unicode white space. Well-formed means the Unicode table of
// well-formed sequences, so overlong forms, surrogates and code points past U+10FFFF are all
// ill-formed.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel {

/// The length in bytes of the well-formed character that starts at `s[i]`, or 0 when the bytes
/// there are ill-formed (or `i` is past the end).
std::size_t utf8_char_length(std::string_view s, std::size_t i);

/// The character at `s[i]` and its length in bytes; an ill-formed byte reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD; valid text unchanged.
std::string utf8_lossy(std::string_view bytes);

/// Appends the UTF-8 form of the scalar value `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

/// True for a control character: U+0000 to U+001F and U+007F to U+009F (C0, DEL and C1).
constexpr bool is_control_code_point(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

/// True when the text holds a control character (`is_control_code_point`); an ill-formed byte
/// is none.
bool has_control_character(std::string_view text);

/// True for Unicode white space (the White_Space property).
bool is_unicode_white_space(char32_t cp);

/// The simple lower-case mapping of `cp` by Unicode's character data, for every script (the
/// tables come from scripts/unicode-case-tables.py); a character without one is its own lower case.
char32_t unicode_lower(char32_t cp);

/// The text in full Unicode lower case: each character by its mapping above, but U+0130 becomes
/// "i" and U+0307, and a capital sigma that ends a word the final sigma U+03C2 (Unicode's
/// Final_Sigma). Ill-formed bytes are kept as they are.
std::string unicode_lower(std::string_view text);

/// The text in full Unicode upper case (in no language's special form), from the same tables: a
/// letter may become several ("ß" SS, "ﬁ" FI, "ŉ" ʼN), the rest stays. An ill-formed byte reads
/// as U+FFFD.
std::string unicode_upper(std::string_view text);

/// The text with each well-formed character replaced by `map(character)`; ill-formed bytes are
/// kept as they are.
std::string map_characters(std::string_view text, char32_t (*map)(char32_t));

/// True for a letter or a digit: ASCII ones, and outside ASCII every character of the letter
/// and digit blocks (not punctuation, symbols, marks of the general blocks, or white space).
bool is_unicode_letter_or_digit(char32_t cp);

/// The text without Unicode white space at either end; ill-formed bytes are never white space.
std::string_view trim_unicode_space(std::string_view text);

/// The words of the text between runs of Unicode white space, none empty; ill-formed bytes are
/// never white space. Views into `text`.
std::vector<std::string_view> split_unicode_space(std::string_view text);

/// The words of `text` (split at Unicode white space) joined by single spaces.
std::string collapse_whitespace(std::string_view text);

/// The number of characters: bytes that are not UTF-8 continuation bytes (10xxxxxx).
std::size_t utf8_char_count(std::string_view text);

/// The first `count` characters of the text (counted as `utf8_char_count` does), never splitting one.
std::string_view first_utf8_chars(std::string_view text, std::size_t count);

/// The longest prefix of `text` of at most `max_bytes` bytes that splits no character (a cut
/// backs off over continuation bytes).
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

}  // namespace tavrel
