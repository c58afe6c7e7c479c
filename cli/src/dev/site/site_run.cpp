// `dev <service> --target site`: the choice of the service and the VM, `--release`, `--check`,
// and the connected service printed or, with `--run`, supervised until it ends or is stopped.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/host/tcp_forward.hpp"
#include "cli/src/base/host/tcp_probe.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/pem.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/dev/run/editor_configs.hpp"
#include "cli/src/dev/run/run_watch.hpp"
#include "cli/src/dev/run/service_command.hpp"
#include "cli/src/services/agent_helpers/agent_helpers.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"
#include "cli/src/services/site/guest_timing.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/dev/site/site_exec.hpp"
#include "cli/src/dev/site/site_run_setup.hpp"
#include "cli/src/dev/run/supervisor.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/db/vm_db.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"
#include "devkit/src/app_manifest/dev_recipe.hpp"

namespace tavrel::dev_site {

namespace fs = std::filesystem;
using nlohmann::json;
using vm_db::close_sql_port_script;
using vm_db::run_sql_port_script;
using vm_db::kRunEndAction;
using std::chrono::milliseconds;

namespace {

// The timeout message in `check_site_service` writes the 30 seconds as a literal of its own, so a
// change here has to be made there too.
constexpr milliseconds kCheckTimeout{30'000};
// Given as the next step where the VM's proxy could be reached but this PC could not be reached
// from it: on a timeout and on the statuses 502 to 504.
constexpr std::string_view kDevForwardHint =
    "tavrel setup adds the dev_forward firewall rule (Linux: firewalld's libvirt zone; Windows: the Tavrel-DevForward "
    "rule); tavrel doctor checks it";

// The closing slashes are cut before one is added, so a route written "/shop" and one written
// "/shop/" give the same address, ending in "/shop/".
std::string site_url(std::string_view path) {
  return "https://" + std::string(kLocalSiteHost) + std::string(trim_trailing_slashes(path)) + "/";
}

// Shapes the path as `site_url` does, so the path in a check's answers matches the end of the
// address that was asked.
std::string answer_path(std::string_view path) { return std::string(trim_trailing_slashes(path)) + "/"; }

// The command a hint names with the product to fill in.
constexpr std::string_view kDebugProductCommand = "tavrel dev <product> --target site --run --debug";

// The check of a service's routes from this PC, as a pasted command keeps each word.
std::string site_check_command(std::string_view service, std::string_view vm) {
  // The service and VM names are passed as separate words instead of being joined here, which
  // leaves the quoting to `shown_dev_command`.
  return shown_dev_command(service, {"--target", "site", "--vm", vm, "--check"});
}

// Decides whether the run's `ShareTarget` carries the connector. Whole path segments are compared:
// "/ng" and "/ng/api" match, while "/ngx" does not.
bool serves_ng(const devkit::Service& service) {
  for (const auto& route : service.routes)
    if (route.path == "/ng" || route.path.starts_with("/ng/")) return true;
  // A service without routes ends here too, so its share target has no connector.
  return false;
}

}  // namespace

// Settles the name, then the power state, then the credential. The credential is looked up last
// because a VM that is off ends the call with a hint before that.
std::expected<DevVm, CommandError> resolve_dev_vm(Hypervisor& hypervisor, const fs::path& vm_root,
                                                  const std::optional<fs::path>& live_runs_config,
                                                  const std::optional<std::string>& name) {
  // With no name given, `pick_vm` makes the choice or its error ends the call; the code below uses
  // the picked name and not the argument.
  const std::string vm = TAVREL_TRY(pick_vm(vm_root, name));
  auto status = hypervisor.status(vm);
  // A status query that fails is treated like a VM that is off, so the caller gets the "vm up"
  // hint and not the hypervisor's own error.
  if (!status || !status->running) {
    // With a configuration folder at hand, the products of live runs recorded for this VM are
    // looked at first. When they give a refusal, it replaces the plain "is not running" error
    // below.
    if (live_runs_config)
      if (auto refused = refuse_vm_off_with_runs(vm, live_run_products(*live_runs_config, std::string(vm))))
        return fail(std::move(*refused));
    return fail(with_next_hint(new_command_error(exit_code::kRefused, vm + " is not running"),
                               shown_command({"tavrel", "vm", "up", "--name", vm})));
  }
  // Comes from what is kept for this VM; when there is none to give, the error is passed on and no
  // `DevVm` is made.
  GuestCredential credential = TAVREL_TRY(kept_admin_credential(hypervisor, vm_root, vm));
  return DevVm{vm, std::move(credential)};
}

// Looks for the one app among `apps` that declares the service. The returned pointer points into
// `catalogue`, so the catalogue has to outlive it; `choose_service` copies the app at once.
std::expected<const devkit::AppManifest*, CommandError> find_service_app(
    std::span<const devkit::AppManifest> catalogue, const std::vector<std::string>& apps, std::string_view service) {
  // Also serves as the memory of the first match, which is how a second, different app is noticed.
  const devkit::AppManifest* found = nullptr;
  for (const auto& name : apps) {
    const auto* app = devkit::find_app(catalogue, name);
    // Names that the catalogue does not know, or whose app has no dev recipe, are passed over
    // without an error. The comparison with `found` lets the same app be listed twice: apps "a, a"
    // give one match, while "a, b" that both declare the service are refused.
    if (!app || !app->dev || !app->dev->services.contains(std::string(service)) || app == found) continue;
    // Taking the first match would make the answer depend on the order of the list, so two
    // different apps are a usage error.
    if (found) return fail(exit_code::kUsage, fmt::format("multiple catalog apps declare service {}", service));
    found = app;
  }
  if (!found) return fail(exit_code::kUsage, fmt::format("no catalog app declares service {}", service));
  return found;
}

// Lists the catalogue's app names in the hint, not its service names, although either kind of name
// may have been typed.
CommandError unknown_app_error(const std::vector<devkit::AppManifest>& catalogue, std::string_view name) {
  std::vector<std::string> names;
  for (const auto& app : catalogue) names.push_back(app.app);
  return with_next_hint(
      new_command_error(exit_code::kUsage, fmt::format("unknown app or service {} in central catalog", name)),
      "known apps: " + join_texts(names, ", "));
}

// Tries three sources in order: a catalogue app developed inside the VM, then the recipe of the
// current checkout, then the catalogue app of that name. The order matters, since a checkout that
// declares the service wins over a catalogue app with the same name.
std::expected<ChosenService, CommandError> choose_service(RunContext& ctx, const DevArgs& args) {
  AppCatalog catalog = load_app_catalog(
      ctx.out, ctx.env, portal_catalog_fetch(ctx.config_dir, ctx.env, ctx.services.clock, ctx.services.http));
  ChosenService chosen;
  // Filled before any return, because callers use the catalogue whichever way the service was
  // found, for example to write the editor files.
  chosen.catalogue = catalog.apps;
  const devkit::AppManifest* named = devkit::find_app(catalog.apps, args.service);
  // Such an app is returned with no service and no root set. `run_dev_service` has to look at the
  // app's mode before it reads `chosen.service`.
  if (named && named->dev_mode == devkit::DevMode::kRemoteSsh) {
    chosen.name = args.service;
    chosen.app = *named;
    return chosen;
  }
  fs::path folder = ctx.env.cwd();
  bool repo_devfile = args.flags.repo_devfile;
  // A release may be typed in another folder than the run was. The folder recorded by a run that
  // used its checkout's own file is taken instead of the current one, so the release resolves the
  // same service. With the flag given, the current folder is used as it is.
  if (args.release && !repo_devfile)
    if (auto recorded = recorded_repo_devfile(ctx.config_dir, args.service, args.vm, true)) {
      folder = std::move(*recorded);
      repo_devfile = true;
    }
  // A failure here is not final: unless the condition below applies, the search goes on with the
  // catalogue, and the error is dropped.
  auto recipe = devkit::match_dev_recipe(ctx.services.runner, folder, catalog.apps, repo_devfile);
  // The person asked for the checkout's own file and it is there, or the checkout is a
  // repository the catalogue or its own file names: its own fault is the answer, not a
  // catalogue app that happens to carry the name.
  if (!recipe && ((repo_devfile && devkit::read_repo_devfile(ctx.services.runner, folder)) ||
                  devkit::checkout_has_own_recipe_source(ctx.services.runner, folder, catalog.apps)))
    return fail(std::move(recipe.error()));
  // A recipe that matches but does not declare the service falls through to the catalogue; its
  // root is still used at the end.
  if (recipe) {
    auto found = recipe->devfile.services.find(args.service);
    if (found != recipe->devfile.services.end()) {
      chosen.name = args.service;
      // Copied because `recipe` is local to this function, while the choice is handed back to the
      // caller.
      chosen.service = found->second;
      chosen.root = recipe->root;
      // Decides later whether the run's record keeps the checkout's root, which is what a release
      // from another folder reads back.
      chosen.own_devfile = std::holds_alternative<devkit::RepositoryFile>(recipe->source);
      // A remote_ssh app found so is an app to connect to, as its caller tells by its mode.
      if (const auto* apps = std::get_if<devkit::CatalogApps>(&recipe->source))
        chosen.app = *TAVREL_TRY(find_service_app(catalog.apps, apps->apps, args.service));
      return chosen;
    }
  }
  // From here on the catalogue app is the last source left, so its absence is the answer. An app
  // without a recipe and a recipe without services get messages of their own.
  if (!named) return fail(unknown_app_error(catalog.apps, args.service));
  if (!named->dev)
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage, fmt::format("app {} has no dev recipe in the central catalog yet", named->app)),
        fmt::format("the catalog's owners add its dev recipe (portal/catalog/apps); meanwhile `{}`",
                    shown_dev_command(named->app, {"--doctor"}))));
  if (named->dev->services.empty())
    return fail(exit_code::kUsage, fmt::format("app {} has no services defined in its dev recipe", named->app));
  // The name typed may be the app's and not a service's. With no service of that name, the first
  // entry of the map is taken: app "shop" with the single service "api" gives "api".
  auto found = named->dev->services.find(args.service);
  if (found == named->dev->services.end()) found = named->dev->services.begin();
  // The name is taken from the entry and not from the argument, so routes, records and later
  // commands carry the service's real name.
  chosen.name = found->first;
  chosen.service = found->second;
  chosen.app = *named;
  // Without a matching recipe the root stays at its default value, as no checkout belongs to the
  // choice.
  if (recipe) chosen.root = recipe->root;
  return chosen;
}

