#pragma once
// UTF-8 helpers tuned for the masks: the word-at-a-time all-ASCII test and decoding of text
// already known to be valid, one scalar value at a time, without checks. Checking, repair and
// white space are the shared ones in cli/src/base/text/utf8.hpp.

#include <cstddef>
#include <string_view>

namespace tavrel::mask_detail {

/// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

/// Decodes the scalar value at `pos` of valid UTF-8 and advances `pos` past it.
char32_t decode_at(std::string_view text, std::size_t& pos);

}  // namespace tavrel::mask_detail
