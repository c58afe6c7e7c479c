#pragma once
// Small byte-level text helpers shared by the readers in this folder (PEM bundles, date-times,
// event streams). Kept apart from the public helpers because they are building blocks only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::text_internal {

/// The bytes as UTF-8, each maximal invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// The text without Unicode white space (the White_Space property) at either end; bytes that
/// are not valid UTF-8 are never white space.
std::string_view trim_unicode_space(std::string_view text);

/// A whole decimal integer with one optional leading "+" or "-", fitting in 64 signed bits.
std::optional<std::int64_t> parse_i64(std::string_view text);

/// A whole decimal integer with one optional leading "+", fitting in 64 unsigned bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace tavrel::text_internal
