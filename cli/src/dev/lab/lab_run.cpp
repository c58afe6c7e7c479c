/*
 * Carries a `dev` command on the lab target from the recipe to the running service. It finds the
 * recipe and the service, checks the prerequisites, and derives the environment's path from the
 * user and the branch. A release or a check ends there with its own short exchange. Otherwise the
 * environment is requested, polled until it is ready, given a route to this machine and, where the
 * recipe asks for it, a written configuration, before the service is handed on to be shown or run.
 * The order matters: refusals that need no environment come before the request that starts one.
 */
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/dev/core/dev_modes.hpp"
#include "cli/src/dev/lab/lab.hpp"
#include "cli/src/dev/core/lab_recipe.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/env_core/checkout.hpp"
#include "cli/src/services/env_core/env_model.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/kit/dev_environment_id.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The local-site half of `dev` belongs to the site families, which this build does not carry
// yet: each of its roads answers here, plainly, before anything is read or changed.
CommandError site_not_available(std::string_view what) {
  return with_next_hint(
      new_command_error(exit_code::kUnavailable, shown_command({"tavrel", "dev", what}) + " is not available in this build yet"),
      "tavrel dev <service> --target lab");
}

// Gives the portal's answer the form that the change calls expect of a reader, so the start, the
// route and the release decode an environment in the same way.
std::expected<lab::DevEnvironment, CommandError> decode_environment(const json& answer) {
  return decode_portal_json(answer, "the environment", lab::read_dev_environment);
}

// The step that names where the recipe came from.
void report_recipe_source(Output& out, const dev_core::FoundRecipe& found) {
  if (const auto* file = std::get_if<devkit::RepositoryFile>(&found.recipe.source)) {
    out.emit_step(fmt::format("using this repository's {} (--repo-devfile)", file->path.string()));
    return;
  }
  // std::get throws if the source holds another alternative, so a new kind of source needs its own
  // branch before this line.
  const auto& apps = std::get<devkit::CatalogApps>(found.recipe.source);
  // With the error code, a file that cannot be examined counts as absent here instead of ending
  // the command with an exception. The answer affects just the wording of the step.
  std::error_code ec;
  const bool own = fs::is_regular_file(found.recipe.root / devkit::kDevfileName, ec);
  out.emit_step(fmt::format("using the app catalog's dev recipes ({}){}", join_texts(apps.apps, ", "),
                            own ? fmt::format("; this repository's {} is not read without --repo-devfile",
                                              devkit::kDevfileName)
                                : std::string()));
}

// The portal's alternative profile, as a command each of whose words is quoted as it needs.
std::string lab_profile_command(const DevArgs& args, const lab::Alternative& alternative) {
  return shown_dev_command(args.service, {"--target", "lab", "--profile", alternative.profile});
}

// Offers up to three ways on: run the same target again, switch to the first alternative profile
// that fits now, or remove the environment to leave the queue.
std::string exit3_hint(const DevArgs& args, const lab::DevEnvironment& environment) {
  std::string hint = shown_dev_command(args.service, {"--target", "lab"}) + " (it resumes)";
  for (const auto& alternative : environment.alternatives) {
    if (!alternative.fits_now) continue;
    hint += ", or " + lab_profile_command(args, alternative) + " now";
    break;
  }
  return hint + "; leave the queue: " + shown_command({"tavrel", "env", "rm", environment.id});
}

// An empty text means that there is nothing to wait for, which is the case for a ready, stopped or
// failed environment; the polling loop then prints nothing.
std::string waiting_message(const lab::DevEnvironment& e) {
  if (e.state == lab::DevState::kQueued) return lab::queue_place_label(e);
  if (e.state == lab::DevState::kPreparing) {
    if (e.progress) return fmt::format("preparing {}: {} % ({})", e.id, e.progress->percent, e.progress->step);
    return "preparing " + e.id;
  }
  return {};
}