// ---- putting the site back ---------------------------------------------------------------

std::string sql_port_still_open_warning(std::string_view vm, std::string_view why) {
  // Shared by the callers that report an open port as a warning, so that both a failed script and
  // a waiting one read alike.
  return fmt::format("SQL Server's port in local VM {} is still open to this PC ({}): it closes at the next release", vm,
                     why);
}

namespace {

// The warning an answer to the close script gives, when it gives one.
void warn_sql_port_left_open(Output& out, std::string_view vm, const GuestAnswer& answer) {
  // Looks for the script's marker line. No such line and the value "waiting" each give a warning;
  // another value gives none.
  const auto line = find_marker_line(answer, "dev-site-sqlfw|");
  if (!line)
    out.emit_warning(sql_port_still_open_warning(vm, "the VM did not say what became of SQL Server's port for this PC"));
  else if (line->value == "waiting")
    out.emit_warning(sql_port_still_open_warning(vm, "a route is still in Traefik's folder: " + quote_guest_line(line->detail)));
}

}  // namespace

// The form for callers that must go on: a failure becomes a warning and nothing is returned.
// `stop_dev_run` runs the same script but counts a failure as an incomplete release. The lock
// parameter makes the caller hold the VM's lock.
void close_sql_port(const VmLock& held, Output& out, TimedGuest& guest) {
  auto closed = run_sql_port_script(held, guest, close_sql_port_script(kRunEndAction));
  if (!closed) {
    out.emit_warning(sql_port_still_open_warning(guest.vm(), closed.error().message));
    return;
  }
  warn_sql_port_left_open(out, guest.vm(), *closed);
}

