#pragma once
// The one door through which `vpn up` and `netbird renew` ask machine setup's Netbird sign-in
// to sign this computer in (or renew its login), in the VPN commands' own terms.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/env.hpp"

namespace tavrel {

class Output;

/// What the caller allows.
struct VpnSignInRequest {
  /// Renew a login that is still live (else an ordinary sign-in).
  bool renewal = false;
  /// Keep the login running and report the page's address as an action (`--wait`).
  bool keep_running = false;
  /// Nobody can answer a prompt or wait at a browser here.
  bool no_prompt = false;
  /// Under --json, go on with the sign-in instead of handing its command back at once.
  bool go_on_under_json = false;
  /// Also connect a Netbird that is merely disconnected.
  bool connect_disconnected = false;
};

/// The sign-in's outcomes.
namespace vpn_sign_in {
struct NothingToDo {};
struct SignedIn { std::string message; };
struct NeedsBrowser { std::string command; std::optional<std::string> url; };
struct NoLoginStarted {};
struct Failed { std::string message; std::vector<std::string> commands; int code = 1; };
}  // namespace vpn_sign_in
using VpnSignInOutcome = std::variant<vpn_sign_in::NothingToDo, vpn_sign_in::SignedIn, vpn_sign_in::NeedsBrowser,
                                      vpn_sign_in::NoLoginStarted, vpn_sign_in::Failed>;

/// Signs Netbird in to the lab's management server as `request` allows (machine setup's
/// sign-in, which records a successful sign-in in the login record). Never fails the run: a
/// failure is an outcome.
VpnSignInOutcome sign_in_for_vpn(Output& out, const Env& env, const std::filesystem::path& config_dir,
                                 SetupHost& host, const Facts& facts, const VpnSignInRequest& request);

}  // namespace tavrel