// Polls until the environment is ready; exit 3 while it waits past the deadline or without
// waiting, exit 7 once it stopped or failed.
std::expected<lab::DevEnvironment, CommandError> wait_until_ready(RunContext& ctx, PortalClient& client,
                                                                  const DevArgs& args, lab::DevEnvironment environment,
                                                                  const std::string& environment_path) {
  Clock& clock = ctx.services.clock;
  // Any wait up to the largest number is taken: the deadline stops at the end of time instead
  // of wrapping round to the past.
  const std::uint64_t now = clock.unix_seconds();
  const std::uint64_t wait = args.flags.timeout.value_or(kDefaultLabTimeoutSeconds);
  // The comparison is made by subtraction because now + wait could itself overflow. With now at
  // 100 and a wait of UINT64_MAX - 50, the room left is UINT64_MAX - 100, which is smaller than
  // the wait, so the deadline becomes UINT64_MAX.
  const std::uint64_t deadline = wait > UINT64_MAX - now ? UINT64_MAX : now + wait;
  // Holds the last message printed, so that polls which change nothing stay silent and a new queue
  // place or percentage is shown once.
  std::string shown;
  for (;;) {
    const std::string message = waiting_message(environment);
    if (!message.empty() && message != shown) {
      ctx.out.emit_step(message);
      shown = message;
      // Sits inside the test for a changed message, so the alternative is offered again with new
      // progress and not at each poll. The first that fits is enough.
      for (const auto& alternative : environment.alternatives) {
        if (!alternative.fits_now) continue;
        ctx.out.emit_step(fmt::format("{} would start now: {}", alternative.title, lab_profile_command(args, alternative)));
        break;
      }
    }
    // The state is judged before the deadline, so an environment that is already ready is returned
    // even with --no-wait or a timeout of 0.
    switch (environment.state) {
      case lab::DevState::kReady:
        return environment;
      case lab::DevState::kStopped:
      case lab::DevState::kFailed:
        return fail(with_error_data(
            with_next_hint(new_command_error(exit_code::kUnavailable,
                                             fmt::format("{} is {}: {}", environment.id,
                                                         lab::dev_state_word(environment.state),
                                                         environment.error.value_or(""))),
                           shown_command({"tavrel", "env", "rm", environment.id}) + " and run the same command again"),
            lab::dev_environment_json(environment)));
      case lab::DevState::kQueued:
      case lab::DevState::kPreparing:
        break;
    }
    // With --no-wait the loop gets here on its first round and ends without sleeping. The error
    // carries the environment as data, so a script can read its id and state from a pending
    // result.
    if (args.flags.no_wait || clock.unix_seconds() >= deadline) {
      return fail(with_error_data(
          with_next_hint(new_command_error(exit_code::kPending, fmt::format("{} is {}", environment.id,
                                                                            lab::dev_state_word(environment.state))),
                         exit3_hint(args, environment)),
          lab::dev_environment_json(environment)));
    }
    // The sleep is not cut to the time left, so the wait can run past the deadline by up to one
    // interval. With 2 seconds left and an interval of 5, the next look comes about 3 seconds
    // after the deadline.
    clock.sleep_for(std::chrono::seconds(poll_interval_secs(ctx.env)));
    auto answer = TAVREL_TRY(send_portal_read(client, PortalRead::get(environment_path)));
    // Replaces the whole environment, so the next round judges and reports the new state, progress
    // and alternatives together.
    environment = TAVREL_TRY(decode_portal_json(answer, environment_path, lab::read_dev_environment));
  }
}

// Deletes the service's route and reports the environment from the portal's answer to that change.
// The environment itself is not removed.
Outcome release_route(RunContext& ctx, PortalClient& client, const DevArgs& args, const std::string& path) {
  auto environment =
      TAVREL_TRY(send_portal_change_read_by(client, PortalChange{ChangeMethod::kDelete, path}, decode_environment));
  return ctx.out.emit_result(
      json{{"environment", lab::dev_environment_json(environment)}},
      fmt::format("{} is no longer routed to this machine; the environment runs its own copy again", args.service));
}

// Reads the environment as it stands and tests the route, without starting an environment or
// waiting for one to become ready.
Outcome check_route(RunContext& ctx, PortalClient& client, const DevArgs& args, const devkit::Service& service,
                    const std::string& environment_path) {
  auto answer = TAVREL_TRY(send_portal_read(client, PortalRead::get(environment_path)));
  auto environment = TAVREL_TRY(decode_portal_json(answer, environment_path, lab::read_dev_environment));
  auto record = TAVREL_TRY(lab::check_lab_route(*client.http, environment, service));
  json data{{"environment", environment.id}, {"url", environment.url}, {"check", record}};
  // The route check returns a record and no error for a simulated environment. Here the person
  // asked for a check, so the missing answer becomes a failure, with the record kept in its data.
  if (environment.simulated)
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kPathUnreachable, "simulated lab environment: no live service to check"),
                       shown_dev_command(args.service, {"--target", "site"})),
        data));
  // Without routes, the record rests on the local port alone, so the message claims no more than
  // that. Otherwise the first route stands for the rest, which the check has already walked
  // through.
  return ctx.out.emit_result(data, service.routes.empty()
                                       ? fmt::format("port {} answers on this machine", service.port)
                                       : fmt::format("{}{} answers through the environment", environment.url,
                                                     service.routes.front().path));
}

