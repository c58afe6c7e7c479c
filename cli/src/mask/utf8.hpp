#pragma once
// UTF-8 helpers the masks share: the fast all-ASCII test, repair of invalid sequences, and
// decoding of valid text one scalar value at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::mask_detail {

/// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

/// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// The text with each maximal invalid subsequence replaced by U+FFFD; valid text unchanged.
std::string repair_utf8(std::string_view text);

/// Decodes the scalar value at `pos` of valid UTF-8 and advances `pos` past it.
char32_t decode_at(std::string_view text, std::size_t& pos);

/// Unicode White_Space.
bool is_unicode_space(char32_t c);

}  // namespace tavrel::mask_detail
