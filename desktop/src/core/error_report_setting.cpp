#include "desktop/src/core/error_report_setting.hpp"

namespace tavrel::desktop {

std::expected<nlohmann::json, std::string> read_error_reports_status(const Cli& cli) {
  auto run = run_cli(cli, {"errors", "status"}, std::nullopt, std::chrono::seconds(120), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  return run->data;
}

std::expected<nlohmann::json, std::string> set_error_reports(const Cli& cli, bool on) {
  auto run = run_cli(cli, {"config", "set", "error_reports", on ? "on" : "off"}, std::nullopt,
                     std::chrono::seconds(120), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  if (!run->ok) return std::unexpected(run->error.value_or("refused"));
  return read_error_reports_status(cli);
}

}  // namespace tavrel::desktop