// Gives the site back in steps that do not depend on each other's success: each problem is
// collected and the next step still runs, so a failed route release does not leave the SQL port
// untried. One error names all problems at the end.
std::expected<RouteReleaseOutcome, CommandError> stop_dev_run(const VmLock& held, Output& out, Clock& clock,
                                                              Hypervisor& hypervisor,
                                                              const DevVm& vm, std::string_view service, bool close_port,
                                                              const std::optional<InSiteStop>& in_site_stop) {
  GuestTimingPhase timings(out, "release", std::string(service));
  TimedGuest guest(hypervisor, vm.name, vm.credential, clock, timings.log());
  std::vector<std::string> problems;
  // Two levels are read here: the optional says whether a guest server was to be stopped, the
  // value inside says whether that worked. An empty optional is no problem.
  if (in_site_stop && !*in_site_stop)
    problems.push_back("could not stop the guest server: " + in_site_stop->error().message);
  RouteReleaseOutcome outcome;
  // The route goes before the port, because the close script can answer that it waits while a
  // route is still in Traefik's folder.
  auto released = guest.run("route_release", route_release_script(service));
  if (!released) {
    problems.push_back("could not restore the site route: " + released.error().message);
  } else if (auto read = parse_route_release_output(*released); !read) {
    // The script ran but its output could not be read, so nothing proves that the route is gone.
    // This counts as a problem, just like a script that failed to run.
    problems.push_back("could not restore the site route: " + read.error());
  } else {
    // Set only from an answer that could be read; otherwise `outcome` keeps its defaults, and the
    // collected problem turns the whole call into an error.
    outcome = *read;
  }
  // A supervised run passes whether it opened the port itself, so a run that did not open it
  // leaves it alone. `release_dev_service` passes true.
  if (close_port) {
    auto closed = run_sql_port_script(held, guest, close_sql_port_script(kRunEndAction));
    if (!closed) {
      problems.push_back("could not close the SQL Server port: " + closed.error().message);
    } else if (!find_marker_line(*closed, "dev-site-sqlfw|")) {
      // No answer line: nothing says the port is closed, so the release is not done.
      problems.push_back("could not close the SQL Server port: the VM did not say what became of SQL Server's port for this PC");
    } else {
      // A port that waits for another route gives a warning and no problem: the release of this
      // service is complete, and the result stays a success.
      warn_sql_port_left_open(out, vm.name, *closed);
    }
  }
  // Success needs an empty list. With two problems, say the route and the port, the error text
  // holds both, separated by "; ", and its hint repeats the release command, with the in-site form
  // when a guest server was involved.
  if (problems.empty()) return outcome;
  return fail(with_next_hint(
      new_command_error(exit_code::kIncomplete,
                        fmt::format("{} on VM {}: {}", service, vm.name, join_texts(problems, "; "))),
      site_release_command(service, vm.name, in_site_stop.has_value())));
}

// Wraps `stop_dev_run` for a release asked by command: it asks for the SQL port to be closed
// whatever an earlier run did, since that run's own knowledge of it is gone, and then prints the
// outcome.
Outcome release_dev_service(const VmLock& held, Output& out, Clock& clock, Hypervisor& hypervisor, const DevVm& vm,
                            std::string_view service, const std::vector<std::string>& ended,
                            const std::optional<InSiteStop>& in_site_stop) {
  // An incomplete release returns here, before anything is printed as a result; the caller then
  // keeps the run's records for the next try.
  const RouteReleaseOutcome outcome = TAVREL_TRY(stop_dev_run(held, out, clock, hypervisor, vm, service, true, in_site_stop));
  GuestRecord data = GuestRecord::of_own({{"target", "site"},
                                          {"mode", "host_proxy"},
                                          {"action", "release"},
                                          {"vm", vm.name},
                                          {"service", service},
                                          {"file", route_file_name(service)},
                                          {"ended_leftovers", ended}});
  data.set_own("removed", outcome.removed);
  // These names were read from the guest's output, unlike the values set with `set_own`, and the
  // text below quotes them for the same reason.
  data.set("started_services", outcome.started);
  return out.emit_result(data, fmt::format("{} released on local VM {} (route removed: {}, started services: {})",
                                           service, vm.name, outcome.removed ? "true" : "false",
                                           outcome.started.empty() ? "none" : quote_guest_list(outcome.started, ", ")));
}

