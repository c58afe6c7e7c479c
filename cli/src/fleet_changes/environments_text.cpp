// The human texts of the change road's answers: the environment list, one environment (its
// connected and its defined-only form), the published versions, and a plan. They read the
// portal's JSON as it comes and never fail.

#include <type_traits>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/fleet_changes/fleet_changes.hpp"
#include "cli/src/services/fleet_view/fleet_change_text.hpp"
#include "cli/src/services/fleet_view/fleet_view_lines.hpp"

namespace tavrel::fleet_changes {

namespace {

using nlohmann::json;

std::string vt(const json* value) { return json_value_text(value); }

// These three tests take the pointer that fleet_member returns for a member, and a null pointer,
// meaning no such member, answers false.
bool is_array(const json* value) { return value && value->is_array(); }
// Not the opposite of is_true: a value that is absent, null or the text "false" answers false to
// both. A missing `connected` therefore reads as connected, and a missing `can_request` as not
// allowed.
bool is_false(const json* value) { return value && value->is_boolean() && !value->get<bool>(); }
bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

// A whole number greater than 0.
bool is_positive_count(const json* value) {
  // The unsigned test comes first because the library also counts unsigned numbers as integers,
  // and one above the signed range would turn negative when read as signed. A fraction such as 1.5
  // or a text such as "3" is not a count.
  if (!value) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() > 0;
  return false;
}

// The separator goes before each part except the first: `a` and `b` with ", " give "a, b", and an
// empty list gives an empty text.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
  return out;
}

// A missing member, a null and a value that is not an array all give an empty list, the same as an
// empty array. The renderers lean on this and need no checks of their own before a loop.
template <class Fn>
std::vector<std::string> each(const json* array, Fn&& text) {
  std::vector<std::string> parts;
  if (is_array(array))
    for (const auto& element : *array) parts.push_back(text(element));
  return parts;
}

// As wide as the padded name in environment_entry. The further lines add one space after it, so
// they start under the server count as long as the name has at most 12 characters.
const std::string kIndent(12, ' ');

// One environment of the list: a single line when it is defined but not connected, otherwise a
// main line followed by up to three indented ones, each left out when it has nothing to say.
std::string environment_entry(const json& entry) {
  if (is_false(fleet_member(entry, "connected")))
    return vt(fleet_member(entry, "name")) + ": defined, not connected (" + vt(fleet_member(entry, "servers")) + " servers, " +
           vt(fleet_member(entry, "applications")) + " applications)\n";
  const json* last = fleet_member(entry, "last_result");
  const json* ok = fleet_member(last, "ok");
  // Stays as it is unless `ok` is a boolean, so a result without a readable outcome also counts as
  // no change yet. With ok true and change_id c7 the text is "last ok (c7)".
  std::string last_text = "no change yet";
  if (ok && ok->is_boolean())
    last_text = std::string(ok->get<bool>() ? "last ok (" : "last FAILED (") + vt(fleet_member(last, "change_id")) + ")";
  std::string text = pad_right(vt(fleet_member(entry, "name")), 12) + " " + vt(fleet_member(entry, "servers")) + " servers, " +
                     vt(fleet_member(entry, "applications")) + " applications, " + vt(fleet_member(entry, "pending_changes")) +
                     " pending, " + last_text + "; approvals needed: " + vt(fleet_member(entry, "needs_approvals"));
  if (auto risk = fleet_text(fleet_member(entry, "risk"))) text += "; risk: " + *risk;
  text += "\n";

  std::vector<std::string> problems;
  const json* counts = fleet_member(entry, "server_problems");
  // The pairs fix both the order and the wording. Counts that are zero, absent or not whole are
  // skipped: failing 2, unreachable 0 and unobserved 1 give "servers: 2 failing, 1 no state
  // reported".
  for (const auto& [key, label] : {std::pair{"failing", "failing"}, std::pair{"unreachable", "unreachable"},
                                   std::pair{"pending_approval", "pending approval"},
                                   std::pair{"unobserved", "no state reported"}})
    if (const json* count = fleet_member(counts, key); is_positive_count(count)) problems.push_back(count->dump() + " " + label);
  if (!problems.empty()) text += kIndent + " servers: " + join(problems, ", ") + "\n";

  const json* versions = fleet_member(entry, "versions");
  // The line reader takes a value and not a pointer, so an absent member is passed as a JSON null.
  if (auto runs = fleet_app_lines(versions ? *versions : json()); !runs.empty())
    text += kIndent + " runs: " + join(runs, ", ") + "\n";
  if (auto expired = each(fleet_member(entry, "expired"), [](const json& e) { return fleet_exception_line(e); });
      !expired.empty())
    text += kIndent + " expired exceptions: " + join(expired, ", ") + "\n";
  return text;
}

std::string environment_list_text(const json& answer) {
  const json* entries = fleet_member(answer, "environments");
  // The list may come under `environments` or as the answer itself. Any other shape leaves a null
  // pointer, for which each gives no lines, and the text is then "no environments".
  if (!is_array(entries)) entries = answer.is_array() ? &answer : nullptr;
  std::string text;
  for (const auto& line : each(entries, environment_entry)) text += line;
  return text.empty() ? "no environments\n" : text;
}

// The form for a server of an environment that is not connected: its name, place, role and
// application names, with no state or running versions.
std::string defined_server_line(const json& server) {
  std::vector<std::string> names;
  // An application without a readable name is left out, so it does not leave an empty gap between
  // two commas.
  if (const json* apps = fleet_member(server, "applications"); is_array(apps))
    for (const auto& app : *apps)
      if (auto name = fleet_text(fleet_member(app, "name"))) names.push_back(*name);
  std::string line = "  " + vt(fleet_member(server, "name")) + " · " + vt(fleet_member(fleet_member(server, "place"), "id")) + " · " +
                     vt(fleet_member(server, "role")) + " · " + join(names, ", ");
  const json* mirrors = fleet_member(server, "mirrors");
  if (auto id = fleet_text(fleet_member(mirrors, "id")))
    line += " · copy of " + fleet_text(fleet_member(fleet_member(mirrors, "label"), "en")).value_or(*id);
  const json* second = fleet_member(server, "second_instance");
  if (auto also = named_value_items(second ? *second : json()); !also.empty()) line += " · also: " + join(also, ", ");
  return line + "\n";
}

// One server of a connected environment: its state with its applications, then a line on a lost
// signal if there is one, then what could not be read.
std::string server_lines(const json& server) {
  std::string text = "  " + pad_right(vt(fleet_member(server, "name")), 14) + " " + pad_right(vt(fleet_member(server, "state")), 17) +
                     " " + join(each(fleet_member(server, "applications"), [](const json& a) { return fleet_app_state_text(a); }), ", ") +
                     "\n";
  const json* no_signal = fleet_member(server, "no_signal");
  // The time of the last event decides whether the line appears at all; the agent's version and
  // the last report are shown only beside it.
  if (auto since = fleet_text(fleet_member(no_signal, "last_event_at"))) {
    // The 14 spaces stand in for the padded name, which puts this text under the state column.
    text += "  " + std::string(14, ' ') + " no signal since " + *since;
    if (auto version = fleet_text(fleet_member(no_signal, "agent_version"))) text += ", ov " + *version;
    const json* report = fleet_member(no_signal, "last_report");
    // A last report counts only with a message; its application is optional. Application web with
    // message "disk full" at T gives "; last reported web: disk full (T)".
    if (auto message = fleet_text(fleet_member(report, "message"))) {
      text += "; last reported ";
      if (auto app = fleet_text(fleet_member(report, "application"))) text += *app + ": ";
      text += *message + " (" + vt(fleet_member(report, "at")) + ")";
    }
    text += "\n";
  }
  // These lines are added as they come, without a line feed from here, so not_read_line has to end
  // its own.
  for (const auto& line : each(fleet_member(server, "unread"), [](const json& u) { return not_read_line(u); })) text += line;
  return text;
}

std::string environment_text(const json& answer) {
  const json* servers = fleet_member(answer, "servers");
  // A defined-only environment returns early, so neither its approvals nor its changes are shown
  // even if the answer carries them.
  if (is_false(fleet_member(answer, "connected"))) {
    std::string text = vt(fleet_member(answer, "name")) + " (defined, not connected)\n";
    for (const auto& line : each(servers, defined_server_line)) text += line;
    return text;
  }
  std::string text = vt(fleet_member(answer, "name")) + " (approvals needed: " + vt(fleet_member(answer, "needs_approvals")) +
                     (is_true(fleet_member(answer, "can_request")) ? "" : "; you cannot request changes") + ")\n";
  for (const auto& lines : each(servers, server_lines)) text += lines;
  const json* changes = fleet_member(answer, "changes");
  return text + render_fleet_change_list(changes ? *changes : json());
}

// A missing `published` or `signed` is told as not published or not signed. A version 1.4 with
// both true that runs on web1 gives "published, signed; runs on web1" after the padded version.
std::string version_line(const json& version) {
  std::string line = pad_right(vt(fleet_member(version, "version")), 12) + " " +
                     (is_true(fleet_member(version, "published")) ? "published" : "not published") +
                     (is_true(fleet_member(version, "signed")) ? ", signed" : ", not signed");
  if (auto on = each(fleet_member(version, "current_on"), [](const json& s) { return vt(&s); }); !on.empty())
    line += "; runs on " + join(on, ", ");
  return line + "\n";
}

std::string versions_text(const json& answer) {
  std::string text;
  // Only a bare array holds versions here, unlike the environment list, which may also be wrapped
  // in an object.
  for (const auto& line : each(answer.is_array() ? &answer : nullptr, version_line)) text += line;
  return text.empty() ? "no versions\n" : text;
}

// The steps one server would go through. When the plan names no steps the line still appears with
// "nothing to do", so no server of the plan goes unmentioned.
std::string plan_server_line(const json& server) {
  std::vector<std::string> steps = each(fleet_member(server, "steps"), [](const json& s) { return fleet_sentence(&s); });
  const std::string steps_text = steps.empty() ? "nothing to do" : join(steps, ", ");
  const json* from = fleet_member(server, "from");
  const json* to = fleet_member(server, "to");
  // The arrow makes sense only with a version on at least one side. If both are absent or null, as
  // opposed to just one of them, the short form without padding is used.
  if ((!from || from->is_null()) && (!to || to->is_null()))
    return "  " + vt(fleet_member(server, "name")) + ": " + steps_text + "\n";
  // Going from 1.0 to 1.1 with a single step S on web1, the padded name is followed by "1.0 ->
  // 1.1: S".
  return "  " + pad_right(vt(fleet_member(server, "name")), 14) + " " + vt(from) + " -> " + vt(to) + ": " + steps_text + "\n";
}

}  // namespace

