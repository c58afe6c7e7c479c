// The workspace's Windows machine: status and its waiting, attach, recreate, detach, touch,
// `ssh win`, PowerShell, logs, deploys and the portal's description of these operations. The
// program never talks to the machine itself: everything is a portal call.

#include <filesystem>
#include <limits>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/observe/observe.hpp"
#include "cli/src/ws/ws_handlers.hpp"
#include "cli/src/services/ws_core/ws_text.hpp"

namespace tavrel {

namespace {

// What says a change of the machine happened: the machine's state as it now is, `ssh win` written
// into the workspace, a deploy's id.
const WorkspaceSaid kMachineSaid{"/state", SaidKind::kText};
const WorkspaceSaid kSshWritten{"/ssh/written_at", SaidKind::kAnyValue};
const WorkspaceSaid kDeploySaid{"/id", SaidKind::kText};

// Builds the portal path for a workspace's machine and passes on the error when workspace_path
// refuses the id. The rest is appended as it stands, so a caller brings its own leading slash and
// checks variable parts first: "/ssh" gives "/api/workspaces/ws-u1-main/windows/ssh".
std::expected<std::string, CommandError> windows_path(std::string_view id, std::string_view rest = {}) {
  return workspace_path(id, "/windows" + std::string(rest));
}

// These two states keep a wait going and end a command as pending. Any other text, known here or
// not, ends the wait and is shown as a result.
bool is_waiting_state(const std::string& state) { return state == "queued" || state == "preparing"; }

// The end of every subcommand that shows the machine: a machine still queued or preparing is
// "run it again" (exit 3) with the record, anything else the result.
Outcome finish_windows_status(WsRun& run, const nlohmann::json& machine) {
  const std::string state = member_text(machine, "/state");
  if (is_waiting_state(state)) {
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kPending,
                                         member_text(machine, "/workspace") + " Windows machine is " + state),
                       "tavrel ws windows status --wait --json"),
        machine));
  }
  return run.ctx.out.emit_result(machine, windows_status_text(machine, ws_now(run)));
}

// Polls from an answer already in hand until the machine leaves the waiting states or the time is
// up. Running out of time is no error here: the last record comes back still queued or preparing,
// and finish_windows_status turns that into exit 3. A failed poll ends the wait with its own
// error.
std::expected<nlohmann::json, CommandError> wait_windows_machine(nlohmann::json answer, const std::string& id,
                                                                 const WsWait& wait, WsRun& run) {
  Clock& clock = run.ctx.services.clock;
  const auto deadline = deadline_after(clock, wait.timeout);
  if (!wait.wait) return answer;
  const std::string path = TAVREL_TRY(windows_path(id));
  for (;;) {
    const std::string state = member_text(answer, "/state");
    // Checked before the sleep, so a record that is already settled costs no further call. A sleep
    // begun just before the deadline is not cut short, so a wait may overrun by one interval and
    // one call.
    if (!is_waiting_state(state) || clock.steady_now() >= deadline) return answer;
    // Emitted on each round without comparing it to the round before, unlike the deploy wait,
    // which speaks up when the label changes.
    run.ctx.out.emit_step(id + ": " + state);
    clock.sleep_for(std::chrono::seconds(poll_interval_secs(run.ctx.env)));
    answer = TAVREL_TRY(call_portal(run.client, path)).body;
  }
}

Outcome status(const WinStatus& c, const std::string& id, WsRun& run) {
  // The first answer also serves as the start of the wait, so without --wait exactly one GET is
  // sent.
  auto answer = TAVREL_TRY(call_portal(run.client, TAVREL_TRY(windows_path(id))));
  return finish_windows_status(run, TAVREL_TRY(wait_windows_machine(std::move(answer.body), id, c.wait, run)));
}

