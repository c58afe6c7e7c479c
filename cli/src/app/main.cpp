// The process entry of `tavrel`: snapshot the environment, build the real host, call run.

#include <cstdlib>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/app/run.hpp"
#include "cli/src/services/errors/error_reports.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process_start.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/top_commands/top_commands.hpp"
#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/host/stale_copies.hpp"

int main(int argc, char** argv) {
  // A reader that goes away (a closed pipe) must never kill the program: writes fail quietly.
  tavrel::ignore_broken_pipe();

  const std::vector<std::string> args = tavrel::process_arguments(argc, argv);
  // An earlier self-update may have left the replaced binary beside this one.
  if (auto self = tavrel::running_executable()) tavrel::remove_stale_old_binaries(*self);
  // The module set this program began on stays while it runs, through any later update.
  tavrel::hold_program_module_set();
  const tavrel::Env env = tavrel::Env::from_process();
  // Unexpected failures and crashes go to the lab's error tracker, when reports are on.
  tavrel::ErrorReportsGuard reports = tavrel::init_error_reports(env);
  tavrel::FdWriter out(1);
  tavrel::FdWriter err(2);
  // Only while reports are on does the command line get parsed a second time, for the events.
  if (reports) tavrel::record_command_path(tavrel::cli_command(), args);

  tavrel::SystemClock clock;
  tavrel::LocalRunner runner(env);
  tavrel::Services services{clock, runner, tavrel::curl_client_factory()};
  tavrel::RunHost host{env, services, nullptr};
  if (reports) {
    host.failure_capture = [](const tavrel::CommandError& e) { tavrel::capture_failure(e); };
    // An MCP tool call's error event names the command it ran.
    host.record_nested_command = [](std::span<const std::string> line) {
      tavrel::record_command_path(tavrel::cli_command(), line);
    };
  }

  int code = 1;
  try {
    tavrel::RequestScope scope(tavrel::accept_request_id(env.get("TAVREL_REQUEST_ID")));
    code = tavrel::run(args, host, out, err);
  } catch (const std::exception& e) {
    // A broken invariant: reported like a crash, answered without a record.
    tavrel::capture_crash(std::current_exception());
    err.write(std::string("tavrel: internal error: ") + e.what() + "\n");
    code = 1;
  }
  // Queued reports get up to 2 s. Then the process ends without running static destructors:
  // a report still in flight, or a request abandoned at its deadline, may still be using the
  // HTTP and crypto modules on another thread. Every writer is unbuffered, so nothing is lost.
  reports.release();
  std::_Exit(code);
}
