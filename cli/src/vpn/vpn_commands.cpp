#include "cli/src/vpn/vpn.hpp"
#include "cli/src/base/context/usage.hpp"

#include <variant>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/checks/netbird_status_once.hpp"
#include "cli/src/services/machine_checks/netbird_checks.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"
#include "cli/src/services/vpn_state/vpn_facts.hpp"
#include "cli/src/services/vpn_state/vpn_session.hpp"
#include "cli/src/services/netbird/vpn_sign_in.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The probe's word for a connected Netbird whose interface no longer carries its address.
constexpr std::string_view kLostAddress = "the VPN interface has lost its address";

std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::string reason_words(std::string reason) {
  for (char& c : reason)
    if (c == '_') c = ' ';
  return reason;
}

bool can_prompt(const VpnRun& run) {
  return run.env.get_nonempty("TAVREL_ANSWERS_FILE").has_value() || run.host.runner.is_interactive();
}

CommandError sign_in_failure(const vpn_sign_in::Failed& failed) {
  CommandError error = new_command_error(failed.code, failed.message);
  if (!failed.commands.empty()) error = with_next_hint(std::move(error), failed.commands.front());
  return error;
}

}  // namespace

std::optional<std::string> other_management_url(SetupHost& host, std::string_view lab_url) {
  auto status = read_netbird_status(host.runner);
  if (!status || !status->is_object()) return std::nullopt;
  auto management = status->find("management");
  if (management == status->end() || !management->is_object()) return std::nullopt;
  auto url = management->find("url");
  if (url == management->end() || !url->is_string() || url->get_ref<const std::string&>().empty())
    return std::nullopt;
  const std::string& text = url->get_ref<const std::string&>();
  if (normalize_management_url(text) == normalize_management_url(lab_url)) return std::nullopt;
  return text;
}

CommandError other_profile_error(std::string_view other_url, std::string_view lab_url) {
  return with_error_data(
      new_command_error(exit_code::kSetupInTerminal,
                        "Netbird is on another profile (" + std::string(other_url) + ", not the lab's " +
                            std::string(lab_url) +
                            "): tavrel vpn leaves it as it is. Disconnect it and select the lab's profile yourself "
                            "(netbird down, netbird profile select <name>), then run tavrel vpn up again"),
      json{{"state", "down"}, {"reason", "other_profile"}, {"other_management_url", other_url}});
}

std::pair<json, std::string> vpn_state(Output& out, const Env& env, const std::filesystem::path& config_dir,
                                       SetupHost& host, const Facts& facts) {
  std::optional<std::string> other = other_management_url(host, facts.netbird_management_url);
  auto [outcome, steps] = run_netbird_checks(out, env, config_dir, host);
  std::optional<std::uint64_t> end;
  if (outcome.expiry.is_object()) end = non_negative(outcome.expiry["expires_at"]);
  std::vector<CheckResult> checks = checks_from_steps(steps, end, std::nullopt);
  std::string_view overall = overall_state(checks, now_unix(env));

  std::string state = "connected";
  std::optional<std::string> reason;
  if (overall == "netbird_down") {
    const NetbirdProbe* probe = outcome.status ? &*outcome.status : nullptr;
    if (probe && std::holds_alternative<netbird::NotInstalled>(*probe)) {
      state = "down", reason = "not_installed";
    } else if (auto* login = probe ? std::get_if<netbird::NeedsLogin>(probe) : nullptr) {
      if (login->status == "SessionExpired") state = "expired", reason = "session_expired";
      else state = "down", reason = "needs_login";
    } else if (probe && std::holds_alternative<netbird::Connected>(*probe)) {
      state = "expired", reason = "login_ended";
    } else {
      state = "down", reason = other ? "other_profile" : "disconnected";
    }
  }
  const bool renew_due = outcome.expiry.is_object() && outcome.expiry["renew_due"] == true;
  std::optional<std::string> next;
  if (!reason) {
    if (renew_due) next = "tavrel netbird renew --if-due";
  } else if (*reason == "not_installed") {
    next = "tavrel setup";
  } else if (*reason != "other_profile") {
    next = "tavrel vpn up";
  }

  json data{{"state", state},
            {"reason", reason ? json(*reason) : json(nullptr)},
            {"management_url", facts.netbird_management_url},
            {"other_management_url", other ? json(*other) : json(nullptr)},
            {"next", next ? json(*next) : json(nullptr)},
            {"checks", checks}};
  merge_json_object(data, outcome.expiry.is_object() ? outcome.expiry : login_expiry_view(env, std::nullopt));

  std::string text = "Tavrel VPN: " + state;
  if (reason) text += " (" + reason_words(*reason) + ")";
  if (other) text += "; Netbird is on another profile (" + one_line(*other) + "), left as it is";
  if (next) text += "\nnext: " + *next;
  text += "\n";
  return {std::move(data), std::move(text)};
}