// Attach and recreate: the request, its action line, the wait, then `ssh win` written once the
// machine is ready (a refusal of that last call keeps the record in hand and says nothing).
Outcome attach_like(const PortalAnswer& answer, std::uint16_t action_status, const std::string& action,
                    const std::string& id, const WsWait& wait, WsRun& run) {
  // The line appears just for the status that means this request did the work: 201 for attach, 202
  // for recreate. Another successful status goes on to the wait without it.
  if (answer.status == action_status) run.ctx.out.emit_action(id + ": " + action, {{"workspace", id}});
  nlohmann::json machine = TAVREL_TRY(wait_windows_machine(answer.body, id, wait, run));
  // Points into machine, so it must not be used once machine is assigned again below. The contains
  // checks also keep operator[] from adding a null member to this non-const record.
  const nlohmann::json* ssh = machine.is_object() && machine.contains("ssh") ? &machine["ssh"] : nullptr;
  // A missing written_at and a null one both count as not written, so {"ssh":{"written_at":null}}
  // still leads to the POST below.
  const bool written = ssh && ssh->is_object() && ssh->contains("written_at") && !(*ssh)["written_at"].is_null();
  // A machine that is still waiting after the timeout skips this step: no `ssh win` is written for
  // it and the command ends with exit 3.
  if (member_text(machine, "/state") == "ready" && !written) {
    // A write of `ssh win` that fails, or is answered with nothing, leaves the record in hand.
    auto wrote = call_portal(run.client, WorkspaceChange::post(TAVREL_TRY(windows_path(id, "/ssh"))), kSshWritten);
    // The answer replaces the record, so what is shown, including its state, is the machine after
    // the write.
    if (wrote) machine = std::move(wrote->body);
  }
  return finish_windows_status(run, machine);
}

// The end of detach and touch. It does not go through finish_windows_status, because the change
// asked for has been made whatever the machine's state: a queued machine is a plain result here,
// not exit 3.
Outcome show_machine(WsRun& run, const WorkspaceChange& change) {
  auto answer = TAVREL_TRY(call_portal(run.client, change, kMachineSaid));
  return run.ctx.out.emit_result(answer.body, windows_status_text(answer.body, ws_now(run)));
}

// The machine's lines through the lab's log query, as `logs` reads them: the machine's log
// environment, its source as the application filter, no owner and no LogsQL.
Outcome query_windows_logs(const std::string& environment, const WinLogs& c, WsRun& run) {
  // The values are matched by position, so they must stay in the order LogsArgs declares. The two
  // empty ones at the end are the owner and the LogsQL.
  const LogsArgs args{environment, c.since, c.level, c.grep, c.source, c.limit, c.follow, c.follow_for,
                      std::nullopt, std::nullopt};
  auto fetch = TAVREL_TRY(observe_fetch_for(run.ctx));
  if (!args.follow) {
    // A single query has nothing to interrupt, so the stop callback stays empty and no StopWatcher
    // is created.
    FollowHost host{run.ctx.services.clock, {}, poll_interval_secs(run.ctx.env)};
    return query_logs(args, run.ctx.out, fetch, host);
  }
  StopWatcher stop;
  // The callback holds a reference to stop, which therefore has to be declared first and live
  // until query_logs returns.
  FollowHost host{run.ctx.services.clock, [&stop] { return stop.requested(); }, poll_interval_secs(run.ctx.env)};
  return query_logs(args, run.ctx.out, fetch, host);
}

// Needs two sources: the machine's record names the log environment and the known log sources,
// then the lab's log query is asked under that environment. Reading the record first is what lets
// a wrong --source fail before that query is sent.
Outcome logs(const WinLogs& c, const std::string& id, WsRun& run) {
  auto answer = TAVREL_TRY(call_portal(run.client, TAVREL_TRY(windows_path(id))));
  // A const json must not be indexed with a key it lacks, so each lookup below comes after a
  // contains check.
  const nlohmann::json& m = answer.body;
  const nlohmann::json* environment = m.is_object() && m.contains("logs") && m["logs"].is_object() &&
                                              m["logs"].contains("environment")
                                          ? &m["logs"]["environment"]
                                          : nullptr;
  // A record that names no log environment as text is treated like having no machine, since there
  // is nothing to query under.
  if (!environment || !environment->is_string()) {
    return fail(with_next_hint(new_command_error(exit_code::kRefused, id + " has no Windows machine"),
                               "tavrel ws windows attach --json"));
  }
  // A misspelt source would otherwise look like a machine without log lines. When the record
  // carries no list of sources, known stays false and any --source is refused.
  if (c.source) {
    nlohmann::json sources = m["logs"].contains("sources") ? m["logs"]["sources"] : nlohmann::json(nullptr);
    bool known = false;
    if (sources.is_array()) {
      for (const auto& s : sources) known = known || (s.is_string() && s.get<std::string>() == *c.source);
    }
    if (!known) return fail(exit_code::kUsage, "--source " + *c.source + ": one of " + dump_record(sources));
  }
  return query_windows_logs(environment->get<std::string>(), c, run);
}

