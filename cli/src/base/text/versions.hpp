#pragma once
// Ordering version texts (installed tools, components, guest agents, our own releases) and
// telling whether two build stamps name the same build.

#include <compare>
#include <optional>
#include <string>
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

/// The line that tells the person which version runs and which is the current release: "you have
/// v<running>, up to date" only when `verified` (the running program's bytes are the signed
/// release's asset), else "…, the current release is v<signed>" or "…, the current release
/// version is unknown" (no signed version), followed by "(the portal says v<portal>, not
/// verified)" where the portal names another version: whoever answers the portal's version can
/// hide no release. The versions come from servers and are worded on one line (`one_line`), so
/// that they can neither start a line of the program's own nor steer the terminal.
std::string release_version_line(std::string_view running, bool verified, const std::optional<std::string>& signed_version,
                                 const std::optional<std::string>& portal_version);

}  // namespace tavrel
