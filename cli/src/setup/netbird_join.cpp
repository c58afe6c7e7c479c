#include "cli/src/setup/netbird_join.hpp"

#include <cmath>

#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/setup/lab_ca.hpp"
#include "cli/src/setup/lab_network.hpp"
#include "cli/src/setup/machine_steps.hpp"
#include "cli/src/services/netbird/netbird_sign_in.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/vpn_state/login_record.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
namespace nsi = netbird_sign_in;

constexpr std::string_view kNotConnected = "Netbird is not connected";

bool connected(SetupHost& host, std::string_view url) {
  return std::holds_alternative<netbird::Connected>(probe_netbird(host.runner, url));
}

void sleep_for(Clock& clock, std::chrono::nanoseconds duration) {
  clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
}

std::string claim_command(bool windows) { return profile_claim_commands(windows).front(); }

}  // namespace

CommandError hand_off_netbird_login(Output& out, SetupRun& run, const std::string& message,
                                    const std::vector<std::string>& commands, int code) {
  std::optional<std::string> first;
  if (!commands.empty()) first = commands.front();
  record_setup_step(run, out, "netbird_login", "manual", json::object(), message, first);
  return handoff_error(run, message, first, code, commands);
}

CommandError hand_off_netbird_connect(Output& out, SetupRun& run, const std::string& up) {
  record_setup_step(run, out, "netbird", "manual", json::object(), kNotConnected, up);
  return handoff_error(run, "Netbird is not connected: run the command (it opens your browser), then run tavrel setup again",
                       up, exit_code::kSetupInTerminal, {up});
}

std::expected<void, CommandError> install_netbird(Output& out, SetupRun& run, SetupHost& host) {
  const std::string display = netbird_install_command(host.windows);
  if (!host.windows) {
    out.emit_action("install Netbird in a terminal, then run tavrel setup again", json{{"command", display}});
    record_setup_step(run, out, "netbird", "manual", json::object(), "Netbird is not installed", display);
    return fail(handoff_error(run,
                              "Netbird is not installed: run the command in a terminal (it asks for sudo), then run "
                              "tavrel setup again",
                              display, exit_code::kSetupInTerminal, {display}));
  }
  out.emit_keyed_step("netbird.installing", json{{"command", display}}, "installing Netbird: " + display);
  if (!run.admin) run.admin = AdminBatch{};
  const bool installed = run_admin_step(*run.admin, out, host, AdminId::kNetbird, winget_script_line("Netbird.Netbird"), [&] {
    return host.runner.run_attached("winget", winget_install_args("Netbird.Netbird")) == AttachedOutcome::kSucceeded;
  });
  bool found = host.runner.has_program("netbird");
  if (!found) {
    if (auto program = host.runner.find_program("netbird")) {
      host.runner.prepend_to_path(program->parent_path());
      found = host.runner.has_program("netbird");
    }
  }
  run.admin->mark(AdminId::kNetbird, found);
  if (found) {
    if (!installed) out.emit_warning("the Netbird installer reported an error, but netbird is installed; continuing");
    record_setup_step(run, out, "netbird_install", "done", json::object(), "Netbird installed");
    return {};
  }
  if (!installed) {
    record_setup_step(run, out, "netbird", "manual", json::object(), "Netbird is not installed yet", display);
    return fail(handoff_error(run, "installing Netbird failed: run the command yourself, then run tavrel setup again",
                              display, exit_code::kSetupInTerminal, {display}));
  }
  record_setup_step(run, out, "netbird", "manual", json::object(), "Netbird is installed but not on PATH yet",
                    "tavrel setup");
  return fail(handoff_error(run,
                            "Netbird is installed: open a new terminal (so it is on PATH), then run tavrel setup again",
                            "tavrel setup", exit_code::kSetupInTerminal, {}));
}

std::expected<void, CommandError> claim_netbird_profile(Output& out, SetupRun& run, SetupHost& host, bool yes) {
  const std::string command = claim_command(host.windows);
  if (!host.windows && yes && !out.is_json() && host.runner.has_program("sudo")) {
    auto check = host.runner.run_program("sudo", {"-n", "true"});
    if (check && check->success) {
      out.emit_keyed_step("netbird.claiming", json{{"command", command}},
                          "Netbird's profile has no owner on record: claiming it (sudo netbird profile claim default; "
                          "--yes and sudo needs no password)");
      auto claim = host.runner.run_program("sudo", {"-n", "netbird", "profile", "claim", "default"});
      if (claim && claim->success) {
        record_setup_step(run, out, "netbird_claim", "done", json::object(), "Netbird's profile claimed for this user");
        return {};
      }
      out.emit_warning("sudo netbird profile claim default failed");
    }
  }
  const std::string hint = profile_claim_hint(host.windows);
  record_setup_step(run, out, "netbird_claim", "manual", json::object(), hint, command);
  return fail(handoff_error(run, hint, command, exit_code::kSetupInTerminal, profile_claim_commands(host.windows)));
}