// Takes no workspace id, as the path is the same for all workspaces. The JSON form is the portal's
// whole answer, while the text form is made from its operations, or from null when there are none.
Outcome describe(WsRun& run) {
  auto answer = TAVREL_TRY(call_portal(run.client, "/api/workspaces/windows/describe"));
  const nlohmann::json& body = answer.body;
  nlohmann::json operations = body.is_object() && body.contains("operations") ? body["operations"] : nlohmann::json();
  return run.ctx.out.emit_result(body, operation_cli_lines(operations));
}

// Has the portal write `ssh win` into the workspace, then tells how to use it. An answer without a
// command falls back to "ssh win", and one without an expiry shows the null as it is.
Outcome ssh(const std::string& id, WsRun& run) {
  auto answer = TAVREL_TRY(call_portal(run.client, WorkspaceChange::post(TAVREL_TRY(windows_path(id, "/ssh"))), kSshWritten));
  const nlohmann::json& m = answer.body;
  std::string command = "ssh win";
  nlohmann::json expires = nullptr;
  if (m.is_object() && m.contains("ssh") && m["ssh"].is_object()) {
    if (m["ssh"].contains("command") && m["ssh"]["command"].is_string()) command = m["ssh"]["command"];
    if (m["ssh"].contains("expires_at")) expires = m["ssh"]["expires_at"];
  }
  return run.ctx.out.emit_result(m, one_line(command) + " works from the workspace until " + dump_record(expires) + "\n");
}

// An empty variable counts as unset, so HOME="" falls through to USERPROFILE. HOME wins when both
// are set.
std::optional<std::filesystem::path> person_home(const Env& env) {
  if (auto home = env.get_nonempty("HOME")) return std::filesystem::path(std::string(*home));
  if (auto profile = env.get_nonempty("USERPROFILE")) return std::filesystem::path(std::string(*profile));
  return std::nullopt;
}

// Decides from the certificate on this device whether the portal has to be asked, so a certificate
// with enough time left costs no call. The renewal is the same POST that `ssh` makes, and nothing
// is written to disk here.
Outcome ssh_renew(const WinSshRenew& c, const std::string& id, WsRun& run) {
  auto home = person_home(run.ctx.env);
  if (!home) return fail(exit_code::kUnexpected, "no home directory: set HOME (or USERPROFILE on Windows)");
  std::optional<std::string> text;
  // Reads at most 64 KiB. A file that is absent or cannot be read leaves text empty, which ends up
  // as a due renewal rather than an error.
  if (auto read = read_file_text(device_ssh_folder(*home) / "win-cert.pub", 64 * 1024)) text = std::move(*read);
  const auto end = certificate_valid_before(text);
  const std::uint64_t now = run.ctx.services.clock.unix_seconds();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Without a readable end the certificate counts as due. So does a window above kMax / 60
  // minutes, because multiplying it by 60 would wrap round to a much smaller number of seconds.
  bool due = !end || c.within_minutes > kMax / 60;
  if (!due) {
    const std::uint64_t window = c.within_minutes * 60;
    // The sum is capped at kMax instead of wrapping. With now at 1000 and 30 minutes, window is
    // 1800 and until is 2800: a certificate ending at 2800 is due, one ending at 2801 is not.
    const std::uint64_t until = now > kMax - window ? kMax : now + window;
    due = until >= *end;
  }
  // ssh's `Match exec` runs the quiet form before every `ssh win`: it must never print, and a
  // failed renewal must not stop the connection that ssh then tries with what it has.
  const bool silent = c.quiet && !run.ctx.out.is_json();
  if (!due) {
    if (silent) return exit_code::kDone;
    // Reading *end needs no check: due starts out true when end is empty, so this branch is
    // reached with a value.
    return run.ctx.out.emit_result({{"expires_at", *end}, {"renewed", false}, {"workspace", id}},
                                   "ssh win: certificate valid, no renewal needed\n");
  }
  auto path = TAVREL_TRY(windows_path(id, "/ssh"));
  // Kept as an expected instead of going through TAVREL_TRY, which would return the error before
  // the quiet form could turn it into success.
  auto answer = call_portal(run.client, WorkspaceChange::post(path), kSshWritten);
  if (!answer) {
    if (silent) return exit_code::kDone;
    return fail(std::move(answer.error()));
  }
  if (silent) return exit_code::kDone;
  const nlohmann::json& m = answer->body;
  // Stays null when the portal does not say how long the new certificate lasts; the renewal is
  // reported all the same.
  nlohmann::json expires = nullptr;
  if (m.is_object() && m.contains("ssh") && m["ssh"].is_object() && m["ssh"].contains("expires_at"))
    expires = m["ssh"]["expires_at"];
  return run.ctx.out.emit_result({{"expires_at", expires}, {"renewed", true}, {"workspace", id}},
                                 "ssh win: certificate renewed\n");
}

