#pragma once
// UTF-8 at the byte level: stepping through text one character at a time, checking and repairing
// it, and Unicode white space. Well-formed means the Unicode table of well-formed sequences, so
// overlong forms, surrogates and code points past U+10FFFF are all ill-formed.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

/// True for Unicode white space (the White_Space property).
bool is_unicode_white_space(char32_t cp);

/// The text without Unicode white space at either end; ill-formed bytes are never white space.
std::string_view trim_unicode_space(std::string_view text);

/// The number of characters: bytes that are not UTF-8 continuation bytes (10xxxxxx).
std::size_t utf8_char_count(std::string_view text);

/// The first `count` characters of the text (counted as `utf8_char_count` does), never splitting one.
std::string_view first_utf8_chars(std::string_view text, std::size_t count);

}  // namespace tavrel