NetbirdRepairOutcome repair_netbird_routes(const SetupContext& ctx, const Facts& facts) {
  using Kind = NetbirdRepairOutcome::Kind;
  const std::string& url = facts.netbird_management_url;
  if (!connected(ctx.host, url)) return {Kind::kNotConnected, {}, {}};
  LabReachability reach = check_lab_reachability(ctx.host, facts);
  const auto problems = lab_reachability_problems(reach);
  if (problems.empty()) return {Kind::kHealthy, {}, {}};
  auto remedies = lab_reachability_remedies(reach, ctx.host.windows, url);
  const std::string joined = join_texts(problems, "; ");
  if (ctx.out.is_json()) return {Kind::kBroken, "Netbird is connected but " + joined, remedies};
  ctx.out.emit_keyed_step("netbird.reconnecting", json{{"command", remedies.front()}, {"problems", problems}},
                          "Netbird is connected but " + joined + ": reconnecting it (" + remedies.front() + ")");
  auto down = ctx.host.runner.run_program("netbird", {"down"});
  const bool down_ok = down && down->exit_code.value_or(down->success ? 0 : 1) == 0 && down->success;
  const bool up_ok = ctx.host.runner.run_attached("netbird", {"up", "--management-url", url}) == AttachedOutcome::kSucceeded;
  const DnsWait wait = dns_wait(ctx.env);
  const auto start = ctx.clock.steady_now();
  const std::string reconnected = "Netbird reconnected (it had: " + joined + ")";
  auto healthy = [&] { return lab_reachability_problems(check_lab_reachability(ctx.host, facts)).empty(); };
  if (healthy()) return {Kind::kReconnected, reconnected, {}};
  ctx.out.emit_keyed_step("netbird.waiting_routes", json::object(), "waiting for Netbird's routes and DNS");
  while (ctx.clock.steady_now() - start < wait.wait) {
    sleep_for(ctx.clock, wait.poll);
    if (healthy()) return {Kind::kReconnected, reconnected, {}};
  }
  LabReachability after = check_lab_reachability(ctx.host, facts);
  return {Kind::kBroken,
          "Netbird was reconnected but is still wrong (" +
              std::string(down_ok && up_ok ? "netbird down and up ran" : "netbird down or up failed") +
              "): " + join_texts(lab_reachability_problems(after), "; "),
          lab_reachability_remedies(after, ctx.host.windows, url)};
}

