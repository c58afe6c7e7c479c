#pragma once
// How the fleet commands show a change the portal refused: the portal's own sentence as the
// message and a next step chosen by the stable code of its answer; approving, which is a
// person's act on the portal's web page; and the line of one build step that `recipes follow`
// shows while a merged recipe's installer is being built.

#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The failure of a fleet portal call with its message taken from the answer body's "message"
/// (else its "error") text and its next hint from the body's known "code"; data and exit code
/// unchanged. A failure without an object body is returned as it is.
CommandError explain_fleet_refusal(CommandError failure);

/// `explain_fleet_refusal`, then, for a portal refusal (exit 5) whose body names no code or the
/// code "forbidden", the rule that a person approves on the portal's web page.
CommandError explain_approve_refusal(CommandError failure);

/// "<key> <status>" of one build step: each member's text, "-" when missing or null, compact
/// JSON when not a text; "- -" for a step that is not an object.
std::string recipe_step_line(const nlohmann::json& step);

/// "Merged; its installer is being built (" the step lines of a build's "steps" joined by ", "
/// and ")." (nothing between the parentheses when "steps" is not a list), without a line end.
std::string recipe_building_line(const nlohmann::json& build);

}  // namespace tavrel
