// The fleet router: each portal command becomes one request of the fleet API, sent either as the
// applications identity (when TAVREL_APPS_CREDENTIALS names one, else the person) or always as
// the person, and its answer is printed. Argument and standard-input refusals come before any
// client is taken, so they read the same signed in or not.

#include <iterator>
#include <variant>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/fleet/fleet.hpp"
#include "cli/src/fleet/fleet_checkout.hpp"
#include "cli/src/fleet/fleet_layers.hpp"
#include "cli/src/fleet/fleet_schedule.hpp"
#include "cli/src/fleet_changes/fleet_changes.hpp"
#include "cli/src/services/fleet_view/fleet_refusal.hpp"
#include "cli/src/services/machine/fleet_requests.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_paths.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel::fleet {

namespace {

using nlohmann::json;
using Render = std::string (*)(const json&);

// A change's answer is shown only through its check: the member that says the change was made,
// and the renderer that reads the answer through it.
struct ChangeView {
  const ChangeMember& said;
  std::string (*render)(const ChangeAnswer&);
};

// A prepared change, or the refusal text of its arguments (reported with exit 2, nothing sent).
using PreparedChange = std::variant<FleetChange, std::string>;

PortalHost portal_host(RunContext& ctx) { return PortalHost{ctx.services.clock, ctx.services.http}; }

std::string compact_answer_text(const json& answer) { return inspection_text(answer, InspectionTextForm::kCompact); }
std::string compact_json(const json& answer) { return answer.dump(-1, ' ', false, json::error_handler_t::replace); }

// Who a request goes as: the applications identity (or the person when none is configured),
// its refusal in the fleet's words and the YAML problems of its answer as warnings; or always
// the person, its refusal in the portal's general reading.
enum class Sender { kApps, kPerson };

std::expected<PortalClient, CommandError> client_of(RunContext& ctx, Sender sender) {
  if (sender == Sender::kApps) return load_apps_identity(ctx.env, ctx.config_dir, portal_host(ctx), &ctx.out);
  return portal_client(ctx.config_dir, ctx.env, portal_host(ctx));
}
RefusalAdjuster refusal_of(Sender sender) {
  if (sender == Sender::kApps) return explain_fleet_refusal;
  return refine_portal_failure;
}
Output* problems_of(RunContext& ctx, Sender sender) { return sender == Sender::kApps ? &ctx.out : nullptr; }

// A read whose answer is shown as it came, or a change shown whole, sent as the applications
// identity: the one inspection routine sends it and words it. A read (a GET, or a POST that
// changes nothing: a check, a plan) shows any answer; a change only one that says something.
Outcome apps_call(RunContext& ctx, const PortalRead& read, Render render) {
  return inspect_fleet_request(ctx.out, ctx.env, ctx.config_dir, portal_host(ctx),
                               InspectionPortalRequest{read, explain_fleet_refusal}, render);
}
Outcome apps_change_shown(RunContext& ctx, const FleetChange& change, Render render) {
  return inspect_fleet_request(ctx.out, ctx.env, ctx.config_dir, portal_host(ctx),
                               InspectionPortalRequest{change, explain_fleet_refusal}, render);
}
Outcome person_call(RunContext& ctx, const PortalRead& read, Render render) {
  auto client = TAVREL_TRY(client_of(ctx, Sender::kPerson));
  const json answer = TAVREL_TRY(read_fleet_portal(client, read, refusal_of(Sender::kPerson), nullptr));
  return ctx.out.emit_result(answer, render(answer));
}
// A change shown only through its check: the member that says it was made, then its view.
Outcome fleet_change(RunContext& ctx, const FleetChange& change, const ChangeView& view, Sender sender) {
  auto client = TAVREL_TRY(client_of(ctx, sender));
  const ChangeAnswer made =
      TAVREL_TRY(send_fleet_change(client, change, view.said, refusal_of(sender), problems_of(ctx, sender)));
  return made.emit(ctx.out, view.render(made));
}
Outcome apps_change(RunContext& ctx, const FleetChange& change, const ChangeView& view) {
  return fleet_change(ctx, change, view, Sender::kApps);
}
Outcome person_change(RunContext& ctx, const FleetChange& change, const ChangeView& view) {
  return fleet_change(ctx, change, view, Sender::kPerson);
}

std::string compact_change_text(const ChangeAnswer& answer) { return answer.compact_text(); }

// The members that say a fleet change was made, each with its view: the proposal's merge
// request, the adoption's state, the windows now set, the freeze made or ended, the pending
// secret written, the enrolment command made.
const ChangeMember kProposalSaid{{"url"}, SaidKind::kText};
const ChangeMember kAdoptionSaid{{"state"}, SaidKind::kText};
const ChangeMember kWindowsSaid{{"windows"}, SaidKind::kArray};
const ChangeMember kFreezeSaid{{"id"}, SaidKind::kText};
const ChangeMember kSecretSaid{{"pending_path"}, SaidKind::kText};
const ChangeMember kEnrollSaid{{"command"}, SaidKind::kText};
const ChangeView kProposal{kProposalSaid, compact_change_text};
const ChangeView kAdoption{kAdoptionSaid, render_adoption};
const ChangeView kWindows{kWindowsSaid, render_fleet_windows};
const ChangeView kFreeze{kFreezeSaid, render_freeze};
const ChangeView kSecretWritten{kSecretSaid, render_secret_written};
const ChangeView kEnrollCommand{kEnrollSaid, render_enroll_command};

Outcome person_get(RunContext& ctx, const std::string& path) {
  return inspect_portal_path(ctx.out, ctx.env, ctx.config_dir, portal_host(ctx), path, compact_answer_text);
}

// An argument refused while the request is prepared: reported at once, nothing sent.
Outcome argument_error(RunContext& ctx, std::string message) {
  return inspect_fleet_request(ctx.out, ctx.env, ctx.config_dir, portal_host(ctx),
                               InspectionUsageProblem{std::move(message)}, compact_answer_text);
}

std::expected<std::string, CommandError> env_of(const grammar::Matches& m) {
  const std::string env = *m.value("env");
  TAVREL_TRY_VOID(fleet_changes::check_fleet_segment(env, "environment"));
  return env;
}

// The proposal of `object set` or `object new`: the fields read from the named file, unchecked.
// It reads the file and nothing else; a file that cannot be read or is no JSON gives the refusal
// text instead.
std::expected<PreparedChange, CommandError> build_object_edit_request(const std::string& word,
                                                                       const grammar::Matches& edit) {
  const std::string kind = *edit.value("kind");
  const std::string id = *edit.value("id");
  auto text = read_named_file_text(*edit.value("file"));
  if (!text) return PreparedChange(std::move(text.error().message));
  auto read = records::parse_outside_json(*text);
  if (!read) return PreparedChange("invalid JSON: " + read.error().message);
  json fields = std::move(*read);
  if (word == "set") {
    std::string path =
        TAVREL_TRY(request_path("/api/fleet/lab/objects/{}/{}", {{kind, "object kind"}, {id, "object id"}}));
    return PreparedChange(FleetChange{ChangeMethod::kPut, std::move(path), json{{"fields", fields}}});
  }
  std::string path = TAVREL_TRY(request_path("/api/fleet/lab/objects/{}", {{kind, "object kind"}}));
  return PreparedChange(FleetChange{ChangeMethod::kPost, std::move(path), json{{"fields", fields}, {"id", id}}});
}

Outcome run_object(const grammar::Matches& m, RunContext& ctx) {
  if (const auto* edit = m.subcommand()) {
    PreparedChange prepared = TAVREL_TRY(build_object_edit_request(*m.subcommand_name(), *edit));
    if (auto* refusal = std::get_if<std::string>(&prepared)) return argument_error(ctx, std::move(*refusal));
    return apps_change(ctx, std::get<FleetChange>(prepared), kProposal);
  }
  auto kind = m.value("kind");
  auto id = m.value("id");
  if (!kind || !id) return argument_error(ctx, "object requires KIND and ID");
  Render render = compact_answer_text;
  if (m.flag("text"))
    render = [](const json& answer) -> std::string {
      auto it = answer.is_object() ? answer.find("text") : answer.end();
      return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
  const std::string path =
      TAVREL_TRY(request_path("/api/fleet/lab/objects/{}/{}", {{*kind, "object kind"}, {*id, "object id"}}));
  return apps_call(ctx, PortalRead::get(path), render);
}

// The request of a `place` subcommand: a read, or for `set` the change; it reads and writes
// nothing. A `set` with one office time only gives the refusal text instead, before anything
// else is built.
using PreparedPlace = std::variant<PortalRead, FleetChange, std::string>;

std::expected<PreparedPlace, CommandError> build_place_request(const std::string& word, const grammar::Matches& sub) {
  if (word == "list") return PreparedPlace(PortalRead::get("/api/fleet/places"));
  if (word != "set") return PreparedPlace(PortalRead::get(TAVREL_TRY(request_path("/api/fleet/places/{}", {{*sub.value("id"), "place id"}}))));
  auto from = sub.value("from");
  auto to = sub.value("to");
  if (from.has_value() != to.has_value()) return PreparedPlace(std::string("both --from and --to are required for office hours"));
  json body = json{
      {"label", {{"es", *sub.value("label_es")}, {"en", *sub.value("label_en")}, {"fr", *sub.value("label_fr")}}},
      {"country", *sub.value("country")},
      {"time_zone", *sub.value("time_zone")},
      {"weekend", json(sub.values("weekend"))},
      {"office_hours", from ? json{{"from", *from}, {"to", *to}} : json(nullptr)},
  };
  std::string path = TAVREL_TRY(request_path("/api/fleet/places/{}", {{*sub.value("id"), "place id"}}));
  return PreparedPlace(FleetChange{ChangeMethod::kPut, std::move(path), std::move(body)});
}

Outcome run_place(const grammar::Matches& m, RunContext& ctx) {
  const std::string& word = *m.subcommand_name();
  PreparedPlace prepared = TAVREL_TRY(build_place_request(word, *m.subcommand()));
  if (auto* refusal = std::get_if<std::string>(&prepared)) return argument_error(ctx, std::move(*refusal));
  if (const auto* read = std::get_if<PortalRead>(&prepared)) return apps_call(ctx, *read, compact_answer_text);
  // Values that all stood already propose nothing: the answer null. Any other answer names its
  // merge request.
  auto client = TAVREL_TRY(client_of(ctx, Sender::kApps));
  const std::optional<ChangeAnswer> proposed = TAVREL_TRY(send_fleet_change_or_none(
      client, std::get<FleetChange>(prepared), kProposalSaid, refusal_of(Sender::kApps), problems_of(ctx, Sender::kApps)));
  if (!proposed) return ctx.out.emit_result(json(nullptr), compact_answer_text(json(nullptr)));
  return proposed->emit(ctx.out, kProposal.render(*proposed));
}

// The backend object holds the backends' credentials beside their addresses, and goes to the
// portal as it came: each of its texts but a plain address (http or https, no user part) is a
// secret sent, masked in whatever the portal's answer quotes of it.
void send_backend_credentials(const json& value) {
  if (value.is_structured()) {
    for (const json& item : value) send_backend_credentials(item);
    return;
  }
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  const bool address = (text.starts_with("https://") || text.starts_with("http://")) && !find_url_user_info(text) &&
                       text.find_first_of(" \t\r\n") == std::string::npos;
  if (!address) (void)SentSecret(text).sent();
}

// The backend object, read whole from standard input; never shown in any message.
std::expected<json, CommandError> read_backend_json_stdin() {
  if (stdin_is_terminal()) return fail(exit_code::kUsage, "pipe a backend JSON object on stdin");
  std::istream& in = run_stdin();
  // whole-read-ok: standard input, kept in step with stdio, ends at a failed read and never throws
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(exit_code::kUnexpected, "could not read stdin");
  auto read = records::parse_outside_json(text);
  if (!read) return fail(exit_code::kUsage, "invalid backend JSON object");
  json value = std::move(*read);
  if (!value.is_object()) return fail(exit_code::kUsage, "expected a backend JSON object");
  send_backend_credentials(value);
  return value;
}

Outcome run_backends(const grammar::Matches& m, RunContext& ctx) {
  const std::string& word = *m.subcommand_name();
  const grammar::Matches& sub = *m.subcommand();
  // The backend object is read before anything else: a terminal is refused at once, whatever else
  // the line holds.
  std::optional<json> backend;
  if (word == "set") backend = TAVREL_TRY(read_backend_json_stdin());
  const std::string env = TAVREL_TRY(env_of(sub));
  // Each path is computed on its own line: a return out of the middle of a braced list would skip
  // the destructors of the members already built.
  const char* rest = word == "show" || word == "set" ? "backends"
                     : word == "check"               ? "backends/check"
                     : word == "plan"                ? "backends/plan"
                     : word == "pending"             ? "enrollments"
                     : word == "approve"             ? "enrollments/approve"
                                                     : "backends/apply";
  std::string path = TAVREL_TRY(fleet_environment_path(env, rest));
  // The reads (a check and a plan change nothing) show any answer; the changes only one that
  // says something.
  if (word == "show" || word == "pending") return apps_call(ctx, PortalRead::get(std::move(path)), compact_json);
  if (word == "check" || word == "plan") return apps_call(ctx, PortalRead::asked(std::move(path)), compact_json);
  if (word == "set") return apps_change_shown(ctx, {ChangeMethod::kPut, std::move(path), std::move(backend)}, compact_json);
  if (word == "approve") {
    return apps_change_shown(
        ctx,
        {ChangeMethod::kPost, std::move(path), json{{"host", *sub.value("host")}, {"fingerprint", *sub.value("fingerprint")}}},
        compact_json);
  }
  return apps_change_shown(ctx, {ChangeMethod::kPost, std::move(path), json{{"fingerprint", *sub.value("fingerprint")}}},
                           compact_json);
}

Outcome run_secret_set(const grammar::Matches& sub, RunContext& ctx) {
  if (stdin_is_terminal())
    return fail(exit_code::kUsage, "pipe secret values on stdin; interactive input is not supported");
  // The values are read first, then the path is built: a refusal of either sends nothing.
  const auto secrets = TAVREL_TRY(read_fleet_secret_values(run_stdin(), sub.values("fields")));
  TAVREL_TRY_VOID(fleet_changes::check_fleet_segment(*sub.value("path"), "secret path", true));
  const std::string env = TAVREL_TRY(env_of(sub));
  std::string path = TAVREL_TRY(secret_request_path(env, *sub.value("path")));
  json values = json::object();
  for (const auto& [field, secret] : secrets) values[field] = secret.sent();
  FleetChange change{ChangeMethod::kPost, std::move(path), json{{"values", std::move(values)}}};
  Outcome outcome = apps_change(ctx, change, kSecretWritten);
  change.body.reset();
  return outcome;
}

// An adoption opens a fleet change: only with the person's --yes, checked before any client is
// made (refused, exit 5, nothing sent).
std::expected<void, CommandError> check_adopt_confirmed(const grammar::Matches& m) {
  if (!m.flag("yes"))
    return fail(exit_code::kRefused, "adopting " + *m.value("host") + " requests a fleet change: not done without --yes");
  return {};
}

Outcome run_adopt(const grammar::Matches& m, RunContext& ctx) {
  TAVREL_TRY_VOID(check_adopt_confirmed(m));
  const std::string host = *m.value("host");
  auto domain = m.value("domain");
  json body = {{"host", host},
               {"site", *m.value("site")},
               {"role", *m.value("role")},
               {"fingerprint", *m.value("fingerprint")},
               {"domain", domain ? json(*domain) : json(nullptr)}};
  const std::string env = TAVREL_TRY(env_of(m));
  const std::string path = TAVREL_TRY(request_path("/api/fleet/{}/hosts", {{env, "environment"}}));
  return person_change(ctx, {ChangeMethod::kPost, path, std::move(body)}, kAdoption);
}

// A window that does not parse ends the command before any client is taken.
Outcome run_schedule(const std::string& word, const grammar::Matches& m, RunContext& ctx) {
  const grammar::Matches* holder = word == "calendar" ? &m : m.subcommand();
  if (holder && holder->value("env")) TAVREL_TRY_VOID(env_of(*holder));
  if (holder && m.subcommand_name() == "remove")
    TAVREL_TRY_VOID(fleet_changes::check_fleet_segment(*holder->value("id"), "freeze id"));
  // One of the two forms is the command line's own rule, so its refusal is a usage error.
  if (word == "windows" && holder && holder->values("windows").empty() && !holder->flag("none"))
    return fail(usage_error("give --window at least once, or --none"));
  auto request = fleet_schedule_request(word, m);
  if (!request) return fail(exit_code::kUsage, std::move(request.error()));
  if (const auto* read = std::get_if<PortalRead>(&*request)) return apps_call(ctx, *read, render_fleet_calendar);
  return apps_change(ctx, std::get<FleetChange>(*request), word == "windows" ? kWindows : kFreeze);
}

}  // namespace

Outcome run_fleet_command(const grammar::Matches& matches, RunContext& ctx) {
  const std::string word = matches.subcommand_name().value_or("");
  const grammar::Matches* found = matches.subcommand();
  if (!found) return fail(usage_error("a subcommand is required but one was not provided"));
  const grammar::Matches& m = *found;

  if (word == "add" || word == "set-key" || word == "waves") return run_fleet_checkout_edit(word, m, ctx);
  if (word == "enroll-command") {
    const std::string env = TAVREL_TRY(env_of(m));
    const std::string path = TAVREL_TRY(request_path("/api/fleet/{}/enrollments", {{env, "environment"}}));
    return person_change(ctx, {ChangeMethod::kPost, path, std::nullopt}, kEnrollCommand);
  }
  if (word == "roles") {
    const std::string env = TAVREL_TRY(env_of(m));
    const std::string path = TAVREL_TRY(request_path("/api/fleet/{}/roles", {{env, "environment"}}));
    return person_call(ctx, PortalRead::get(path), render_fleet_roles);
  }
  if (word == "adopt") return run_adopt(m, ctx);
  if (word == "objects")
    return apps_call(ctx, PortalRead::get("/api/fleet/lab/objects?kind=" + percent_encode_strict(*m.value("kind"))),
                     compact_answer_text);
  if (word == "schemas") return person_get(ctx, "/api/fleet/schemas");
  if (word == "sources") {
    SourceFilters filters{m.value("q"),       m.value("application"), m.value("environment"), m.value("locale"),
                          m.value("project"), m.value("repository"),  m.value("prefix")};
    return person_get(ctx, TAVREL_TRY(sources_request_path(*m.value("source"), filters)));
  }
  if (word == "object") return run_object(m, ctx);
  if (word == "files") {
    return person_get(ctx, TAVREL_TRY(files_request_path(*m.value("app"), m.value("path"))));
  }
  if (word == "place") return run_place(m, ctx);
  if (word == "layers" && m.subcommand_name() == "show") {
    const grammar::Matches& sub = *m.subcommand();
    const std::string env = TAVREL_TRY(env_of(sub));
    const std::string path = TAVREL_TRY(request_path("/api/fleet/environments/{}/applications/{}/layers",
                                                     {{env, "environment"}, {*sub.value("application"), "application"}}));
    return apps_call(ctx, PortalRead::get(path), render_layers_text);
  }
  if (word == "layers") {
    const std::filesystem::path dir = *m.subcommand()->value("dir");
    return m.subcommand_name() == "check" ? run_layers_check(ctx.out, dir) : run_layers_migrate(ctx.out, dir);
  }
  if (word == "backends") return run_backends(m, ctx);
  if (word == "installers") {
    const grammar::Matches& sub = *m.subcommand();
    const std::string env = TAVREL_TRY(env_of(sub));
    std::string path = TAVREL_TRY(fleet_environment_path(env, "installers/copy"));
    return apps_change_shown(ctx, {ChangeMethod::kPost, std::move(path), json{{"host", *sub.value("host")}}}, compact_json);
  }
  if (word == "bootstrap") {
    const std::string env = TAVREL_TRY(env_of(m));
    std::string path = TAVREL_TRY(fleet_environment_path(env, "bootstrap?host=" + percent_encode_strict(*m.value("host"))));
    return apps_call(ctx, PortalRead::get(std::move(path)), compact_json);
  }
  if (word == "secrets") {
    const std::string env = TAVREL_TRY(env_of(m));
    std::string path = TAVREL_TRY(fleet_environment_path(env, "secrets"));
    return apps_call(ctx, PortalRead::get(std::move(path)), render_fleet_secrets);
  }
  if (word == "secret") return run_secret_set(*m.subcommand(), ctx);
  if (word == "calendar" || word == "windows" || word == "freeze") return run_schedule(word, m, ctx);
  if (word == "lab" || word == "envs" || word == "env" || word == "versions" || word == "plan" || word == "change")
    return fleet_changes::run_fleet_change(TAVREL_TRY(fleet_changes::parse_fleet_request(word, m)), ctx);
  // What no branch above takes is no portal command this program knows: the checkout edits say so.
  return run_fleet_checkout_edit(word, m, ctx);
}

}  // namespace tavrel::fleet
