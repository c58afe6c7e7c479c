#pragma once
// Bringing this computer's Netbird client into the lab's VPN under the person's own account, or
// renewing that login before it ends: the decision from Netbird's status, the hand-off of the
// command, the Netbird app on Windows, the start without a browser and the page's address found
// in its output, older clients, the bounded wait, and the cause when it does not finish.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/host/env.hpp"

namespace tavrel {

class Clock;
class Output;

/// What the caller allows (all off unless set).
struct SignInOptions {
  bool extend = false;
  bool no_browser = false;
  bool hand_back_url = false;
  bool json_may_sign_in = false;
  bool connect_when_down = false;
};

/// The sign-in's outcomes.
namespace netbird_sign_in {
struct NotNeeded {};
struct Done { std::string message; };
struct NeedsBrowser { std::string command; std::string url; };
struct Extended {};
struct Failed { std::string message; std::vector<std::string> commands; int code = 10; };
}  // namespace netbird_sign_in
using NetbirdSignInOutcome = std::variant<netbird_sign_in::NotNeeded, netbird_sign_in::Done,
                                          netbird_sign_in::NeedsBrowser, netbird_sign_in::Extended,
                                          netbird_sign_in::Failed>;

/// What the sign-in works through.
struct NetbirdSignInHost {
  Output& out;
  SetupHost& host;
  const Env& env;
  /// Where netbird-login.json lives; none: the sign-in is not recorded.
  std::optional<std::filesystem::path> state_dir;
  Clock& clock;
  std::function<bool(std::string_view address)> open_browser;
};

/// Signs Netbird in (or renews its login) at `management_url`; never fails the run.
NetbirdSignInOutcome sign_in_netbird(const NetbirdSignInHost& ctx, std::string_view management_url,
                                     const SignInOptions& options);

/// A time setting in decimal seconds; unset, unreadable or negative gives `fallback`.
std::chrono::nanoseconds seconds_setting(const Env& env, std::string_view name, std::chrono::nanoseconds fallback);

/// TAVREL_LOGIN_WAIT_SECS (300 s) and its poll, a quarter of it within 10 ms and 1 s.
std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> login_wait(const Env& env);
/// TAVREL_RENEW_PROBE_SECS (15 s).
std::chrono::nanoseconds renew_probe_window(const Env& env);

/// One word of Netbird's log with what could be a secret masked.
std::string mask_log_word(std::string_view word);

/// Why a sign-in did not finish, from Netbird's status text or its client log.
struct LoginCause {
  std::string cause;
  std::string fix;
  std::optional<std::string> excerpt;
};
/// The row of the failure classes a line belongs to (its cause and fix with "<url>" kept).
std::optional<LoginCause> classify_login_failure(std::string_view line);
/// "<cause> (Netbird's log: <excerpt>): <fix>".
std::string format_login_cause(const LoginCause& cause);
/// From `netbird status -d` and the last 200 lines of the client log.
std::optional<LoginCause> find_login_cause(SetupHost& host, std::string_view management_url);

/// Netbird asks for its profile to be claimed (the output names "no owner on record" or
/// "netbird profile claim").
bool netbird_needs_profile_claim(std::string_view output);

/// The words of a text joined by single blanks, cut to 400 characters and "…"; none for blank.
std::optional<std::string> summarize_program_output(std::string_view text);

/// The claim command and "tavrel setup".
std::vector<std::string> profile_claim_commands(bool windows);
/// Why Netbird refuses to change its profile, and the command that claims it.
std::string profile_claim_hint(bool windows);

}  // namespace tavrel