// Picks the first line that holds more than white space, for a one-line error message. "\n
// \r\nAccess denied\r\nmore" gives "Access denied": the empty and the blank line are passed over
// and the carriage return is cut. Leading spaces of the chosen line stay, and a value that is no
// text gives an empty string.
std::string first_text_line(const nlohmann::json& text) {
  if (!text.is_string()) return {};
  std::string_view rest = text.get_ref<const std::string&>();
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    // On the last line end is npos, and substr then takes all that is left; the break below must
    // come before end + 1 is used.
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) return std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Takes the script from the command's words, from standard input or from a file, and checks it
// completely before the one POST. A script that cannot be read, is not UTF-8 or is blank therefore
// never reaches the machine.
Outcome ps(const WinPs& c, const std::string& id, WsRun& run, const StdinReader& read_stdin) {
  std::string script;
  if (!c.file) {
    // The words are joined by single spaces: Get-Service, -Name and W3SVC become "Get-Service
    // -Name W3SVC". A word that itself contains spaces gets no new quotes.
    for (const auto& word : c.script) script += (script.empty() ? "" : " ") + word;
  } else if (*c.file == "-") {
    auto input = read_stdin();
    if (!input) return fail(exit_code::kUsage, "standard input: " + input.error());
    // The script goes out as JSON text: bytes that are no UTF-8 would reach the machine altered.
    if (!is_valid_utf8(*input)) return fail(exit_code::kUsage, "standard input: not UTF-8 text");
    script = std::move(*input);
  } else {
    std::filesystem::path file(*c.file);
    // A relative name is resolved against the working directory that the context carries; the
    // messages below still show the name as it was typed.
    if (file.is_relative()) file = std::filesystem::path(run.ctx.env.cwd()) / file;
    auto text = read_named_file_text(file);
    if (!text) {
      std::string why = text.error().message;
      // Keeps what follows the last ": ", as the name is put in front again below: "/w/x.ps1: not
      // found" leaves "not found". A message without that separator is kept whole.
      if (auto colon = why.rfind(": "); colon != std::string::npos) why = why.substr(colon + 2);
      return fail(exit_code::kUsage, *c.file + ": " + why);
    }
    if (!is_valid_utf8(*text)) return fail(exit_code::kUsage, *c.file + ": not UTF-8 text");
    script = std::move(*text);
  }
  if (script.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "no script"),
                               "tavrel ws windows ps -- Get-Service W3SVC"));
  }
  auto answer = TAVREL_TRY(call_portal(run.client, WorkspaceChange::post(TAVREL_TRY(windows_path(id, "/ps")),
                                                       nlohmann::json{{"script", script}, {"timeout_seconds", c.timeout}}),
                                       // A script's answer without its code is a failed run (code 1).
                                       WorkspaceSaid{}));
  const nlohmann::json& m = answer.body;
  // Failure is the starting assumption. A missing code, a fraction such as 0.0 or a number beyond
  // INT64_MAX leaves the 1 in place, so an unclear answer cannot pass as success.
  std::int64_t code = 1;
  if (m.is_object() && m.contains("code")) {
    const auto& v = m["code"];
    // The json library calls unsigned numbers integers too, so they are excluded here and go
    // through the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) code = v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      code = static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // A zero can only have been read from a member of an object, so m is known to be one here. The
  // script's output is handed on unchanged as the text form.
  if (code == 0) {
    std::string out = m.contains("stdout") && m["stdout"].is_string() ? m["stdout"].get<std::string>() : "";
    return run.ctx.out.emit_result(m, out);
  }
  const nlohmann::json err = m.is_object() && m.contains("stderr") ? m["stderr"] : nlohmann::json();
  // Whatever PowerShell's code was, the program ends with its own failure code; the real one is in
  // the message and in the record attached as data.
  return fail(with_error_data(
      new_command_error(exit_code::kUnexpected, "PowerShell exited " + std::to_string(code) + ": " + first_text_line(err)),
      m));
}

