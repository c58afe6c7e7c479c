#pragma once
// Whether crash and error reports may leave this computer, and where to: the settings the
// portal gives (`error-reports.json`), the person's switch and the environment's switch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"

namespace tavrel {

/// The error-report settings the portal names: tunnel URL, the two programs' DSNs, environment.
struct Reporting {
  std::string tunnel;
  std::optional<std::string> desktop;
  std::optional<std::string> cli;
  std::optional<std::string> environment;
  bool operator==(const Reporting&) const = default;
};

/// True when `dsn` parses as an error-tracker DSN: an http(s) URL with a public key as user
/// name, a host, an optional port and a non-empty project id as its last path segment.
bool is_valid_dsn(std::string_view dsn);

/// The settings in the portal's answer to GET /api/config, for the portal address that was
/// asked; none when the answer names no usable tunnel or no usable DSN. No side effects.
std::optional<Reporting> parse_error_report_settings(std::string_view portal,
                                                     const nlohmann::json& answer);

/// `error-reports.json` in the configuration folder.
std::filesystem::path error_reports_path(const std::filesystem::path& config_dir);

/// The file's text: keys tunnel, desktop, cli, environment in this order (absent as null),
/// two-space indentation, no final line feed.
std::string reporting_file_text(const Reporting& reporting);

/// The settings of a file's text (keys in any order, unknown keys skipped); none when the text
/// is not such an object, lacks "tunnel" or holds a value of the wrong type.
std::optional<Reporting> parse_reporting_text(std::string_view text);

/// The stored settings; none when the file is missing, unreadable or does not decode.
std::optional<Reporting> load_error_report_settings(const std::filesystem::path& config_dir);

/// Asks the portal for its settings (GET <portal>/api/config) through a short client of its own
/// (5 s, no default headers, trusting `pem` besides the system roots) and stores them: written
/// when the answer gives settings, removed when it names no tracker, left as it was when the
/// portal can't be asked, is one the secrets rule refuses (asked nothing then), or answers with
/// something that is not JSON (a proxy's error page must not turn reports off). Never fails;
/// write errors are ignored.
void save_error_report_settings(HttpClientFactory& factory, std::optional<std::string_view> pem,
                                std::string_view portal, const std::filesystem::path& config_dir);

/// Which program's reports are asked about.
enum class ReportSide { kCli, kDesktop };

/// The four reasons why reports are off, in the order they are checked.
inline constexpr std::string_view kOffByVariable = "turned off by TAVREL_NO_ERROR_REPORTS";
inline constexpr std::string_view kOffBySetting =
    "turned off: tavrel config set error_reports on turns them back on";
inline constexpr std::string_view kOffNoTracker =
    "the portal has no error tracker, or tavrel login has not run since it has one";
inline constexpr std::string_view kOffNoDsn = "the portal takes no reports of this program";

/// On (settings and the side's DSN) or off (the reason).
struct ReportStatus {
  std::optional<Reporting> settings;  // set when on
  std::string dsn;                    // the side's DSN when on
  std::string why;                    // the reason when off
  bool on() const { return settings.has_value(); }
};

/// The `error_reports` setting of `config.json`: true when it is not set or the file can't be
/// read.
bool error_reports_setting(const std::filesystem::path& config_dir);

/// Decides, afresh at each call, whether reports of `side` are on; an empty configuration
/// folder counts as no settings.
ReportStatus error_report_status(const Env& env, const std::filesystem::path& config_dir,
                                 ReportSide side);

}  // namespace tavrel
