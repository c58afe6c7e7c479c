#pragma once
// The human form of fleet changes, read straight from the portal's JSON: a change with its
// approvals, steps, per-server results and the command that undoes it; a change list; what runs
// behind a change (merge, guard, jobs, apply log, servers); and the small detail lines that the
// environment, roles and calendar views put inside their own lines. Nothing here fails: a member
// that is missing or of another form only changes the piece of text it feeds.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel {

class ChangeAnswer;

/// The member `key` of `object`; null when `object` is null, not an object or lacks it.
const nlohmann::json* fleet_member(const nlohmann::json* object, const char* key);
/// `fleet_member` of an object held by value.
const nlohmann::json* fleet_member(const nlohmann::json& object, const char* key);
/// A text value on one line; none when `value` is null or not a text.
std::optional<std::string> fleet_text(const nlohmann::json* value);
/// One of the portal's sentences: the `text` member when it is a text, else the value text of
/// the whole value ("-" when null).
std::string fleet_sentence(const nlohmann::json* value);

/// The change text: the header line, then its approvals, rejection, progress, server results,
/// merge request, the approve hint and the undo command, each line ending in a line feed.
std::string render_fleet_change(const nlohmann::json& change);
/// The same text of the answer to a change, whose state is its said member.
std::string render_fleet_change_answer(const ChangeAnswer& change);

/// " at <time>" of a scheduled change and " (waiting: <why>)" of a waiting one; empty when
/// neither applies.
std::string fleet_change_wait_suffix(const nlohmann::json& change);

/// "  [<status>] <text>" of one progress step, with its line feed.
std::string fleet_progress_line(const nlohmann::json& step);

/// `fleet_progress_line` of a step given as its JSON text, read in one pass without building
/// the JSON value, for the plain form a stream's steps take: an object whose "text" is a text
/// and whose "status" is a text, null or absent. None for anything else (a "text" that is no
/// text, a repeated "status" or "text", a number with a fraction or exponent or of many digits,
/// deep nesting, a text that is not strict JSON): the caller parses the step then.
std::optional<std::string> plain_fleet_progress_line(std::string_view step_json);

/// The `--json` line of a step given as its JSON text, {"progress":<step>} exactly as the JSON
/// writer gives it for the parsed step, read in one pass for the same plain form (here an
/// object of any members). None outside it (a key with an escape, a repeated key, "-0", and what
/// `plain_fleet_progress_line` gives up on but a missing "text"): the caller parses the step then.
std::optional<std::string> plain_fleet_progress_record(std::string_view step_json);

/// "<id> <state padded to 17> <summary><wait suffix> (by <requester>)" with its line feed.
std::string fleet_change_list_line(const nlohmann::json& entry);

/// The list lines of each entry, in the portal's order; "no changes\n" when there are none.
std::string render_fleet_change_list(const nlohmann::json& list);

/// "tavrel fleet change request ..." rebuilt from the change's `undo` body, words joined by
/// single spaces and never quoted.
std::string fleet_undo_command(const nlohmann::json& change);

/// What happens behind a change: merge, guard, jobs, apply and its log, servers, what was not
/// read; one line when the record is not live, "nothing to show yet" when it holds nothing.
std::string render_fleet_change_process(const nlohmann::json& process);

/// "<name> <status>", then " (<stage>)" and ", <seconds>s" when given; no line feed.
std::string fleet_job_line(const nlohmann::json& job);

/// "<name> <version>", or "not installed" / "unread" in place of a version; no line feed.
std::string fleet_app_state_text(const nlohmann::json& app);

/// "<application> on <target> (until <until>)"; no line feed.
std::string fleet_exception_line(const nlohmann::json& exception);

/// "<app> <version>" and " (newest published)" for a pin that follows the newest; no line feed.
std::string fleet_pin_text(const nlohmann::json& pin);

/// "  window <days joined by ","> <start>-<end>" and a line feed.
std::string fleet_window_line(const nlohmann::json& window);

}  // namespace tavrel
