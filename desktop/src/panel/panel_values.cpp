/*
 * Turns text and JSON from the page into checked strings and command-line words, or into a message
 * saying what is wrong. The check functions return a copy of the accepted text or an error, and
 * the readers build on them: read_change_when passes a time through check_rfc3339_time before
 * when_arguments makes words of it, and window_text checks the shape, then the days, then both
 * clock times. The shape functions answer the other way round: no value means the argument is
 * good, and a text is the complaint.
 */
#include "desktop/src/panel/panel_values.hpp"

#include <algorithm>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/answer_lists.hpp"

namespace tavrel::desktop {
namespace {

// Compares byte ranges, so the answer does not depend on the locale, and the bytes of a multi-byte
// UTF-8 character never count as digits. is_letter works the same way.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Stops at the first refused code point. An empty text holds none and gives false, so callers that
// refuse empty text test for that themselves.
bool holds_code_point(std::string_view text, bool (*refused)(char32_t)) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8(text, i);
    if (refused(cp)) return true;
    // A decoded length of 0 still moves on one byte; without that the loop would never end.
    i += len == 0 ? 1 : len;
  }
  return false;
}

bool control_or_space(char32_t cp) { return is_control_code_point(cp) || is_unicode_white_space(cp); }

// The common body of check_value_arg and check_param_value; `bounded` adds only the length test,
// so an empty text passes when it is false. The limit counts bytes, not characters: 512 two-byte
// letters fill it. Spaces inside the text are allowed. A leading '-' is refused because a command
// line could read such a word as an option.
std::expected<std::string, std::string> free_text(std::string_view text, bool bounded) {
  const bool size_ok = !bounded || (!text.empty() && text.size() <= 1024);
  if (!size_ok || text.starts_with('-') || has_control_character(text)) {
    return std::unexpected(tavrel::quoted(text) + " is not a valid value");
  }
  return std::string(text);
}

}  // namespace

// The list is built on the first call, once even if threads call together, and lives until the
// program ends, so the returned reference stays valid.
const std::vector<std::string>& fleet_refusal_codes() {
  static const std::vector<std::string> codes = {
      "forbidden",     "unknown_environment", "unknown_change", "blocked",    "plan_changed", "same_person",
      "not_approver",  "wrong_state",         "expired",        "not_configured", "bad_time", "outside_window",
      "frozen",        "no_windows",          "one_server",     "not_yet",    "no_approvers"};
  return codes;
}

// Nine of these codes also stand in the fleet list; bad_window, bad_reason and unknown_freeze do
// not. The lists are independent, so a code that two families share has to be added to both.
const std::vector<std::string>& schedule_refusal_codes() {
  static const std::vector<std::string> codes = {
      "forbidden", "not_approver", "unknown_environment", "unknown_change", "wrong_state", "bad_time",
      "outside_window", "frozen", "no_windows", "bad_window", "bad_reason", "unknown_freeze"};
  return codes;
}

const std::vector<std::string>& enrollment_refusal_codes() {
  static const std::vector<std::string> codes = {
      "unknown_site", "unknown_role", "bad_request", "no_request", "fingerprint_mismatch", "domain_unknown",
      "not_ready", "cannot_edit", "not_configured", "forbidden", "unknown_environment"};
  return codes;
}

const std::vector<std::string>& site_db_refusal_codes() {
  static const std::vector<std::string> codes = {"no_vm", "vm_off", "sql_down", "several_vms"};
  return codes;
}

std::expected<std::string, std::string> check_value_arg(std::string_view text) { return free_text(text, true); }

std::expected<std::string, std::string> check_param_value(std::string_view text) { return free_text(text, false); }

std::expected<std::string, std::string> check_rfc3339_time(std::string_view text) {
  // The bounds come out at whole forms: "2026-03-29T00:30" has 16 bytes, and
  // "2026-03-29T02:30:00.123456789+02:00", with nanoseconds and an offset, has 35. The length test
  // comes first, so front() is never called on an empty text. Lower-case "t" and "z" are refused.
  const bool ok = text.size() >= 16 && text.size() <= 35 && is_digit(text.front()) &&
                  text.find('T') != std::string_view::npos &&
                  std::all_of(text.begin(), text.end(), [](char c) {
                    return is_digit(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
                  });
  if (!ok) return std::unexpected(tavrel::quoted(text) + " is not an RFC 3339 time");
  return std::string(text);
}

std::expected<std::string, std::string> check_clock_time(std::string_view text) {
  // The size test must stay first, since the indexes after it rely on five bytes. Once both
  // characters are known to be digits, comparing the two-byte pieces as text orders them like
  // numbers: "24" sorts after "23" and is refused.
  const bool ok = text.size() == 5 && text[2] == ':' && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[3]) &&
                  is_digit(text[4]) && text.substr(0, 2) <= "23" && text.substr(3, 2) <= "59";
  if (!ok) return std::unexpected(tavrel::quoted(text) + " is not a time");
  return std::string(text);
}

