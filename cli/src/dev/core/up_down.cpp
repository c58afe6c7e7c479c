/*
 * Carries out `up` and `down` for the repository's devfile. `up` settles on a service, checks that
 * the machine is joined to the lab, and hands the check records to the lab run of `dev`. `down`
 * derives the environment id from the portal user and the branch, finds it in the portal's list,
 * releases the routes of the devfile's services and, if asked, requests a stop. In both, the first
 * step that fails ends the command. The functions at the end parse the command line's matches and
 * pass them on.
 */
#include <variant>

#include <fmt/format.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/core/dev_modes.hpp"
#include "cli/src/services/env_core/env_records.hpp"
#include "cli/src/dev/core/lab_recipe.hpp"
#include "cli/src/services/env_core/checkout.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/kit/dev_environment_id.hpp"

namespace tavrel {

using nlohmann::json;

namespace {

// Serves both as the next command of a failed check line and as the hint of the error that follows
// it.
constexpr const char* kSetupHint = "tavrel setup";
// The command a hint names with a service of the devfile to fill in.
constexpr std::string_view kUpServiceCommand = "tavrel up <service>";

// One check line of `up`, printed at once and kept for the result's "steps".
struct UpChecks {
  Output& out;
  // Handed to the lab run when all checks pass; after a failed check they are dropped, and just
  // the printed line remains.
  std::vector<json> records;

