/*
 * Walks a machine from whatever state it is in to an open workspace: VPN first, then the portal
 * session, the SSH configuration, the workspace itself, the agents' accounts, and last the attach.
 * Each stage turns what it found or repaired into a ConnectStep, and run_connect adds these to one
 * shared list through a single recorder, which can end the run at any of them. The order carries
 * meaning, since later stages use what earlier ones left behind: the setup facts, the portal
 * client, the listing and the accepted SSH target. With --no-workspace, --no-connect or --json the
 * run ends in a result record; otherwise attach_loop takes the terminal and its outcome is the
 * outcome of the command.
 */
#include "cli/src/connect/connect.hpp"

#include "cli/src/agents/agents.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/netbird_status_once.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/connect/attach.hpp"
#include "cli/src/services/connect_ssh/connect_step.hpp"
#include "cli/src/connect/herdr_install.hpp"
#include "cli/src/services/connect_ssh/ssh_config.hpp"
#include "cli/src/services/connect_ssh/workspace_ready.hpp"
#include "cli/src/services/machine_checks/netbird_checks.hpp"
#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/login/login.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/setup/setup.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/vpn/vpn.hpp"
#include "cli/src/services/netbird/vpn_sign_in.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using grammar::Arg;
using nlohmann::json;

// Given to load_prompt_answers for both of its callbacks, so that neither reports a terminal;
// run_connect then sets `interactive` from its runner instead.
bool no_terminal() { return false; }

// Brings Netbird's sign-in up to date when Netbird is not connected: a step when it signed in
// now or the person must act, nothing otherwise.
std::optional<ConnectStep> netbird_login(Output& out, const Env& env, const fs::path& config_dir, SetupHost& host,
                                         const Facts& facts) {
  // A connected Netbird leaves here, before any sign-in is tried.
  if (std::holds_alternative<netbird::Connected>(probe_netbird(host.runner, facts.netbird_management_url)))
    return std::nullopt;
  // The plain sign-in: under --json it starts nothing and hands the command back, and a Netbird
  // that is only down is left to the netbird step, which names the command that brings it up.
  VpnSignInOutcome outcome = sign_in_for_vpn(out, env, config_dir, host, facts, VpnSignInRequest{});
  if (auto* done = std::get_if<vpn_sign_in::SignedIn>(&outcome)) return ConnectStep::fixed("netbird_login", done->message);
  if (auto* failed = std::get_if<vpn_sign_in::Failed>(&outcome)) {
    // A step carries one next command, so only the first of the list is shown; an empty list
    // leaves the step without a hint.
    std::optional<std::string> next;
    if (!failed->commands.empty()) next = failed->commands.front();
    return ConnectStep::needs_you("netbird_login", failed->message, next);
  }
  // Other outcomes give no step here; netbird_connect_step probes next and reports the state that
  // is left.
  return std::nullopt;
}

// Turns one probe into exactly one step. Whatever is not caught by a branch counts as connected,
// so a new kind of probe result needs its own branch above the last return.
ConnectStep netbird_connect_step(CommandRunner& runner, const std::optional<Facts>& facts, bool windows) {
  // Has to come before the probe, which needs the management URL from the facts.
  if (!facts)
    return ConnectStep::needs_you("netbird", "this machine is not set up for the lab (no setup.json)",
                                  std::string(kSetupFromHint));
  NetbirdProbe probe = probe_netbird(runner, facts->netbird_management_url);
  if (std::holds_alternative<netbird::NotInstalled>(probe))
    return ConnectStep::needs_you("netbird", "Netbird is not installed", netbird_install_command(windows));
  if (auto* problem = std::get_if<netbird::Problem>(&probe))
    return ConnectStep::needs_you("netbird", problem->message, netbird_up_command(facts->netbird_management_url));
  // The suggested command comes back through netbird_login, which signs in before this probe, and
  // it stops after the session check without touching SSH or workspaces.
  if (auto* login = std::get_if<netbird::NeedsLogin>(&probe))
    return ConnectStep::needs_you("netbird", "Netbird is not signed in (" + login->status + ")",
                                  "tavrel connect --no-workspace");
  return ConnectStep::ok("netbird", "Netbird is connected to the lab");
}

