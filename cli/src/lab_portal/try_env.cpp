// `try`: the person's remote Try environments, which the portal prepares, admits, checks and
// removes; the command asks and shows, and never waits.

#include <algorithm>
#include <iterator>
#include <utility>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/lab_portal/lab_portal.hpp"
#include "cli/src/lab_portal/lab_portal_text.hpp"
#include "cli/src/labs/labs.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using lab_portal::array_member;
using lab_portal::count_member;
using lab_portal::member;
using lab_portal::text_or;

namespace {

// The words whose grammar takes id_arg. The list must agree with add_try_grammar and with the
// first switch of run_try: a word missing here would leave command.id empty.
constexpr std::string_view kIdSubcommands[] = {"show", "check", "reset-data", "extend", "wake", "rm"};

// One definition for all subcommands that act on a single environment, so parse_try_command can
// read the value under the one name "id".
Arg id_arg() {
  return Arg::positional_arg("id", "ID", "The environment's id (`tavrel try ls`)").with_required();
}

bool takes_id(std::string_view word) {
  for (auto w : kIdSubcommands)
    if (w == word) return true;
  return false;
}

// A value as one line of a listing: the text itself, "-" for null, else its JSON text.
std::string element_text(const nlohmann::json& element) {
  if (element.is_string()) return one_line(element.get_ref<const std::string&>());
  return one_line(json_value_text(&element));
}

// The reads of run_try pass through here so that their refusals get the Try wording. hint_id is
// the environment a conflict hint should name, or none for a read that concerns no single one.
std::expected<nlohmann::json, CommandError> try_portal_read(PortalClient& client, std::string_view path,
                                                            const std::optional<std::string>& hint_id) {
  auto answer = send_portal_read(client, PortalRead::get(path));
  if (!answer) return fail(adapt_try_refusal(std::move(answer.error()), false, hint_id));
  return answer;
}

// A change to a Try environment, its refusal worded for Try.
PortalChange try_change(ChangeMethod method, std::string_view path, std::optional<nlohmann::json> body,
                        const std::optional<std::string>& hint_id) {
  // Only a POST to exactly this path creates an environment. A POST to /api/scenarios/t1/extend is
  // no start, so a bad_request there gets no pointer to the catalog.
  const bool start = method == ChangeMethod::kPost && path == "/api/scenarios";
  // The handler runs after this function has returned, so it holds its own copy of hint_id; the
  // reference parameter is often bound to a temporary made from a plain id string.
  return {method, path, std::move(body),
          [start, hint_id](CommandError refusal) { return adapt_try_refusal(std::move(refusal), start, hint_id); }};
}

// An environment after a change names itself (its id) or its state; the machines a free switched
// off, or refused to, say that free was done.
const ChangeMember kEnvironmentSaid{{"id", "state"}};
const ChangeMember kFreeSaid{{"stopped", "refused"}, SaidKind::kArray};

}  // namespace

// Rewrites a portal refusal in terms of Try. The message is settled first, because the account
// test below reads it, and then the next step is chosen: the portal's own proposal, else one that
// fits the code, else the Try list.
CommandError adapt_try_refusal(CommandError refusal, bool start, const std::optional<std::string>& hint_id) {
  static const nlohmann::json kNone = nullptr;
  // body refers into refusal.data, so message and next may change below, but data must stay
  // untouched until the last read of body.
  const nlohmann::json& body = refusal.data ? *refusal.data : kNone;
  const std::string code = text_or(body, "code", "");
  // This hint survives unless the portal sends its own "next": bad_request sets no proposal below,
  // and the last branch replaces only an absent hint or "tavrel env ls".
  if (start && code == "bad_request") refusal.next = "tavrel try catalog --json";
  if (const auto* error = member(body, "error"); error && error->is_string()) {
    refusal.message = one_line(error->get_ref<const std::string&>());
  }
  // Matched on the message after the portal's error text has replaced it. The early return keeps a
  // "next" from the answer from overriding the advice to ask an admin.
  if (refusal.message.starts_with("the portal refused: development environments")) {
    refusal.message = "the portal refused: Try environments need an account that may use them";
    refusal.next = "ask an admin for access to Try environments";
    return refusal;
  }
  std::optional<std::string> proposed;
  if (code == "quota" || code == "capacity") proposed = "tavrel try ls --json";
  // A conflict on a known environment points to that environment, for example `tavrel try show
  // t1`; without an id only the list can help.
  if (code == "conflict") proposed = hint_id ? shown_command_with_values({"tavrel", "try", "show"}, {*hint_id}) : std::string("tavrel try ls");
  // The order of these branches is the precedence. For code "quota" with "next" in the body the
  // portal's text is shown; without it, `tavrel try ls --json`.
  if (const auto* next = member(body, "next"); next && next->is_string()) {
    refusal.next = next->get<std::string>();
  } else if (proposed) {
    refusal.next = proposed;
  } else if (refusal.code == exit_code::kRefused && (!refusal.next || *refusal.next == "tavrel env ls")) {
    // Reached only for the refused exit code when there is no hint yet or the hint names `tavrel
    // env ls`; other hints are kept.
    refusal.next = "tavrel try ls";
  }
  return refusal;
}

