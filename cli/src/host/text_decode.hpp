#pragma once
// Turning the bytes that child programs print into the texts the runner returns.

#include <string>
#include <string_view>

namespace tavrel {

/// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

/// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// The text without Unicode white space (the White_Space property) at either end. The text must
/// be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

/// `trim_unicode(decode_utf8_lossy(bytes))` as an owned text.
std::string decode_and_trim(std::string_view bytes);

}  // namespace tavrel
