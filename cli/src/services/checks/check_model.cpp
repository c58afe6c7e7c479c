/*
 * Builds records of setup steps, turns them into check results and sums those up in one word.
 * Steps and checks are both JSON objects: a check is its step with an id, a summary and a fix
 * added, and sometimes a hint, an action, a cause or an expiry time. The summary finds checks by
 * id and reads the state, fix and expiry time set earlier, so renaming a step changes the overall
 * state as well. Nothing is kept between calls; the step list belongs to the caller.
 */
#include "cli/src/services/checks/check_model.hpp"

#include <array>

#include "cli/src/base/output/output.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Points into the given value, so it holds only while that value lives unchanged. A member that is
// present but null gives a pointer to a JSON null, not a null pointer.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> text_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  // get_ref gives the stored string itself; a copy would be gone on return and leave the view
  // dangling.
  return std::string_view(m->get_ref<const std::string&>());
}

// JSON built from a signed C++ integer is stored as signed even when it is positive, so the
// unsigned test alone would miss it. Floats are refused.
bool is_non_negative_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// A missing or non-text state reads as "skip" when lists are summed up.
std::string_view state_of(const json& check) { return text_member(check, "state").value_or("skip"); }

// With duplicate ids the earliest check is taken. The pointer goes stale if the vector grows.
const json* first_with_id(const std::vector<CheckResult>& checks, std::string_view id) {
  for (const auto& check : checks)
    if (text_member(check, "id") == id) return &check;
  return nullptr;
}

// Looks at the first match alone: an ok check followed by a failed one with the same id is not a
// failure.
bool first_fails(const std::vector<CheckResult>& checks, std::string_view id) {
  const json* check = first_with_id(checks, id);
  return check && state_of(*check) == "fail";
}

