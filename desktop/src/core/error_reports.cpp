#include "desktop/src/core/error_reports.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <exception>
#include <system_error>
#include <thread>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/os_random.hpp"
#include "cli/src/services/errors/crash_location.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/line_reader.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/mask.hpp"

namespace tavrel::desktop {
namespace {

std::string new_event_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

// The client of this process, once reports are on.
struct Client {
  ErrorReportOptions options;
  ErrorReportTransport transport;
};

Client*& client() {
  static Client* c = nullptr;
  return c;
}

void report_and_wait(std::string_view description, bool locate) {
  Client* c = client();
  if (c == nullptr) return;
  nlohmann::json event = crash_event(description, c->options);
  if (locate) {
    if (auto at = find_crash_location()) event = add_panic_location(std::move(event), at->file, at->line, at->column);
  }
  c->transport.send(event_envelope_text(event, c->options.address));
  (void)c->transport.flush(std::chrono::seconds(2));
}

[[noreturn]] void on_terminate() {
  std::string description = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      description = x.what();
    } catch (...) {
      description = "an exception that is not a std::exception";
    }
  }
  report_and_wait(description, true);
  std::abort();  // process-end-ok: a crash, reported
}

// A signal handler does not walk the stack (that allocates): the report carries no location.
// The runs end with the process in two stages: asked before the report, ended after it.
void on_fatal_signal(const char* description) {
#ifndef _WIN32
  signal_run_groups(SIGTERM);
#endif
  report_and_wait(description, false);
#ifndef _WIN32
  signal_run_groups(SIGKILL);
#endif
}

}  // namespace

bool error_reports_wanted(const Env& env) {
  auto value = env.get("TAVREL_NO_ERROR_REPORTS");
  return !value || value->empty() || *value == "0";
}

std::optional<ErrorReportOptions> error_report_options(const CliResult& status) {
  if (!status || !status->data.is_object()) return std::nullopt;
  const auto& data = status->data;
  auto on = data.find("on");
  auto desktop = data.find("desktop");
  if (on == data.end() || !on->is_boolean() || !on->get<bool>()) return std::nullopt;
  if (desktop == data.end() || !desktop->is_string()) return std::nullopt;
  const std::string address = desktop->get<std::string>();
  std::string_view rest = address;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::string_view project = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (host.empty() || project.empty()) return std::nullopt;
  ErrorReportOptions options;
  options.address = address;
  options.release = std::string(build_identity().version);
  if (auto env = data.find("environment"); env != data.end() && env->is_string()) options.environment = env->get<std::string>();
  return options;
}

void ErrorReportTransport::send(std::string_view envelope) {
  {
    std::lock_guard lock(pending_->mutex);
    ++pending_->running;
  }
  const auto counted_out = [](const std::shared_ptr<Pending>& pending) {
    {
      std::lock_guard lock(pending->mutex);
      --pending->running;
    }
    pending->ended.notify_all();
  };
  try {
    // Started on the thread that follows it: a child of the desktop ends with the thread that
    // started it.
    detach_guarded_thread("an error report's hand-over", [cli = cli_, pending = pending_, fed = std::string(envelope),
                                                          counted_out] {
      // A follow that threw still counts the report out, so the end does not wait for it.
      (void)run_guarded_unit("an error report's hand-over", [&] {
        ChildStart how;
        how.input = ChildStart::Input::kFed;
        how.fed = fed;
        auto child = CountedChild::start(cli, cli.path, {"errors", "send", "--json"}, how);
        if (!child) {
          log_line("an error report was not handed to tavrel: " + child.error());
          return;
        }
        // Its output is the null device: the reader sees it closed, and the loop waits for its end.
        LineReader reader(child->child());
        // No limit of its own: `errors send` ends itself, and the handle's stop flag ends it too.
        (void)follow_child(child->child(), reader, cli, std::nullopt, [](records::JsonLine&) { return true; });
      });
      counted_out(pending);
    });
  } catch (const std::system_error&) {
    log_line("an error report was not handed to tavrel: no thread could be started");
    counted_out(pending_);
  }
}

bool ErrorReportTransport::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_->mutex);
  return pending_->ended.wait_for(lock, limit, [&] { return pending_->running == 0; });
}