namespace {

// A run that could not give the site back names the command that does.
CommandError with_release_hint(CommandError error, std::string_view service, std::string_view vm) {
  return with_next_hint(std::move(error), site_release_command(service, vm));
}

// A stop asked before the service started: nothing ran, the site is back as it was.
Outcome stopped_before_start(Output& out, std::string_view service, const std::optional<RouteReleaseOutcome>& released) {
  // The exit status is null because no process ran. The "released" key is left out when nothing
  // had been routed, so its presence tells that the VM was changed and put back.
  json data{{"service", service}, {"stopped", true}, {"exit_status", nullptr}};
  if (released) data["released"] = route_release_record(*released);
  return out.emit_result(data, fmt::format("{} stopped before it started{}", service,
                                           released ? "; the local site is given back" : ""));
}

// ---- the supervised run ------------------------------------------------------------------

struct RunInputs {
  // Most members are references to locals of `run_routed_service`. They stay valid because that
  // function waits for `supervise` to return; the struct must not be kept beyond that call.
  const ChosenService& chosen;
  const DevVm& vm;
  const SiteConnection& connection;
  const std::vector<devkit::EnvPair>& pairs;
  const dev_run::WrappedCommand& wrapped;
  const std::optional<fs::path>& ca;
  ShareTarget share;
  const ToolPins& pins;
  // Not owned here: the caller of `run_routed_service` holds the handle and ends the file after
  // the run.
  RunHandle* run_file = nullptr;  ///< the run's file, when it could be written
};

// Runs the service from start to release. Failures before or during the run are stored and not
// returned, because each path has to reach the release of the site further down. An early return
// added above that point would leave the VM routed to this PC.
Outcome supervise(RunContext& ctx, SiteRunWorld& world, const RunInputs& in, json data) {
  Output& out = ctx.out;
  const devkit::Service& service = in.chosen.service;
  // `observe_services` works on one list of pairs for each service, hence a list holding a single
  // one. The pairs the connection brings are appended after the service's own.
  std::vector<std::vector<devkit::EnvPair>> envs{in.pairs};
  if (in.connection.config)
    for (const auto& p : in.connection.config->env) envs[0].push_back(p);
  ServiceObservability observed =
      observe_services(ctx, {service}, node_instrumentation_pins({service}, {in.pins}), envs);
  const std::vector<devkit::EnvPair>& env = envs[0];
  // Both sources of secret values, the observability and the site's configuration, are joined
  // before the redactor is built, since values added afterwards would show in the service's
  // output.
  std::vector<std::string> secrets = std::move(observed.secrets);
  if (in.connection.config)
    for (const auto& v : in.connection.config->secret_values) secrets.push_back(v);
  // Very short values would blank out ordinary text wherever they occur: a value "abc" with 3
  // characters is dropped, "abcd" with 4 is masked. Characters are counted, not bytes.
  std::erase_if(secrets, [](const std::string& v) { return utf8_char_count(v) < 4; });
  const Redactor redactor = build_redaction_patterns(secrets);

  // Needed for a Python service as well: its text names the command in messages, even though the
  // interpreter is then started directly.
  dev_run::ServiceCommand pinned = pinned_service(in.chosen.root, in.wrapped.folder, service, in.pins);
  std::optional<CommandError> failure;
  // The starting error is a placeholder that is not reported. The branches below replace it or set
  // `failure`, and `launch` is read only while `failure` is empty.
  std::expected<ChildSpec, CommandError> launch = std::unexpected(CommandError{});
  if (service.python) {
    // A guarded Python service runs as the interpreter verified now, with no shell or mise
    // between; a reloading one also watches its folder and the checkout folders that
    // interpreter imports from.
    dev_deps::EnvPairs probe_pairs;
    // The probe takes its own pair type, so the full environment is converted; it has to be the
    // one the service will get, or another interpreter could be verified than the one started.
    for (const auto& p : env) probe_pairs.emplace_back(p.name, p.value);
    // The world may bring its own verifier; without one the interpreter is probed through the
    // runner.
    auto verified = world.verify_python
                        ? world.verify_python(in.wrapped.folder, probe_pairs, in.pins)
                        : dev_deps::probe_python_interpreter(ctx.services.runner, in.wrapped.folder, probe_pairs, in.pins);
    if (!verified) {
      failure = std::move(verified.error());
    } else {
      // The executable is the one just verified, not a name looked up again, so that what was
      // checked is what starts.
      launch = dev_run::python_service_child(ctx.env, verified->executable, verified->site_packages, service.run, {},
                                             in.wrapped.folder, env);
      if (!launch) failure = std::move(launch.error());
    }
  } else {
    launch = dev_run::service_child(ctx.env, pinned, in.wrapped.folder, env);
  }
  const std::string command = pinned.text();
  // Both the original pairs and the final environment are handed over, as the final one may hold
  // more than the command line shows.
  out.emit_step(fmt::format("starting: {} (in {})", service_start_text(in.wrapped.lines.powershell, in.pairs, env),
                            in.wrapped.folder.string()));

  // Kept apart from `failure`: a failed check leaves the service running, so the person can mend
  // the route meanwhile, and it turns into the error once the run has ended.
  std::optional<CommandError> check_failure;
  std::optional<json> check_value;
  std::optional<ChildEnd> end;
  bool stopped = false;
  std::string error_text;
  std::unique_ptr<SupervisedChild> child;
  // An empty pointer means the start failed, with the reason in `error_text`.
  if (!failure) child = world.spawn(*launch, error_text);
  // Nothing to do, yet the branch is needed: it keeps a failed preparation away from the code that
  // uses `child` and lets it go on to the release.
  if (failure) {
  } else if (!child) {
    failure = new_command_error(exit_code::kUnexpected, fmt::format("{}: {}", command, error_text));
  } else {
    // The process group is recorded before the long wait for the port, so a run killed while it
    // waits leaves a trace of its service.
    if (in.run_file) {
      if (auto group = child->process_group()) record_service_process(*in.run_file, in.chosen.name, *group);
      apply_run_event(*in.run_file, "dev.service", json{{"service", in.chosen.name}, {"state", "starting"}});
    }
    std::vector<std::string> kept;
    // Holds references to the child and to `kept`, where the service's lines gather for the
    // failure message; both have to live as long as the watch does.
    dev_run::RunWatch s{*child, world.stop_requested, ctx.services.clock, out, kept, in.chosen.name, redactor};
    // A stop asked during the wait skips the check and the pumping, and goes straight to stopping
    // the service.
    stopped = dev_run::wait_until_listening(s, service.port, world.port_open) == dev_run::WaitEnd::kStopped;
    // Both conditions are needed. A child that has ended while the port answers has handed over to
    // another process and goes on to the check; one that has ended with the port closed has
    // failed.
    if (!stopped && child->poll() && !world.port_open(service.port)) {
      // The last lines may still be in the pipe after the process has ended. Without this they
      // would be missing from the message, which quotes the end of `kept`.
      dev_run::drain_run_output(s);
      const std::string message = last_lines_message(
          fmt::format("{} ended ({}) before listening on {}", command, child_end_text(child->poll()), service.port), kept);
      failure = new_command_error(exit_code::kPathUnreachable, message);
    } else {
      // The ready event follows the port and not the check, so a service that listens counts as
      // running even when its route does not answer.
      if (!stopped) {
        if (in.run_file) {
          apply_run_event(*in.run_file, "dev.service", json{{"service", in.chosen.name}, {"state", "running"}});
          apply_run_event(*in.run_file, "dev.ready", json::object());
        }
        HttpClientFactory& http = ctx.services.http;
        // Goes through the site's address, which shows that the VM reaches this PC and not merely
        // that the port is open here.
        auto checked = check_site_service(http, world, service, in.chosen.name, in.vm.name, in.ca);
        if (!checked) {
          out.emit_warning(fmt::format("{} ({})", checked.error().message, checked.error().next.value_or("")));
          // Moved only after the warning above has used its text; swapping the two would print an
          // emptied message.
          check_failure = std::move(checked.error());
        } else {
          check_value = *checked;
          if (checked->value("checked", true)) {
            out.emit_step(service.routes.empty()
                              ? fmt::format("port {} answers on this machine", service.port)
                              : fmt::format("{} answers through {}", site_url(service.routes.front().path), in.vm.name));
          }
        }
        // The main wait of the run: output is passed on here until the service ends or a stop is
        // asked.
        stopped = dev_run::pump_until_exit(s) == dev_run::WaitEnd::kStopped;
      }
      // A service that ended by itself needs no stopping. The drain comes after the stop, so the
      // lines written while shutting down are shown as well.
      if (stopped) dev_run::stop_run_services(s);
      dev_run::drain_run_output(s);
    }
    // Read after the stop, so that the exit status of a stopped service is known too. When the
    // start failed, `end` stays empty.
    end = child->poll();
  }

  // The site goes back whatever the ending.
  warn_lost_telemetry(out, observed);
  // Sharing ends before the route goes; a failure here is a warning, so that it cannot keep the
  // release from happening.
  stop_sharing_or_warn(out, ctx.services.http, ctx.services.clock, in.share);
  // The release is one act on the VM: another run's act on it is waited for.
  auto released = [&]() -> std::expected<RouteReleaseOutcome, CommandError> {
    // The lock is taken for the release alone. Holding it during the run would block other runs on
    // the same VM for as long as the service lives.
    const VmLock held = TAVREL_TRY(lock_vm(world.vm_root, in.vm.name));
    return stop_dev_run(held, out, ctx.services.clock, *world.hypervisor, in.vm, in.chosen.name,
                        in.connection.sql_port_opened);
  }();
  // A failed release is reported ahead of the run's own failure, since the site is then still
  // changed and the hint names the command that puts it back.
  if (!released) return fail(with_release_hint(std::move(released.error()), in.chosen.name, in.vm.name));
  if (failure) return fail(std::move(*failure));
  data["released"] = route_release_record(*released);
  if (check_value) data["check"] = *check_value;
  // Null stands for an ending without an exit code, and for a child whose end is not known.
  data["exit_status"] = end && end->exit_code ? json(*end->exit_code) : json(nullptr);
  data["stopped"] = stopped;
  const std::string summary = stopped ? command + " stopped"
                              : end   ? fmt::format("{} ended ({})", command, child_end_text(end))
                                      : command + " ended";
  // A failed check decides the result even when the person stopped the run in the ordinary way.
  // Its message is joined with the summary, and the data still tells what was released.
  if (check_failure) {
    CommandError error = new_command_error(exit_code::kPathUnreachable, check_failure->message + "; " + summary);
    error.next = check_failure->next;
    return fail(with_error_data(std::move(error), data));
  }
  // Reached with a good check: a text from `ended_by_itself` makes the run an error, while no text
  // leads to the plain result below.
  if (auto ended = dev_run::ended_by_itself(stopped, end))
    return fail(with_error_data(new_command_error(exit_code::kUnexpected, fmt::format("{} {}", command, *ended)), data));
  return out.emit_result(data, summary);
}

// Declared ahead because `run_dev_service` calls it, while the body stands in the unnamed
// namespace further down.
Outcome run_routed_service(const DevArgs& args, RunContext& ctx, SiteRunWorld& world, const ChosenService& chosen,
                           const DevVm& vm, const ShareTarget& share, const std::optional<fs::path>& ca,
                           std::shared_ptr<RunHandle>& run_file);

json env_object(const std::vector<devkit::EnvPair>& pairs) {
  json o = json::object();
  // Assigning by name means that a later pair replaces an earlier one of the same name in the
  // printed data.
  for (const auto& p : pairs) o[p.name] = p.value;
  return o;
}

}  // namespace