// Machine setup's check of the lab's path through a connected Netbird, which reconnects it once
// when its address, routes or DNS are wrong (never under --json).
NetbirdRepairOutcome repair_lab_path(Output& out, const Env& env, const fs::path& config_dir, SetupHost& host,
                                     Clock& clock, HttpClientFactory& http, const Facts& facts) {
  // The context lives for this one call; its callback answers false whatever text it is given.
  const SetupContext setup{out, env, config_dir, host, clock, http, [](std::string_view) { return false; }};
  return repair_netbird_routes(setup, facts);
}

// A step when Netbird was reconnected now or is still wrong; nothing when it is healthy or not
// connected (the netbird step reports that).
std::optional<ConnectStep> netbird_repair(const NetbirdRepairOutcome& repair) {
  using Kind = NetbirdRepairOutcome::Kind;
  if (repair.kind == Kind::kReconnected) return ConnectStep::fixed("netbird_repair", repair.message);
  if (repair.kind == Kind::kBroken) {
    std::optional<std::string> next;
    if (!repair.commands.empty()) next = repair.commands.front();
    return ConnectStep::needs_you("netbird_repair", repair.message, next);
  }
  // Any other kind adds no line to the record.
  return std::nullopt;
}

// Tells how the early renewal went in plain output lines and never as a step, so a renewal that
// fails cannot stop the connect. Results without a branch here stay silent.
void renew_early(Output& out, VpnRun& vpn, const Facts& facts) {
  auto renewed = renew_netbird_login(vpn, facts, RenewArgs{true, false});
  if (!renewed) {
    out.emit_warning("could not renew the Netbird login early: " + renewed.error().message);
  } else if (auto* done = std::get_if<renew::Renewed>(&*renewed)) {
    out.emit_step(done->message);
  } else if (std::holds_alternative<renew::NoLoginStarted>(*renewed)) {
    out.emit_warning("Netbird did not start a login: the early renewal did nothing");
  } else if (auto* browser = std::get_if<renew::NeedsBrowser>(&*renewed)) {
    // Shows the URL when the renewal gave one, otherwise the command that leads to the browser
    // step.
    out.emit_warning("your Tavrel VPN login ends soon and needs a browser step: tavrel netbird renew (" +
                     browser->url.value_or(browser->command) + ")");
  }
}

// The interactive device sign-in, its result text kept for one step line instead of a second
// result record.
std::expected<std::string, CommandError> sign_in_here(RunContext& ctx) {
  // The login's result text lands in this buffer, while what it writes to stderr still goes to the
  // run's own stderr writer.
  StringWriter captured;
  Output login_out(captured, ctx.out.stderr_writer(), false);
  RunContext login_ctx{login_out, ctx.env, ctx.config_dir, ctx.services};
  LoginDeps deps = host_login_deps(login_ctx);
  // A failed login returns its error from here. The exit code of one that ran is dropped, because
  // run_connect asks the portal for /api/me again and goes by that answer.
  const int code = TAVREL_TRY(run_login(LoginArgs{}, login_ctx, deps));
  (void)code;
  return std::string(trim_ascii_space(captured.text()));
}

// The accounts wizard from connect's offer: its questions share the run's answers, its result
// becomes one step of connect's own record. True when every chosen agent is signed in.
std::expected<bool, CommandError> offer_accounts_wizard(RunContext& ctx, PromptContext& prompts, const std::string& workspace) {
  // Three results reach the caller: an error when the wizard could not run, false when it ended
  // with a nonzero exit code, true when it ended with 0.
  auto wizard = accounts_wizard(AgentsSetup{workspace, false, 300}, ctx, prompts);
  if (!wizard) return fail(std::move(wizard.error()));
  return wizard->exit_code == 0;
}

// Gives the fallback for a record that is no object, a missing key or a value of another type:
// {"id": 7} read for "id" yields the fallback, not "7". The `contains` test must come first, as
// indexing a const json with an absent key is undefined.
std::string string_or(const json& record, const char* key, std::string fallback) {
  if (record.is_object() && record.contains(key) && record[key].is_string()) return record[key].get<std::string>();
  return fallback;
}

