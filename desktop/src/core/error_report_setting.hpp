#pragma once
// The page's switch of the command-line program's error reports: it reads and changes the
// program's own setting, then answers what the program reports after the change.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// `errors status`: its data whatever its ok, or the failure text of a run without a result.
std::expected<nlohmann::json, std::string> read_error_reports_status(const Cli& cli);

/// `config set error_reports on|off`, then `errors status`: the status data, or the failure of
/// the change (its error, "refused" without one), or of a run without a result.
std::expected<nlohmann::json, std::string> set_error_reports(const Cli& cli, bool on);

}  // namespace tavrel::desktop
