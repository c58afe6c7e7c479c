#pragma once
// Pieces of the human form of the fleet's environment and plan views: one application's line of
// an environment's versions, a plan's change list, and the "key (value)" items of an object.
// They read the portal's JSON as it comes and never fail: a member of an unexpected form counts
// as absent.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// One application row as a line without its line end: the name ("-" when missing or null),
/// the running versions joined by "/" ("unread" when none), then " (fleet: <desired>)" when the
/// row is not at its desired version, " behind <behind>", and " (<v> published)" or
/// " (newer versions unread: <why>)" from "latest".
std::string fleet_app_line(const nlohmann::json& row);

/// `fleet_app_line` of each row of a list, in order; none when `rows` is not a list.
std::vector<std::string> fleet_app_lines(const nlohmann::json& rows);

/// Renders one change of a plan as a line with its line end (the plan view's own change line).
using FleetChangeLine = std::function<std::string(const nlohmann::json& change)>;

/// The lines of each change of a list, concatenated in order; "no changes\n" when that is empty
/// (an empty list, or a value that is not a list).
std::string fleet_changes_text(const nlohmann::json& changes, const FleetChangeLine& change_line);

/// "<key> (<value>)" for each member of an object whose value is a text, in key order; others
/// skipped; none when `object` is not an object.
std::vector<std::string> named_value_items(const nlohmann::json& object);

/// The line under a server of the environment listing for one source of facts that was not read:
/// 17 spaces (the server column left empty), "not read: ", the record's `source` and, in
/// parentheses, its `reason`'s `text` ("-" for null or missing; other values as compact JSON).
std::string not_read_line(const nlohmann::json& record);

}  // namespace tavrel
