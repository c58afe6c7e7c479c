// The schedule commands' grammar, requests and views. The portal enforces every rule of the
// schedule (RFC 3339 times at most 90 days ahead, reasons of at most 500 characters, the
// calendar's period, who may set windows and freezes), so nothing here checks them.

#include "cli/src/fleet/fleet_schedule.hpp"
#include "cli/src/services/fleet_view/fleet_change_text.hpp"

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::fleet {

namespace {

using grammar::Arg;
using grammar::Command;
using nlohmann::json;

constexpr const char* kFromHelp = "From this time (RFC 3339); default now";

// Gives a pointer into value, valid only while value lives, or null when value is no object or
// lacks the key. Callers can therefore chain lookups without checking shapes first. A member that
// is present but JSON null still gives a non-null pointer.
const json* at(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
std::string text_of(const json& value, const char* key) { return json_value_text(at(value, key)); }

// A summary object's text, else the value text of the whole summary.
std::string summary_text(const json& value) {
  // A text member that is not a string is passed over, and the whole summary is worded instead.
  const json* summary = at(value, "summary");
  const json* text = summary ? at(*summary, "text") : nullptr;
  if (text && text->is_string()) return json_value_text(text);
  return json_value_text(summary);
}

// The rest is joined into the template before request_path fills the placeholders, so it must hold
// no braces, while typed values go in only through placeholders. With an id, "/freezes/" makes
// "/api/fleet/environments/{}/freezes/{}". The env argument is read unchecked, which relies on the
// grammar requiring it. Only the error's message is kept, and the router gives it the usage exit
// code.
std::expected<std::string, std::string> env_path(const grammar::Matches& m, std::string_view rest,
                                                 std::optional<std::string_view> id = std::nullopt) {
  auto path = id ? request_path("/api/fleet/environments/{}" + std::string(rest) + "{}",
                                {{*m.value("env"), "environment"}, {*id, "freeze id"}})
                 : request_path("/api/fleet/environments/{}" + std::string(rest), {{*m.value("env"), "environment"}});
  if (!path) return std::unexpected(std::move(path.error().message));
  return std::move(*path);
}

std::string window_failure(const std::string& value) {
  return value + ": a window is \"days start-end\", like \"sat,sun 02:00-06:00\"";
}

}  // namespace

// The arguments sit on the command itself, not on a subcommand, so fleet_schedule_request reads
// them straight from its matches.
void add_calendar_args(Command& calendar) {
  calendar.with_arg(Arg::positional_arg("env", "ENV", "The fleet environment (lab, preprod, production...)").with_required())
      .with_arg(Arg::option("from", "from", "FROM", kFromHelp))
      .with_arg(Arg::option("to", "to", "TO", "Until this time (RFC 3339); default 14 days after --from"));
}

void add_windows_commands(Command& windows) {
  // The first string of an option is the name the request builder looks up, so --window is read as
  // "windows" and --time-zone as "time_zone". The grammar refuses --none beside --window; giving
  // neither is refused by the router before the request is built.
  windows.with_subcommand(
      Command("set", "Replace an environment's maintenance windows (changes start only inside them); --none: any time")
          .with_arg(Arg::positional_arg("env", "ENV", "").with_required())
          .with_arg(Arg::option("time_zone", "time-zone", "TIME_ZONE",
                                "The IANA time zone the windows are in (default Europe/Paris)"))
          .with_arg(Arg::option("windows", "window", "WINDOWS",
                                "A weekly window, `days start-end` in the time zone: \"sat,sun 02:00-06:00\" "
                                "(repeatable; an end before the start ends the next day)")
                        .with_append())
          .with_arg(Arg::flag("none", "none", "No windows: changes start at any time").with_conflicts({"windows"})));
}

void add_freeze_commands(Command& freeze) {
  // The request builder reads --to and --reason without checking them, so both must stay required
  // here.
  freeze.with_subcommand(Command("add", "Freeze an environment: no change but `back` starts until --to")
                             .with_arg(Arg::positional_arg("env", "ENV", "").with_required())
                             .with_arg(Arg::option("from", "from", "FROM", kFromHelp))
                             .with_arg(Arg::option("to", "to", "TO", "Until this time (RFC 3339), at most 90 days ahead")
                                           .with_required())
                             .with_arg(Arg::option("reason", "reason", "REASON", "Why (required, at most 500 characters)")
                                           .with_required()));
  freeze.with_subcommand(Command("remove", "End a freeze (the changes it held may start)")
                             .with_arg(Arg::positional_arg("env", "ENV", "").with_required())
                             .with_arg(Arg::positional_arg("id", "ID", "The freeze's id (`fleet calendar`)").with_required()));
}

// Splits the text without judging it: unknown day names or impossible times pass through to the
// portal. Only a missing space or a missing dash after it is refused. "Sat,sun 02:00-06:00"
// becomes days ["sat","sun"], start "02:00", end "06:00".
std::expected<json, std::string> parse_fleet_window(const std::string& value) {
  // Trimming comes first so that a leading space is not taken for the one that ends the days. That
  // first inner space is the separator, so the days are written without spaces between them.
  const std::string_view whole = trim_unicode_space(value);
  const auto space = whole.find(' ');
  if (space == std::string_view::npos) return std::unexpected(window_failure(value));
  const std::string_view days = whole.substr(0, space);
  const std::string_view rest = trim_unicode_space(whole.substr(space + 1));
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::unexpected(window_failure(value));
  json pieces = json::array();
  std::size_t from = 0;
  // The bound includes the size so that the last piece is read too. For "sat,sun" (size 7) the
  // first comma is at 3 and from becomes 4; then no comma is found, the end is clamped to 7, from
  // becomes 8 and the loop stops.
  while (from <= days.size()) {
    const auto comma = std::min(days.find(',', from), days.size());
    std::string day = unicode_lower(trim_unicode_space(days.substr(from, comma - from)));
    // Empty pieces are dropped, so "sat,,sun" gives two days and a lone "," gives an empty list.
    if (!day.empty()) pieces.push_back(std::move(day));
    from = comma + 1;
  }
  return json{{"days", std::move(pieces)},
              {"start", std::string(trim_unicode_space(rest.substr(0, dash)))},
              {"end", std::string(trim_unicode_space(rest.substr(dash + 1)))}};
}

// The first window that does not parse ends the whole list with its message. No values give an
// empty array, which is what --none sends.
std::expected<json, std::string> parse_fleet_windows(const std::vector<std::string>& values) {
  json windows = json::array();
  for (const std::string& value : values) {
    auto window = parse_fleet_window(value);
    if (!window) return std::unexpected(std::move(window.error()));
    windows.push_back(std::move(*window));
  }
  return windows;
}

// Calendar gives a read, the other words a change, and the router picks the sender and view by
// which of the two it holds.
std::expected<ScheduleRequest, std::string> fleet_schedule_request(const std::string& word,
                                                                   const grammar::Matches& matches) {
  if (word == "calendar") {
    std::string query;
    for (const char* key : {"from", "to"}) {
      if (auto value = matches.value(key)) {
        // The first bound given takes "?" and a second "&", so --to alone gives "?to=...". A bound
        // left out is not sent. Encoding matters because a time offset such as +02:00 holds a plus
        // sign, which query strings commonly treat as a space.
        query += (query.empty() ? "?" : "&") + std::string(key) + "=" + percent_encode_strict(*value);
      }
    }
    auto path = env_path(matches, "/calendar");
    if (!path) return std::unexpected(std::move(path.error()));
    return ScheduleRequest(PortalRead::get(*path + query));
  }
  // Calendar has returned by now; the remaining words need a matched subcommand, or this
  // dereference is invalid.
  const grammar::Matches& sub = *matches.subcommand();
  if (word == "windows") {
    const std::vector<std::string> values = sub.values("windows");
    auto windows = parse_fleet_windows(values);
    if (!windows) return std::unexpected(std::move(windows.error()));
    json body = {{"windows", std::move(*windows)}};
    // An omitted zone leaves the member out of the body altogether, unlike a freeze's start, which
    // is sent as null.
    if (auto zone = sub.value("time_zone")) body["time_zone"] = *zone;
    auto path = env_path(sub, "/windows");
    if (!path) return std::unexpected(std::move(path.error()));
    return ScheduleRequest(FleetChange{ChangeMethod::kPut, std::move(*path), std::move(body)});
  }
  // Any subcommand other than remove is built as a new freeze.
  if (matches.subcommand_name() == "remove") {
    auto path = env_path(sub, "/freezes/", *sub.value("id"));
    if (!path) return std::unexpected(std::move(path.error()));
    return ScheduleRequest(FleetChange{ChangeMethod::kDelete, std::move(*path), std::nullopt});
  }
  auto path = env_path(sub, "/freezes");
  if (!path) return std::unexpected(std::move(path.error()));
  auto from = sub.value("from");
  return ScheduleRequest(FleetChange{
      ChangeMethod::kPost, std::move(*path),
      json{{"starts_at", from ? json(*from) : json(nullptr)}, {"ends_at", *sub.value("to")}, {"reason", *sub.value("reason")}}});
}

// Null, a non-array and an empty array all read as no windows, so callers may pass a missing
// member as null.
std::string render_window_lines(const json& windows) {
  std::string text;
  if (windows.is_array()) {
    for (const json& window : windows) text += fleet_window_line(window);
  }
  return text.empty() ? "  no windows: changes start at any time\n" : text;
}

namespace {

// The members of an answer as a renderer reads them: a plain answer's leniently (null when
// absent), a change's through its check.
auto members_of(const json& answer) {
  // The answer is captured by reference, so the reader must not outlive it. The explicit reference
  // return type avoids copying and lets callers take the member's address; the static null gives
  // absent members an address that stays valid.
  return [&answer](const char* key) -> const json& {
    static const json kNone;
    const json* found = at(answer, key);
    return found ? *found : kNone;
  };
}
auto members_of(const ChangeAnswer& answer) {
  return [&answer](const char* key) -> const json& { return answer.other(key); };
}

// Templated on the reader so that a plain answer and a checked change share one wording.
template <class Get>
std::string freeze_line(Get&& get) {
  const auto text = [&](const char* key) { return json_value_text(&get(key)); };
  return "  frozen " + text("starts_at") + " \u2192 " + text("ends_at") + ": " + text("reason") + " (" + text("id") +
         ", by " + text("created_by") + ")\n";
}

template <class Get>
std::string windows_text(Get&& get) {
  const auto text = [&](const char* key) { return json_value_text(&get(key)); };
  return text("environment") + " (" + text("time_zone") + "), set by " + text("updated_by") + "\n" +
         render_window_lines(get("windows"));
}

template <class Get>
std::string freeze_text(Get&& get) {
  std::string text = freeze_line(get);
  // A missing or non-array held member adds no lines, leaving just the freeze itself.
  if (const json& held = get("held"); held.is_array()) {
    for (const json& change : held) text += "  holds " + text_of(change, "id") + " " + summary_text(change) + "\n";
  }
  return text;
}

}  // namespace

std::string render_freeze_line(const json& freeze) { return freeze_line(members_of(freeze)); }
std::string render_fleet_windows(const json& answer) { return windows_text(members_of(answer)); }
// The router's ChangeView table picks this overload through its function pointer type.
std::string render_fleet_windows(const ChangeAnswer& answer) { return windows_text(members_of(answer)); }
std::string render_freeze(const json& answer) { return freeze_text(members_of(answer)); }
std::string render_freeze(const ChangeAnswer& answer) { return freeze_text(members_of(answer)); }

std::string render_fleet_calendar(const json& answer) {
  static const json kNone;
  std::string text = text_of(answer, "environment") + " from " + text_of(answer, "from") + " to " +
                     text_of(answer, "to") + " (" + text_of(answer, "time_zone") + ")\n";
  const json* windows = at(answer, "windows");
  text += render_window_lines(windows ? *windows : kNone);
  // Skips a member that is absent or no array, so freezes and holidays leave no trace when there
  // are none, while windows and changes each print a line saying so.
  auto each = [&](const char* key, auto&& line) {
    if (const json* list = at(answer, key); list && list->is_array()) {
      for (const json& item : *list) text += line(item);
    }
  };
  each("freezes", render_freeze_line);
  each("holidays", [](const json& holiday) {
    return "  holiday " + text_of(holiday, "starts_at") + " \u2192 " + text_of(holiday, "ends_at") + ": " +
           text_of(holiday, "name") + " (" + text_of(holiday, "place") + ")\n";
  });
  const json* changes = at(answer, "changes");
  if (changes && changes->is_array() && !changes->empty()) {
    // No newline is added here, so the line break has to come from fleet_change_list_line.
    for (const json& change : *changes) text += "  " + fleet_change_list_line(change);
  } else {
    text += "  no scheduled changes\n";
  }
  return text;
}

}  // namespace tavrel::fleet