// The workspace `id` of a listing as the SSH step judged it: its target when the step wrote its
// block; none while it has no SSH access yet; a needs_you step when the step left it out. The
// alias and the remote session name come only from such a target, never from a record read later.
std::variant<std::optional<WorkspaceSshTarget>, ConnectStep> accepted_target(const json& listing, const std::string& id) {
  // Refusals are searched before acceptances, so an id found among the refused ones never yields a
  // target.
  JudgedSshTargets judged = judge_ssh_targets(listing);
  for (const auto& [target, why] : judged.refused)
    if (target.id == id)
      return ConnectStep::needs_you("workspace_alias", id + ": not connecting: " + why + ", so it has no tavrel- alias",
                                    "tavrel ws describe " + shell_quote_if_needed(id));
  for (WorkspaceSshTarget& target : judged.accepted)
    if (target.id == id) return std::optional<WorkspaceSshTarget>(std::move(target));
  // In neither list: run_connect goes on with an empty target and stops only if it is still empty
  // after the wait for the workspace.
  return std::optional<WorkspaceSshTarget>();
}

}  // namespace

void add_connect_grammar(grammar::Command& connect) {
  // The first string of each argument is the key that connect_args_from reads, so the two must
  // change together. --no-workspace excludes the other two because its run returns before either
  // is looked at.
  connect
      .with_arg(Arg::option("workspace", "workspace", "WORKSPACE",
                            "The workspace's short name or id; default: `default_workspace` of the CLI config, else "
                            "your only (or only running) one. Never creates a workspace"))
      .with_arg(Arg::flag("herdr", "herdr",
                          "Open it with your own herdr (`herdr --remote`), pinned to the workspace's version, instead "
                          "of ssh"))
      .with_arg(Arg::flag("no_connect", "no-connect", "Open and repair everything, but do not connect"))
      .with_arg(Arg::flag("no_workspace", "no-workspace",
                          "Repair VPN and sign-in only. Leave SSH, workspaces and agent accounts untouched")
                    .with_conflicts({"workspace", "herdr"}));
}

// The values fill ConnectArgs by position: their order here must follow the order of its fields.
ConnectArgs connect_args_from(const grammar::Matches& matches) {
  return ConnectArgs{matches.value("workspace"), matches.flag("herdr"), matches.flag("no_connect"),
                     matches.flag("no_workspace")};
}

// Only the existence of this file counts in run_connect; its content is not read there.
fs::path agents_wizard_marker(const fs::path& config_dir) { return agents_wizard_done_path(config_dir); }