std::expected<std::string, std::string> check_time_zone(std::string_view text) {
  // Requiring a letter first refuses offsets such as "+01:00", while "Etc/GMT+1" passes. No list
  // of zones is consulted, so a well-formed name of no real zone is accepted too.
  const bool ok = !text.empty() && text.size() <= 64 && is_letter(text.front()) &&
                  std::all_of(text.begin(), text.end(), [](char c) {
                    return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '/' || c == '_';
                  });
  if (!ok) return std::unexpected(tavrel::quoted(text) + " is not a time zone");
  return std::string(text);
}

std::expected<std::string, std::string> check_branch_name(std::string_view text) {
  // Unlike free_text, this refuses spaces anywhere and sets no upper length. Letters outside ASCII
  // pass, because the scan goes by code point.
  if (text.empty() || text.starts_with('-') || holds_code_point(text, control_or_space)) {
    return std::unexpected(std::string("invalid branch name"));
  }
  return std::string(text);
}

// Members other than "at" are ignored. An "at" that is a text but badly formed returns the time
// check's own error, which quotes just that text; an "at" of another type falls through to the
// last line, which shows the whole value.
std::expected<ChangeWhen, std::string> read_change_when(const nlohmann::json& value) {
  if (value.is_null() || value == "now") return StartNow{};
  if (value == "next_window") return StartNextWindow{};
  if (value.is_object()) {
    if (const auto at = value.find("at"); at != value.end() && at->is_string()) {
      auto time = check_rfc3339_time(at->get<std::string>());
      if (!time) return std::unexpected(time.error());
      return StartAt{*time};
    }
  }
  // With the default handler, dump throws on invalid UTF-8; `replace` writes a substitute
  // character, so a bad value still gets its error message.
  return std::unexpected(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " is not a time");
}

// The option and its time are separate words, so the time needs no quoting. The time is passed on
// as it stands: its check happened in read_change_when.
std::vector<std::string> when_arguments(const ChangeWhen& when) {
  if (std::holds_alternative<StartNextWindow>(when)) return {"--next-window"};
  if (const auto* at = std::get_if<StartAt>(&when)) return {"--at", at->time};
  return {};
}

bool window_shape_ok(const nlohmann::json& window) {
  const auto texts = [](const nlohmann::json& v) { return holds_list(v, Members::texts()); };
  // A list is judged here and never reaches the object branch. It must have exactly three entries,
  // whereas an object may carry further members. Day names and clock times are not looked at;
  // window_text does that.
  if (holds_list(window, Members::values())) {
    return window.size() == 3 && texts(window[0]) && window[1].is_string() && window[2].is_string();
  }
  if (!window.is_object()) return false;
  const auto days = window.find("days");
  const auto start = window.find("start");
  const auto end = window.find("end");
  return days != window.end() && texts(*days) && start != window.end() && start->is_string() &&
         end != window.end() && end->is_string();
}

std::expected<std::string, std::string> window_text(const nlohmann::json& window) {
  // Must come first: the at() and get calls below throw on a missing member or a wrong type.
  if (!window_shape_ok(window)) return std::unexpected(std::string("a window names its days, start and end"));
  const bool listed = holds_list(window, Members::values());
  const nlohmann::json& days = listed ? window[0] : window.at("days");
  const std::string start = (listed ? window[1] : window.at("start")).get<std::string>();
  const std::string end = (listed ? window[2] : window.at("end")).get<std::string>();
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  // all_of is true for an empty list, hence the separate test for no days. The comparison is
  // case-sensitive, so "Sun" is refused.
  const bool days_ok = !days.empty() && std::all_of(days.begin(), days.end(), [](const auto& day) {
    return std::find(std::begin(kDays), std::end(kDays), day.template get<std::string>()) != std::end(kDays);
  });
  // The message repeats the whole list, good days included: "sat" and "Sun" give ["sat", "Sun"],
  // and no days give [].
  if (!days_ok) {
    std::string list = "[";
    for (std::size_t i = 0; i < days.size(); ++i) {
      if (i > 0) list += ", ";
      list += tavrel::quoted(days[i].get<std::string>());
    }
    return std::unexpected(list + "] are not days of the week");
  }
  if (auto checked = check_clock_time(start); !checked) return std::unexpected(checked.error());
  if (auto checked = check_clock_time(end); !checked) return std::unexpected(checked.error());
  std::string text;
  // Days keep their order and repeats, with a comma before each but the first. An end earlier than
  // the start is accepted, so "sat", "22:00" and "02:00" give "sat 22:00-02:00".
  for (const auto& day : days) text += (text.empty() ? "" : ",") + day.get<std::string>();
  return text + " " + start + "-" + end;
}

