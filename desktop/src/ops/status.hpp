#pragma once
// The overview status: the program's own check list (`doctor --no-workspace`) and its VPN state
// turned into one headline with its tone and primary action, the checks grouped by area, and
// what needs the person. `build_overview_status` is the pure decision step; the tray calls it on
// its own doctor answer too, so the tray's menu and the panel agree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/context.hpp"

namespace tavrel::desktop {

/// One check of a doctor answer.
struct DoctorCheck {
  std::string id;
  /// "skip" when the answer has none.
  std::string state;
  /// The summary, else the message, else empty; not masked yet.
  std::string summary;
  std::optional<std::int64_t> expires_at;
  /// The fix commands.
  std::vector<std::string> repair;
  std::optional<std::string> action;
  std::optional<std::string> cause;
};

/// A doctor answer: `overall` ("connected" read as "degraded" when a check fails) and the checks
/// in the doctor's order.
struct DoctorReport {
  std::string overall;
  std::vector<DoctorCheck> checks;
};

/// One item of a doctor answer's `checks`; none without a text `id`.
std::optional<DoctorCheck> read_check_record(const nlohmann::json& value);

/// The report of doctor data; none without an `overall` text. Checks without a text id are left
/// out.
std::optional<DoctorReport> read_doctor_result(const nlohmann::json& data);

/// At least one check warns and none fails (false for no checks).
bool has_warnings_only(const std::vector<DoctorCheck>& checks);

/// Runs `doctor --no-workspace` (120 seconds) and reads its data whether the record is ok or not;
/// the run's failure text, or the record's when its data is no report.
std::expected<DoctorReport, std::string> run_doctor(const Cli& cli);

/// {"state","reason","expires_at","next"} copied from a `vpn status` record's data (null where
/// missing), whatever the record's ok.
nlohmann::json vpn_state_from_data(const nlohmann::json& data);

/// Runs `vpn status` (120 seconds); none when it gave no result record.
std::optional<nlohmann::json> read_vpn_status(const Cli& cli);

/// The status value of a report, the VPN state (null or none for none) and the skew, `now` in
/// Unix seconds. Runs no program; safe from any thread.
nlohmann::json build_overview_status(const DoctorReport& report, const std::optional<nlohmann::json>& vpn,
                                     std::optional<Skew> skew, std::int64_t now);

/// The doctor and, when `vpn_capability` holds, `vpn status` side by side, then the status value;
/// fails with the doctor's failure text.
std::expected<nlohmann::json, std::string> read_status(const Cli& cli, bool vpn_capability, std::optional<Skew> skew);

}  // namespace tavrel::desktop