  // The record holds what the line prints, under the same keys.
  void line(std::string_view name, std::string_view status, const std::string& message) {
    // A failed line alone names a next command; for "ok" and "skip" the record still has the key,
    // with null.
    const std::optional<std::string> next =
        status == "fail" ? std::optional<std::string>(kSetupHint) : std::optional<std::string>();
    out.emit_check_step(name, status, json::object(), message, next);
    records.push_back({{"name", name}, {"status", status}, {"message", message},
                       {"next", next ? json(*next) : json(nullptr)}});
  }
};

CommandError not_joined(std::string message) {
  return with_next_hint(new_command_error(exit_code::kSetupInTerminal, std::move(message)), kSetupHint);
}

// The read-only checks that this machine is joined to the lab: the first failure ends `up`.
std::expected<std::vector<json>, CommandError> machine_checks(RunContext& ctx) {
  UpChecks checks{ctx.out, {}};
  // Comes before the setup facts are read, so a workspace needs no setup.json and is not probed.
  if (workspace_environment(ctx.env)) {
    checks.line("netbird", "skip", "a workspace is already in the lab");
    return checks.records;
  }
  // A read error ends the command with that error; a read that finds no facts means setup has not
  // run, which gets its own check line and hint.
  auto facts = TAVREL_TRY(read_setup_facts(ctx.config_dir));
  if (!facts) {
    checks.line("setup", "fail", "no setup.json: tavrel setup has not run");
    return fail(not_joined("this machine is not joined to the lab"));
  }
  const NetbirdProbe probe = probe_netbird(ctx.services.runner, facts->netbird_management_url);
  if (std::holds_alternative<netbird::NotInstalled>(probe)) {
    checks.line("netbird_connected", "fail", "Netbird is not installed");
    return fail(not_joined("Netbird is not installed"));
  }
  if (const auto* problem = std::get_if<netbird::Problem>(&probe)) {
    checks.line("netbird_connected", "fail", problem->message);
    return fail(not_joined(problem->message));
  }
  // Here the "netbird_session" line is the one printed; "netbird_connected" gets no line, since
  // both "ok" lines come after the last failure case.
  if (const auto* login = std::get_if<netbird::NeedsLogin>(&probe)) {
    const std::string message = fmt::format("your Tavrel VPN needs a login ({})", login->status);
    checks.line("netbird_session", "fail", message);
    return fail(not_joined(message));
  }
  checks.line("netbird_connected", "ok", "Netbird is connected to the lab");
  checks.line("netbird_session", "ok", "your Tavrel VPN session is valid");
  return checks.records;
}

}  // namespace

// The service is settled before the machine checks, so a usage error appears without any probe of
// the VPN.
Outcome run_up(const UpArgs& args, RunContext& ctx) {
  auto found = TAVREL_TRY(dev_core::find_dev_recipe(ctx, args.flags.repo_devfile));
  std::string service;
  if (args.service) {
    service = *args.service;
  } else {
    const auto& services = found.recipe.devfile.services;
    // A default exists with exactly one service; none or several is a usage error.
    if (services.size() != 1) {
      // Each name as the person types it after the command.
      std::vector<std::string> names;
      for (const auto& [name, s] : services) names.push_back(shell_quote_if_needed(name));
      return fail(with_next_hint(
          new_command_error(exit_code::kUsage,
                            fmt::format("{} has {} services: say which", devkit::kDevfileName, services.size())),
          fmt::format("{} (one of: {})", kUpServiceCommand, join_texts(names, ", "))));
    }
    service = services.begin()->first;
  }
  auto steps = TAVREL_TRY(machine_checks(ctx));
  // From here `up` is `dev` with the lab as target and running switched on; the person's flags
  // pass through unchanged.
  DevArgs dev;
  dev.service = std::move(service);
  dev.flags = args.flags;
  dev.target = DevTarget::kLab;
  dev.run = true;
  return lab::run_dev_lab(dev, steps, ctx);
}

Outcome run_down(const DownArgs& args, RunContext& ctx) {
  auto found = TAVREL_TRY(dev_core::find_dev_recipe(ctx, args.repo_devfile));
  const auto& root = found.recipe.root;
  // Git is asked for the current branch when none was given, so a named branch need not be the one
  // checked out.
  const std::string branch =
      args.branch ? *args.branch : TAVREL_TRY(lab::current_git_branch(ctx.services.runner, root));
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  const std::string user = TAVREL_TRY(lab::lab_user_name(client));
  auto id = kit::dev_environment_id(user, branch);
  if (!id) return fail(exit_code::kUsage, id.error());

  auto list = TAVREL_TRY(get_portal_json(client, "/api/dev/environments", lab::read_dev_list));
  // Points into `list`, which must therefore outlive each use below.
  const lab::DevEnvironment* environment = nullptr;
  for (const auto& e : list.environments)
    if (e.id == *id) environment = &e;
  // A missing environment is a success with nothing released, so repeating `down` does not fail.
  if (!environment)
    return ctx.out.emit_result(json{{"released", json::array()}, {"stopped", false}},
                               *id + " does not exist: nothing is routed");

  std::vector<std::string> released;
  // Walks the devfile's services rather than the environment's routes: routes of services from
  // elsewhere stay, and a service with several routes gets one delete. With routes web, web and
  // api and a devfile that has just web, one request goes out, for web.
  for (const auto& [name, service] : found.recipe.devfile.services) {
    bool routed = false;
    for (const auto& route : environment->routes) routed = routed || route.service == name;
    if (!routed) continue;
    const std::string path = TAVREL_TRY(dev_core::route_path(*id, name));
    // A refusal ends the command at once; routes deleted earlier in the loop stay deleted, and no
    // result is printed for them.
    if (auto done = send_portal_change_unread(client, {ChangeMethod::kDelete, path}); !done) return fail(std::move(done.error()));
    released.push_back(name);
  }
  bool stopped = false;
  // An environment already stopped gets no request, and "stopped" stays false: it tells whether
  // this call asked for a stop, not what state the environment is in.
  if (args.stop && environment->state != lab::DevState::kStopped) {
    const std::string path = TAVREL_TRY(request_path("/api/dev/environments/{}/stop", {{*id, "environment id"}}));
    if (auto done = send_portal_change_unread(client, {ChangeMethod::kPost, path}); !done) return fail(std::move(done.error()));
    stopped = true;
  }
  // Starts as an explicit array so that the result holds [] and not null when nothing was
  // released.
  json names = json::array();
  for (const auto& name : released) names.push_back(name);
  return ctx.out.emit_result(
      json{{"released", names}, {"stopped", stopped}},
      fmt::format("{}: released {}{}", *id, released.empty() ? "nothing" : join_texts(released, ", "),
                  stopped ? "; the environment is stopping (tavrel dev with --target lab resumes it)" : ""));
}

Outcome run_dev_command(const grammar::Matches& matches, RunContext& ctx) {
  return run_dev(parse_dev_args(matches), ctx);
}
Outcome run_up_command(const grammar::Matches& matches, RunContext& ctx) { return run_up(parse_up_args(matches), ctx); }
Outcome run_down_command(const grammar::Matches& matches, RunContext& ctx) {
  return run_down(parse_down_args(matches), ctx);
}

}  // namespace tavrel