// Prints one fixed line, with "-" for a missing field, and then a line for each detail that is
// present with the right type. {"id": "t1", "state": "preparing", "progress": {"percent": 40}}
// gives "t1  preparing  -" and "  preparing: 40%".
std::string render_try_environment(const nlohmann::json& environment) {
  std::string text = json_text_field(environment, "id") + "  " + json_text_field(environment, "state") + "  " +
                     json_text_field(environment, "title") + "\n";
  // text_or alone could not tell a missing address from an empty one, so the type is tested first
  // and a null url adds no line. The error and expiry below follow the same pattern.
  if (const auto* url = member(environment, "url"); url && url->is_string()) {
    text += "  " + text_or(environment, "url", "") + "\n";
  }
  if (const auto* progress = member(environment, "progress")) {
    // progress may itself be null or another type; count_member then gives none and the line is
    // left out, as it is for a fraction such as 12.5.
    if (auto percent = count_member(*progress, "percent")) text += "  preparing: " + std::to_string(*percent) + "%\n";
  }
  if (const auto* error = member(environment, "error"); error && error->is_string()) {
    text += "  failed: " + text_or(environment, "error", "") + "\n";
  }
  if (const auto* expires = member(environment, "expires_at"); expires && expires->is_string()) {
    text += "  expires " + text_or(environment, "expires_at", "") + "\n";
  }
  return text;
}

std::string render_try_list(const nlohmann::json& answer) {
  std::string text;
  if (const auto* scenarios = array_member(answer, "scenarios")) {
    for (const auto& s : *scenarios) {
      text += json_text_field(s, "id") + "  " + json_text_field(s, "state") + "  " + json_text_field(s, "title") + "\n";
    }
  }
  // Tested before the quota is added, or the quota line would hide this message. No environments
  // with active 0 and max 2 gives this sentence followed by "0 of 2 in use".
  if (text.empty()) text = "no remote lab environments. Check local VMs with tavrel work targets --json\n";
  if (const auto* quota = member(answer, "quota")) {
    auto active = count_member(*quota, "active");
    auto max = count_member(*quota, "max");
    // Both numbers are needed; with only one of them the line is dropped rather than half filled.
    if (active && max) text += std::to_string(*active) + " of " + std::to_string(*max) + " in use\n";
  }
  return text;
}

std::string render_try_catalog(const nlohmann::json& answer) {
  std::string text;
  if (const auto* scenarios = array_member(answer, "scenarios")) {
    for (const auto& s : *scenarios) {
      // Kept as a pointer because the time is printed whatever its type; a missing one prints the
      // word null.
      const nlohmann::json* ready = member(s, "ready_in_seconds");
      text += text_or(s, "id", "-") + "  " + text_or(s, "title", "-") + "  (ready in about " +
              (ready ? one_line(dump_record(*ready)) : std::string("null")) + " s)\n";
    }
  }
  if (text.empty()) text = "no scenarios in the catalog\n";
  return text;
}