std::expected<void, CommandError> join_lab_network(const SetupContext& ctx, SetupRun& run, const Facts& facts,
                                                   bool in_workspace, bool yes, const SetupSurvey& survey) {
  Output& out = ctx.out;
  if (in_workspace) {
    for (std::string_view name : {"netbird", "ca", "ca_store"})
      record_setup_step(run, out, name, "skip", json::object(), "managed by the workspace");
    return {};
  }
  const std::string& url = facts.netbird_management_url;
  const std::string up = netbird_up_command(url);
  // 1. Install.
  if (!netbird_missing(survey)) {
    record_setup_step(run, out, "netbird_install", "skip", json::object(), "Netbird is installed");
  } else {
    TAVREL_TRY_VOID(install_netbird(out, run, ctx.host));
  }
  // 2. Sign-in, claiming the profile once when Netbird asks for it.
  bool claimed = false;
  std::optional<std::filesystem::path> record_dir;
  if (auto dir = login_record_dir(ctx.env); !dir.empty()) record_dir = std::move(dir);
  const NetbirdSignInHost sign_in_host{out, ctx.host, ctx.env, record_dir, ctx.clock, ctx.open_browser};
  const SignInOptions options{.json_may_sign_in = out.is_json(), .connect_when_down = out.is_json()};
  for (;;) {
    auto outcome = sign_in_netbird(sign_in_host, url, options);
    if (auto* done = std::get_if<nsi::Done>(&outcome)) {
      record_setup_step(run, out, "netbird_login", "done", json::object(), done->message);
    } else if (auto* failed = std::get_if<nsi::Failed>(&outcome)) {
      if (!claimed && !failed->commands.empty() && failed->commands.front() == claim_command(ctx.host.windows)) {
        TAVREL_TRY_VOID(claim_netbird_profile(out, run, ctx.host, yes));
        claimed = true;
        continue;
      }
      return fail(hand_off_netbird_login(out, run, failed->message, failed->commands, failed->code));
    }
    break;
  }
  // 3. Connect.
  if (connected(ctx.host, url)) {
    record_setup_step(run, out, "netbird", "skip", json::object(), "Netbird is connected");
  } else if (out.is_json()) {
    return fail(hand_off_netbird_connect(out, run, up));
  } else {
    bool joined = false;
    for (;;) {
      out.emit_keyed_step("netbird.connecting", json{{"command", up}},
                          "connecting Netbird (your browser opens for the login): " + up);
      const bool ran = ctx.host.runner.run_attached("netbird", {"up", "--management-url", url}) == AttachedOutcome::kSucceeded;
      if (ran && connected(ctx.host, url)) {
        record_setup_step(run, out, "netbird", "done", json::object(), "Netbird connected");
        joined = true;
        break;
      }
      if (claimed) break;
      auto program = ctx.host.runner.spawn_streaming("netbird", {"up", "--management-url", url, "--no-browser"});
      if (!program) break;
      const auto started = ctx.clock.steady_now();
      for (;;) {
        const std::string output = program->collected_output();
        if (netbird_needs_profile_claim(output)) break;
        bool address = false;
        for (std::size_t at = output.find("https://"); at != std::string::npos; at = output.find("https://", at + 1)) {
          const bool word_start = at == 0 || std::isspace(static_cast<unsigned char>(output[at - 1]));
          const auto end = output.find_first_of(" \t\r\n\f\v", at);
          if (word_start && (end == std::string::npos ? output.size() : end) - at > 8) address = true;
        }
        if (address || program->poll() != StreamState::kRunning ||
            ctx.clock.steady_now() - started >= std::chrono::seconds(5))
          break;
        ctx.clock.sleep_for(std::chrono::milliseconds(100));
      }
      const bool claim = netbird_needs_profile_claim(program->collected_output());
      program->stop();
      if (!claim) break;
      TAVREL_TRY_VOID(claim_netbird_profile(out, run, ctx.host, yes));
      claimed = true;
    }
    if (!joined) {
      record_setup_step(run, out, "netbird", "fail", json::object(), kNotConnected, up);
      return fail(with_next_hint(new_command_error(exit_code::kNetbirdDown, "Netbird is not connected to the lab"), up));
    }
  }
  // 4. Repair a Netbird that was up before this run.
  if (std::holds_alternative<netbird::Connected>(survey.netbird)) {
    auto repair = repair_netbird_routes(ctx, facts);
    using Kind = NetbirdRepairOutcome::Kind;
    if (repair.kind == Kind::kReconnected) {
      record_setup_step(run, out, "netbird_repair", "done", json::object(), repair.message);
    } else if (repair.kind == Kind::kBroken) {
      const std::string first = repair.commands.empty() ? std::string() : repair.commands.front();
      record_setup_step(run, out, "netbird_repair", "fail", json::object(), repair.message, first);
      return fail(handoff_error(run, repair.message, first, exit_code::kSetupInTerminal, repair.commands));
    }
  }
  // 5. The lab's names.
  const std::string probe = TAVREL_TRY(portal_address(facts.portal, "/ca.crt"));
  const DnsWait wait = dns_wait(ctx.env);
  // The wait counts from the first attempt, whose own limits (up to 8 s) are part of it.
  const auto first = ctx.clock.steady_now();
  if (!portal_reachable(probe)) {
    out.emit_keyed_step("dns.waiting", json{{"max_s", std::chrono::duration_cast<std::chrono::seconds>(wait.wait).count()}},
                        "waiting for the lab's DNS (Netbird applies it a few seconds after connecting)");
    if (attempt_again_since(ctx.clock, first, wait, [&] { return portal_reachable(probe); })) {
      record_setup_step(run, out, "dns", "done", json::object(), "the lab's names resolve");
    } else if (auto diagnosis = diagnose_lab_dns(ctx.host, facts.portal)) {
      const std::string first = diagnosis->commands.front();
      record_setup_step(run, out, "dns", "fail", json::object(), diagnosis->message, first);
      return fail(handoff_error(run, diagnosis->message, first, exit_code::kSetupInTerminal, diagnosis->commands));
    } else {
      const auto seconds = std::llround(std::chrono::duration<double>(wait.wait).count());
      const std::string message = "the portal (" + facts.portal + ") is unreachable after " + std::to_string(seconds) +
                                  " s: the lab's names do not resolve (Netbird has not applied the lab's DNS?)";
      record_setup_step(run, out, "dns", "fail", json::object(), message, std::string("tavrel doctor"));
      return fail(with_next_hint(new_command_error(exit_code::kUnavailable, message), "tavrel doctor"));
    }
  }
  // 6. The lab CA.
  TAVREL_TRY_VOID(pin_lab_ca_stage(out, run, ctx.config_dir, ctx.http, facts));
  trust_lab_ca(out, ctx.config_dir, run, ctx.host, survey.trust_store, facts);
  return {};
}

}  // namespace tavrel