Outcome disconnect_vpn(Output& out, const Env& env, const std::filesystem::path& config_dir, SetupHost& host,
                       const Facts& facts) {
  const bool connected =
      std::holds_alternative<netbird::Connected>(probe_netbird(host.runner, facts.netbird_management_url));
  if (connected) {
    out.emit_step("disconnecting the Tavrel VPN (netbird down)");
    // Whether it worked is what the state below tells.
    (void)host.runner.run_program("netbird", {"down"});
  }
  auto [state, text] = vpn_state(out, env, config_dir, host, facts);
  state["changed"] = connected;
  if (state["state"] == "connected")
    return fail(with_error_data(with_next_hint(new_command_error(exit_code::kNetbirdDown,
                                                                 "netbird down did not disconnect the Tavrel VPN"),
                                               "netbird down"),
                                std::move(state)));
  return out.emit_result(state, text);
}

Outcome run_vpn_status(VpnRun& run) {
  Facts facts = TAVREL_TRY(require_setup_facts(run.env, run.config_dir));
  refresh_vpn_login(run.env, run.config_dir, run.host, run.portal);
  auto [state, text] = vpn_state(run.out, run.env, run.config_dir, run.host, facts);
  return run.out.emit_result(state, text);
}

Outcome run_vpn_up(VpnRun& run) {
  Facts facts = TAVREL_TRY(require_setup_facts(run.env, run.config_dir));
  const std::string& lab_url = facts.netbird_management_url;
  if (auto other = other_management_url(run.host, lab_url)) return fail(other_profile_error(*other, lab_url));

  NetbirdProbe probe = probe_netbird(run.host.runner, lab_url);
  // On Linux a connected Netbird whose interface lost its address is taken down first, so that
  // the sign-in below brings it up whole.
  if (auto* problem = std::get_if<netbird::Problem>(&probe); problem && problem->message == kLostAddress) {
    run.out.emit_step("reconnecting the Tavrel VPN");
    auto down = run.host.runner.run_program("netbird", {"down"});
    if (!down || !down->success)
      return fail(with_next_hint(new_command_error(exit_code::kNetbirdDown, "could not reconnect the Tavrel VPN"),
                                 "tavrel vpn up"));
    probe = probe_netbird(run.host.runner, lab_url);
  }
  if (std::holds_alternative<netbird::NotInstalled>(probe))
    return fail(with_next_hint(new_command_error(exit_code::kNetbirdDown, "Netbird is not installed"), "tavrel setup"));

  bool changed = false;
  std::optional<std::string> message;
  if (!std::holds_alternative<netbird::Connected>(probe)) {
    VpnSignInRequest request;
    request.connect_disconnected = true;
    request.no_prompt = !can_prompt(run);
    // The VPN command signs in under --json too; only without a terminal is the page handed back.
    request.go_on_under_json = true;
    VpnSignInOutcome signed_in = sign_in_for_vpn(run.out, run.env, run.config_dir, run.host, facts, request);
    if (auto* done = std::get_if<vpn_sign_in::SignedIn>(&signed_in)) {
      message = done->message;
    } else if (std::holds_alternative<vpn_sign_in::NothingToDo>(signed_in) ||
               std::holds_alternative<vpn_sign_in::NoLoginStarted>(signed_in)) {
      message = "nothing to do";
    } else if (auto* browser = std::get_if<vpn_sign_in::NeedsBrowser>(&signed_in)) {
      return fail(needs_browser_error(browser->url, browser->command));
    } else {
      const auto& failed = std::get<vpn_sign_in::Failed>(signed_in);
      return fail(with_error_data(sign_in_failure(failed), json{{"commands", failed.commands}}));
    }
    changed = true;
  }

  auto [state, text] = vpn_state(run.out, run.env, run.config_dir, run.host, facts);
  state["changed"] = changed;
  state["message"] = message ? json(*message) : json(nullptr);
  if (state["state"] == "connected") return run.out.emit_result(state, text);
  std::string next = state["next"].is_string() ? state["next"].get<std::string>() : std::string("tavrel doctor");
  return fail(with_error_data(
      with_next_hint(new_command_error(exit_code::kNetbirdDown, "the Tavrel VPN is not connected"), next),
      std::move(state)));
}

Outcome run_vpn_down(VpnRun& run) {
  Facts facts = TAVREL_TRY(require_setup_facts(run.env, run.config_dir));
  return disconnect_vpn(run.out, run.env, run.config_dir, run.host, facts);
}

