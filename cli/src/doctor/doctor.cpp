/*
 * Runs the doctor's checks in a fixed order, each adding its steps to one shared list, and turns
 * that list into a report or a failure. With `--fix`, repairs are made first under the setup lock,
 * so the checks then describe the repaired state. The checks read one context built at the start,
 * and a few results steer later ones: the Netbird connection shapes the portal's diagnosis, and a
 * personal sign-in opens the GitLab and workspace checks. The end step gathers the failed steps,
 * the login expiry times and the repairs into one record, which goes out with success and failure
 * alike.
 */
#include "cli/src/doctor/doctor.hpp"

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/services/checks/netbird_status_once.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/doctor/machine_checks.hpp"
#include "cli/src/services/machine_checks/netbird_checks.hpp"
#include "cli/src/doctor/site_line.hpp"
#include "cli/src/doctor/workspace_checks.hpp"
#include "cli/src/services/errors/reporting.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/services/release/published_release.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "cli/src/services/release/user_path.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/versions.hpp"
#include "cli/src/services/vpn_state/vpn_session.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Recognises a failed name lookup by the wording of the error text. The text is lower-cased first,
// so "Could not resolve host: portal.lab" matches; a new sign must be written in lower case or it
// will never match.
bool is_dns_failure(const TransportError& error) {
  static constexpr std::string_view kSigns[] = {"dns error", "failed to lookup", "name or service not known",
                                                "no such host", "temporary failure in name resolution",
                                                "could not resolve host", "couldn't resolve host"};
  const std::string text = ascii_lower(error.text());
  for (auto sign : kSigns)
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

// The current release's version as the portal's release record names it; none when it cannot
// be read.
std::optional<std::uint64_t> session_end(const std::filesystem::path& config_dir) {
  // A session that cannot be read counts like no session, so an end time is simply absent and the
  // report goes on.
  auto session = load_session(config_dir);
  if (!session || !*session || !(*session)->tokens) return std::nullopt;
  const Tokens& tokens = *(*session)->tokens;
  // The refresh token's end comes first, because the access token can be renewed until then. The
  // access token's own end counts when there is no refresh token; a refresh token without a known
  // end gives none rather than a date that is too early.
  if (tokens.refresh_expires_at) return tokens.refresh_expires_at;
  if (!tokens.refresh_token) return tokens.expires_at;
  return std::nullopt;
}

}  // namespace

// Returns the old and the new address once the file is written. A file that is missing, unreadable
// as JSON or without a text `portal` yields none and stays untouched; a failed write is the one
// case reported as an error.
std::expected<std::optional<std::pair<std::string, std::string>>, CommandError> rewrite_portal_address(
    const std::filesystem::path& config_dir) {
  const std::filesystem::path path = setup_facts_path(config_dir);
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  // Member order and every other member as they were: the file is the lab's facts.
  auto parsed = records::parse_json_strict_ordered(*text);
  if (!parsed) return std::nullopt;
  nlohmann::ordered_json& ordered = *parsed;
  if (!ordered.is_object() || !ordered.contains("portal") || !ordered["portal"].is_string()) return std::nullopt;
  // Copied before the member is overwritten, since the caller shows both addresses.
  std::string old_address = ordered["portal"].get<std::string>();
  auto apex = normalize_base_url(old_address);
  if (!apex) return std::nullopt;
  // Assigning to a member that exists keeps its place in the ordered object.
  ordered["portal"] = *apex;
  if (auto written = write_state_file(path, ordered.dump()); !written) return std::unexpected(written.error());
  return std::pair{std::move(old_address), *apex};
}