Outcome run_connect(const ConnectArgs& args, RunContext& ctx) {
  Output& out = ctx.out;
  const Env& env = ctx.env;
  // Netbird's status is read once for the steps below, until something changes Netbird.
  NetbirdStatusOnce netbird_once(ctx.services.runner);
  // The Netbird stages below take this wrapper, not ctx.services.runner, or each of their probes
  // would ask for the status again.
  CommandRunner& runner = netbird_once;
  const bool windows = kHostIsWindows;
  // Tested before anything is read, repaired or recorded.
  if (workspace_environment(env))
    return fail(with_next_hint(new_command_error(exit_code::kUsage,
                                                 "you are inside a workspace: tavrel connect opens one from your own machine"),
                               "tavrel ws describe"));
  ConnectSteps steps;
  auto record = [&](ConnectStep step) { return record_connect_step(out, steps, std::move(step)); };
// A macro because it must return from run_connect itself, which the lambda cannot do. Later lines
// depend on that return: `*text`, `*target` and `installed->` are used right after a needs_you
// step was recorded for the case where they hold nothing.
#define TAVREL_RECORD(step_expr)                              \
  do {                                                        \
    if (auto stop_ = record(step_expr)) return fail(std::move(*stop_)); \
  } while (false)

  // Built over the wrapper, so that netbird_login, which probes through host.runner, shares the
  // same status reading.
  SetupHost host = make_setup_host(runner);
  const std::optional<Facts> facts = TAVREL_TRY(read_setup_facts(ctx.config_dir));
  const PortalHost portal_host{ctx.services.clock, ctx.services.http};
  // Without facts the renewal and the sign-in are skipped, and netbird_connect_step reports the
  // missing setup.
  if (facts) {
    // Renewing could disturb a connect that is already attached, so an open one rules it out, and
    // the probe is then not even run. This run takes its own share of the lock only in
    // attach_loop, so a share found held here belongs to another connect.
    if (!connect_session_open(runner, ctx.config_dir, windows) &&
        std::holds_alternative<netbird::Connected>(probe_netbird(runner, facts->netbird_management_url))) {
      VpnRun vpn{out, env, ctx.config_dir, host, portal_host};
      renew_early(out, vpn, *facts);
    }
    if (auto step = netbird_login(out, env, ctx.config_dir, host, *facts)) TAVREL_RECORD(std::move(*step));
  }
  // Comes after the renewal and the sign-in, so it judges the state they left.
  TAVREL_RECORD(netbird_connect_step(runner, facts, windows));
  if (facts) {
    auto repair = repair_lab_path(out, env, ctx.config_dir, host, ctx.services.clock, ctx.services.http, *facts);
    if (auto step = netbird_repair(repair)) TAVREL_RECORD(std::move(*step));
  }

  // The session, signing in once when it is missing and someone can answer.
  PromptContext prompts = load_prompt_answers(env, no_terminal, no_terminal);
  prompts.interactive = runner.is_interactive();
  // Prepared answers count as much as a terminal: a script that supplies them can pass the
  // questions below though nobody is there to type.
  const bool can_answer = prompts.answers.has_value() || prompts.interactive;
  bool signed_in_now = false;
  // Runs at most twice. When the first read says not logged in, the sign-in runs and sets
  // signed_in_now; the second read then either records "fixed" and breaks, or falls to the
  // needs_you step, since the flag bars another sign-in.
  for (;;) {
    // Built anew in each round. A client that cannot be built puts its error into `me`, so one
    // branch below handles both kinds of failure.
    auto client = portal_client(ctx.config_dir, env, portal_host);
    auto me = client ? send_portal_read(*client, PortalRead::get("/api/me"))
                     : std::expected<json, CommandError>(std::unexpected(client.error()));
    if (me) {
      const std::string message = "logged in as " + string_or(*me, "username", "");
      TAVREL_RECORD(signed_in_now ? ConnectStep::fixed("session", message) : ConnectStep::ok("session", message));
      break;
    }
    // Only a missing login is worth signing in for; other errors go straight to the step below.
    // Under --json no sign-in is started, whatever answers are at hand.
    if (me.error().code == exit_code::kNotLoggedIn && !out.is_json() && !signed_in_now && can_answer) {
      out.emit_step("logging in");
      auto text = sign_in_here(ctx);
      if (!text) TAVREL_RECORD(ConnectStep::needs_you("session", text.error().message, text.error().next.value_or("tavrel login")));
      if (!text->empty()) out.emit_step(*text);
      signed_in_now = true;
      continue;
    }
    // Recording this step has to leave the function, as nothing else ends the loop on this path.
    TAVREL_RECORD(ConnectStep::needs_you("session", me.error().message, me.error().next.value_or("tavrel login")));
  }
  if (args.no_workspace) return out.emit_result(json{{"connected", false}, {"steps", connect_step_lines(steps)}}, "");

  auto client = TAVREL_TRY(portal_client(ctx.config_dir, env, portal_host));
  // The SSH files are rewritten from the list, so only the portal's list shape is taken.
  json listing = TAVREL_TRY(request_workspace_listing(client, out));
  // Holds either a step that explains why no workspace was chosen or the selection. The step must
  // stop the run, or std::get below would throw.
  auto chosen = select_workspace(env, ctx.config_dir, args.workspace, listing);
  if (auto* step = std::get_if<ConnectStep>(&chosen)) TAVREL_RECORD(std::move(*step));
  const SelectedWorkspace selected = std::get<SelectedWorkspace>(chosen);
  const json selected_record = *selected.workspace;

  const std::string selected_id = string_or(selected_record, "id", "");

  // Another workspace's trouble is that workspace's: the run stops on this one's alone.
  SshConfigRun ssh{out, env, runner, &client, windows, selected_id};
  // Every step of this first pass is recorded, unlike those of the second pass further down.
  for (auto& step : write_ssh_config(ssh, listing, true)) TAVREL_RECORD(std::move(step));
  auto judged = accepted_target(listing, selected_id);
  if (auto* refused = std::get_if<ConnectStep>(&judged)) TAVREL_RECORD(std::move(*refused));
  std::optional<WorkspaceSshTarget> target = std::get<std::optional<WorkspaceSshTarget>>(std::move(judged));

  ReadyWorkspace ready =
      wait_workspace_ready(out, env, ctx.services.clock, client, selected.name, selected_record, true);
  TAVREL_RECORD(ready.step);

  if (ready.changed) {
    // A workspace that only now runs can only now take the key and show its host keys.
    json again = TAVREL_TRY(request_workspace_listing(client, out));
    // The second pass goes over the same ground, so only news is recorded: what it fixed, and what
    // blocks the run. A step that is "ok" in both passes thus appears once.
    for (auto& step : write_ssh_config(ssh, again, true))
      if (step.state == "fixed" || (step.state == "needs_you" && !step.optional)) TAVREL_RECORD(std::move(step));
    // The configuration now holds this listing's blocks: the workspace is judged in it again, so
    // the alias names a block that stands and a name this listing's step left out stops the run.
    auto later = accepted_target(again, selected_id);
    if (auto* refused = std::get_if<ConnectStep>(&later)) TAVREL_RECORD(std::move(*refused));
    // Replaces the earlier target even with an empty one, so a target accepted from the old
    // listing does not outlive the new one.
    target = std::get<std::optional<WorkspaceSshTarget>>(std::move(later));
  }
  if (!target)
    TAVREL_RECORD(ConnectStep::needs_you("workspace_alias", selected_id + ": the portal gives it no SSH access yet",
                                         "tavrel connect"));
  const std::string id = target->id;
  const std::string name = target->name;
  // A target named "alpha" gives the alias "tavrel-alpha".
  const std::string alias = "tavrel-" + name;

  std::string program = "ssh";
  // For "alpha" this is `ssh -t tavrel-alpha herdr session attach alpha`. The -t is needed because
  // ssh gives a remote command no terminal by default, and the workspace's name is also the
  // session's name.
  std::vector<std::string> program_args = {"-t", alias, "herdr", "session", "attach", name};
  if (args.herdr) {
    // Read from the record that the wait returned, not from the one selected earlier. Without a
    // version there is nothing to pin the local herdr to, so the run stops.
    if (!ready.record.contains("herdr_version") || !ready.record["herdr_version"].is_string())
      TAVREL_RECORD(ConnectStep::needs_you("herdr", "the portal did not say which herdr the workspace runs", "tavrel connect"));
    const std::string version = ready.record["herdr_version"].get<std::string>();
    auto installed = install_workspace_herdr(version, env, ctx.services.http);
    if (!installed)
      TAVREL_RECORD(ConnectStep::needs_you("herdr", installed.error().message, installed.error().next.value_or("tavrel herdr")));
    TAVREL_RECORD(installed->downloaded
                      ? ConnectStep::fixed("herdr", "herdr " + version + " installed at " + installed->path.string())
                      : ConnectStep::ok("herdr", "herdr " + version + " at " + installed->path.string()));
    // Now a path instead of "ssh", which also turns off the check for an installed ssh below.
    program = installed->path.string();
    program_args = {"--remote", alias, "--session", name};
  }

  const fs::path marker = agents_wizard_marker(ctx.config_dir);
  std::error_code ec;
  // With `ec` a failed lookup does not throw but returns false, so an unreadable marker leads to
  // the same branches as an absent one.
  if (fs::exists(marker, ec)) {
    TAVREL_RECORD(ConnectStep::ok("agents", "the accounts wizard has run"));
  } else if (out.is_json() || !can_answer) {
    ConnectStep step = ConnectStep::needs_you("agents", "your agents' accounts are not signed in yet",
                                              "tavrel agents setup --workspace " + shell_quote_if_needed(name));
    // Set before recording, because the step is moved away there. Accounts are not needed to open
    // the workspace, so this one is marked optional.
    step.optional = true;
    TAVREL_RECORD(std::move(step));
  } else {
    auto answer = prompt_line(prompts, out,
                              "Sign in to your agents (Claude, ChatGPT, Google\u2026) now? It takes a few minutes. [y/N] ");
    // Anything but "y" or "yes" in either case is a no, including an empty line and a prompt that
    // failed.
    const std::string word = ascii_lower(answer.value_or(""));
    if (word == "y" || word == "yes") {
      // The first test is for an error, the second for the wizard's own verdict. The next branch
      // therefore means that it ran and left some agent out, the last that it could not run.
      if (auto wizard = offer_accounts_wizard(ctx, prompts, id); wizard && *wizard) {
        TAVREL_RECORD(ConnectStep::fixed("agents", "accounts signed in"));
      } else if (wizard) {
        ConnectStep step = ConnectStep::needs_you("agents", "some agents are not signed in yet",
                                                  "tavrel agents setup --workspace " + shell_quote_if_needed(name));
        step.optional = true;
        TAVREL_RECORD(std::move(step));
      } else {
        ConnectStep step = ConnectStep::needs_you("agents", wizard.error().message,
                                                  wizard.error().next.value_or("tavrel agents setup"));
        step.optional = true;
        TAVREL_RECORD(std::move(step));
      }
    } else {
      (void)write_state_file(marker, "declined\n");
      // The marker written just above keeps later runs from asking again. Its result is ignored:
      // if the write fails, the question simply comes back next time.
      TAVREL_RECORD(ConnectStep::skip("agents", "not now: tavrel agents setup when you want"));
    }
  }

  // Joined only to be shown; attach_loop gets the program and its arguments separately.
  std::vector<std::string> line = {program};
  line.insert(line.end(), program_args.begin(), program_args.end());
  const std::string command = shown_command(line);
  // --json ends here even without --no-connect, since an attached session would take over the
  // output. When both are given, the step names --no-connect.
  if (args.no_connect || out.is_json()) {
    TAVREL_RECORD(ConnectStep::skip(
        "connect", "not connecting (" + std::string(args.no_connect ? "--no-connect" : "--json") + "); to connect: " + command));
    return out.emit_result(json{{"alias", alias},
                                {"command", command},
                                {"connected", false},
                                {"steps", connect_step_lines(steps)},
                                {"workspace", id}},
                           "ready: " + id + "\nNext: type `tavrel connect --workspace " +
                               shell_quote_if_needed(selected.name) +
                               "` to open your workspace.\nAlso: `tavrel doctor` checks this machine, `tavrel --help` "
                               "lists the commands.\n");
  }
  // Placed after the return above, so --no-connect and --json also work on a machine without ssh.
  if (program == "ssh" && !runner.has_program("ssh"))
    TAVREL_RECORD(ConnectStep::needs_you(
        "connect", "ssh is not installed",
        windows ? "install the OpenSSH client (Settings > Apps > Optional features), then tavrel connect"
                : "install openssh-client, then run tavrel connect"));
  // The last recorded step: it must be out before attach_loop hands the terminal to the program.
  TAVREL_RECORD(ConnectStep::ok("connect", "opening " + alias + ": " + command));
#undef TAVREL_RECORD

  NetbirdRecovery recovery;
  if (facts) {
    // attach_loop calls this after each back-off wait, just before the next try. Capturing locals
    // by reference works because the loop ends before run_connect returns. The outcome is printed
    // and not recorded, so no step can break off the reconnecting.
    recovery.restore = [&, facts = *facts](Output& o) {
      if (auto step = netbird_login(o, env, ctx.config_dir, host, facts)) {
        if (step->state == "fixed") o.emit_step(step->message);
        else o.emit_warning(step->message);
      }
      // A repair between attempts is reported only when it did not help.
      auto repair = repair_lab_path(o, env, ctx.config_dir, host, ctx.services.clock, ctx.services.http, facts);
      if (repair.kind == NetbirdRepairOutcome::Kind::kBroken) o.emit_warning(repair.message);
    };
  }
  // Exit code 255 is what the loop may retry, whether ssh or herdr returned it; other exit codes
  // become the result of the command.
  return attach_loop(AttachRun{out, env, ctx.config_dir, runner, ctx.services.clock, recovery}, program, program_args,
                     alias, name);
}

Outcome run_connect_command(const grammar::Matches& matches, RunContext& ctx) {
  return run_connect(connect_args_from(matches), ctx);
}

}  // namespace tavrel