// The hint keeps "<product>" as a placeholder, as the product of the service is not looked up
// here.
CommandError refuse_debug_for_service(std::string_view service) {
  return with_next_hint(
      new_command_error(exit_code::kUsage, "--debug runs a product's services"),
      fmt::format("{} (the product of {})", kDebugProductCommand, service));
}

// Asks this PC's port first and then each route through the VM, stopping at the first failure. The
// order tells the two faults apart: a closed port is the service's matter, a route that fails
// behind an open port is the path's. Used by `--check` and by a supervised run.
std::expected<json, CommandError> check_site_service(HttpClientFactory& http, const SiteRunWorld& world,
                                                     const devkit::Service& service, std::string_view service_name,
                                                     std::string_view vm, const std::optional<fs::path>& ca_file) {
  const std::uint16_t port = service.port;
  // Without this a service that is not started would show up as a gateway error, and the hint
  // would wrongly point to the firewall.
  if (!world.port_open(port))
    return fail(with_next_hint(
        new_command_error(exit_code::kPathUnreachable, fmt::format("nothing listens on port {} here", port)),
        fmt::format("start it ({}), then {}", service.run, site_check_command(service_name, vm))));
  json answers = json::array();
  // With no routes there is no address to ask, so the open port alone makes the check succeed,
  // with an empty list of answers.
  if (service.routes.empty()) return json{{"checked", true}, {"answers", answers}};
  HttpClientSettings settings;
  settings.timeout = kCheckTimeout;
  settings.connect_to = world.site_connect_to;
  if (ca_file) {
    // A bundle that cannot be read leaves the client's trust as it was; whether the certificate is
    // accepted then shows in the request itself.
    if (const auto text = read_file_text(*ca_file)) settings.trust = ExtraRoots{parse_pem_certificates(*text)};
  }
  auto client = http.make(settings);
  if (!client) return fail(exit_code::kUnexpected, "cannot build HTTP client: " + client.error().text());
  for (const auto& route : service.routes) {
    const std::string address = site_url(route.path);
    HttpRequest request;
    request.url = address;
    auto answer = (*client)->send(request);
    if (!answer) {
      // This is libcurl's text for a timeout. It has to match exactly, since it picks the firewall
      // hint; with another wording the failure would fall to the general certificate hint below.
      if (answer.error().message == "Timeout was reached")
        return fail(with_next_hint(
            new_command_error(exit_code::kPathUnreachable,
                              fmt::format("{}: no answer in {} s: the local VM cannot reach {}:{} (this PC's dev run)",
                                          address, 30, kDevPcAddress, port)),
            std::string(kDevForwardHint)));
      return fail(with_next_hint(
          new_command_error(exit_code::kPathUnreachable, fmt::format("{}: {}", address, answer.error().text())),
          "check `tavrel vm list` and that the VM site certificate is trusted"));
    }
    const int status = answer->status;
    // Statuses below 500 count as an answer: a 404 or a 401 still shows that the request got
    // through. Among the others, 502 to 504 are what a proxy says when it gets no proper reply
    // from behind it, so they bring the firewall hint; a plain 500 is reported without one.
    if (status >= 500 && status <= 599) {
      if (status >= 502 && status <= 504)
        return fail(with_next_hint(
            new_command_error(exit_code::kPathUnreachable, fmt::format("{} answers {}: the local VM cannot reach {}:{}",
                                                                       address, status, kDevPcAddress, port)),
            std::string(kDevForwardHint)));
      return fail(exit_code::kPathUnreachable, fmt::format("{} answers {}", address, status));
    }
    // Reached for routes that passed; a later route that fails discards the list, because the
    // error is returned in its place.
    answers.push_back({{"path", answer_path(route.path)}, {"status", status}});
  }
  return json{{"checked", true}, {"answers", answers}};
}

