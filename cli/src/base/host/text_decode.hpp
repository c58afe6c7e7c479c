#pragma once
// Turning the bytes that child programs print into the texts the runner returns.

#include <string>
#include <string_view>

namespace tavrel {

/// The bytes as UTF-8 (each maximal invalid sequence replaced by U+FFFD) without Unicode white
/// space at either end, as an owned text.
std::string decode_and_trim(std::string_view bytes);

}  // namespace tavrel
