#pragma once
// The checks of the values the fleet, database and development pages send, beyond the plain
// name and the folder of core/checks.hpp: free texts, times, clock times, time zones and weekly
// windows; a change's start; and the refusal codes each family hands to the page as answers.
// Only computes: nothing here runs a program.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::desktop {

/// The fleet change refusals the page words itself (plans, requests, decisions).
const std::vector<std::string>& fleet_refusal_codes();
/// The schedule refusals (windows, freezes, moves).
const std::vector<std::string>& schedule_refusal_codes();
/// The enrolment and adoption refusals.
const std::vector<std::string>& enrollment_refusal_codes();
/// The site database refusals.
const std::vector<std::string>& site_db_refusal_codes();

/// `text` when it has 1 to 1024 bytes, does not begin with '-' and holds no code point below
/// U+0020 nor from U+007F to U+009F; else `"TEXT" is not a valid value`.
std::expected<std::string, std::string> check_value_arg(std::string_view text);

/// A task parameter's value: `check_value_arg` without its length bounds (an empty value is
/// left out before this check).
std::expected<std::string, std::string> check_param_value(std::string_view text);

/// `text` when it has 16 to 35 bytes, begins with a digit, holds a "T" and only digits and
/// "+-.:TZ"; else `"TEXT" is not an RFC 3339 time`. The shape only: the program reads the date.
std::expected<std::string, std::string> check_rfc3339_time(std::string_view text);

/// `text` when it is "HH:MM" with the hour 00-23 and the minute 00-59; else
/// `"TEXT" is not a time`.
std::expected<std::string, std::string> check_clock_time(std::string_view text);

/// `text` when it has 1 to 64 bytes, begins with an ASCII letter and holds only ASCII letters,
/// digits and "+-/_"; else `"TEXT" is not a time zone`.
std::expected<std::string, std::string> check_time_zone(std::string_view text);

/// "invalid branch name" for an empty branch, one beginning with '-', or one holding a control
/// or Unicode white-space character.
std::expected<std::string, std::string> check_branch_name(std::string_view text);

/// A change's start as the page sends it.
struct StartNow {};
struct StartNextWindow {};
struct StartAt {
  std::string time;
};
using ChangeWhen = std::variant<StartNow, StartNextWindow, StartAt>;

/// null or "now": now; "next_window"; {"at": TIME} with a checked time. Anything else:
/// `JSON is not a time` with the value as compact JSON.
std::expected<ChangeWhen, std::string> read_change_when(const nlohmann::json& value);

/// No words for now, `--next-window`, or `--at TIME`.
std::vector<std::string> when_arguments(const ChangeWhen& when);

/// One weekly window as the command line takes it ("sat,sun 02:00-06:00") from {days, start,
/// end} or [days, start, end]; the days must each be one of mon..sun (lower case), at least one.
std::expected<std::string, std::string> window_text(const nlohmann::json& window);

/// Whether `window` has the shape the page must send: an object with `days` (texts), `start`
/// and `end` (texts), or a list of exactly those three in that order.
bool window_shape_ok(const nlohmann::json& window);

/// The frame's reading of the structured arguments: why `value` cannot be the page's argument
/// (the member and what it should be), none when it can.
/// An ask: env and kind texts; servers a list of texts; application, version and role texts,
/// and applications a list of {name, version?}, when given (null counts as not given).
std::optional<std::string> ask_shape_error(const nlohmann::json& value);
/// A place's fields: label {es, en, fr}, country, time_zone texts, weekend a list of texts,
/// office_hours {from, to} or null.
std::optional<std::string> fields_shape_error(const nlohmann::json& value);
/// Weekly windows: a list of `window_shape_ok` entries.
std::optional<std::string> windows_shape_error(const nlohmann::json& value);
/// A site's choices: a list of [application, choice] pairs of texts.
std::optional<std::string> choices_shape_error(const nlohmann::json& value);
/// A task's parameters: an object whose members are all texts.
std::optional<std::string> params_shape_error(const nlohmann::json& value);

}  // namespace tavrel::desktop
