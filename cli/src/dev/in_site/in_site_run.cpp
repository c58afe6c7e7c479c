// `dev <service> --target site --in-site`: a Node service run inside the local site VM. The
// guest is prepared (Node), the service's folder mirrored, its dependencies installed when its
// lockfiles changed, the site's route pointed at the VM's loopback, the service started there
// and watched (every save pushed, the log streamed masked) until the person stops it or it
// ends; the end always stops it and puts the site's own copy back.

#include <fmt/format.h>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/dev/in_site/in_site.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/share/share.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::in_site {

// The in-site run is a site run whose service runs in the VM: it connects and releases as one does.
using dev_site::ChosenService;
using dev_site::DevVm;
using dev_site::SiteConnection;
using dev_site::SiteRunWorld;
using dev_site::connect_site_service;
using dev_site::open_vm_guest_channel;
using dev_site::release_dev_service;
using dev_site::stop_dev_run;
using dev_site::InSiteStop;

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {


// The slash in the second test keeps a path such as "/ngx" from counting as part of "/ng".
bool serves_ng(const devkit::Service& service) {
  for (const auto& route : service.routes)
    if (route.path == "/ng" || route.path.starts_with("/ng/")) return true;
  return false;
}

CommandError channel_failure(std::string message) { return new_command_error(exit_code::kUnexpected, std::move(message)); }

// The connector is included only for a service that serves /ng; for others the sharing target is
// the VM alone.
ShareTarget share_of(const DevVm& vm, const devkit::Service& service, const SiteRunWorld& world) {
  return ShareTarget{vm.name, serves_ng(service) ? std::optional(world.connector) : std::nullopt};
}

// `--release --in-site`: from names alone, also without a checkout.
Outcome release_in_site(RunContext& ctx, SiteRunWorld& world, const DevVm& vm, const ChosenService& chosen) {
  Output& out = ctx.out;
  stop_sharing_or_warn(out, ctx.services.http, ctx.services.clock, share_of(vm, chosen.service, world));
  // A release looks up no Node version, so that field is just "-". The guest folder and the slug
  // are what tie the target to the earlier run.
  const InSiteTarget target{"-", in_site_guest_dir(chosen.service, chosen.app),
                                     service_slug(chosen.name)};
  // The result is not unwrapped here. A channel that cannot be opened is handed to
  // `stop_in_site_process` as its error, and the route is still released, with the outcome
  // recorded in `stopped`.
  auto channel = open_vm_guest_channel(ctx, world, vm.name);
  const InSiteStop stopped =
      stop_in_site_process(channel ? std::expected<GuestChannel*, CommandError>(channel->get())
                                   : std::expected<GuestChannel*, CommandError>(std::unexpected(channel.error())),
                           target);
  // The release is one act on the VM, under its lock.
  const VmLock held = TAVREL_TRY(lock_vm(world.vm_root, vm.name));
  return release_dev_service(held, out, ctx.services.clock, *world.hypervisor, vm, chosen.name, {}, stopped);
}

// Prepare: Node in the VM and the guest folder's listing.
std::expected<PrepareState, CommandError> prepare_guest(Output& out, GuestChannel& channel,
                                                                 const MirrorService& mirror) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = channel.run_script(in_site_prepare_script(mirror.target), std::nullopt);
  if (!answer) return std::unexpected(channel_failure(answer.error()));
  // Serves two later steps: the file list goes into `first_sync_plan`, the stamp and the
  // `node_modules` flag into `ensure_guest_deps`.
  PrepareState state = parse_prepare_output(*answer);
  const auto ms = elapsed_ms(start);
  out.emit_keyed_step("dev.in_site.node",
                      {{"version", mirror.target.node_version}, {"installed", state.node_installed}, {"ms", ms}},
                      fmt::format("Node {} {} in the VM", mirror.target.node_version,
                                  state.node_installed ? "installed" : "present"));
  return state;
}

