#include "cli/src/services/errors/error_reports.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/services/errors/crash_location.hpp"
#include "cli/src/services/errors/envelope.hpp"
#include "cli/src/services/errors/reporting.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/errors/scrub.hpp"
#include "cli/src/services/errors/transport.hpp"
#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/http/http_build.hpp"

namespace tavrel {

// The started client: its settings, the scrubbing identity fixed at start, the transport and
// the command path of the run.
class ErrorReportClient {
 public:
  ErrorReportClient(std::string release, std::optional<std::string> environment,
                    ScrubIdentity identity, std::unique_ptr<ErrorTransport> transport)
      : release_(std::move(release)),
        environment_(std::move(environment)),
        identity_(std::move(identity)),
        transport_(std::move(transport)) {}

  void set_command_path(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    command_path_ = std::move(path);
  }

  // Fills what every event of this client carries, scrubs it and queues it.
  void send(nlohmann::json event) {
    event["event_id"] = new_event_id();
    event["timestamp"] = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) /
                         1000.0;
    event["platform"] = "native";
    event["release"] = release_;
    if (environment_) event["environment"] = *environment_;
    {
      std::lock_guard lock(mutex_);
      if (command_path_) event["tags"] = {{"command", *command_path_}};
    }
    transport_->queue_error_envelope(event_envelope(scrub_error_event(identity_, std::move(event))));
  }

  bool flush(std::chrono::milliseconds limit) { return transport_->flush(limit); }
  bool shutdown(std::chrono::milliseconds limit) { return transport_->shutdown(limit); }

 private:
  std::string release_;
  std::optional<std::string> environment_;
  ScrubIdentity identity_;
  std::unique_ptr<ErrorTransport> transport_;
  std::mutex mutex_;
  std::optional<std::string> command_path_;
};

namespace {

// The process-wide slot of the started client (see the header for why it is one).
std::mutex g_client_mutex;
std::shared_ptr<ErrorReportClient> g_client;
std::terminate_handler g_previous_terminate = nullptr;
// One crash report per process: an uncaught exception ends in abort(), whose SIGABRT must not
// be reported a second time.
std::atomic_flag g_crash_entered = ATOMIC_FLAG_INIT;
// How long a crash report may take to go out (see set_crash_report_time_limit).
std::atomic<std::int64_t> g_crash_report_limit_ms{kErrorReportShutdownTimeout.count()};

std::chrono::milliseconds crash_report_limit() {
  return std::chrono::milliseconds(g_crash_report_limit_ms.load());
}

std::shared_ptr<ErrorReportClient> active_client() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

std::string type_name_of(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The message of a crash: the exception's type and its what() text.
std::string crash_message(std::exception_ptr error) {
  std::string type;
  if (const std::type_info* info = abi::__cxa_current_exception_type()) type = type_name_of(*info);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return type_name_of(typeid(e)) + ": " + e.what();
  } catch (...) {
  }
  return type.empty() ? "unknown exception" : type;
}

nlohmann::json crash_event(std::exception_ptr error, const std::optional<CrashLocation>& location) {
  nlohmann::json event;
  event["level"] = "fatal";
  event["exception"]["values"] = nlohmann::json::array(
      {{{"type", "panic"},
        {"value", crash_message(error)},
        {"mechanism", {{"type", "panic"}, {"handled", false}}}}});
  if (location) event = rewrite_panic_location("portal/cli", std::move(event), *location);
  return event;
}

// Installed while a client is active: an exception that nothing caught (on any thread, or out
// of a noexcept function) is reported before the process ends as it would have anyway.
[[noreturn]] void on_terminate() {
  if (!g_crash_entered.test_and_set()) {
    try {
      if (auto error = std::current_exception()) {
        if (auto client = active_client()) {
          client->send(crash_event(error, find_crash_location()));
          // Bounded: a crash on the transport's own thread only costs the limit.
          client->flush(crash_report_limit());
        }
      }
    } catch (...) {
    }
  }
  if (g_previous_terminate != nullptr && g_previous_terminate != &on_terminate) g_previous_terminate();
  std::abort();
}


// Fatal signals. Nothing of an event can be built in an async-signal-safe way, so the report is
// best effort behind the host's fences (defaults restored first, an alarm, the signal raised
// again afterwards) and one of ours: one report per process.
void report_fatal_signal(const char* description) {
  if (g_crash_entered.test_and_set()) return;
  try {
    // A crash while the slot's lock is held must not wait for it.
    std::shared_ptr<ErrorReportClient> client;
    if (g_client_mutex.try_lock()) {
      client = g_client;
      g_client_mutex.unlock();
    }
    if (!client) return;
    nlohmann::json event;
    event["level"] = "fatal";
    event["exception"]["values"] = nlohmann::json::array(
        {{{"type", "panic"},
          {"value", std::string("fatal signal ") + description},
          {"mechanism", {{"type", "panic"}, {"handled", false}}}}});
    if (auto location = find_crash_location())
      event = rewrite_panic_location("portal/cli", std::move(event), *location);
    client->send(std::move(event));
    client->flush(crash_report_limit());
  } catch (...) {
  }
}

}  // namespace

ErrorReportsGuard::ErrorReportsGuard(std::shared_ptr<ErrorReportClient> client)
    : client_(std::move(client)) {}