// The returned object owns the forward, so the caller has to keep it for as long as the site is
// routed here. An opener that is set takes the place of the real one.
std::expected<std::unique_ptr<TcpForward>, CommandError> forward_service_port(const std::string& address,
                                                                             std::uint16_t port,
                                                                             const ForwardOpener& open) {
  auto opened = open ? open(address, port) : open_tcp_forward(address, port);
  if (opened) return std::move(*opened);
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kUnexpected,
                        fmt::format("the local site cannot be routed to this PC on port {}: {}", port,
                                    forward_error_reason(opened.error(), address, port))),
      "tavrel setup --vm makes the host-only network; stop what holds the port, then run again"));
}

// The form for several services: the list owns the forwards, and asking twice for the same address
// and port is a success that opens nothing. A second listener on the same pair would fail as
// already in use.
std::expected<void, CommandError> forward_service_port(ForwardList& forwards, const std::string& address,
                                                       std::uint16_t port, const ForwardOpener& open) {
  // Address and port both have to match: port 5000 on another address gets a forward of its own.
  for (const OpenForward& f : forwards)
    if (f.port == port && f.address == address) return {};
  // A failure leaves the list as it was, with the forwards opened earlier still running.
  std::unique_ptr<TcpForward> opened = TAVREL_TRY(forward_service_port(address, port, open));
  forwards.push_back({address, port, std::move(opened)});
  return {};
}

// Sorts the request by its flags, and the order sets which flag wins: `--debug` is refused first,
// then the exec forms leave, then `--in-site`, `--release` and `--check` are tried, and a routed
// run or its printed steps remain.
Outcome run_dev_service(const DevArgs& args, RunContext& ctx, SiteRunWorld& world) {
  Output& out = ctx.out;
  // Before the catalogue is loaded, as the answer depends on the flag alone.
  if (args.debug) return fail(refuse_debug_for_service(args.service));
  if (args.exec.exec || args.exec.task || args.exec.task_undo || args.exec.migrations)
    return run_dev_exec(args, ctx, world);
  ChosenService chosen = TAVREL_TRY(choose_service(ctx, args));
  // Has to come before `chosen.service` is used, which is empty for such an app.
  if (chosen.app && chosen.app->dev_mode == devkit::DevMode::kRemoteSsh) {
    // Refused before the hypervisor is asked anything: such an app has no service on this PC.
    if (args.check || args.release) {
      // Picked just to name the VM in the hint; whether it runs is not asked.
      const std::string named = TAVREL_TRY(pick_vm(world.vm_root, args.vm));
      return fail(with_next_hint(
          new_command_error(exit_code::kUsage,
                            "Site checks and route recovery require a PC service. This app runs inside the VM."),
          shown_dev_command(args.service, {"--vm", named, "--doctor"})));
    }
    // Such an app is developed inside the VM: its connection is the whole answer, --in-site too.
    const DevVm vm = TAVREL_TRY(resolve_dev_vm(*world.hypervisor, world.vm_root, ctx.config_dir, args.vm));
    return connect_remote_ssh_app(args, ctx, world, vm, *chosen.app);
  }
  // Needed by all the branches below, so even a release requires the VM to be running.
  const DevVm vm = TAVREL_TRY(resolve_dev_vm(*world.hypervisor, world.vm_root, ctx.config_dir, args.vm));
  const devkit::Service& service = chosen.service;
  // A service without an "/ng" route gets no connector in its share target.
  const ShareTarget share{vm.name, serves_ng(service) ? std::optional(world.connector) : std::nullopt};
  // Comes before the release branch, so a release combined with `--in-site` is handled there.
  if (args.in_site) return in_site::run_in_site(args, ctx, world, vm, chosen);
  if (args.release) {
    // The release changes the VM's routes and its SQL port: one act under the VM's lock.
    const VmLock held = TAVREL_TRY(lock_vm(world.vm_root, vm.name));
    // A service a killed run left behind would keep the port and answer the next run's probe.
    const auto ended =
        dev_run::end_left_services(out, ctx.config_dir, chosen.name, vm.name, true);
    stop_sharing_or_warn(out, ctx.services.http, ctx.services.clock, share);
    // Runs while `held` is still in scope, and is given the list of ended processes so that the
    // result can name them.
    Outcome released = release_dev_service(held, out, ctx.services.clock, *world.hypervisor, vm, chosen.name, ended);
    // The records go only after a release that worked. After a failed one they stay, so that the
    // next try still finds the recorded checkout.
    if (released) remove_released_runs(ctx.config_dir, chosen.name, vm.name, true);
    return released;
  }
  // Refused before the VM is asked anything: such a path would change what Traefik's rule says.
  if (auto refused = route_path_refusal(chosen.name, service.routes)) return fail(exit_code::kUsage, *refused);
  // Read once and handed on, because the check uses it to trust the site and the service gets its
  // path in its environment.
  const std::optional<fs::path> ca = site_trust_bundle(world.vm_root, vm.name, ctx.config_dir, ctx.out);

  // Comes before the run, so `--check` together with `--run` checks and starts nothing. Neither
  // routes nor ports of the VM are changed on this path.
  if (args.check) {
    json check = TAVREL_TRY(check_site_service(ctx.services.http, world, service, chosen.name, vm.name, ca));
    json data{{"target", "site"},
              {"mode", "host_proxy"},
              {"vm", vm.name},
              {"url", "https://" + std::string(kLocalSiteHost) + "/"},
              {"check", check}};
    return out.emit_result(data, service.routes.empty()
                                     ? fmt::format("port {} answers on this machine", service.port)
                                     : fmt::format("{} answers through local VM {}", site_url(service.routes.front().path),
                                                   vm.name));
  }

  // Filled by the call below as soon as the file exists, which lets it be ended here whichever of
  // the many returns was taken.
  std::shared_ptr<RunHandle> run_file;
  Outcome result = run_routed_service(args, ctx, world, chosen, vm, share, ca, run_file);
  // Still empty without `--run`, and when the port was already taken before the file was opened.
  if (run_file) {
    if (result) end_run_file(*run_file, *result);
    else end_run_file(*run_file, result.error());
  }
  return result;
}