std::expected<RenewOutcome, CommandError> renew_netbird_login(VpnRun& run, const Facts& facts, const RenewArgs& args) {
  const std::string& lab_url = facts.netbird_management_url;
  NetbirdProbe probe = probe_netbird(run.host.runner, lab_url);
  if (std::holds_alternative<netbird::NotInstalled>(probe))
    return fail(with_next_hint(new_command_error(exit_code::kNetbirdDown, "Netbird is not installed"), "tavrel setup"));
  if (auto* problem = std::get_if<netbird::Problem>(&probe))
    return fail(with_next_hint(new_command_error(exit_code::kNetbirdDown, problem->message), netbird_up_command(lab_url)));
  const bool connected = std::holds_alternative<netbird::Connected>(probe);

  std::optional<LoginEnd> end = login_end(run.env, login_record_dir(run.env), run.host.runner);
  const std::uint64_t now = now_unix(run.env);
  const std::uint64_t horizon = now > UINT64_MAX - kRenewDueSecs ? UINT64_MAX : now + kRenewDueSecs;
  const bool due = !connected || (end && end->at <= horizon);
  if (!due && args.if_due) return renew::NotNeeded{end};

  VpnSignInRequest request;
  request.renewal = connected;
  request.keep_running = args.wait;
  request.no_prompt = !args.wait && !can_prompt(run);
  request.go_on_under_json = true;
  VpnSignInOutcome signed_in = sign_in_for_vpn(run.out, run.env, run.config_dir, run.host, facts, request);
  if (std::holds_alternative<vpn_sign_in::NothingToDo>(signed_in)) return renew::NotNeeded{end};
  if (auto* done = std::get_if<vpn_sign_in::SignedIn>(&signed_in)) return renew::Renewed{done->message};
  if (auto* browser = std::get_if<vpn_sign_in::NeedsBrowser>(&signed_in))
    return renew::NeedsBrowser{browser->command, browser->url};
  if (std::holds_alternative<vpn_sign_in::NoLoginStarted>(signed_in)) return renew::NoLoginStarted{end};
  return fail(sign_in_failure(std::get<vpn_sign_in::Failed>(signed_in)));
}

Outcome run_netbird_renew(VpnRun& run, const RenewArgs& args) {
  Facts facts = TAVREL_TRY(require_setup_facts(run.env, run.config_dir));
  refresh_vpn_login(run.env, run.config_dir, run.host, run.portal);
  RenewOutcome outcome = TAVREL_TRY(renew_netbird_login(run, facts, args));
  json data{{"renewed", false}, {"needs_browser", false}};
  std::string text;
  if (auto* not_needed = std::get_if<renew::NotNeeded>(&outcome)) {
    merge_json_object(data, login_expiry_view(run.env, not_needed->end));
    text = not_needed->end ? "no renewal needed: the login ends in more than 24 hours\n"
                           : "no renewal needed (when the login ends is not known yet)\n";
  } else if (auto* renewed = std::get_if<renew::Renewed>(&outcome)) {
    // The sign-in has just recorded the new login.
    data["renewed"] = true;
    data["message"] = renewed->message;
    merge_json_object(data, login_expiry_view(run.env, login_end(run.env, login_record_dir(run.env), run.host.runner)));
    text = renewed->message + "\n";
  } else if (auto* none = std::get_if<renew::NoLoginStarted>(&outcome)) {
    data["reason"] = "netbird_did_not_start_a_login";
    data["estimate"] = true;
    merge_json_object(data, login_expiry_view(run.env, none->end));
    text = "Netbird did not start a login: nothing was renewed (the expiry shown is an estimate)\n";
  } else {
    const auto& browser = std::get<renew::NeedsBrowser>(outcome);
    return fail(needs_browser_error(browser.url, browser.command));
  }
  return run.out.emit_result(data, text);
}

Outcome run_vpn_family(const grammar::Matches& matches, RunContext& ctx) {
  auto command = parse_vpn_command(matches);
  if (!command) return fail(exit_code::kUsage, command.error().message);
  NetbirdStatusOnce netbird_once(ctx.services.runner);
  SetupHost host = make_setup_host(netbird_once);
  VpnRun run{ctx.out, ctx.env, ctx.config_dir, host, PortalHost{ctx.services.clock, ctx.services.http}};
  switch (*command) {
    case VpnCommand::kStatus: return run_vpn_status(run);
    case VpnCommand::kSession: return run_vpn_session(run.out, run.env, run.config_dir, run.host, run.portal);
    case VpnCommand::kUp: return run_vpn_up(run);
    case VpnCommand::kDown: return run_vpn_down(run);
  }
  return fail(usage_error("a subcommand is required but one was not provided"));
}

Outcome run_netbird_family(const grammar::Matches& matches, RunContext& ctx) {
  auto args = parse_netbird_command(matches);
  if (!args) return fail(exit_code::kUsage, args.error().message);
  NetbirdStatusOnce netbird_once(ctx.services.runner);
  SetupHost host = make_setup_host(netbird_once);
  VpnRun run{ctx.out, ctx.env, ctx.config_dir, host, PortalHost{ctx.services.clock, ctx.services.http}};
  return run_netbird_renew(run, *args);
}

}  // namespace tavrel