std::string render_try_capacity(const nlohmann::json& answer) {
  std::string text;
  if (const auto* hosts = array_member(answer, "hosts")) {
    for (const auto& host : *hosts) {
      const nlohmann::json* fits = member(host, "fits");
      // Only a JSON true counts as room; a missing or non-boolean "fits" reads as no room. The
      // type test must come first, since get<bool> throws on another type.
      const bool room = fits && fits->is_boolean() && fits->get<bool>();
      const nlohmann::json* reason = member(host, "reason");
      text += text_or(host, "host", "-") + ": " + (room ? "one more environment fits" : "no room for one more") +
              (reason && reason->is_string() ? " (" + text_or(host, "reason", "") + ")" : std::string()) + "\n";
    }
  }
  // Checked before the lines about waiting and freeing are added, so those cannot suppress it.
  if (text.empty()) text = "no hosts\n";
  if (const auto* waiting = member(answer, "waiting"); waiting && waiting->is_string()) {
    text += "waiting for memory: " + text_or(answer, "waiting", "") + "\n";
  }
  // The suggestion to free machines is shown only when the portal answers true; a missing or
  // non-boolean value leaves it out.
  if (const auto* can_free = member(answer, "can_free"); can_free && can_free->is_boolean() && can_free->get<bool>()) {
    text += "you may switch machines off: tavrel try free <project/name>... --yes\n";
  }
  return text;
}

// Shows a partly done request as it went: stopped ["p/a"] and refused ["p/b"] give "switched off
// p/a" and then "not switched off: p/b".
std::string render_try_free(const nlohmann::json& answer) {
  std::string text;
  if (const auto* stopped = array_member(answer, "stopped")) {
    for (const auto& e : *stopped) text += "switched off " + element_text(e) + "\n";
  }
  if (const auto* refused = array_member(answer, "refused")) {
    for (const auto& e : *refused) text += "not switched off: " + element_text(e) + "\n";
  }
  // Used only when neither list printed a line; refusals alone already say that nothing was
  // stopped.
  if (text.empty()) text = "nothing was switched off\n";
  return text;
}

// Each word declared here needs an entry in kWords of parse_try_command, and one that takes an id
// also needs one in kIdSubcommands. None of the options of start is required, so a bare `try
// start` is left for build_start_request to refuse.
void add_try_grammar(Command& try_word) {
  try_word.with_subcommand(
      Command("start", "Start a remote lab environment using choices from tavrel try catalog --json")
          .with_arg(Arg::option("catalog", "catalog", "CATALOG",
                                "A ready-made scenario of the catalog (`GET /api/scenarios/catalog`)")
                        .with_conflicts({"app", "version", "data"}))
          .with_arg(Arg::option("app", "app", "APP",
                                "Application from tavrel try catalog --json (needs --version and --data)")
                        .with_requires({"version", "data"}))
          .with_arg(Arg::option("version", "version", "VERSION",
                                "Exact versions[].ref offered for this application in the current catalog")
                        .with_requires({"app"}))
          .with_arg(Arg::option("data", "data", "DATA",
                                "A data_packs[].id from the same catalog (needs --app and --version)")
                        .with_requires({"app"})));
  try_word.with_subcommand(Command("ls", "Your Try environments, newest first, with your quota"));
  try_word.with_subcommand(
      Command("show", "One environment: state, progress, address, sign-in, users").with_arg(id_arg()));
  try_word.with_subcommand(
      Command("check", "Sign in as every user again (a ready environment) and report each one").with_arg(id_arg()));
  try_word.with_subcommand(
      Command("reset-data", "Fresh data with the same versions (ready or stopped)").with_arg(id_arg()));
  try_word.with_subcommand(Command("extend", "Keep it 3 more days").with_arg(id_arg()));
  try_word.with_subcommand(Command("wake", "Start a stopped (idle) environment again").with_arg(id_arg()));
  try_word.with_subcommand(Command("rm", "Remove it now, in any state").with_arg(id_arg()));
  try_word.with_subcommand(Command(
      "catalog", "The ready-made scenarios, applications, templates and data packs the portal offers (read-only)"));
  try_word.with_subcommand(Command("capacity",
                                   "The memory the hosts have for one more environment, and what could be switched "
                                   "off to make room (read-only)"));
  // --yes is a plain flag and not required by the grammar, so that run_try can refuse with a
  // message naming the machines instead of a general usage error.
  try_word.with_subcommand(
      Command("free", "Switch machines off to make room for a waiting environment (admins; --yes)")
          .with_arg(Arg::positional_arg("machines", "MACHINES",
                                        "The machines to switch off, as the capacity plan proposes them (`project/name`)")
                        .with_required()
                        .with_append())
          .with_arg(Arg::option("scenario", "scenario", "SCENARIO",
                                "The Try environment that waits for the memory: they come back on when it ends"))
          .with_arg(Arg::flag("yes", "yes",
                              "Confirm: without it nothing is switched off (admins only; the portal checks again)")));
}

