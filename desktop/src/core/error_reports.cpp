#include "desktop/src/core/error_reports.hpp"

#include <array>
#include <exception>
#include <thread>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/host/os_random.hpp"
#include "cli/src/services/errors/crash_location.hpp"
#include "desktop/src/core/log.hpp"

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
  std::abort();
}

// A signal handler does not walk the stack (that allocates): the report carries no location.
void on_fatal_signal(const char* description) { report_and_wait(description, false); }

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

void ErrorReportTransport::reap_locked() {
  std::erase_if(children_, [](Child& c) { return c.ended(); });
}

void ErrorReportTransport::send(std::string_view envelope) {
  auto child = start_fed_child(cli_.path, {"errors", "send", "--json"}, envelope);
  if (!child) {
    log_line("an error report was not handed to tavrel: " + child.error());
    return;
  }
  std::lock_guard lock(mutex_);
  reap_locked();
  children_.push_back(std::move(*child));
}

bool ErrorReportTransport::flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      reap_locked();
      if (children_.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string event_envelope_text(const nlohmann::json& event, std::string_view address) {
  const std::string payload = event.dump();
  nlohmann::json header{{"event_id", event.value("event_id", "")}, {"dsn", address}};
  nlohmann::json item{{"type", "event"}, {"length", payload.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

nlohmann::json crash_event(std::string_view description, const ErrorReportOptions& options) {
  nlohmann::json event{
      {"event_id", new_event_id()},
      {"timestamp", unix_now_secs()},
      {"platform", "native"},
      {"level", "fatal"},
      {"logger", "tavrel-desktop"},
      {"release", options.release},
      {"exception", {{"values", nlohmann::json::array({{{"type", "panic"}, {"value", std::string(description)}}})}}},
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
  nlohmann::json frame{{"filename", report_file_path(file)}, {"lineno", line}, {"in_app", true}, {"function", "panic"}};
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

}  // namespace tavrel::desktop