namespace {

// The routed part of a one-service run, its check, and the printed steps without --run; the run
// file, once made, is ended by the caller whatever the outcome.
Outcome run_routed_service(const DevArgs& args, RunContext& ctx, SiteRunWorld& world, const ChosenService& chosen,
                           const DevVm& vm, const ShareTarget& share, const std::optional<fs::path>& ca,
                           std::shared_ptr<RunHandle>& run_file) {
  Output& out = ctx.out;
  const devkit::Service& service = chosen.service;
  // The certificate bundle goes in as a path when there is one, so the service can trust the site.
  std::vector<devkit::EnvPair> pairs =
      devkit::service_process_env(service, ca ? std::optional(ca->string()) : std::nullopt);
  // Stays empty without `--run`, as the toolchain is then not prepared; the printed command keeps
  // the unpinned form.
  ToolPins pins;
  // Watched from here to the release: an ending signal during the preparation or the connect
  // batch lets the step finish, then the run gives the site back instead of dying half routed.
  // The input's "stop" and its end count once the service runs, as they always did.
  const auto stop_asked = [&world] { return world.interrupt_requested && world.interrupt_requested(); };
  // The answer of this first call is dropped; a stop is acted on at the checks further down,
  // between the steps.
  if (args.run) (void)stop_asked();
  if (args.run) {
    // Before anything is routed: a program already there would answer for the service.
    TAVREL_TRY_VOID(dev_run::check_port_free(ctx.config_dir, service.port, world.port_open));
    // Kept from before anything is routed, so a run killed at any later step is found again.
    std::vector<std::string> routes;
    for (const auto& r : service.routes) routes.push_back(r.path);
    // The checkout's root is recorded only for a service from the checkout's own file.
    // `choose_service` reads it back when the release is typed in another folder.
    run_file = open_run_file(out, ctx.config_dir, RunStart{chosen.name, vm.name, std::nullopt, true,
                                                      chosen.own_devfile ? std::optional(chosen.root) : std::nullopt},
                              {RunServiceEntry{chosen.name, service.port, routes}}, ctx.services.clock);
    // The editors' run and debug files come first: a run its tool pins or dependencies stop
    // still leaves them for the next try.
    dev_run::write_editor_configs_for_app(ctx, chosen.catalogue, chosen.root, chosen.app);
    warn_missing_odbc_driver(out, world, service, chosen.app ? &*chosen.app : nullptr);
    // May take long, as tools and dependencies are installed here. It comes before the forward and
    // the route so that the site keeps its own service meanwhile.
    auto prepared = prepare_site_service(ctx, world, args, chosen, pairs);
    // An installer the stop ended fails its step; nothing is routed yet, so the run ends stopped.
    if (!prepared && stop_asked()) return stopped_before_start(out, chosen.name, std::nullopt);
    pins = TAVREL_TRY(std::move(prepared));
  }

  // Declared outside the block so that it lives until this function returns, which is after
  // `supervise` has released the route. Inside the block it would close before the service starts.
  std::unique_ptr<TcpForward> forward;
  if (args.run && !service.routes.empty()) {
    // Opened before the VM is told of this PC's address: when the port cannot be had, the run ends
    // with the site unchanged.
    auto opened = forward_service_port(world.pc_address, service.port, world.open_forward);
    if (!opened) return fail(std::move(opened.error()));
    forward = std::move(*opened);
  }

  // The last point at which a stop needs no release. The forward, if opened, closes as the
  // function returns.
  if (args.run && stop_asked()) return stopped_before_start(out, chosen.name, std::nullopt);
  TAVREL_TRY_VOID(stop_sharing_before_site_change(out, ctx.services.http, ctx.services.clock, share));
  // From here on the VM is changed, so a stop has to go through `stop_dev_run`, as the block below
  // and `supervise` do.
  const SiteConnection connection =
      TAVREL_TRY(connect_site_service(ctx, *world.hypervisor, vm.name, vm.credential, world.vm_root, chosen, world.pc_address));
  // The same ending as in `supervise`, with no service to stop: sharing first, then the route, and
  // the SQL port if this connection opened it.
  if (args.run && stop_asked()) {
    stop_sharing_or_warn(out, ctx.services.http, ctx.services.clock, share);
    auto released = [&]() -> std::expected<RouteReleaseOutcome, CommandError> {
      const VmLock held = TAVREL_TRY(lock_vm(world.vm_root, vm.name));
      return stop_dev_run(held, out, ctx.services.clock, *world.hypervisor, vm, chosen.name, connection.sql_port_opened);
    }();
    if (!released) return fail(with_release_hint(std::move(released.error()), chosen.name, vm.name));
    return stopped_before_start(out, chosen.name, *released);
  }

  dev_run::WrappedCommand wrapped = dev_run::wrap_in_mise_exec(chosen.root, service, pairs);
  // Pins put their own command in place of the line, while the folder found by the wrapping is
  // kept. An empty list of pins is treated like none.
  if (pins && !pins->empty())
    wrapped.lines = devkit::env_command_line(pairs, pinned_service_command(chosen.root, wrapped.folder, service, pins));
  // Keys without a value are written as null and not left out, so readers find the same shape for
  // a service with or without routes. `supervise` adds the release, the check and the exit status
  // to this object.
  json data{{"target", "site"},
            {"mode", "host_proxy"},
            {"vm", vm.name},
            {"host", kLocalSiteHost},
            {"address", "172.31.250.10"},
            {"pc_address", kDevPcAddress},
            {"service", chosen.name},
            {"route", connection.route ? *connection.route : json(nullptr)},
            {"browse", service.routes.empty() ? json(nullptr) : json(site_url(service.routes.front().path))},
            {"config", connection.config ? connection.config->data : json(nullptr)},
            {"run",
             {{"dir", wrapped.folder.string()},
              {"command", wrapped.lines.powershell},
              {"commands", {{"posix", wrapped.lines.posix}, {"powershell", wrapped.lines.powershell}}},
              {"env", env_object(pairs)}}}};
  if (!connection.steps.empty()) data["steps"] = connection.steps;

  // Without `--run` the route stays in place when the command ends. The service is started by
  // hand, which is why the release command is among the next steps.
  if (!args.run) {
    const std::string check = site_check_command(chosen.name, vm.name);
    const std::string release = site_release_command(chosen.name, vm.name);
    // In the order in which they are to be used: start, check, release.
    data["next"] = json::array({wrapped.lines.powershell, check, release});
    const std::string then = service.routes.empty()
                                 ? fmt::format("then connect directly to port {}", service.port)
                                 : fmt::format("then browse {}", site_url(service.routes.front().path));
    // The POSIX line is shown first and the PowerShell one in brackets, while the "next" list in
    // the data carries the PowerShell form.
    return out.emit_result(
        data, fmt::format("Local VM {0} ({1}) is routed for {2}.\n\nNext, in {3}:\n  {4}\n(PowerShell: {5})\n{6}\n(check: "
                          "{7} | release: {8})\n",
                          vm.name, kLocalSiteHost, chosen.name, wrapped.folder.string(), wrapped.lines.posix,
                          wrapped.lines.powershell, then, check, release));
  }
  // The call blocks until the service has ended and the site is given back, which keeps the
  // referenced locals and the forward alive for the whole run.
  return supervise(ctx, world, RunInputs{chosen, vm, connection, pairs, wrapped, ca, share, pins, run_file.get()},
                   std::move(data));
}

}  // namespace

