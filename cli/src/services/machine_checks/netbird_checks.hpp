#pragma once
// The doctor's Netbird lines: installed, connected to the lab, signed in, how long the login
// lasts, this peer's address range and the routes to the lab through Netbird. The VPN state runs
// the first four on their own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/machine_checks/check_context.hpp"
#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"

namespace tavrel {

class Output;

/// What `check_netbird` learnt: its last status probe (none when it made none), the
/// login-expiry view (null when the netbird_expiry line did not run) and whether the first probe
/// said connected.
struct NetbirdCheckOutcome {
  std::optional<NetbirdProbe> status;
  nlohmann::json expiry;
  bool connected = false;
};

/// Lines netbird_installed, netbird_connected, netbird_session and netbird_expiry, as far as
/// each applies.
NetbirdCheckOutcome check_netbird(Output& out, const CheckContext& context, StepList& steps);

/// Lines netbird_range and netbird_routes (skipped unless `connected`).
void check_netbird_routes(Output& out, const CheckContext& context, StepList& steps, bool connected);

/// One verdict of the range and route test: "ok", "skip" with a note or "fail" with a message.
struct NetVerdict {
  std::string state;
  std::string message;
  bool operator==(const NetVerdict&) const = default;
};
/// This peer's address against the lab's Netbird range, and whether a route through Netbird
/// reaches one of the lab's networks.
std::pair<NetVerdict, NetVerdict> verify_netbird_range_and_routes(SetupHost& host, const Facts& facts);

/// The Netbird lines alone on a step list of their own, with the context built for them.
std::pair<NetbirdCheckOutcome, StepList> run_netbird_checks(Output& out, const Env& env,
                                                            const std::filesystem::path& config_dir,
                                                            SetupHost& host);

}  // namespace tavrel
