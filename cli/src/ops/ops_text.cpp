// The refusal mapping of the operations API, the run's arguments, and the human texts of the
// catalogue, targets, overview, runs and capacity. No I/O.

#include <cmath>

#include <fmt/format.h>

#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/ops/ops.hpp"

namespace tavrel {

namespace {

using nlohmann::json;
using records::member_or_null;

// A text of the portal's answer (a run's error, a step's title, a host's name) as a value on one
// line of the program's: a line break in it cannot start a line that reads as the program's own
// ("next: ..."). The one reader of the answer's texts here.
std::string line_member(const json& value, std::string_view name, std::string_view fallback = "") {
  return one_line(records::text_member(value, name, fallback));
}

// The value must already be a JSON string: get_ref throws on another type, so callers test
// is_string() first.
std::string line_of(const json& text) { return one_line(text.get_ref<const std::string&>()); }

// Only a JSON true counts. The text "true" or the number 1 reads as false, and the type test has
// to come first because get<bool> throws on other types.
bool flag_set(const json& value, std::string_view name) {
  const json& m = member_or_null(value, name);
  return m.is_boolean() && m.get<bool>();
}

// The result is a reference, either into `value`, which must outlive it, or to the one static
// empty array. Callers can therefore loop over a member that is not an array as if it were empty.
const json& list_of(const json& value, std::string_view name) {
  static const json kEmpty = json::array();
  const json& m = member_or_null(value, name);
  return m.is_array() ? m : kEmpty;
}

std::string integer_or_unknown(const json& value, std::string_view name) {
  const json& m = member_or_null(value, name);
  if (m.is_number_integer()) {
    // is_number_integer() also holds for unsigned values, and one above INT64_MAX would turn
    // negative in the signed conversion below. 9223372036854775808 therefore prints as "?".
    if (m.is_number_unsigned() && m.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return "?";
    return std::to_string(m.get<std::int64_t>());
  }
  return "?";
}

}  // namespace

// The refusal is recognised by its code and by words in its message, so both must match. The code
// stays as it was and only the message is replaced; a failure that does not match comes back
// unchanged.
CommandError reword_admin_refusal(CommandError failure, std::string_view op) {
  if (failure.code == exit_code::kRefused && failure.message.find("admin or operator") != std::string::npos) {
    failure.message = fmt::format("the portal refused: {} changes something and needs an admin", op);
  }
  return failure;
}

std::expected<std::map<std::string, std::string>, CommandError> parse_op_args(const std::vector<std::string>& args) {
  std::map<std::string, std::string> parsed;
  for (const std::string& arg : args) {
    // The split is at the first "=", so "filter=a=b" gives the name "filter" and the value "a=b",
    // and "filter=" gives an empty value. When a name is repeated the last value wins; one
    // argument without "=" fails the whole parse.
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return fail(exit_code::kUsage, tavrel::quoted(arg) + ": expected name=value");
    parsed[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  return parsed;
}

// One padded header line, then an indented line for each argument. An operation whose "args" is
// not an object is the header alone.
std::string operation_text(const json& operation) {
  std::string text = fmt::format("{} {} {} ({})\n", pad_right(line_member(operation, "name", "?"), 22),
                                 pad_right(flag_set(operation, "changes") ? "changes" : "reads", 8),
                                 line_member(operation, "title", ""), line_member(operation, "duration", "-"));
  const json& args = member_or_null(operation, "args");
  if (!args.is_object()) return text;
  for (const auto& [name, arg] : args.items()) {  // a JSON object iterates in name order
    std::vector<std::string> choices;
    for (const auto& choice : list_of(arg, "enum"))
      if (choice.is_string()) choices.push_back(line_of(choice));
    std::string detail;
    // A list of choices takes precedence over a pattern, and choices that are not strings have
    // been dropped by now. A required argument "tier" with the enum ["a", "b"] becomes "    --tier
    // (required) one of a, b".
    if (!choices.empty()) {
      detail = "one of ";
      for (std::size_t i = 0; i < choices.size(); ++i) detail += (i == 0 ? "" : ", ") + choices[i];
    } else if (member_or_null(arg, "pattern").is_string()) {
      detail = "matches " + line_of(member_or_null(arg, "pattern"));
    }
    text += fmt::format("    --{}{} {}\n", one_line(name), flag_set(arg, "required") ? " (required)" : "", detail);
  }
  return text;
}

// Each operation's text ends in its own line break, so the texts are simply joined. An empty list
// or a value that is not an array gives an empty string, with no placeholder line as in
// targets_text.
std::string render_op_list(const json& ops) {
  std::string text;
  if (ops.is_array())
    for (const auto& operation : ops) text += operation_text(operation);
  return text;
}

std::string targets_text(const json& answer) {
  std::string text;
  for (const auto& target : list_of(answer, "targets")) {
    text += fmt::format("{} {} {}{}\n", pad_right(line_member(target, "name", "?"), 20),
                        pad_right(line_member(target, "role", "platform"), 9), flag_set(target, "ready") ? "ready" : "not ready",
                        flag_set(target, "active") ? " (active)" : "");
  }
  // An answer without a "targets" array ends here too, since list_of gives an empty list for it.
  return text.empty() ? "no targets\n" : text;
}

std::string overview_text(const json& answer) {
  std::string text = fmt::format("mode: {}\n", line_member(answer, "mode", "?"));
  // A catalogue failure is one line among the others: the runs are still listed after it.
  if (member_or_null(answer, "describe_error").is_string()) {
    text += fmt::format("catalog unavailable: {}\n", line_of(member_or_null(answer, "describe_error")));
  }
  const json& runs = list_of(answer, "runs");
  for (const auto& run : runs) {
    text += fmt::format("{} {} {} {}\n", pad_right(line_member(run, "id", "?"), 10), pad_right(line_member(run, "op", "?"), 22),
                        pad_right(line_member(run, "state", "?"), 10), line_member(run, "who", ""));
  }
  if (runs.empty()) text += "no runs\n";
  return text;
}

// The parts of a run come as separate JSON values, and each may be null: a missing operation or
// state prints as "?", missing steps print no lines, and a missing error leaves out the last line.
// run_text takes them from a single run object.
std::string ops_run_text(std::string_view id, const json& op, const json& state, const json& steps, const json& error) {
  const auto text_or_unknown = [](const json& value) { return value.is_string() ? line_of(value) : std::string("?"); };
  std::string text = fmt::format("{} {} [{}]\n", one_line(id), text_or_unknown(op), text_or_unknown(state));
  // Both branches yield a json value, so the steps are copied into a temporary that lives as long
  // as the loop.
  for (const auto& step : steps.is_array() ? steps : json::array()) {
    std::string label = line_member(step, "title", "");
    // An empty title counts as missing, which a fallback passed to line_member for the title alone
    // might not cover; the step's id then names it.
    if (label.empty()) label = line_member(step, "id", "?");
    text += fmt::format("  {} ({})\n", label, line_member(step, "state", "?"));
  }
  if (error.is_string()) text += fmt::format("error: {}\n", line_of(error));
  return text;
}

std::string run_text(const json& run) {
  return ops_run_text(line_member(run, "id", "?"), member_or_null(run, "op"), member_or_null(run, "state"),
                      member_or_null(run, "steps"), member_or_null(run, "error"));
}

// One line per host. The figures are printed as the answer gives them; nothing here recomputes the
// headroom from the available, growth and margin values shown beside it.
std::string render_capacity_text(const json& answer) {
  std::string text;
  for (const auto& host : list_of(answer, "hosts")) {
    const std::string name = line_member(host, "host", "?");
    // A host without a true "reachable" gets a short line and skips the figures. Its error stands
    // in the brackets, or "unreachable" when it gives none.
    if (!flag_set(host, "reachable")) {
      text += fmt::format("{}: not readable ({}); nothing fits\n", name, line_member(host, "error", "unreachable"));
      continue;
    }
    const json& percent = member_or_null(host, "disk_used_percent");
    // One decimal is kept, so 71.26 prints as 71.3. The type test guards get<double>, which throws
    // on a text or null.
    const std::string used = percent.is_number() ? fmt::format("{:.1f}", percent.get<double>()) : std::string("?");
    std::string fits;
    const json& uses = member_or_null(host, "fits");
    if (uses.is_object()) {
      // Uses are joined by spaces and only a JSON true is a yes: {"db": true, "web": false}
      // becomes "db=yes web=no". An empty object or another type leaves the text empty, which
      // turns into "nothing" below.
      for (const auto& [use, value] : uses.items())
        fits += (fits.empty() ? "" : " ") + one_line(use) + "=" + (value.is_boolean() && value.get<bool>() ? "yes" : "no");
    }
    if (fits.empty()) fits = "nothing";
    const json& error = member_or_null(host, "error");
    // "fits" appears twice: inside the disk brackets it is the host's "disk_fits" flag, at the end
    // it is the list of uses. A reachable host can still carry an error, which is appended in
    // brackets.
    text += fmt::format(
        "{}: headroom {} MiB (available {} - growth {} - margin {}), disk {}% used ({} MiB headroom, fits: {}), fits: "
        "{}{}\n",
        name, integer_or_unknown(host, "headroom_mib"), integer_or_unknown(host, "mem_available_mib"),
        integer_or_unknown(host, "growth_mib"), integer_or_unknown(host, "margin_mib"), used,
        integer_or_unknown(host, "disk_headroom_mib"), flag_set(host, "disk_fits") ? "yes" : "no", fits,
        error.is_string() ? " (" + line_of(error) + ")" : std::string());
  }
  return text.empty() ? "no hosts\n" : text;
}

}  // namespace tavrel