std::string event_envelope_text(const nlohmann::json& event, std::string_view address) {
  const std::string payload = event.dump();
  nlohmann::json header{{"event_id", member_or(event, "event_id", "")}, {"dsn", address}};
  nlohmann::json item{{"type", "event"}, {"length", payload.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

// Every text a report carries leaves this computer: each builder of an event hides its secret
// values itself, so that no caller can hand one on as it stands.
nlohmann::json crash_event(std::string_view description, const ErrorReportOptions& options) {
  nlohmann::json event{
      {"event_id", new_event_id()},
      {"timestamp", unix_now_secs()},
      {"platform", "native"},
      {"level", "fatal"},
      {"logger", "tavrel-desktop"},
      {"release", options.release},
      {"exception", {{"values", nlohmann::json::array({{{"type", "panic"}, {"value", mask_secret_values(description)}}})}}},
  };
  if (options.environment) event["environment"] = *options.environment;
  return event;
}

std::string report_file_path(std::string_view file) {
  std::string path(file);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.starts_with("src/")) return "portal/desktop/" + path;
  if (path.starts_with("desktop/src/")) return "portal/" + path;
  return path;
}

nlohmann::json add_panic_location(nlohmann::json event, std::string_view file, std::uint32_t line,
                                  std::optional<std::uint32_t> column) {
  auto* values = event.contains("exception") ? &event["exception"]["values"] : nullptr;
  if (values == nullptr || !values->is_array() || values->empty()) return event;
  nlohmann::json frame{{"filename", report_file_path(file)}, {"lineno", line}, {"in_app", true}};
  if (column) frame["colno"] = *column;
  auto& frames = (*values)[0]["stacktrace"]["frames"];
  if (!frames.is_array()) frames = nlohmann::json::array();
  frames.push_back(std::move(frame));
  return event;
}

void start_error_reports(const Cli& cli) {
  auto status = run_cli(cli, {"errors", "status"}, std::nullopt, std::chrono::seconds(120), {});
  auto options = error_report_options(status);
  if (!options) return;
  client() = new Client{std::move(*options), ErrorReportTransport(cli)};
  std::set_terminate(on_terminate);
  install_fatal_signal_handlers(on_fatal_signal);
}

namespace {

std::atomic<int>& page_error_count() {
  static std::atomic<int> count{0};
  return count;
}

std::optional<std::uint64_t> stack_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<nlohmann::json> page_stack_frame(std::string_view line) {
  line = trim_ascii_space(line);
  if (line.starts_with("at ")) line.remove_prefix(3);
  while (line.ends_with(')')) line.remove_suffix(1);
  const std::size_t split = line.find_last_of("(@");
  std::string_view name;
  std::string_view location = line;
  if (split != std::string_view::npos) {
    name = trim_ascii_space(line.substr(0, split));
    location = line.substr(split + 1);
  }
  const std::size_t last = location.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t before = location.rfind(':', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  const std::string_view file_part = location.substr(0, before);
  const std::string_view file = file_part.substr(file_part.rfind('/') == std::string_view::npos ? 0 : file_part.rfind('/') + 1);
  if (!file.ends_with(".js") && !file.ends_with(".mjs")) return std::nullopt;
  nlohmann::json frame = {{"filename", "portal/desktop/ui/" + std::string(file)}, {"in_app", true}};
  if (auto n = stack_number(location.substr(before + 1, last - before - 1))) frame["lineno"] = *n;
  if (auto n = stack_number(location.substr(last + 1))) frame["colno"] = *n;
  const bool plain_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alnum(c) || c == '_' || c == '.' || c == '$' || c == '<' || c == '>';
  });
  if (plain_name) frame["function"] = std::string(name);
  return frame;
}

nlohmann::json page_error_event(std::string_view kind, std::string_view message, std::string_view stack,
                                const ErrorReportOptions& options) {
  nlohmann::json event = crash_event("", options);
  event["level"] = "error";
  event["platform"] = "javascript";
  event["tags"] = {{"side", "ui"}};
  nlohmann::json exception = {{"type", kind == "unhandledrejection" ? "unhandledrejection" : "error"},
                              {"value", std::string(first_utf8_chars(mask_secret_values(message), 1000))}};
  nlohmann::json frames = nlohmann::json::array();
  std::size_t start = 0;
  while (start <= stack.size() && !stack.empty()) {
    const std::size_t end = std::min(stack.find('\n', start), stack.size());
    if (auto frame = page_stack_frame(stack.substr(start, end - start))) frames.push_back(std::move(*frame));
    start = end + 1;
  }
  if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
  event["exception"] = {{"values", nlohmann::json::array({std::move(exception)})}};
  return event;
}

std::string page_error_log_text(std::string_view kind, std::string_view message) {
  return "page: reports an error " + quoted(first_utf8_chars(kind, 40)) + ": " +
         quoted(first_utf8_chars(mask_secret_values(message), 1000));
}

void catch_page_errors(std::string_view kind, std::string_view message, std::string_view stack) {
  log_line(page_error_log_text(kind, message));
  if (page_error_count().fetch_add(1) >= 10) return;
  Client* c = client();
  if (c == nullptr) return;
  c->transport.send(event_envelope_text(page_error_event(kind, message, stack, c->options), c->options.address));
}

nlohmann::json tray_warning_event(std::string_view message, std::string_view problem, const ErrorReportOptions& options) {
  nlohmann::json event = crash_event("", options);
  event.erase("exception");
  event["level"] = "warning";
  event["message"] = {{"formatted", std::string(first_utf8_chars(mask_secret_values(message), 1000))}};
  event["tags"] = {{"side", "tray"}, {"problem", std::string(problem)}};
  return event;
}

void report_tray_warning(std::string_view message, std::string_view problem) {
  Client* c = client();
  if (c == nullptr) return;
  c->transport.send(event_envelope_text(tray_warning_event(message, problem, c->options), c->options.address));
}

int page_errors_reported() { return page_error_count().load(); }

}  // namespace tavrel::desktop