// The states that keep a deploy wait going. An unknown state stops the wait as well, and is then
// reported as pending, not as installed or failed.
bool is_deploy_running(const std::string& state) {
  return state == "building" || state == "publishing" || state == "installing";
}

// The common end of deploy and deploy-status. It polls while the deploy runs and waiting was asked
// for, then maps the last record: installed is a result, failed is an error with the record, and
// anything else is exit 3 with the command that continues the wait.
Outcome wait_windows_deploy(nlohmann::json record, const std::string& id, const std::string& deploy,
                            const WsWait& wait, WsRun& run) {
  Clock& clock = run.ctx.services.clock;
  const auto deadline = deadline_after(clock, wait.timeout);
  std::string shown;
  while (wait.wait && is_deploy_running(member_text(record, "/state")) && clock.steady_now() < deadline) {
    // The label is remembered so that several polls within one step give one line.
    std::string progress = deploy_phase_label(record);
    if (progress != shown) {
      run.ctx.out.emit_step(deploy + ": " + progress);
      shown = std::move(progress);
    }
    clock.sleep_for(std::chrono::seconds(poll_interval_secs(run.ctx.env)));
    // The id may come from the portal's answer as well as from the command line, so it is checked
    // here before it becomes part of a path.
    const std::string path = TAVREL_TRY(windows_path(id, "/deploys/")) + TAVREL_TRY(checked_path_segment(deploy, "deploy id"));
    record = TAVREL_TRY(call_portal(run.client, path)).body;
  }
  const std::string state = member_text(record, "/state");
  if (state == "installed") return run.ctx.out.emit_result(record, deploy_summary(record));
  if (state == "failed") {
    // The contains check comes first because indexing a non-const json with an absent key would
    // add that key to the record, which is later handed out as error data.
    const nlohmann::json* code = record.is_object() && record.contains("code") ? &record["code"] : nullptr;
    const std::string code_text = code && code->is_string() ? code->get<std::string>() : "failed";
    const nlohmann::json* error = record.is_object() && record.contains("error") ? &record["error"] : nullptr;
    const std::string error_text = error && error->is_string() ? error->get<std::string>() : "the deploy failed";
    const nlohmann::json* next = record.is_object() && record.contains("next") ? &record["next"] : nullptr;
    // The code not_implemented is reported as unavailable, all other failures as unexpected. The
    // portal's own next step is preferred to the general status hint.
    return fail(with_error_data(
        with_next_hint(new_command_error(code_text == "not_implemented" ? exit_code::kUnavailable : exit_code::kUnexpected,
                                         deploy + ": " + code_text + ": " + error_text),
                       next && next->is_string() ? next->get<std::string>() : "tavrel ws windows status --json"),
        record));
  }
  // Reached when a running deploy was not waited for, when the time ran out, or when the state is
  // not known here. The hint names this deploy, so following it starts no second one.
  return fail(with_error_data(with_next_hint(new_command_error(exit_code::kPending, deploy + ": " + state),
                                             shown_command({"tavrel", "ws", "windows", "deploy-status", deploy, "--wait", "--json"})),
                              record));
}

