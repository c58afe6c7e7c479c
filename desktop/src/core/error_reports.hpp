#pragma once
// The desktop program's crash and error reports. It never talks to the error tracker itself:
// every envelope is handed to `tavrel errors send --json` on that child's standard input, and
// the command-line program scrubs and relays it, or not, by its own `error_reports` setting.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// What the reports are made with, from the command-line program's `errors status`.
struct ErrorReportOptions {
  /// The desktop's address at the tracker (http or https).
  std::string address;
  /// "VERSION+SHORTCOMMIT" of this build.
  std::string release;
  std::optional<std::string> environment;
};

/// Whether reports start at all: TAVREL_NO_ERROR_REPORTS unset, empty or "0".
bool error_reports_wanted(const Env& env);

/// The options an `errors status` result gives: only when its data says `on` true and names a
/// `desktop` address of the http or https scheme with a host and a project; none otherwise.
std::optional<ErrorReportOptions> error_report_options(const CliResult& status);

/// Hands envelopes to `tavrel errors send --json`, each child counted among the handle's runs
/// and followed to its end by a thread of its own.
class ErrorReportTransport {
 public:
  explicit ErrorReportTransport(Cli cli) : cli_(std::move(cli)), pending_(std::make_shared<Pending>()) {}

  /// Starts one hand-off child fed with `envelope`; a child that cannot be started or fed is
  /// one log line ("an error report was not handed to tavrel: ...") and the envelope is lost.
  void send(std::string_view envelope);
  /// Waits until every hand-off child has ended or `limit` has passed; true when none is left.
  bool flush(std::chrono::milliseconds limit);

 private:
  // The hand-offs still going on, shared with their threads.
  struct Pending {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
  };
  Cli cli_;
  std::shared_ptr<Pending> pending_;
};

/// The envelope of one event: its header line, the item's header line and the event.
std::string event_envelope_text(const nlohmann::json& event, std::string_view address);

/// The crash event of an uncaught exception's text under `options`. Every event builder here
/// hides the secret values of the texts it carries (`mask_secret_values`): a report leaves this
/// computer.
nlohmann::json crash_event(std::string_view description, const ErrorReportOptions& options);

/// A crash's source file as the tracker groups it: "/" separators, and the desktop's sources
/// ("src/...", "desktop/src/...") under "portal/desktop/src/".
std::string report_file_path(std::string_view file);

/// The event with its crash location as the last frame of its first exception's stack trace
/// (the program's own code); an event without an exception is returned unchanged.
nlohmann::json add_panic_location(nlohmann::json event, std::string_view file, std::uint32_t line,
                                  std::optional<std::uint32_t> column);

/// Asks `errors status` (120 seconds) and, when it allows, keeps the client for the rest of the
/// process: an uncaught exception or a fatal signal is then reported before the process ends.
/// Any failed step leaves the process without reports, silently.
void start_error_reports(const Cli& cli);

/// One frame of a page's stack line ("at render (/site.js:12:5)", "h@/lib.js:1:2"): the script
/// under "portal/desktop/ui/", line and column when they read, the function when it is made of
/// letters, digits and "_.$<>"; none for a line that names no .js or .mjs script.
std::optional<nlohmann::json> page_stack_frame(std::string_view line);

/// The event of an error a page reports: one exception of type "unhandledrejection" when `kind`
/// is exactly that, else "error", its value the masked message's first 1000 characters, the frames of
/// `stack` in order, the tag side "ui".
nlohmann::json page_error_event(std::string_view kind, std::string_view message, std::string_view stack,
                                const ErrorReportOptions& options);

/// The log line of an error a page reports: marked as the page's and all on one line, its kind
/// and first 1000 characters of its masked message quoted, so that a page cannot write a line that reads
/// as the program's own.
std::string page_error_log_text(std::string_view kind, std::string_view message);

/// Logs a page's error (`page_error_log_text`) and hands it to the client `start_error_reports`
/// keeps, the first ten of a process only; nothing when reports are off. Never waits for the
/// hand-off.
void catch_page_errors(std::string_view kind, std::string_view message, std::string_view stack);

/// The event of a failure the tray reports without a crash (a failed automatic update): level
/// warning, its message the masked text's first 1000 characters, the tags side "tray" and `problem`.
nlohmann::json tray_warning_event(std::string_view message, std::string_view problem, const ErrorReportOptions& options);

/// Hands a tray warning to the client `start_error_reports` keeps; nothing when reports are off.
/// Never waits for the hand-off.
void report_tray_warning(std::string_view message, std::string_view problem);

/// How many page errors this process has reported (sent or not).
int page_errors_reported();

}  // namespace tavrel::desktop