ErrorReportsGuard::ErrorReportsGuard(ErrorReportsGuard&& other) noexcept
    : client_(std::move(other.client_)) {}

ErrorReportsGuard& ErrorReportsGuard::operator=(ErrorReportsGuard&& other) noexcept {
  if (this != &other) {
    (void)release();
    client_ = std::move(other.client_);
  }
  return *this;
}

ErrorReportsGuard::~ErrorReportsGuard() { (void)release(); }

bool ErrorReportsGuard::release() {
  if (!client_) return true;
  {
    std::lock_guard lock(g_client_mutex);
    if (g_client == client_) {
      g_client.reset();
      std::set_terminate(g_previous_terminate);
      g_previous_terminate = nullptr;
      remove_fatal_signal_handlers();
    }
  }
  auto client = std::move(client_);
  return client->shutdown(kErrorReportShutdownTimeout);
}

ErrorReportsGuard init_error_reports(const Env& env) {
  return init_error_reports(env, curl_client_factory());
}

ErrorReportsGuard init_error_reports(const Env& env, HttpClientFactory& factory) {
  // Runs before the command, outside its error handling: whatever goes wrong here only means
  // that this run sends no reports.
  try {
    auto folder = config_dir(env);
    if (!folder) return {};
    ReportStatus status = error_report_status(env, *folder, ReportSide::kCli);
    if (!status.on()) return {};
    auto transport = std::make_unique<ErrorTransport>(
        status.settings->tunnel, status.dsn, [dir = *folder] { return read_pinned_ca(dir); }, factory);
    auto client = std::make_shared<ErrorReportClient>(std::string(build_identity().version),
                                                      status.settings->environment,
                                                      current_user_name(env), std::move(transport));
    std::lock_guard lock(g_client_mutex);
    if (g_client) return {};  // one client per process
    g_client = client;
    g_previous_terminate = std::set_terminate(&on_terminate);
    install_fatal_signal_handlers(&report_fatal_signal);
    return ErrorReportsGuard(std::move(client));
  } catch (const std::exception&) {
    return {};
  }
}

void set_crash_report_time_limit(std::chrono::milliseconds limit) {
  limit = std::max(limit, std::chrono::milliseconds(1));
  g_crash_report_limit_ms.store(limit.count());
  // The signal's alarm covers the whole report (finding the crash's source line, then the send):
  // one second beyond the send's own limit, as with the default (2 s and 3 s).
  const auto whole_seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  set_fatal_signal_report_limit(static_cast<unsigned>(std::min<std::int64_t>(whole_seconds + 1, 3600)));
}

bool error_reports_active() { return active_client() != nullptr; }

std::optional<std::string> command_path(const grammar::Command& root,
                                        std::span<const std::string> words) {
  grammar::Parsed parsed;
  if (grammar::parse(root, words, parsed)) return std::nullopt;
  if (parsed.command_path.empty()) return std::nullopt;
  std::string path;
  for (const auto& name : parsed.command_path) {
    if (!path.empty()) path += ' ';
    path += name;
  }
  return path;
}

void record_command_path(const grammar::Command& root, std::span<const std::string> args) {
  auto client = active_client();
  if (!client) return;
  std::span<const std::string> words = args.empty() ? args : args.subspan(1);
  try {
    client->set_command_path(command_path(root, words));
  } catch (const std::exception&) {
    // No path: the events go without the "command" tag.
  }
}

void capture_failure(const CommandError& error) {
  if (error.code != exit_code::kUnexpected) return;
  auto client = active_client();
  if (!client) return;
  try {
    nlohmann::json event;
    event["level"] = "error";
    // The next hint and the data stay home: only the message says what went wrong.
    event["exception"]["values"] = nlohmann::json::array(
        {{{"type", "failure"},
          {"value", error.message},
          {"mechanism", {{"type", "tavrel"}, {"handled", true}}}}});
    client->send(std::move(event));
  } catch (const std::exception&) {
    // A report that can't be built is lost; the failure itself is reported as usual.
  }
}

void capture_crash(std::exception_ptr error, const std::optional<CrashLocation>& location) {
  if (!error) return;
  auto client = active_client();
  if (!client) return;
  try {
    client->send(crash_event(error, location));
  } catch (const std::exception&) {
  }
}

nlohmann::json rewrite_panic_location(std::string_view repository, nlohmann::json event,
                                      const CrashLocation& location) {
  auto exception = event.find("exception");
  if (exception == event.end() || !exception->is_object()) return event;
  auto values = exception->find("values");
  if (values == exception->end() || !values->is_array() || values->empty()) return event;

  std::string path = location.file;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.starts_with("src/")) {
    path = std::string(repository) + "/" + path;
  } else if ((path.size() >= 8 && (path.starts_with("cli/src/") || path.starts_with("api/src/"))) ||
             (path.size() >= 11 && path.starts_with("devkit/src/"))) {
    path = "portal/" + path;
  }
  nlohmann::json frame = {{"function", "panic"}, {"filename", path}, {"lineno", location.line},
                          {"in_app", true}};
  if (location.column) frame["colno"] = *location.column;
  auto& first = (*values)[0];
  auto& frames = first["stacktrace"]["frames"];
  if (!frames.is_array()) frames = nlohmann::json::array();
  frames.push_back(std::move(frame));
  return event;
}

}  // namespace tavrel
