#pragma once
// When changes may start in one environment: `fleet calendar`, `fleet windows set` and
// `fleet freeze add|remove`. Each parsed command becomes exactly one request of the fleet API;
// the portal checks times, time zones, reasons and windows and its answer stands. The window
// texts are split here, nothing more, and the answers get their human views.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/machine/fleet_requests.hpp"
#include "cli/src/services/portal/change_answer.hpp"

namespace tavrel::fleet {

/// Adds the operand and options of `fleet calendar`.
void add_calendar_args(grammar::Command& calendar);
/// Adds `set` to `fleet windows`.
void add_windows_commands(grammar::Command& windows);
/// Adds `add` and `remove` to `fleet freeze`.
void add_freeze_commands(grammar::Command& freeze);

/// One window, "days start-end": {"days", "start", "end"}, the days lowered and split at ",";
/// fails with the value as typed and the form a window takes.
std::expected<nlohmann::json, std::string> parse_fleet_window(const std::string& value);
/// The windows in order; the failure of the first value that does not parse.
std::expected<nlohmann::json, std::string> parse_fleet_windows(const std::vector<std::string>& values);

/// The request of one schedule command: the calendar's read, or a change of the windows or the
/// freezes.
using ScheduleRequest = std::variant<PortalRead, FleetChange>;

/// The request of `word` ("calendar", "windows" or "freeze") from its matches (below `fleet`);
/// fails with the text of a window that does not parse, or when `windows set` has neither
/// `--window` nor `--none`. Sends nothing.
std::expected<ScheduleRequest, std::string> fleet_schedule_request(const std::string& word,
                                                                   const grammar::Matches& matches);

/// The two-space window lines of a windows array; the no-windows line when it has none.
std::string render_window_lines(const nlohmann::json& windows);
/// The line of one freeze.
std::string render_freeze_line(const nlohmann::json& freeze);
/// The human text of the windows answer.
std::string render_fleet_windows(const nlohmann::json& answer);
std::string render_fleet_windows(const ChangeAnswer& answer);
/// The human text of the calendar answer.
std::string render_fleet_calendar(const nlohmann::json& answer);
/// The human text of a freeze answer (add or remove): its line and the changes it holds.
std::string render_freeze(const nlohmann::json& answer);
std::string render_freeze(const ChangeAnswer& answer);

}  // namespace tavrel::fleet