// Turns a missing folder into an error that names the settings to make, so the callers can rely on
// having a path.
std::expected<fs::path, CommandError> site_vm_root(const Env& env) {
  auto root = vm_root_dir(kHostIsWindows, env);
  // No folder at all is a setting of this PC, not a VM that is missing.
  if (!root)
    return fail(exit_code::kUnexpected, "no cache directory for the VMs: set LOCALAPPDATA or HOME, or TAVREL_VM_DIR");
  // Whether the folder exists is not looked at here; the path alone is the answer.
  return std::move(*root);
}

// Fills the world with the real hypervisor, ports, processes and signals, then hands over to
// `run_dev_service`, which reaches them only through that struct and so can be run with others in
// their place.
Outcome run_dev_service_here(const DevArgs& args, RunContext& ctx) {
  const fs::path root = TAVREL_TRY(site_vm_root(ctx.env));
  SystemVmRunner runner(ctx.services.runner, ctx.services.clock);
  // Declared after the runner it is built on, so it is destroyed first. The world below keeps a
  // plain pointer to it and must not outlive this function.
  std::unique_ptr<Hypervisor> hypervisor = select_hypervisor(kHostIsWindows, ctx.env, runner);
  SiteRunWorld world;
  world.hypervisor = hypervisor.get();
  world.vm_root = root;
  // A variable that is set but empty counts as not set and leaves the default address, here and
  // for the next one.
  if (auto pc = ctx.env.get("TAVREL_DEV_PC_ADDRESS"); pc && !pc->empty()) world.pc_address = *pc;
  if (auto site = ctx.env.get("TAVREL_DEV_SITE_CONNECT_TO"); site && !site->empty())
    world.site_connect_to = {std::string(*site)};
  // Asks the loopback address and waits at most one second, so a port that does not answer cannot
  // hold up the repeated probes for long.
  world.port_open = [](std::uint16_t port) { return loopback_port_open(port, milliseconds(1'000)); };
  world.spawn = [](const ChildSpec& launch, std::string& error) { return spawn_supervised_child(launch, error); };
  // Captures the context by reference, which holds because the world is a local of this call.
  world.odbc_driver_installed = [&ctx](std::string_view driver) {
    return probe_odbc_driver(ctx.services.runner, kHostIsWindows, driver);
  };
  // One request gives two questions: `signalled` is asked during preparation and connecting,
  // `requested` once the service runs, when the input's "stop" counts as well.
  const dev_run::RunStop stop = dev_run::run_stop_request();
  world.interrupt_requested = stop.signalled;
  world.stop_requested = stop.requested;
  return run_dev_service(args, ctx, world);
}

}  // namespace tavrel::dev_site
