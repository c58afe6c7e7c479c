#pragma once
// The program's own error-report client: started once by the entry from the stored settings,
// it turns unexpected failures (exit code 1) and crashes into scrubbed events and hands them to
// the tunnel transport. One client per process, reachable from every thread and from the crash
// handler, which is why it lives behind a process-wide slot rather than in the run's context.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// How long releasing the client waits for queued reports.
inline constexpr std::chrono::milliseconds kErrorReportShutdownTimeout{2000};

class ErrorReportClient;

/// How long a crash report (an uncaught exception or a fatal signal) may take to go out before
/// the process ends anyway; kErrorReportShutdownTimeout unless changed. A fatal signal's alarm is
/// set one second beyond it. Tests on a loaded machine raise it; the program never does.
void set_crash_report_time_limit(std::chrono::milliseconds limit);

/// Keeps the client alive for the run. Empty when reports are off.
class ErrorReportsGuard {
 public:
  ErrorReportsGuard() = default;
  explicit ErrorReportsGuard(std::shared_ptr<ErrorReportClient> client);
  ErrorReportsGuard(ErrorReportsGuard&& other) noexcept;
  ErrorReportsGuard& operator=(ErrorReportsGuard&& other) noexcept;
  ErrorReportsGuard(const ErrorReportsGuard&) = delete;
  ErrorReportsGuard& operator=(const ErrorReportsGuard&) = delete;
  /// Releases the client when `release` was not called.
  ~ErrorReportsGuard();

  /// True while it holds a client.
  explicit operator bool() const { return client_ != nullptr; }
  /// Closes the client: captures stop, queued reports get up to 2 s to leave. True when
  /// nothing is left running; false when a post was still in flight, in which case the caller
  /// must end the process with std::_Exit(code) (after its output is written) so that no
  /// static destructor runs under the transport's thread.
  bool release();

 private:
  std::shared_ptr<ErrorReportClient> client_;
};

/// Starts the client when reports of the command-line program are on (`error_report_status`);
/// an empty guard otherwise. Reads only what the decision needs; the transport's thread and the
/// pinned authority wait for the first report. Prints nothing, never fails.
ErrorReportsGuard init_error_reports(const Env& env);
/// The same with the HTTP client factory given (tests).
ErrorReportsGuard init_error_reports(const Env& env, HttpClientFactory& factory);

/// True while a started client exists and has not been released. Any thread.
bool error_reports_active();

/// The command words that `words` (without the program path) name: the chosen command and
/// subcommands joined by spaces; none when the words do not parse or name no command.
std::optional<std::string> command_path(const grammar::Command& root,
                                        std::span<const std::string> words);

/// While reports are active, parses `args` (program path first) against the top-level tree
/// `root` and keeps their command path for the run's events; otherwise does nothing.
void record_command_path(const grammar::Command& root, std::span<const std::string> args);

/// Sends one "failure" event for an error with exit code 1 while reports are active; does
/// nothing otherwise. Never waits and never fails.
void capture_failure(const CommandError& error);

/// Where a crash happened, as the compiler recorded the source (repository-relative path).
struct CrashLocation {
  std::string file;
  std::uint32_t line = 0;
  std::optional<std::uint32_t> column;
};

/// Sends one crash event ("panic", unhandled, level fatal) for an exception that nothing
/// handled, with its location when known. For the entry's last-resort catch.
void capture_crash(std::exception_ptr error, const std::optional<CrashLocation>& location = {});

/// Adds the crash location as the last frame ("function" "panic") of the first exception's
/// stack trace, its path made a repository path under `repository` ("portal/cli"): "src/..."
/// gets the repository in front, "cli/src/...", "api/src/..." and "devkit/src/..." get
/// "portal/"; any other path stays. An event without an exception is returned unchanged.
nlohmann::json rewrite_panic_location(std::string_view repository, nlohmann::json event,
                                      const CrashLocation& location);

}  // namespace tavrel