Outcome run_lab_target(const DevArgs& args, const std::vector<json>& steps, RunContext& ctx) {
  Output& out = ctx.out;
  CommandRunner& runner = ctx.services.runner;
  auto found = TAVREL_TRY(dev_core::find_dev_recipe(ctx, args.flags.repo_devfile));
  report_recipe_source(out, found);
  // The root and the recipe are references into the found recipe, which therefore has to stay in
  // place until this method returns.
  const fs::path& root = found.recipe.root;
  const devkit::DevFile& recipe = found.recipe.devfile;
  // Runs ahead of the split between release, check and start, so it happens for these three alike.
  lab::exclude_secret_files(out, runner, root, recipe);

  auto selected = devkit::devfile_service(recipe, args.service);
  if (!selected) return fail(exit_code::kUsage, selected.error());
  const devkit::Service& service = **selected;
  // Placed before the portal client is made, so a missing tool or a database setting is reported
  // without a sign-in or a request from the lines below.
  if (auto done = lab::check_lab_run_prerequisites(runner, args, root, service); !done) return fail(std::move(done.error()));

  // With --branch given, git is not asked for the current one.
  const std::string branch = args.flags.branch ? *args.flags.branch : TAVREL_TRY(lab::current_git_branch(runner, root));
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  auto config = TAVREL_TRY(get_portal_json(client, "/api/dev/cli", read_cli_config));
  const std::string user = TAVREL_TRY(lab::lab_user_name(client));
  // User and branch are the only inputs, so a later --check or --release finds the environment
  // again without a note kept on this machine. A different branch leads to a different path.
  auto id = kit::dev_environment_id(user, branch);
  if (!id) return fail(exit_code::kUsage, id.error());
  const std::string route = TAVREL_TRY(dev_core::route_path(*id, args.service));
  const std::string environment_path = TAVREL_TRY(request_path("/api/dev/environments/{}", {{*id, "environment id"}}));

  // Release is tested first and so wins if both flags are set, in step with the prerequisites,
  // which let a release through before they look at anything else.
  if (args.release) return release_route(ctx, client, args, route);
  if (args.check) return check_route(ctx, client, args, service, environment_path);
  // Stands after release and check, which create no route, and before the POST, so that a port the
  // policy refuses does not start an environment.
  if (auto done = lab::check_port_policy(client, config, recipe.environment, service); !done) return fail(std::move(done.error()));

  lab::DevStartRequest start;
  start.branch = branch;
  start.definition = recipe.environment;
  // The profile from the command line goes before the recipe's; if neither is set, the request
  // carries none.
  start.profile = args.flags.profile ? args.flags.profile : recipe.profile;
  start.repo = lab::repository_name(root);
  auto environment = TAVREL_TRY(send_portal_change_read_by(
      client, PortalChange{ChangeMethod::kPost, "/api/dev/environments", lab::dev_start_request_json(start)},
      decode_environment));
  // The portal's first answer is the loop's starting state, so an environment that is ready at
  // once needs no further read.
  environment = TAVREL_TRY(wait_until_ready(ctx, client, args, std::move(environment), environment_path));

  if (environment.simulated) {
    out.emit_warning("simulated lab environment: routes are simulated and no live site is available");
  } else {
    out.emit_step(fmt::format("{} is ready at {}", environment.id, environment.url));
  }
  // A service without routes needs no Netbird address, so it can go on with Netbird down.
  if (!service.routes.empty()) {
    const std::string address = TAVREL_TRY(lab::machine_lab_address(runner, args.flags.address));
    const lab::RouteRequest request = lab::route_request_for(service, address);
    // The route is put in place before the service starts; until something listens on the port,
    // requests through it have nothing to reach. The answer also names the services that were
    // stopped in exchange.
    auto routed = TAVREL_TRY(send_portal_change_read_by(
        client, PortalChange{ChangeMethod::kPut, route, lab::route_request_json(request)}, decode_environment));
    std::vector<std::string> paths;
    for (const auto& p : service.routes) paths.push_back(p.path);
    out.emit_step(fmt::format("{} → {}:{} (stopped in the environment: {})", join_texts(paths, ", "), address,
                              service.port, routed.replaced.empty() ? "nothing" : join_texts(routed.replaced, ", ")));
  }
  // Stays empty for a service without a config section; the next stage then reports a null config
  // and has no secrets to mask.
  std::optional<lab::WrittenLabConfig> written;
  if (service.config) {
    written = TAVREL_TRY(lab::write_lab_config(
        out, runner, client, lab::ConfigInputs{ctx.config_dir, root, args.service, service, environment, user, config}));
  }
  // Both kinds of start end here: the callee decides by --run whether to print the command or to
  // supervise it.
  return lab::run_lab_service(ctx, client, args, environment, root, service, written, steps);
}

}  // namespace

namespace lab {

// The site target is turned away before the recipe is read or the portal is contacted.
Outcome run_dev_lab(const DevArgs& args, const std::vector<json>& steps, RunContext& ctx) {
  if (args.target == DevTarget::kSite) return fail(site_not_available("--target site"));
  return run_lab_target(args, steps, ctx);
}

}  // namespace lab

}  // namespace tavrel
