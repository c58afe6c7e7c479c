#pragma once
// The human forms of `labs` and `machines` and the checks they make before a request: pure
// functions of the portal's answers and of the command line.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One lab: the owner padded to 16, a space, "<project>/<instance>", two spaces, the state, two
/// spaces, "snapshots: " and the snapshot names joined by ", " ("-" when none); a line feed.
std::string lab_line(const nlohmann::json& lab);

/// Nothing, or for "reset" without --yes the refusal "a reset returns the lab to its clean
/// snapshot and loses what changed since: not done without --yes" (exit 5, next the command as
/// given with " --yes").
std::expected<void, CommandError> require_yes_for_reset(std::string_view action, bool yes);

/// A machine reference "<project>/<name>" split at its first "/": both parts non-empty and no
/// second "/"; else "`<text>` is not <project>/<name>" (exit 2, next "tavrel machines ls shows the
/// machines as project/name").
std::expected<std::pair<std::string, std::string>, CommandError> parse_machine_ref(std::string_view text);

/// The five cells of one machine: "<project>/<name>", kind, os, state ("-" for missing or null)
/// and the address from "ipv4" ("NULL" for missing or null); other values as their JSON text.
std::array<std::string, 5> machine_listing_row(const nlohmann::json& machine);

/// The machine table (header "machine", "kind", "os", "state", "address"), or "no machines" when
/// the answer is not a non-empty list.
std::string machines_table(const nlohmann::json& answer);

/// The value as JSON indented by two spaces per level, with a final line feed.
std::string pretty_json_line(const nlohmann::json& value);

}  // namespace tavrel