// Adds two steps, `git_helper` and `git_identity`. The helper's tests go from the widest reason to
// skip to the narrowest: inside a workspace neither the facts nor git's presence matters, and
// without facts there is no GitLab host to ask about.
void check_git(Output& out, const CheckContext& context, StepList& steps) {
  CommandRunner& runner = context.host.runner;
  const bool has_git = runner.has_program("git");
  if (context.in_workspace) {
    check_line(out, steps, "git_helper", "skip", kManagedByWorkspace);
  } else if (!context.facts) {
    check_line(out, steps, "git_helper", "skip", kNeedsSetupJson);
  } else if (!has_git) {
    check_line(out, steps, "git_helper", "fail", "git is not installed", "tavrel setup");
  } else {
    const std::string& host = context.facts->gitlab_host;
    auto configured = context.probes.git_helper_configured(context.host, host);
    // No answer is different from "not configured": it becomes a skip, so a probe that could not
    // tell does not fail the run.
    if (!configured) {
      check_line(out, steps, "git_helper", "skip", "cannot tell (best effort)");
    } else if (*configured) {
      check_line(out, steps, "git_helper", "ok", "git asks tavrel for " + host + "'s credentials");
    } else {
      check_line(out, steps, "git_helper", "fail", "git's credential helper for " + host + " is not configured",
                 "tavrel doctor --fix");
    }
  }

  // A skip and not a second failure: where a missing git matters to the helper step, that step has
  // already failed for it.
  if (!has_git) return check_line(out, steps, "git_identity", "skip", "git is not installed");
  auto email = git_config_get_all(runner, "user.email");
  if (!email)
    return check_line(out, steps, "git_identity", "fail", "git's user.email is not set",
                      context.in_workspace ? std::string("tavrel-git-identity --verbose") : context.setup_next);
  check_line(out, steps, "git_identity", "ok", "git identity set (" + *email + ")");
}

// Configures the credential helper when it is needed and returns the steps that ended as "done",
// for the report's `fixed` list. Inside a workspace, without git or without facts it changes
// nothing.
std::vector<json> fix_git_helper(Output& out, const Env& env, const std::filesystem::path& config_dir,
                                 SetupHost& host, const SetupProbes& probes) {
  if (workspace_environment(env) || !host.runner.has_program("git")) return {};
  // Flattens two cases into one: facts that could not be read and facts that do not exist both end
  // here without a repair. The read error is not lost, because run_doctor_checks reads the facts
  // again and stops on it.
  auto facts = read_setup_facts(config_dir).value_or(std::nullopt);
  if (!facts) return {};
  // Here an unknown state counts as not configured, so the repair is tried, whereas check_git
  // skips on the same answer.
  if (probes.git_helper_configured(host, facts->gitlab_host).value_or(false)) return {};
  std::vector<json> fixed;
  for (const auto& step : probes.configure_git_helper_steps(out, host, *facts))
    if (member_or(step, "state", "") == "done")
      fixed.push_back(json{{"name", member_or(step, "name", "")}, {"message", member_or(step, "message", "")}});
  return fixed;
}

// Returns true for a personal login alone. A working workspace credential gives an "ok" step but
// returns false, which makes check_gitlab skip and keeps the workspace part from running.
bool check_session(DoctorRun& run, const CheckContext& context, StepList& steps) {
  // Inside a workspace a missing login is expected and becomes a skip; elsewhere it fails with
  // `tavrel login` as the next step. Other errors keep their own hint, if they have one.
  auto failed = [&](const CommandError& error) {
    if (context.in_workspace && error.code == exit_code::kNotLoggedIn)
      return check_line(run.out, steps, "session", "skip", "the workspace uses its portal credential");
    if (error.code == exit_code::kNotLoggedIn)
      return check_line(run.out, steps, "session", "fail", error.message, "tavrel login");
    check_line(run.out, steps, "session", "fail", error.message, error.next.value_or("tavrel doctor"));
  };
  auto client = portal_client(run.config_dir, run.env, run.portal);
  if (!client) return failed(client.error()), false;
  // Asking the portal who is signed in shows that it accepts the credential, which a stored
  // session alone would not prove.
  auto me = send_portal_read(*client, PortalRead::get("/api/me"));
  if (!me) return failed(me.error()), false;
  // An answer without a text `username` leaves the name empty; the step is still "ok", since the
  // request itself succeeded.
  std::string name = me->is_object() && me->contains("username") && (*me)["username"].is_string()
                         ? (*me)["username"].get<std::string>()
                         : std::string();
  if (client->workspace) {
    check_line(run.out, steps, "session", "ok",
               "no login: the workspace credential acts as " + name +
                   " (read-only: whoami, db, env ls, this workspace); tavrel login for the rest");
    return false;
  }
  check_line(run.out, steps, "session", "ok", "logged in as " + name);
  return true;
}

