/*
 * Shows how to start a service against a ready environment, or starts it and supervises it until
 * it ends. Both ways share one result object and one set of environment pairs, so what is printed
 * matches what is run. With --run, the child is spawned, watched until its port answers, checked
 * through the environment, and then followed until it exits or a stop is requested. A failed check
 * does not end the service; it is kept and decides the result at the end.
 */
#include "cli/src/dev/lab/lab.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/dev/run/run_watch.hpp"
#include "cli/src/dev/run/supervisor.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_run/run_files.hpp"

namespace tavrel::lab {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Uses the first route alone. No address is given for a simulated environment, where nothing would
// answer, or for a service without routes.
std::optional<std::string> browse_address(const DevEnvironment& environment, const devkit::Service& service) {
  if (service.routes.empty() || environment.simulated) return std::nullopt;
  return environment.url + service.routes.front().path;
}

json env_object(const std::vector<devkit::EnvPair>& pairs) {
  // Starting from an explicit object makes an empty list come out as {} and not null. If a name
  // occurs twice, the later value stands.
  json out = json::object();
  for (const auto& p : pairs) out[p.name] = p.value;
  return out;
}

}  // namespace

Outcome run_lab_service(RunContext& ctx, PortalClient& client, const DevArgs& args, const DevEnvironment& environment,
                        const fs::path& root, const devkit::Service& service, const std::optional<WrittenLabConfig>& config,
                        const std::vector<json>& steps) {
  Output& out = ctx.out;
  std::optional<std::string> ca;
  // Without a pinned CA file the value stays empty, and the service's environment is built without
  // one.
  if (auto pinned = find_pinned_ca_file(ctx.config_dir, out)) ca = pinned->path().string();
  const auto pairs = devkit::service_process_env(service, ca);
  const dev_run::WrappedCommand wrapped = dev_run::wrap_in_mise_exec(root, service, pairs);
  // Without PowerShell on this host the POSIX form is the one the person can paste.
  const std::string& shown = kHostIsWindows ? wrapped.lines.powershell : wrapped.lines.posix;
  const auto browse = browse_address(environment, service);

  // The result grows from here on: the next commands, the check, the steps and the exit status are
  // added as they become known, and the failures after supervision carry it as well.
  json data{{"environment", dev_environment_json(environment)},
            {"browse", browse ? json(*browse) : json(nullptr)},
            {"config", config ? config->summary : json(nullptr)},
            {"run",
             {{"dir", wrapped.folder.string()},
              {"commands", {{"posix", wrapped.lines.posix}, {"powershell", wrapped.lines.powershell}}},
              {"command", shown},
              {"env", env_object(pairs)}}}};

  // Without --run nothing is spawned; the person gets the command for both shells and a check to
  // run afterwards.
  if (!args.run) {
    if (environment.simulated) {
      const std::string site = shown_dev_command(args.service, {"--target", "site"});
      data["next"] = json::array({site});
      return out.emit_result(data, fmt::format("{} is simulated. For a live local site: {}", one_line(environment.id), site));
    }
    const std::string check = shown_dev_command(args.service, {"--target", "lab", "--check"});
    const std::string then = browse ? fmt::format("then browse {}", one_line(*browse))
                                    : fmt::format("then connect directly to port {}", service.port);
    const std::string message =
        fmt::format("{} is ready.\n\nNext, in {}:\n  {}\n(PowerShell: {})\n{}\n(check it: {})", one_line(environment.id),
                    wrapped.folder.string(), wrapped.lines.posix, wrapped.lines.powershell, then, check);
    data["next"] = json::array({shown, check});
    // The service may already be running from an earlier start, and then its check is added. A
    // check that fails is left out, since the person has not been told to start the service yet.
    if (local_port_open(service.port)) {
      if (auto record = check_lab_route(*client.http, environment, service)) data["check"] = *record;
    }
    return out.emit_result(data, message);
  }

  // A port that already answers is no refusal here: a service may hand its port to a program it
  // starts and end, and the check below tells whether the environment reaches what answers.
  out.emit_step(fmt::format("starting: {} (in {})", shown, wrapped.folder.string()));
  const dev_run::ServiceCommand command = dev_run::toolchain_service_command(root, wrapped.folder, service);
  const std::string program = command.text();
  // The starting error is a placeholder; both branches below replace it before it is read.
  std::expected<ChildSpec, CommandError> launch = std::unexpected(CommandError{});
  if (service.python) {
    // A guarded Python service runs as the interpreter verified now, with no shell or mise
    // between, as it does against the site.
    dev_deps::EnvPairs probe_pairs;
    // The probe gets the same environment as the child, so that the interpreter it finds is the
    // one these variables lead to.
    for (const auto& p : pairs) probe_pairs.emplace_back(p.name, p.value);
    auto verified = dev_deps::probe_python_interpreter(ctx.services.runner, wrapped.folder, probe_pairs, std::nullopt);
    if (!verified) return fail(std::move(verified.error()));
    launch = dev_run::python_service_child(ctx.env, verified->executable, verified->site_packages, service.run, {},
                                           wrapped.folder, pairs);
  } else {
    launch = dev_run::service_child(ctx.env, command, wrapped.folder, pairs);
  }
  if (!launch) return fail(std::move(launch.error()));
  std::string error_text;
  auto child = spawn_supervised_child(std::move(*launch), error_text);
  if (!child) return fail(exit_code::kUnexpected, fmt::format("{}: {}", program, error_text));
  // Watched from here: the runner's own handler, which ends child groups and this program on
  // Ctrl-C, is in place once a child of its own group started, and comes back when this ends.
  StopWatcher stop(StopSignals::kEndingAndHangUp);

  // Filled through the watch, which keeps a reference to it, so it is declared first and outlives
  // the watch. The failure message below quotes it.
  std::vector<std::string> last_lines;
  dev_run::RunWatch s{*child, [&stop] { return stop.requested(); }, ctx.services.clock, out, last_lines, args.service,
                      Redactor(config ? config->secrets : std::vector<std::string>{})};
  std::optional<CommandError> check_failure;
  bool stopped = false;
  dev_run::WaitEnd waited = dev_run::wait_until_listening(s, service.port, local_port_open);
  // The wait also goes on when the child has ended or its time has run out, so these cases are
  // told apart here. An ended child whose port does answer has handed it over and passes; one that
  // is still running but silent passes too, and is left to the check.
  if (waited == dev_run::WaitEnd::kGoOn && child->poll() && !local_port_open(service.port)) {
    // The last output may still be in the pipes; without this drain the error could miss the very
    // lines that explain the end.
    dev_run::drain_run_output(s);
    const auto status = child->poll();
    return fail(exit_code::kPathUnreachable,
                last_lines_message(fmt::format("{} ended ({}) before listening on {}", program,
                                              child_end_text(status), service.port),
                                  last_lines));
  }
  // A stop during the wait skips the check and the pumping, and goes straight to ending the child.
  if (waited == dev_run::WaitEnd::kStopped) {
    stopped = true;
  } else {
    // A failure here is a warning for now: the service keeps running, so its logs can still be
    // read, and the error is returned once it has ended.
    auto checked = check_lab_route(*client.http, environment, service);
    if (!checked) {
      out.emit_warning(fmt::format("{} ({})", checked.error().message, checked.error().next.value_or("")));
      check_failure = std::move(checked.error());
    } else {
      data["check"] = *checked;
      // A simulated environment gives a record with "checked" false, for which no answer may be
      // claimed.
      if (checked->value("checked", true)) {
        out.emit_step(browse ? fmt::format("{} answers through the environment", *browse)
                             : fmt::format("port {} answers on this machine", service.port));
      }
    }
    // Blocks for as long as the service runs, and tells whether a stop request or the child's own
    // end finished it.
    stopped = dev_run::pump_until_exit(s) == dev_run::WaitEnd::kStopped;
  }
  if (stopped) dev_run::stop_run_services(s);
  // Comes after the stop, so that lines written while shutting down are shown too.
  dev_run::drain_run_output(s);

  const auto status = child->poll();
  std::string message;
  if (stopped) {
    message = program + " stopped";
  } else if (status) {
    message = fmt::format("{} ended ({})", program, child_end_text(status));
  } else {
    message = program + " ended";
  }
  if (!steps.empty()) data["steps"] = steps;
  // Null when there is no exit code to give, as for a child ended by a signal.
  data["exit_status"] = status && status->exit_code ? json(*status->exit_code) : json(nullptr);
  data["stopped"] = stopped;
  // Goes before the test of how the child ended: a route that never answered makes the command
  // fail even if the person stopped the service normally. The message joins both facts.
  if (check_failure) {
    CommandError error = new_command_error(exit_code::kPathUnreachable, check_failure->message + "; " + message);
    error.next = check_failure->next;
    return fail(with_error_data(std::move(error), data));
  }
  // A text here means that the child's own end counts as a failure; without one the run is
  // reported as a result, exit status included.
  if (auto ended = dev_run::ended_by_itself(stopped, status))
    return fail(with_error_data(new_command_error(exit_code::kUnexpected, fmt::format("{} {}", program, *ended)), data));
  return out.emit_result(data, message);
}

}  // namespace tavrel::lab