namespace {

bool texts(const nlohmann::json& v) { return holds_list(v, Members::texts()); }

// A member that must be a text (or, when optional, absent or null).
std::optional<std::string> text_member(const nlohmann::json& object, const char* key, bool optional) {
  const auto it = object.find(key);
  // Null counts as absent, so a required member sent as null is reported as missing, not as the
  // wrong type.
  if (it == object.end() || it->is_null()) {
    if (optional) return std::nullopt;
    return "missing field `" + std::string(key) + "`";
  }
  if (!it->is_string()) return "`" + std::string(key) + "` must be a text";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ask_shape_error(const nlohmann::json& value) {
  if (!value.is_object()) return "expected an object";
  // The first entry spells out std::pair to fix the element type for the braces that follow. The
  // order of the entries decides which fault is reported when there are several.
  for (const auto& [key, optional] : {std::pair{"env", false}, {"kind", false}, {"application", true}, {"version", true}, {"role", true}}) {
    if (auto error = text_member(value, key, optional)) return error;
  }
  const auto servers = value.find("servers");
  if (servers == value.end()) return std::string("missing field `servers`");
  if (!texts(*servers)) return std::string("`servers` must be a list of texts");
  if (const auto apps = value.find("applications"); apps != value.end() && !apps->is_null()) {
    // Entries must be objects before text_member looks inside them. Its detailed message is
    // dropped here for one that describes the whole list.
    const auto picks = read_list(*apps, Members::objects());
    const bool ok = picks && std::all_of(picks->begin(), picks->end(), [](const auto& pick) {
      return !text_member(pick, "name", false) && !text_member(pick, "version", true);
    });
    if (!ok) return std::string("`applications` must be a list of {name, version}");
  }
  return std::nullopt;
}

std::optional<std::string> fields_shape_error(const nlohmann::json& value) {
  if (!value.is_object()) return "expected an object";
  const auto label = value.find("label");
  if (label == value.end()) return std::string("missing field `label`");
  if (!label->is_object()) return std::string("`label` must be an object");
  for (const char* key : {"es", "en", "fr"}) {
    // The prefix tells where the member belongs, as in "label: missing field `fr`".
    if (auto error = text_member(*label, key, false)) return "label: " + *error;
  }
  for (const char* key : {"country", "time_zone"}) {
    if (auto error = text_member(value, key, false)) return error;
  }
  const auto weekend = value.find("weekend");
  if (weekend == value.end()) return std::string("missing field `weekend`");
  if (!texts(*weekend)) return std::string("`weekend` must be a list of texts");
  // Absent and null both mean no office hours; an object needs both ends. These are checked as
  // texts only, not as clock times, just as time_zone above does not go through check_time_zone.
  if (const auto hours = value.find("office_hours"); hours != value.end() && !hours->is_null()) {
    if (!hours->is_object()) return std::string("`office_hours` must be an object or null");
    for (const char* key : {"from", "to"}) {
      if (auto error = text_member(*hours, key, false)) return "office_hours: " + *error;
    }
  }
  return std::nullopt;
}

// Passing here does not make a window usable: unknown days or an hour of "24:00" have the right
// shape and are refused later by window_text.
std::optional<std::string> windows_shape_error(const nlohmann::json& value) {
  const auto windows = read_list(value, Members::values());
  if (!windows) return "expected a list";
  for (const auto& window : *windows) {
    if (!window_shape_ok(window)) return std::string("a window is {days, start, end} or [days, start, end]");
  }
  return std::nullopt;
}

std::optional<std::string> choices_shape_error(const nlohmann::json& value) {
  // Tested before the pairs so that a value that is no list gets a different message from a list
  // with a bad entry.
  if (!holds_list(value, Members::values())) return "expected a list";
  if (!holds_list(value, Members::text_pairs())) return std::string("a choice is [application, choice], two texts");
  return std::nullopt;
}

std::optional<std::string> params_shape_error(const nlohmann::json& value) {
  if (!value.is_object()) return "expected an object";
  // A null parameter is refused, unlike an optional member in text_member, and an object without
  // members passes.
  for (const auto& [name, param] : value.items()) {
    if (!param.is_string()) return "`" + name + "` must be a text";
  }
  return std::nullopt;
}

}  // namespace tavrel::desktop