Outcome deploy_start(const WinDeploy& c, const std::string& id, WsRun& run) {
  // All three members are sent in any case, with null for what was not given: `deploy app1
  // --branch main` sends "mr": null.
  nlohmann::json body = {{"app", c.app},
                         {"branch", c.branch ? nlohmann::json(*c.branch) : nlohmann::json(nullptr)},
                         {"mr", c.mr ? nlohmann::json(*c.mr) : nlohmann::json(nullptr)}};
  auto answer =
      TAVREL_TRY(call_portal(run.client, WorkspaceChange::post(TAVREL_TRY(windows_path(id, "/deploys")), body), kDeploySaid));
  const nlohmann::json& m = answer.body;
  // Turns an absent member into null, since indexing the const record with a missing key is not
  // allowed.
  auto member = [&](const char* key) { return m.is_object() && m.contains(key) ? m[key] : nlohmann::json(nullptr); };
  // 201 means that this request started a build. Other successful answers get no such line, but
  // their record is followed in the same way.
  if (answer.status == 201) {
    const nlohmann::json pipeline = member("pipeline");
    const nlohmann::json pipeline_id =
        pipeline.is_object() && pipeline.contains("id") ? pipeline["id"] : nlohmann::json(nullptr);
    run.ctx.out.emit_action(c.app + ": build started (" + member_text(m, "/ref") + ", pipeline " +
                                dump_record(pipeline_id) + ")",
                            {{"pipeline", pipeline}, {"steps", member("steps")}});
  }
  return wait_windows_deploy(m, id, member_text(m, "/id"), c.wait, run);
}

Outcome deploy_status(const WinDeployStatus& c, const std::string& id, WsRun& run) {
  // Deploy ids are held to the same form as workspace ids, so "Deploy-1" is refused before any
  // call.
  if (!is_workspace_id(c.deploy)) return fail(exit_code::kUsage, c.deploy + " is not a deploy id");
  const std::string path = TAVREL_TRY(windows_path(id, "/deploys/")) + TAVREL_TRY(checked_path_segment(c.deploy, "deploy id"));
  auto answer = TAVREL_TRY(call_portal(run.client, path));
  return wait_windows_deploy(std::move(answer.body), id, c.deploy, c.wait, run);
}

}  // namespace

// Dispatches on the alternative held by command. The visitor has one overload for each, so a new
// subcommand without an overload does not compile. The id is expected to be resolved already, and
// standard input is handed to ps alone.
Outcome run_ws_windows(const WindowsCommand& command, const std::string& id, WsRun& run,
                       const StdinReader& read_stdin) {
  struct Visitor {
    const std::string& id;
    WsRun& run;
    const StdinReader& read_stdin;
    Outcome operator()(const WinStatus& c) const { return status(c, id, run); }
    Outcome operator()(const WinAttach& c) const {
      // The body tells the portal no_wait; whether this program polls afterwards is decided
      // separately by c.wait.
      auto answer = TAVREL_TRY(call_portal(run.client, WorkspaceChange::post(TAVREL_TRY(windows_path(id)),
                                                           nlohmann::json{{"no_wait", c.no_wait}}),
                                           kMachineSaid));
      return attach_like(answer, 201, "Windows machine attached", id, c.wait, run);
    }
    Outcome operator()(const WinRecreate& c) const {
      auto answer = TAVREL_TRY(
          call_portal(run.client, WorkspaceChange::post(TAVREL_TRY(windows_path(id, "/recreate"))), kMachineSaid));
      return attach_like(answer, 202, "a fresh Windows machine asked for", id, c.wait, run);
    }
    Outcome operator()(const WinDetach& c) const {
      // The now flag is sent in both cases, the grace period just when given. Both may appear
      // together, as in "?now=true&grace_minutes=30", and which one counts is left to the portal.
      std::string query = std::string("?now=") + (c.now ? "true" : "false");
      if (c.grace_minutes) query += "&grace_minutes=" + std::to_string(*c.grace_minutes);
      return show_machine(run, WorkspaceChange::remove(TAVREL_TRY(windows_path(id)) + query));
    }
    Outcome operator()(const WinTouch&) const {
      return show_machine(run, WorkspaceChange::post(TAVREL_TRY(windows_path(id, "/touch"))));
    }
    Outcome operator()(const WinSsh&) const { return ssh(id, run); }
    Outcome operator()(const WinSshRenew& c) const { return ssh_renew(c, id, run); }
    Outcome operator()(const WinPs& c) const { return ps(c, id, run, read_stdin); }
    Outcome operator()(const WinLogs& c) const { return logs(c, id, run); }
    Outcome operator()(const WinDeploy& c) const { return deploy_start(c, id, run); }
    Outcome operator()(const WinDeployStatus& c) const { return deploy_status(c, id, run); }
    Outcome operator()(const WinDescribe&) const { return describe(run); }
  };
  return std::visit(Visitor{id, run, read_stdin}, command);
}

}  // namespace tavrel