// Dependencies: installed when asked, when `node_modules` is missing or the stamp changed.
std::expected<void, CommandError> ensure_guest_deps(RunContext& ctx, const SiteRunWorld& world, GuestChannel& channel,
                                                    const InSiteService& service,
                                                    const PrepareState& state, bool reinstall) {
  Output& out = ctx.out;
  if (service.installs.empty()) return {};
  // Both lists are filled in the plan's order, and the stamp depends on that order.
  std::vector<fs::path> lockfiles;
  std::vector<InstallStep> steps;
  for (const auto& planned : service.installs) {
    lockfiles.push_back(planned.lockfile);
    steps.push_back(planned.step);
  }
  const std::string stamp = TAVREL_TRY(deps_stamp(lockfiles, service.node_version));
  // All three must hold to skip the install. An equal stamp is not enough, since `node_modules`
  // may have been deleted in the guest since it was recorded.
  if (!reinstall && state.has_node_modules && stamp == state.recorded_stamp) {
    out.emit_keyed_step("dev.in_site.deps", {{"installed", false}}, "dependencies unchanged since the VM's last install");
    return {};
  }
  std::optional<std::string> registry;
  // When the world supplies its own lookup it is used in place of the proxy configuration. With no
  // proxy set up, `registry` stays empty and npm keeps its default.
  if (world.npm_proxy_registry) {
    registry = TAVREL_TRY(world.npm_proxy_registry(service.recipe.deps));
  } else if (const auto proxy = TAVREL_TRY(dev_deps::fetch_npm_proxy_config(
                 service.recipe.deps, ctx.env, ctx.config_dir, ctx.services.clock, ctx.services.http, ctx.out))) {
    registry = proxy->registry;
  }
  out.emit_step("installing the dependencies in the VM (npm ci; minutes the first time)");
  const auto start = std::chrono::steady_clock::now();
  // The npmrc text goes to the script on its standard input. No registry, or an empty one, means
  // no input at all, not an empty npmrc.
  const std::optional<StandardInput> npmrc =
      registry && !registry->empty() ? std::optional(StandardInput().data(in_site_npmrc(*registry))) : std::nullopt;
  const InSiteTarget target{service.node_version, service.guest_folder, service.guest_name};
  // The stamp travels with the steps, as the value that the `recorded_stamp` of a later run is
  // compared with.
  auto answer = channel.run_script(in_site_deps_script(target, steps, stamp), npmrc);
  if (!answer) return std::unexpected(channel_failure(answer.error()));
  // A good answer from the channel only shows that the script ran; whether npm succeeded is read
  // from its markers.
  TAVREL_TRY_VOID(check_deps_answer(*answer));
  const auto ms = elapsed_ms(start);
  // Whole seconds, rounded down: 95400 ms is shown as 95 s.
  out.emit_keyed_step("dev.in_site.deps", {{"installed", true}, {"ms", ms}},
                      fmt::format("dependencies installed in the VM in {} s", ms / 1000));
  return {};
}

// Start: the batch on the start script's input; a port still taken fails the run.
std::expected<void, CommandError> start_in_vm(Output& out, GuestChannel& channel, const InSiteService& service,
                                              const MirrorService& mirror) {
  // Follows the folder name inside Node's Windows zip archives, so a version "22.1.0" gives
  // "node-v22.1.0-win-x64".
  const std::string node_folder = fmt::format("{}\\node-v{}-win-x64", kGuestTools, service.node_version);
  const std::string log_path = fmt::format("{}\\tavrel\\{}.log", kGuestTools, service.guest_name);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& pair : devkit::service_process_env(service.recipe, std::nullopt))
    pairs.emplace_back(std::move(pair.name), std::move(pair.value));
  // `in_site_env` runs first, so the option it adds goes through the batch's checks too. A
  // variable that cannot be written is a usage error, found before anything is sent to the guest.
  auto batch = in_site_start_batch(node_folder, service.guest_folder, log_path,
                                            in_site_env(std::move(pairs)), service.recipe.run);
  if (!batch) return std::unexpected(new_command_error(exit_code::kUsage, batch.error()));
  auto answer = channel.run_script(in_site_start_script(mirror.target, mirror.port), StandardInput().data(*batch));
  if (!answer) return std::unexpected(channel_failure(answer.error()));
  // The process's name and its pid are the guest's words.
  if (const auto busy = find_in_site_marker(*answer, "busy"))
    return std::unexpected(new_command_error(
        exit_code::kUnexpected, fmt::format("port {} is taken in the VM ({}): its own service still runs", mirror.port,
                                            quote_guest_line(*busy))));
  // If the answer has no started marker, the pid is shown empty and the start still counts; the
  // watch then sees whether the service lives.
  out.emit_step(fmt::format("{} started in the VM (pid {}): {}", service.name,
                            quote_guest_line(find_in_site_marker(*answer, "started").value_or(GuestText())),
                            service.recipe.run));
  return {};
}

}  // namespace

