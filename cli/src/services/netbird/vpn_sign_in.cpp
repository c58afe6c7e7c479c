#include "cli/src/services/netbird/vpn_sign_in.hpp"

#include "cli/src/base/host/browser.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/services/netbird/netbird_sign_in.hpp"
#include "cli/src/services/vpn_state/login_record.hpp"

namespace tavrel {

VpnSignInOutcome sign_in_for_vpn(Output& out, const Env& env, const std::filesystem::path&, SetupHost& host,
                                 const Facts& facts, const VpnSignInRequest& request) {
  // The sign-in's waits are real time: Netbird and the person's browser run outside.
  SystemClock clock;
  SignInOptions options;
  options.extend = request.renewal;
  // Nobody can wait at a browser here: the page's address comes back as soon as it is known.
  options.hand_back_url = request.no_prompt;
  options.json_may_sign_in = request.go_on_under_json;
  options.connect_when_down = request.connect_disconnected;
  std::optional<std::filesystem::path> state_dir;
  if (auto dir = login_record_dir(env); !dir.empty()) state_dir = std::move(dir);
  const NetbirdSignInHost sign_in{out, host, env, state_dir, clock, [&](std::string_view address) {
                                    return open_in_browser(host.runner, host.windows, env, address);
                                  }};
  NetbirdSignInOutcome outcome = sign_in_netbird(sign_in, facts.netbird_management_url, options);
  if (auto* done = std::get_if<netbird_sign_in::Done>(&outcome)) return vpn_sign_in::SignedIn{done->message};
  if (auto* browser = std::get_if<netbird_sign_in::NeedsBrowser>(&outcome))
    return vpn_sign_in::NeedsBrowser{browser->command,
                                     browser->url.empty() ? std::nullopt : std::optional<std::string>(browser->url)};
  // A renewal Netbird finished without a sign-in page: nothing new to record.
  if (std::holds_alternative<netbird_sign_in::Extended>(outcome)) return vpn_sign_in::NoLoginStarted{};
  if (auto* failed = std::get_if<netbird_sign_in::Failed>(&outcome))
    return vpn_sign_in::Failed{failed->message, failed->commands, failed->code};
  return vpn_sign_in::NothingToDo{};
}

}  // namespace tavrel
