#pragma once
// The loop's definition of ready: an issue description cut into its level-2 sections (comments,
// placeholders and decoration are no content), the five sections a ready issue fills, the
// Dependencies list, and the empty body that `issues new --template` prints.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// Section name (the heading lower-cased) to its content lines, each trimmed and ended by "\n".
using IssueSections = std::map<std::string, std::string>;

/// The sections a ready issue fills, in the order they are reported.
inline constexpr std::string_view kRequiredReadySections[] = {"Goal", "Non-goals", "Allowed paths",
                                                              "Verification plan", "Tier hint"};

/// The body `issues new --template` prints: every required section holding only a comment.
std::string_view new_issue_template();

/// Cuts `description` into its sections; text inside code fences is content, HTML comments
/// outside them are not.
IssueSections check_definition_of_ready(std::string_view description);

/// The required sections that are missing or empty, in the order above.
std::vector<std::string> missing_ready_sections(std::string_view description);

/// The blocking issues the Dependencies section names, in order (none without the section);
/// any line other than "None" or "- #<number>" is the error text.
std::expected<std::vector<std::uint64_t>, std::string> parse_dependencies(const IssueSections& sections);

/// Nothing when `body` is ready; else the refusal (exit 2) naming the missing sections, with
/// {"missing": [...]} as data.
std::expected<void, CommandError> check_new_issue_body(std::string_view body);

}  // namespace tavrel