// Runs in two halves. Up to the connection each error returns at once, as the site's route is
// still untouched; after it, errors are kept in `failure` so that the teardown runs first. A
// release is split off at the top because it needs neither a checkout nor a complete recipe.
Outcome run_in_site(const DevArgs& args, RunContext& ctx, SiteRunWorld& world, const DevVm& vm,
                    const ChosenService& chosen) {
  Output& out = ctx.out;
  if (args.release) return release_in_site(ctx, world, vm, chosen);
  // An empty root means there is no clone, which the resolver answers with the hint to clone.
  const std::optional<fs::path> checkout = chosen.root.empty() ? std::nullopt : std::optional(chosen.root);
  const InSiteService service = TAVREL_TRY(
      resolve_in_site_service(checkout, chosen.name, chosen.service, chosen.app, chosen.catalogue));
  if (!args.run) return fail(exit_code::kUsage, "--in-site goes with --run (or --release)");
  // The first route is the address offered to the person. A service without routes has none, and
  // the report then holds null.
  const std::optional<std::string> browse =
      service.recipe.routes.empty() ? std::nullopt : std::optional(local_site_url(service.recipe.routes.front().path));
  const MirrorService mirror = service.mirror(browse);

  auto channel = TAVREL_TRY(open_vm_guest_channel(ctx, world, vm.name));
  const PrepareState state = TAVREL_TRY(prepare_guest(out, *channel, mirror));
  // Taken before the push, so a file saved while the push or the install is running still differs
  // from it when `sync_pass` compares.
  FolderSnapshot last = TAVREL_TRY(scan_service_folder(service.folder));
  // Has to come before the install, because `npm ci` reads the package files from the mirrored
  // folder in the guest.
  TAVREL_TRY_VOID(push_changes(out, *channel, mirror, first_sync_plan(last, state.files)));
  TAVREL_TRY_VOID(ensure_guest_deps(ctx, world, *channel, service, state, args.reinstall_deps));

  // Sharing is stopped before the route changes. A failure ends the run here, with the site as it
  // was.
  const ShareTarget share = share_of(vm, service.recipe, world);
  TAVREL_TRY_VOID(stop_sharing_before_site_change(out, ctx.services.http, ctx.services.clock, share));
  const SiteConnection connection = TAVREL_TRY(
      connect_site_service(ctx, *world.hypervisor, vm.name, vm.credential, world.vm_root, chosen, world.pc_address, true));
  // Built from the secrets of this connection, so it can only exist after connecting. The watch
  // needs it to mask log lines.
  const Redactor mask =
      build_redaction_patterns(connection.config ? connection.config->secret_values : std::vector<std::string>{});
  // The world's hook may be unset, which reads as "no stop asked".
  const auto stop_requested = [&world] { return world.stop_requested && world.stop_requested(); };
  (void)stop_requested();  // armed from here on

  // From here on every ending passes through the teardown.
  std::optional<CommandError> failure;
  // After the chain below exactly one of `failure` and `end` holds a value. The last line of this
  // function dereferences `end` on that ground, so a new branch must keep to it.
  std::optional<WatchEnd> end;
  // Sends what was saved during the install and the connection, so the service starts on the
  // current files.
  if (auto pushed = sync_pass(out, *channel, mirror, last); !pushed) {
    failure = std::move(pushed.error());
  } else if (auto started = start_in_vm(out, *channel, service, mirror); !started) {
    failure = std::move(started.error());
  } else {
    // Waiting and time both come from the context's clock, so the watch measures its pauses on the
    // clock it sleeps on.
    WatchHooks hooks;
    hooks.stop_requested = stop_requested;
    hooks.wait_cycle = [&ctx](milliseconds pause) { ctx.services.clock.sleep_for(pause); };
    hooks.now = [&ctx] { return ctx.services.clock.steady_now(); };
    auto watched = watch_in_site(out, *channel, mirror, last, mask, hooks);
    if (watched) end = std::move(*watched);
    else failure = std::move(watched.error());
  }

  // Only warns on trouble, so the process is still stopped and the route still released.
  stop_sharing_or_warn(out, ctx.services.http, ctx.services.clock, share);
  // Called even when the push or the start failed, since a failed start does not prove that
  // nothing is running in the guest.
  const InSiteStop stopped = stop_in_site_process(channel.get(), mirror.target);
  // The lambda makes TAVREL_TRY return into `released` instead of leaving the function. It also
  // limits the VM lock to the release itself; the long watch runs without it.
  auto released = [&]() -> std::expected<RouteReleaseOutcome, CommandError> {
    const VmLock held = TAVREL_TRY(lock_vm(world.vm_root, vm.name));
    return stop_dev_run(held, out, ctx.services.clock, *world.hypervisor, vm, chosen.name, connection.sql_port_opened,
                        stopped);
  }();
  // If both went wrong, the release error is the one reported, as the site may then not have its
  // own copy back.
  if (!released) return fail(std::move(released.error()));
  if (failure) return fail(std::move(*failure));
  json data{{"target", "site"},
            {"mode", "in_site"},
            {"vm", vm.name},
            {"service", service.name},
            {"guest_dir", service.guest_folder},
            {"node", service.node_version},
            {"browse", browse ? json(*browse) : json(nullptr)},
            {"route", connection.route ? *connection.route : json(nullptr)},
            {"config", connection.config ? connection.config->data : json(nullptr)},
            {"released", route_release_record(*released)}};
  return finish_in_site_run(out, service, vm.name, *end, std::move(data));
}

}  // namespace tavrel::in_site