void check_gitlab(DoctorRun& run, const CheckContext& context, StepList& steps, bool signed_in) {
  if (!context.effective_facts || !signed_in)
    return check_line(run.out, steps, "gitlab", "skip", "needs setup.json and a session");
  // The result has two layers: an empty outer one means the probe could not tell and is a skip,
  // while an inner error is a real failure with a reason.
  auto token = run.probes.gitlab_token(run.env, run.config_dir, run.portal, context.effective_facts->gitlab_host);
  if (!token) return check_line(run.out, steps, "gitlab", "skip", "cannot tell (best effort)");
  if (*token) return check_line(run.out, steps, "gitlab", "ok", "GitLab is connected");
  const CommandError& error = token->error();
  // An account that is not connected is told apart by the error's `code`, because a new login
  // would not help: the user has to connect GitLab in the browser, and the step carries that
  // action as data.
  if (error.data && error.data->is_object() && error.data->value("code", json()) == "gitlab_not_connected")
    return check_line(run.out, steps, "gitlab", "fail", "GitLab is not connected; run tavrel gitlab connect",
                      "tavrel gitlab connect",
                      json{{"action", "connect_gitlab"}, {"hint", "Press Connect GitLab and accept in the browser."}});
  check_line(run.out, steps, "gitlab", "fail", "no GitLab token: " + error.message, "tavrel login");
}

