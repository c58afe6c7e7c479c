#pragma once
// Ordering version texts (installed tools, components, guest agents, our own releases) and
// telling whether two build stamps name the same build.

#include <compare>
#include <string_view>

namespace tavrel {

/// The text before the first "+", then before the first "-": 1.4.2-rc.1+abc gives 1.4.2.
std::string_view version_core(std::string_view version);

/// Compares the dotted cores part by part as whole numbers; a missing or unreadable part (empty,
/// not a number, beyond 64 bits) counts as 0, so 1.2 equals 1.2.0 and 2.x equals 2.0.
std::strong_ordering compare_dotted_versions(std::string_view a, std::string_view b);

/// True for identical texts, or for the same release whose build parts (after "+", at least 7
/// characters each) are one commit hash, short or full, in any letter case.
bool same_version(std::string_view a, std::string_view b);

}  // namespace tavrel