// Turns the matches into a TryCommand without contacting the portal. Only the part belonging to
// the chosen kind is filled; the other fields keep their defaults, so callers must look at kind
// first.
std::expected<TryCommand, CommandError> parse_try_command(const grammar::Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const grammar::Matches& m = *sub;
  using Kind = TryCommand::Kind;
  // A word that the grammar accepts but this table lacks ends in unknown_subcommand.
  static constexpr std::pair<std::string_view, Kind> kWords[] = {
      {"start", Kind::kStart},  {"ls", Kind::kLs},         {"show", Kind::kShow},
      {"check", Kind::kCheck},  {"reset-data", Kind::kResetData}, {"extend", Kind::kExtend},
      {"wake", Kind::kWake},    {"rm", Kind::kRm},         {"catalog", Kind::kCatalog},
      {"capacity", Kind::kCapacity}, {"free", Kind::kFree}};
  TryCommand command;
  const auto* found =
      std::find_if(std::begin(kWords), std::end(kWords), [&](const auto& w) { return w.first == word; });
  if (found == std::end(kWords)) return fail(unknown_subcommand(word));
  command.kind = found->second;
  if (word == "start") {
    // The four options are copied as given; whether they form a valid choice is decided later by
    // build_start_request.
    command.start = TryStartArgs{m.value("catalog"), m.value("app"), m.value("version"), m.value("data")};
  } else if (takes_id(word)) {
    command.id = TAVREL_TRY(required_value(m, "id"));
  } else if (word == "free") {
    command.free = TryFreeArgs{m.values("machines"), m.value("scenario"), m.flag("yes")};
  }
  return command;
}

namespace {

// JSON quoting escapes quotes and control characters inside the value, so dev becomes Some("dev")
// and an absent option becomes None.
std::string try_debug_text(const std::optional<std::string>& value) {
  return value ? "Some(" + nlohmann::json(*value).dump() + ")" : std::string("None");
}

}  // namespace

// Gives a one-line debug form of a parsed command, such as Rm(IdArg { id: "t1" }) or
// Start(StartArgs { catalog: Some("demo"), app: None, version: None, data: None }).
std::string describe_try_command(const TryCommand& command) {
  using Kind = TryCommand::Kind;
  // Built before the switch for the six kinds that share it; for the others the id is unused.
  const std::string id_arg = "(IdArg { id: " + nlohmann::json(command.id).dump() + " })";
  switch (command.kind) {
    case Kind::kStart:
      return "Start(StartArgs { catalog: " + try_debug_text(command.start.catalog) +
             ", app: " + try_debug_text(command.start.app) + ", version: " + try_debug_text(command.start.version) +
             ", data: " + try_debug_text(command.start.data) + " })";
    case Kind::kLs: return "Ls";
    case Kind::kShow: return "Show" + id_arg;
    case Kind::kCheck: return "Check" + id_arg;
    case Kind::kResetData: return "ResetData" + id_arg;
    case Kind::kExtend: return "Extend" + id_arg;
    case Kind::kWake: return "Wake" + id_arg;
    case Kind::kRm: return "Rm" + id_arg;
    case Kind::kCatalog: return "Catalog";
    case Kind::kCapacity: return "Capacity";
    // Leaves the switch because the machine list has to be joined first, which happens below.
    case Kind::kFree: break;
  }
  std::string machines;
  for (const auto& machine : command.free.machines) {
    machines += (machines.empty() ? "" : ", ") + nlohmann::json(machine).dump();
  }
  return "Free(FreeArgs { machines: [" + machines + "], scenario: " + try_debug_text(command.free.scenario) +
         ", yes: " + (command.free.yes ? "true" : "false") + " })";
}