// Asks the portal one question and sorts the result into "answers", "names do not resolve" and
// "unreachable". The Netbird state is used only to refine the second.
void check_portal(DoctorRun& run, const CheckContext& context, StepList& steps, bool netbird_connected) {
  if (!context.effective_facts) return check_line(run.out, steps, "portal", "skip", kNeedsSetupJson);
  const std::string& portal = context.effective_facts->portal;
  // The pinned authority is used when there is one; otherwise the client is built without it.
  auto pem = read_pinned_ca(run.config_dir);
  auto client = build_http_client(run.portal.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  // Empty means that no request was sent; a value holds either a response or a transport error.
  // The tests below must look at the outer layer first.
  std::optional<std::expected<HttpResponse, TransportError>> answer;
  // A portal that is no base address is asked nothing: it counts as a request without an answer.
  const auto cli_url = portal_address(portal, "/api/dev/cli");
  if (client && cli_url) {
    HttpRequest request;
    request.url = *cli_url;
    answer = (*client)->send(request);
  }
  // Only 200 to 299 counts as an answer. A 302 or a 500 passes this test by, is no lookup failure
  // either, and ends as "unreachable" below.
  if (answer && *answer && (*answer)->status >= 200 && (*answer)->status <= 299) {
    check_line(run.out, steps, "portal", "ok", portal + " answers");
    save_error_report_settings(run.portal.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt, portal,
                               run.config_dir);
    // The release line is text for people on the error stream, so with JSON output the release is
    // not looked up at all.
    if (!run.out.is_json()) {
      // "Up to date" only when this program's bytes are the signed release's: the portal's own
      // word on the version is shown as such.
      const std::string current(build_identity().version);
      const std::string release_base = portal_address(portal, "/cli").value_or(std::string());
      const ChannelRelease release = check_channel_release(client->get(), release_base, run.config_dir);
      std::optional<std::string> signed_version;
      bool verified = false;
      if (release.kind == ChannelRelease::Kind::kVerified) {
        if (release.release->manifest) signed_version = release.release->manifest->version;
        // Compares the hash of the running program's file with the digest of the verified release.
        // An equal version number is not enough: a local build of the same version stays
        // unverified.
        verified = sha256_file_hex(run.host.self_path) == release.release->asset_digest;
      }
      run.out.write_human(Output::Stream::err,
                          "\n" + release_version_line(current, verified, signed_version,
                                                      fetch_portal_version(**client, release_base)) +
                              "\n");
    }
    return;
  }
  if (answer && !*answer && is_dns_failure(answer->error())) {
    // When Netbird is connected, blaming it would mislead, so the lab's DNS is probed for a more
    // exact message. If the probe finds nothing, the general message below is used.
    if (!context.in_workspace && netbird_connected) {
      if (auto dns = context.probes.lab_dns(context.host, portal)) {
        return check_line(run.out, steps, "portal", "fail", dns->message,
                          dns->commands.empty() ? std::optional<std::string>("netbird status") : dns->commands.front());
      }
    }
    return check_line(run.out, steps, "portal", "fail", "the lab's names do not resolve: Netbird is probably not connected",
                      "netbird status");
  }
  // The remaining cases meet here: no client, an unusable address, a status outside 2xx, or a
  // transport error other than a lookup failure.
  check_line(run.out, steps, "portal", "fail", portal + " is unreachable",
             context.in_workspace ? "tavrel doctor" : "netbird status");
}

Outcome finish_doctor(Output& out, const Env& env, const CheckContext& context, const StepList& steps,
                      const json& netbird_login, const std::vector<json>& fixed) {
  StepList failed;
  for (const auto& step : steps)
    if (is_failed_check(step)) failed.push_back(step);
  std::optional<std::uint64_t> vpn_end;
  // The expiry is optional. A number may be stored as signed or unsigned, so both are taken, but a
  // negative one is ignored: converted to unsigned, -1 would become a huge time far in the future.
  if (netbird_login.is_object() && netbird_login.contains("expires_at")) {
    const json& at = netbird_login["expires_at"];
    if (at.is_number_unsigned() || (at.is_number_integer() && at.get<std::int64_t>() >= 0))
      vpn_end = at.get<std::uint64_t>();
  }
  std::vector<CheckResult> checks = checks_from_steps(steps, vpn_end, session_end(context.config_dir));
  // One "on" covers both sides: reporting by the CLI or by the desktop is enough.
  const bool reports_on = error_report_status(env, context.config_dir, ReportSide::kCli).on() ||
                          error_report_status(env, context.config_dir, ReportSide::kDesktop).on();
  // Built before the outcome is known, because a failed run hands over the same record as error
  // data; callers then see every check, not just the failed ones.
  json data{{"checks", checks},
            {"error_reports", reports_on ? "on" : "off"},
            {"fixed", fixed},
            {"netbird_login", netbird_login},
            {"ok", failed.empty()},
            {"overall", overall_state(checks, now_unix(env))}};
  if (failed.empty()) return out.emit_result(data, "all checks passed\n");
  std::string names;
  // Joins the names with a comma before each but the first: "portal" and "session" give "portal,
  // session".
  for (const auto& name : failed_check_names(failed)) names += (names.empty() ? "" : ", ") + name;
  CommandError error = new_command_error(exit_code::kDoctorFailed,
                                         std::to_string(failed.size()) + " check(s) failed: " + names);
  // The hint comes from the first failed step in check order. If that step has none, the error
  // gets none from a later step either.
  if (failed.front().contains("next") && failed.front()["next"].is_string())
    error = with_next_hint(std::move(error), failed.front()["next"].get<std::string>());
  return fail(with_error_data(std::move(error), std::move(data)));
}

Outcome run_doctor_checks(DoctorRun& run, bool no_workspace, const std::vector<json>& fixed) {
  // Stored facts that fail the checks end the run: no check acts on them.
  TAVREL_TRY_VOID(read_setup_facts(run.config_dir));
  // Comes before the context and the Netbird check, so that both are made after the refresh.
  refresh_vpn_login(run.env, run.config_dir, run.host, run.portal);
  CheckContext context = build_check_context(run.env, run.config_dir, run.host, run.probes);
  // The checks append in call order. This order is also the order of the report and decides which
  // failure supplies the hint, so moving a call changes what the user is told to do first.
  StepList steps;
  Output& out = run.out;
  check_setup_state(out, context, steps);
  check_os(out, context, steps);
  check_long_paths(out, context, steps);
  check_defender(out, context, steps);
  check_dev_forward(out, context, steps);
  {
    // A pending restart is Hyper-V's to tell.
    SystemVmRunner vm_runner(run.host.runner, run.portal.clock);
    // Away from Windows the check gets a null pointer. The runner is declared first and so
    // outlives the hypervisor that was given it.
    std::unique_ptr<Hypervisor> hyperv = run.host.windows ? select_hypervisor(true, run.env, vm_runner) : nullptr;
    check_reboot_pending(out, context, steps, hyperv.get());
  }
  // Kept for later: `connected` steers the route and portal checks, and `expiry` goes into the
  // report.
  NetbirdCheckOutcome netbird = check_netbird(out, context, steps);
  check_netbird_routes(out, context, steps, netbird.connected);
  check_tailscale(out, context, steps);
  check_lab_network(out, context, steps);
  {
    SystemVmRunner vm_runner(run.host.runner, run.portal.clock);
    check_local_site(out, context, steps, vm_runner);
  }
  check_portal(run, context, steps, netbird.connected);
  check_lab_ca(out, context, steps);
  const bool signed_in = check_session(run, context, steps);
  check_gitlab(run, context, steps, signed_in);
  check_git(out, context, steps);
  check_cli_copies(out, context, steps);
  check_cli_pinned(out, context, steps);
  check_agents(out, context, steps);
  // The workspace is looked at from outside and with a personal login; inside one, or with
  // `--no-workspace`, no connection is set up.
  if (!no_workspace && !context.in_workspace && signed_in) {
    auto way = connect_workspace_way(out, run.env, run.config_dir, run.host, run.portal.clock);
    check_workspace_part(out, context, steps, run.portal, way.get());
  }
  return finish_doctor(out, run.env, context, steps, netbird.expiry, fixed);
}

Outcome run_doctor(DoctorRun& run, bool fix, bool no_workspace) {
  std::vector<json> fixed;
  if (fix) {
    // Held to the end of this block, so the repairs exclude other holders of the lock while the
    // checks run without it. If the lock cannot be taken, the run ends before any repair or check.
    const LockFile lock = TAVREL_TRY(run.probes.take_setup_lock(run.env, run.config_dir));
    for (const auto& change : add_cli_to_user_path(run.env, run.host.runner, run.host.windows)) run.out.emit_step(change);
    // Comes before the git helper repair, which reads the facts from the same file. A failed write
    // ends the run here.
    auto rewrite = TAVREL_TRY(rewrite_portal_address(run.config_dir));
    if (rewrite) run.out.emit_step("setup.json: portal " + rewrite->first + " rewritten to " + rewrite->second);
    // This list becomes the report's `fixed`; the path and portal changes above are announced as
    // steps instead.
    fixed = fix_git_helper(run.out, run.env, run.config_dir, run.host, run.probes);
  }
  return run_doctor_checks(run, no_workspace, fixed);
}

Outcome run_doctor_command(const grammar::Matches& matches, RunContext& ctx, const SetupProbes& probes) {
  // Declared before the host that is made from it, so it is destroyed after the host and the run.
  NetbirdStatusOnce netbird_once(ctx.services.runner);
  SetupHost host = make_setup_host(netbird_once);
  DoctorRun run{ctx.out, ctx.env, ctx.config_dir, host, PortalHost{ctx.services.clock, ctx.services.http}, probes};
  return run_doctor(run, matches.flag("fix"), matches.flag("no_workspace"));
}

}  // namespace tavrel
