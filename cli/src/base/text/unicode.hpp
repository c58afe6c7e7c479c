#pragma once
// Strict decimal numbers shared by the readers in this folder (date-times, versions). Kept apart
// from the public helpers because they are building blocks only; UTF-8 lives in utf8.hpp.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::text_internal {

/// A whole decimal integer with one optional leading "+" or "-", fitting in 64 signed bits.
std::optional<std::int64_t> parse_i64(std::string_view text);

/// A whole decimal integer with one optional leading "+", fitting in 64 unsigned bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace tavrel::text_internal