// Prints the summary, the servers, the blockers and the warnings in that order, then one closing
// line with the verdict. Warnings are shown but have no part in the verdict.
std::string render_fleet_plan(const json& plan) {
  std::string text = fleet_sentence(fleet_member(plan, "summary")) + "\n";
  for (const auto& line : each(fleet_member(plan, "servers"), plan_server_line)) text += line;
  // Blockers that come as one record or a text rather than a list are that one blocker: a plan
  // whose blocker is not wrapped in a list is never ready for it. Another value (false, a number)
  // names no blocker.
  const json* listed = fleet_member(plan, "blockers");
  // Holds the wrapped copy for a lone blocker and is null otherwise, in which case the member
  // itself is read below. It is a named value because each is handed a pointer to it.
  const json one = listed && (listed->is_object() || listed->is_string()) ? json::array({*listed}) : json();
  const auto blockers = each(one.is_array() ? &one : listed, [](const json& b) {
    return "  blocker: " + fleet_sentence(&b) + " (fix: " + fleet_sentence(fleet_member(b, "fix")) + ")\n";
  });
  for (const auto& line : blockers) text += line;
  for (const auto& line : each(fleet_member(plan, "warnings"), [](const json& w) { return "  warning: " + fleet_sentence(&w) + "\n"; }))
    text += line;
  // Blockers are weighed before approvals, so a blocked plan is not called ready whatever number
  // of approvals it names.
  if (!blockers.empty()) return text + "blocked: fix the blockers, then plan again\n";
  // Zero, a missing member and a value that is not a whole number all fall through to the last
  // line, which says that the change runs once requested.
  if (const json* needs = fleet_member(plan, "needs_approvals"); is_positive_count(needs))
    return text + "ready: it needs " + needs->dump() + " approval by another person once requested\n";
  return text + "ready: it runs as soon as it is requested\n";
}

// Picks the text by the type of the request, not by the shape of the answer. run_fleet_change
// comes here for reads alone; changes it sent are shown from their ChangeAnswer instead.
std::string render_fleet_environments(const FleetRequest& request, const json& answer) {
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, EnvironmentList>) return environment_list_text(answer);
        else if constexpr (std::is_same_v<T, EnvironmentDetail>) return environment_text(answer);
        else if constexpr (std::is_same_v<T, VersionList>) return versions_text(answer);
        else if constexpr (std::is_same_v<T, Plan>) return render_fleet_plan(answer);
        else if constexpr (std::is_same_v<T, Change>) {
          if (r.command.word == ChangeCommand::Word::kList) return render_fleet_change_list(answer);
          if (r.command.word == ChangeCommand::Word::kProcess) return render_fleet_change_process(answer);
          // A change read as it stands; the words that act on one are shown from their answer's state.
          return render_fleet_change(answer);
        } else {
          // Requests without a layout of their own, such as the list of lab machines, show the
          // answer's value as text.
          return json_value_text(&answer);
        }
      },
      request);
}

}  // namespace tavrel::fleet_changes
