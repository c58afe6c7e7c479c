#pragma once
// Reading the Netbird client's status beyond the probe's classification: the status document
// itself, this peer's address, the login end Netbird reports, and the VPN part of the device
// report. Every operation is a read; nothing here changes Netbird.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/setup_host.hpp"

namespace tavrel {

/// `netbird status --json` parsed as one JSON document whatever its exit status; none when
/// netbird is not on PATH or cannot start, or when what it printed before it ended (or was killed
/// at `limit`) is not JSON.
std::optional<nlohmann::json> read_netbird_status(CommandRunner& runner,
                                                  std::chrono::nanoseconds limit = kRunProgramLimit);

/// This computer's Netbird address: the status's `netbirdIp` without its "/" and prefix length,
/// when that is a dotted IPv4 address; none when Netbird is missing, silent, late (past `limit`)
/// or does not say.
std::optional<std::string> netbird_ip(CommandRunner& runner, std::chrono::nanoseconds limit = kRunProgramLimit);

/// A time as Netbird or the portal write it: a non-negative JSON integer; an RFC 3339 text that
/// reads as a time after 1970; a decimal text with an optional "+" that fits 64 bits. None for
/// anything else.
std::optional<std::uint64_t> parse_time_value(const nlohmann::json& value);

/// The login end that Netbird itself reports in a status output: `loginExpiresAt`,
/// `sessionExpiresAt` or `loginExpiration`, looked for on the root, then `management`, then
/// `localPeer`; the first that reads as a time wins. None when the output is not JSON or none
/// does.
std::optional<std::uint64_t> netbird_status_login_end(std::string_view status_output);

/// The VPN part of the device report; a member that cannot be told is null.
struct DeviceVpn {
  std::optional<bool> installed;
  std::optional<bool> connected;
  std::optional<bool> expected_management;
  /// "valid", "needs_login", "expired", "unknown" or "not_applicable".
  std::string login;
  bool operator==(const DeviceVpn&) const = default;
};

/// Fills the device report's VPN record from Netbird's status against the lab's expected
/// management URL (none or empty: any server). Inside a workspace nothing is run and every
/// member is null with login "not_applicable". Never fails.
DeviceVpn read_netbird_state(SetupHost& host, const std::optional<std::string>& expected_management,
                             bool in_workspace, std::uint64_t now);

}  // namespace tavrel
