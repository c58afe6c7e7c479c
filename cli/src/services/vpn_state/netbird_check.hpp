#pragma once
// Whether this computer is on the lab network after a sign-in: the Netbird client's status, read
// through the command runner, and whether the program runs inside a lab workspace.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// What Netbird's status says.
namespace netbird {
struct NotInstalled {};
struct Problem { std::string message; };
struct NeedsLogin { std::string status; };
struct Connected {};
}  // namespace netbird
using NetbirdProbe = std::variant<netbird::NotInstalled, netbird::Problem, netbird::NeedsLogin, netbird::Connected>;

/// Classifies `netbird status --json` output against the expected management URL (empty: any).
NetbirdProbe parse_netbird_status(std::string_view output, std::string_view expected_management);
/// Trimmed, lower case, scheme dropped, trailing "/" dropped, then one ":443" or ":80" suffix.
std::string normalize_management_url(std::string_view url);
/// Runs `netbird status --json` (and, on Linux when connected, `ip -j address show`).
NetbirdProbe probe_netbird(CommandRunner& runner, std::string_view expected_management);

/// A sign-in's view of a Netbird that is not connected: state word and message.
struct NetbirdProblem {
  std::string state;  // "not_installed", "down" or "needs_login"
  std::string message;
};
/// None when connected; otherwise the state and its message.
std::optional<NetbirdProblem> netbird_problem(CommandRunner& runner, std::string_view expected_management);

}  // namespace tavrel
