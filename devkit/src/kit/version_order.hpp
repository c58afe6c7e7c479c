#pragma once
// The one order of application version texts (fleet pins, catalogue versions): numeric for
// dotted numbers, part by part otherwise, and total.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrel::kit {

/// The numbers of a dotted version ("v1.10.0" gives 1, 10, 0) after trimming white space and
/// every leading "v"/"V"; none when a part is not a whole 64-bit number (an empty part included).
std::optional<std::vector<std::uint64_t>> parse_numeric_version(std::string_view text);

/// Dotted numbers compared with the shorter padded by zeros (1.2 equals 1.2.0); none unless
/// both texts are dotted numbers.
std::optional<std::strong_ordering> compare_numeric_versions(std::string_view a, std::string_view b);

/// Always an order: numeric when both are dotted numbers, else part by part over ".", "-" and
/// "+" (numbers numerically, other parts as bytes), the text with more parts greater on a tie.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace tavrel::kit