std::string json_text_field(const nlohmann::json& value, std::string_view key) { return text_or(value, key, "-"); }

// A catalog scenario is enough by itself and wins over the other options. Otherwise app, version
// and data must all be present: app and version without data is a usage error that points to the
// catalog.
std::expected<nlohmann::json, CommandError> build_start_request(const TryStartArgs& args) {
  if (args.catalog) return nlohmann::json{{"catalog", *args.catalog}};
  if (args.app && args.version && args.data) {
    return nlohmann::json{{"app", *args.app}, {"version", *args.version}, {"data", *args.data}};
  }
  return fail(with_next_hint(
      new_command_error(exit_code::kUsage,
                        "tavrel try start needs --catalog <id>, or --app <id> --version <ref> --data <pack>"),
      "tavrel try catalog --json"));
}

// Extends the environment view with a line for each user, so the state is shown even when the
// answer holds no users.
std::string render_try_check(const nlohmann::json& answer) {
  std::string text = render_try_environment(answer);
  if (const auto* users = array_member(answer, "users")) {
    for (const auto& user : *users) {
      // Three outcomes are kept apart: true prints "ok", false prints "fail", and a missing or
      // non-boolean value prints "-", so an unreported sign-in does not look like a failed one.
      const nlohmann::json* ok = member(user, "ok");
      text += "  " + json_text_field(user, "login") + ": " +
              (ok && ok->is_boolean() ? (ok->get<bool>() ? "ok" : "fail") : "-") + "\n";
    }
  }
  return text;
}

// Posts a change without a body to one environment: id t1 with action "extend" goes to
// /api/scenarios/t1/extend. The id is also handed on as the hint, so a conflict proposes showing
// that same environment.
Outcome post_try_action(PortalClient& client, Output& out, const std::string& id, std::string_view action) {
  const std::string path = TAVREL_TRY(request_path("/api/scenarios/{}", {{id, "Try environment id"}}));
  const std::string action_path = path + "/" + std::string(action);
  const ChangeAnswer answer =
      TAVREL_TRY(send_portal_change(client, try_change(ChangeMethod::kPost, action_path, std::nullopt, id), kEnvironmentSaid));
  return answer.emit(out, answer.shown(render_try_environment));
}

