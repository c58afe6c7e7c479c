/*
 * Decides whether reports may leave and keeps the settings that say where they go. The portal's
 * answer is checked, reduced to a Reporting and stored as a small JSON file; later calls read that
 * file back together with the environment variable and the user's setting. Nothing is cached
 * between calls, so a changed switch or file counts at the next decision. Failures to fetch, read
 * or store are absorbed here: they leave the old file, or count as having no settings.
 */
#include "cli/src/services/errors/reporting.hpp"

#include <charconv>
#include <system_error>

#include "cli/src/services/config/config.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {
namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A DSN that doesn't parse counts as absent rather than spoiling the answer, so one program's bad
// entry leaves the other's usable.
std::optional<std::string> dsn_member(const nlohmann::json& dsns, const char* key) {
  auto it = dsns.find(key);
  if (it == dsns.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (!is_valid_dsn(text)) return std::nullopt;
  return text;
}

// A text or null member of a stored settings file; false when the value has another type.
bool optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

bool is_valid_dsn(std::string_view dsn) {
  std::size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = dsn.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = dsn.substr(scheme_end + 3);
  // Query and fragment carry nothing a DSN needs.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = rest.substr(path_start);
  // The last '@' separates user from host, so an earlier one counts as part of the user
  // information.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  // The user name ends at the first colon: "k:secret" gives "k", and ":secret" gives an empty
  // name, which is refused.
  std::string_view user = authority.substr(0, at).substr(0, authority.substr(0, at).find(':'));
  if (user.empty()) return false;
  std::string_view host_port = authority.substr(at + 1);
  std::string_view host = host_port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:8080" splits into "[::1]" and ":8080".
  if (!host_port.empty() && host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    host = host_port.substr(0, close + 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host_port = after;
  } else if (std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    host_port = host_port.substr(colon);
  } else {
    host_port = {};
  }
  if (host.empty() || host == "[]") return false;
  // In all three branches above, `host_port` has been cut down to the port with its leading colon,
  // or to nothing. A colon without digits is refused, and so is "80x", where the number ends
  // before the text does.
  if (!host_port.empty()) {
    std::string_view port = host_port.substr(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return false;
  }
  // `path` starts with a slash, so rfind finds one. "/base/9" gives "9", while "/7/" gives an
  // empty project and is refused.
  std::string_view project = path.substr(path.rfind('/') + 1);
  return !project.empty();
}

std::optional<Reporting> parse_error_report_settings(std::string_view portal,
                                                     const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto tunnel = answer.find("errors_tunnel");
  if (tunnel == answer.end() || !tunnel->is_string()) return std::nullopt;
  const auto& path = tunnel->get_ref<const std::string&>();
  // Only a path on the portal itself: "//host/..." would send reports to another host.
  if (!path.starts_with('/') || (path != "/" && path.starts_with("//"))) return std::nullopt;

  Reporting reporting;
  if (auto dsns = answer.find("errors_dsns"); dsns != answer.end() && dsns->is_object()) {
    reporting.desktop = dsn_member(*dsns, "desktop");
    reporting.cli = dsn_member(*dsns, "cli");
  }
  // A tunnel alone is of no use: without a DSN for at least one program the portal counts as
  // having no tracker.
  if (!reporting.desktop && !reporting.cli) return std::nullopt;

  if (auto env = answer.find("errors_environment"); env != answer.end() && env->is_string()) {
    reporting.environment = env->get<std::string>();
  } else if (std::size_t sep = portal.find("://"); sep != std::string_view::npos) {
    std::string_view host = portal.substr(sep + 3);
    reporting.environment = std::string(host.substr(0, host.find_first_of(":/")));
  }
  reporting.tunnel = std::string(trim_trailing_slashes(portal)) + path;
  return reporting;
}

std::filesystem::path error_reports_path(const std::filesystem::path& config_dir) {
  return config_dir / "error-reports.json";
}

std::string reporting_file_text(const Reporting& reporting) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys and change
  // the file's layout.
  nlohmann::ordered_json object;
  object["tunnel"] = reporting.tunnel;
  object["desktop"] = optional(reporting.desktop);
  object["cli"] = optional(reporting.cli);
  object["environment"] = optional(reporting.environment);
  // The replace handler puts a substitute character for invalid UTF-8, where the default one would
  // throw.
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Checks types but not the DSNs themselves; error_report_status validates the one it needs.
std::optional<Reporting> parse_reporting_text(std::string_view text) {
  auto value = records::parse_json_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto tunnel = value->find("tunnel");
  if (tunnel == value->end() || !tunnel->is_string()) return std::nullopt;
  Reporting reporting;
  reporting.tunnel = tunnel->get<std::string>();
  if (!optional_text(*value, "desktop", reporting.desktop) ||
      !optional_text(*value, "cli", reporting.cli) ||
      !optional_text(*value, "environment", reporting.environment))
    return std::nullopt;
  return reporting;
}

std::optional<Reporting> load_error_report_settings(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return std::nullopt;
  auto text = read_whole_file(error_reports_path(config_dir));
  if (!text) return std::nullopt;
  return parse_reporting_text(*text);
}

void save_error_report_settings(HttpClientFactory& factory, std::optional<std::string_view> pem,
                                std::string_view portal, const std::filesystem::path& config_dir) {
  // The settings name where crash reports go: a portal the secrets rule refuses (in clear off
  // this computer) could be anyone's, and is asked nothing; what was kept stays.
  if (!SecretDestination::check(trim_trailing_slashes(portal))) return;
  auto url = portal_address(portal, "/api/config");
  if (!url) return;
  auto client = build_quick_http_client(factory, pem);
  if (!client) return;
  HttpRequest request;
  request.url = std::move(*url);
  // The time and size limits bound what a slow or talkative portal can cost the caller.
  request.time_left = std::chrono::seconds(5);
  request.max_body_bytes = 1024 * 1024;
  auto answer = (*client)->send(request);
  if (!answer || answer->body_error) return;
  // The status is not looked at; but only a JSON body speaks for the portal.
  auto value = records::parse_json_value(answer->body);
  if (!value) return;
  const auto path = error_reports_path(config_dir);
  // Only now, with a JSON answer in hand, may the stored file change. A 500 with a JSON body that
  // names no tracker therefore removes the file, while an HTML error page never gets this far.
  if (auto reporting = parse_error_report_settings(portal, *value)) {
    (void)write_state_file(path, reporting_file_text(*reporting));
  } else {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

bool error_reports_setting(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return true;
  try {
    return load_config(config_dir).error_reports.value_or(true);
  } catch (const std::exception&) {
    // An unreadable settings file sets nothing, as a missing one.
    return true;
  }
}

ReportStatus error_report_status(const Env& env, const std::filesystem::path& config_dir,
                                 ReportSide side) {
  ReportStatus status;
  // An empty value and "0" leave reports on; any other value, even "false", turns them off.
  if (auto value = env.get("TAVREL_NO_ERROR_REPORTS"); value && !value->empty() && *value != "0") {
    status.why = kOffByVariable;
    return status;
  }
  if (!error_reports_setting(config_dir)) {
    status.why = kOffBySetting;
    return status;
  }
  auto settings = load_error_report_settings(config_dir);
  if (!settings) {
    status.why = kOffNoTracker;
    return status;
  }
  // `dsn` refers into `settings`, so its text has to be copied into the status before `settings`
  // is moved from below.
  const auto& dsn = side == ReportSide::kCli ? settings->cli : settings->desktop;
  // The file's parser accepts any text as a DSN, so a stored value that doesn't parse is caught
  // here and treated as missing.
  if (!dsn || !is_valid_dsn(*dsn)) {
    status.why = kOffNoDsn;
    return status;
  }
  status.dsn = *dsn;
  status.settings = std::move(settings);
  return status;
}

}  // namespace tavrel
