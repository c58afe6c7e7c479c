#pragma once
// `vpn status`, `vpn up`, `vpn down` and `netbird renew`: the VPN state built from the doctor's
// Netbird checks, connecting (signing in first when the login ended), disconnecting, and renewing
// the login before it ends. A Netbird profile of another management server is never touched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/context/run_context.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/vpn_state/login_record.hpp"
#include "cli/src/vpn/vpn_grammar.hpp"

namespace tavrel {

/// The management URL Netbird uses when it is not the lab's (normalised comparison; an empty
/// lab URL makes any URL other); none otherwise or when Netbird does not say.
std::optional<std::string> other_management_url(SetupHost& host, std::string_view lab_url);

/// `vpn up`'s refusal for another profile: exit 12, no next, data {state, reason, other URL}.
CommandError other_profile_error(std::string_view other_url, std::string_view lab_url);

/// The VPN state object and its human text. Writes the Netbird check lines; never fails.
std::pair<nlohmann::json, std::string> vpn_state(Output& out, const Env& env,
                                                 const std::filesystem::path& config_dir, SetupHost& host,
                                                 const Facts& facts);

/// `vpn down` after its facts gate: `netbird down` only when connected to the lab.
Outcome disconnect_vpn(Output& out, const Env& env, const std::filesystem::path& config_dir, SetupHost& host,
                       const Facts& facts);

/// What the VPN commands are given.
struct VpnRun {
  Output& out;
  const Env& env;
  const std::filesystem::path& config_dir;
  SetupHost& host;
  PortalHost portal;
};

Outcome run_vpn_status(VpnRun& run);
Outcome run_vpn_up(VpnRun& run);
Outcome run_vpn_down(VpnRun& run);

/// What the renew flow decided or did.
namespace renew {
struct NotNeeded { std::optional<LoginEnd> end; };
struct Renewed { std::string message; };
struct NoLoginStarted { std::optional<LoginEnd> end; };
struct NeedsBrowser { std::string command; std::optional<std::string> url; };
}  // namespace renew
using RenewOutcome = std::variant<renew::NotNeeded, renew::Renewed, renew::NoLoginStarted, renew::NeedsBrowser>;

/// The renew decision and sign-in; fails with exit 10 when Netbird is missing or unusable, and
/// as the sign-in fails.
std::expected<RenewOutcome, CommandError> renew_netbird_login(VpnRun& run, const Facts& facts, const RenewArgs& args);

/// `netbird renew [--if-due] [--wait]`.
Outcome run_netbird_renew(VpnRun& run, const RenewArgs& args);

/// The `vpn` and `netbird` words as the command table calls them.
Outcome run_vpn_family(const grammar::Matches& matches, RunContext& ctx);
Outcome run_netbird_family(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