// Parses the command, gets a client, checks the id where there is one, and then makes at most one
// portal call for the chosen kind. Failures return early through TAVREL_TRY, so a step that fails
// stops the ones after it.
Outcome run_try(const grammar::Matches& matches, RunContext& ctx) {
  const TryCommand command = TAVREL_TRY(parse_try_command(matches));
  using Kind = TryCommand::Kind;
  auto client = TAVREL_TRY(lab_portal::client_of(ctx));
  const std::string& id = command.id;
  // Stays empty for kinds without an id. Show, check and rm use it as their path, while the other
  // three pass the raw id to post_try_action, which builds the path itself.
  std::string encoded;
  switch (command.kind) {
    case Kind::kShow:
    case Kind::kCheck:
    case Kind::kResetData:
    case Kind::kExtend:
    case Kind::kWake:
    case Kind::kRm:
      // An id that is no path segment of its own would address another route: refused before
      // anything is sent.
      encoded = TAVREL_TRY(request_path("/api/scenarios/{}", {{id, "Try environment id"}}));
      break;
    default: break;
  }
  switch (command.kind) {
    case Kind::kStart: {
      // Incomplete choices fail here, before the request to create an environment is sent.
      const nlohmann::json body = TAVREL_TRY(build_start_request(command.start));
      const ChangeAnswer answer =
          TAVREL_TRY(send_portal_change(client, try_change(ChangeMethod::kPost, "/api/scenarios", body, std::nullopt), kEnvironmentSaid));
      return answer.emit(ctx.out, answer.shown([](const nlohmann::json& a) {
        // The id stays one word, after "--" where it begins with "-"; an answer without one shows
        // the view's placeholder "-", which the command line reads as a value.
        return render_try_environment(a) + "  follow it: " +
               shown_command_with_values({"tavrel", "try", "show"}, {json_text_field(a, "id")}) + "\n";
      }));
    }
    case Kind::kLs: {
      auto answer = TAVREL_TRY(try_portal_read(client, "/api/scenarios", std::nullopt));
      return ctx.out.emit_result(answer, render_try_list(answer));
    }
    case Kind::kShow: {
      auto answer = TAVREL_TRY(try_portal_read(client, encoded, id));
      return ctx.out.emit_result(answer, render_try_environment(answer));
    }
    case Kind::kCheck: {
      // Not sent through post_try_action, because that shows only the environment, while a check
      // also has to list the result for each user.
      const std::string check_path = encoded + "/check";
      const ChangeAnswer answer =
          TAVREL_TRY(send_portal_change(client, try_change(ChangeMethod::kPost, check_path, std::nullopt, id), kEnvironmentSaid));
      return answer.emit(ctx.out, answer.shown(render_try_check));
    }
    case Kind::kResetData: return post_try_action(client, ctx.out, id, "reset-data");
    case Kind::kExtend: return post_try_action(client, ctx.out, id, "extend");
    case Kind::kWake: return post_try_action(client, ctx.out, id, "wake");
    case Kind::kRm: {
      // No body says the removal was done; a body is the environment as it was removed.
      const auto answer =
          TAVREL_TRY(send_portal_change_or_none(client, try_change(ChangeMethod::kDelete, encoded, std::nullopt, id), kEnvironmentSaid));
      // Flattened for the text line only; the JSON result below carries the id as it was given.
      const std::string text = one_line(id) + " removed\n";
      // With no body there is nothing from the portal to print, so a small result is made here and
      // JSON output still names what was removed. The text is the same either way.
      if (!answer) return ctx.out.emit_result(nlohmann::json{{"removed", id}}, text);
      return answer->emit(ctx.out, text);
    }
    case Kind::kCatalog: {
      auto answer = TAVREL_TRY(try_portal_read(client, "/api/scenarios/catalog", std::nullopt));
      return ctx.out.emit_result(answer, render_try_catalog(answer));
    }
    case Kind::kCapacity: {
      auto answer = TAVREL_TRY(try_portal_read(client, "/api/scenarios/capacity", std::nullopt));
      return ctx.out.emit_result(answer, render_try_capacity(answer));
    }
    // Free continues after the switch, since it has checks to pass before its request.
    case Kind::kFree: break;
  }
  const std::vector<std::string>& machines = command.free.machines;
  // Every reference is parsed before the confirmation test and before the request, so one
  // malformed name stops the whole command and no other machine is switched off. The parsed form
  // is discarded; the original strings are sent.
  for (const auto& machine : machines) TAVREL_TRY(parse_machine_ref(machine));
  // Without --yes the command ends here with the refused exit code, listing the machines as "p/a,
  // p/b", and no request to stop them is sent.
  if (!command.free.yes) {
    std::string listed;
    for (const auto& machine : machines) listed += (listed.empty() ? "" : ", ") + machine;
    return fail(with_confirmation_hint(
        new_command_error(exit_code::kRefused, "switching off " + listed + " stops what runs on it: not done without --yes"),
        " (tavrel try capacity shows what the plan proposes)"));
  }
  nlohmann::json body = {{"stop", machines}};
  const auto& scenario = command.free.scenario;
  // The key is left out rather than sent as null when no environment was named. With one, the body
  // reads {"stop": ["p/a"], "scenario": "t1"}.
  if (scenario) body["scenario"] = *scenario;
  // scenario doubles as the hint id: a conflict proposes `tavrel try show` for the waiting
  // environment, or `tavrel try ls` when none was named.
  const ChangeAnswer answer =
      TAVREL_TRY(send_portal_change(client, try_change(ChangeMethod::kPost, "/api/scenarios/capacity/free", body, scenario), kFreeSaid));
  return answer.emit(ctx.out, answer.shown(render_try_free));
}

}  // namespace tavrel