std::string_view first_word(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  auto start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  auto end = text.find_first_of(kBlanks, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

// All six members are present in every record: next is null when there is none, and the key joins
// name and state, as in "session.fail".
StepRecord make_step_record(std::string_view name, std::string_view state, json args,
                            std::string_view message, const std::optional<std::string>& next) {
  // Arguments of another type are dropped, so readers of the record can rely on an object.
  if (!args.is_object()) args = json::object();
  return json{{"name", name},
              {"state", state},
              {"key", std::string(name) + "." + std::string(state)},
              {"args", std::move(args)},
              {"message", message},
              {"next", next ? json(*next) : json(nullptr)}};
}

void record_setup_step(StepList& steps, Output& out, std::string_view name, std::string_view state,
                       json args, std::string_view message, const std::optional<std::string>& next) {
  StepRecord step = make_step_record(name, state, std::move(args), message, next);
  // Emitted before the record is moved into the list, and with the record's own arguments, so the
  // output and the list agree.
  out.emit_check_step(name, state, step["args"], message, next, Output::CheckStateMember::kState);
  steps.push_back(std::move(step));
}

// Accepts a command when its first word is exactly one of the programs and no refused character
// occurs anywhere in it. "tavrel login" passes; "tavrel login; ls" fails on the semicolon, and
// "/usr/bin/sudo ls" on its first word.
bool is_runnable_fix_command(std::string_view next) {
  static constexpr std::array<std::string_view, 4> kPrograms = {"sudo", "netbird", "tavrel", "winget"};
  // Anything a shell or a client's own splitting could read as more than one plain command.
  static constexpr std::string_view kRefused = "\n\r\"$&';\\`|<>(),";
  std::string_view word = first_word(next);
  if (word.empty()) return false;
  bool known = false;
  for (auto program : kPrograms) known = known || word == program;
  return known && next.find_first_of(kRefused) == std::string_view::npos;
}

// Works on a copy of the step, so its own members, next and args among them, stay in the result.
// Members set here replace any of the same name.
CheckResult check_from_step(const StepRecord& step, std::optional<std::uint64_t> vpn_login_end,
                            std::optional<std::uint64_t> session_end) {
  // A step that is not an object has no members to keep.
  CheckResult result = step.is_object() ? step : json::object();
  std::string name(text_member(step, "name").value_or(""));
  json fix = json::object();

  auto next = text_member(step, "next");
  // A next text that is refused here is still in the result under its own name, but not as a
  // command.
  if (next && name != "workspace" && is_runnable_fix_command(*next)) fix["command"] = *next;

  auto state = text_member(step, "state");
  // A missing state is not settled here and earns the runbook link, although state_of reads it as
  // "skip".
  bool settled = state && (*state == "ok" || *state == "skip");
  if (!settled && (name.starts_with("netbird") || name == "session")) fix["doc"] = kConnectRunbook;

  const json* args = member(step, "args");
  if (name == "site" && args) {
    const json* commands = member(*args, "fix");
    if (commands && commands->is_array() && !commands->empty()) fix["commands"] = *commands;
  }

  result["id"] = name;
  const json* message = member(step, "message");
  // The summary is set even without a message, as null.
  result["summary"] = message ? *message : json(nullptr);
  result["fix"] = std::move(fix);

  if (args && args->is_object()) {
    if (auto hint = text_member(*args, "hint"); hint && !hint->empty()) result["hint"] = *hint;
    // Only these two actions are passed on; any other text is left out.
    if (auto action = text_member(*args, "action");
        action && (*action == "restart_pc" || *action == "connect_gitlab"))
      result["action"] = *action;
    if (auto cause = text_member(*args, "cause")) result["cause"] = *cause;
  }

  if (name == "session" && session_end) result["expires_at"] = *session_end;
  // overall_state compares this time with now for the netbird_expiry check.
  if ((name == "netbird_expiry" || name == "netbird_session") && vpn_login_end)
    result["expires_at"] = *vpn_login_end;
  return result;
}

// Gives one check for each step in the same order, which decides between duplicate ids later on.
std::vector<CheckResult> checks_from_steps(const StepList& steps,
                                           std::optional<std::uint64_t> vpn_login_end,
                                           std::optional<std::uint64_t> session_end) {
  std::vector<CheckResult> checks;
  checks.reserve(steps.size());
  for (const auto& step : steps) checks.push_back(check_from_step(step, vpn_login_end, session_end));
  return checks;
}

// The order of the tests is the ranking, and the first that matches is returned: a failed
// netbird_installed hides an expired session, and that hides missing routes.
std::string_view overall_state(const std::vector<CheckResult>& checks, std::uint64_t now) {
  if (checks.empty()) return "connected";
  bool login_ended = false;
  for (const auto& check : checks) {
    if (text_member(check, "id") != "netbird_expiry" || state_of(check) != "warn") continue;
    const json* at = member(check, "expires_at");
    // An expiry equal to now counts as ended. The sign is tested first because a negative number
    // would turn into a huge one when read as unsigned.
    if (at && is_non_negative_integer(*at) && at->get<std::uint64_t>() <= now) login_ended = true;
  }
  if (first_fails(checks, "netbird_installed")) return "netbird_down";
  if (first_fails(checks, "netbird_connected")) return "netbird_down";
  if (login_ended || first_fails(checks, "netbird_session")) return "netbird_down";
  for (const auto& check : checks) {
    if (text_member(check, "id") != "session" || state_of(check) != "fail") continue;
    const json* fix = member(check, "fix");
    // A failed session with another fix or none does not count as expired; it goes on to the tests
    // below and ends as degraded at the least.
    if (fix && text_member(*fix, "command") == "tavrel login") return "session_expired";
  }
  if (first_fails(checks, "netbird_range")) return "no_routes";
  if (first_fails(checks, "netbird_routes")) return "no_routes";
  for (const auto& check : checks) {
    // A failure of any other check lands here, and a missing state does not count.
    auto state = state_of(check);
    if (state == "warn" || state == "fail") return "degraded";
  }
  return "connected";
}

bool is_failed_check(const StepRecord& step) { return text_member(step, "state") == "fail"; }

// Returns a copy, so the name outlives the record it came from.
std::optional<std::string> check_name(const json& check) {
  auto name = text_member(check, "name");
  if (!name) return std::nullopt;
  return std::string(*name);
}

// Records without a text name are left out, so the result can be shorter than the input; order and
// duplicates are kept.
std::vector<std::string> failed_check_names(const std::vector<json>& failed) {
  std::vector<std::string> names;
  for (const auto& record : failed)
    if (auto name = check_name(record)) names.push_back(std::move(*name));
  return names;
}

}  // namespace tavrel
