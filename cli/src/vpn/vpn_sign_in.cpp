#include "cli/src/vpn/vpn_sign_in.hpp"

#include "cli/src/doctor/netbird_checks.hpp"

namespace tavrel {

// Machine setup's Netbird sign-in is not in this build yet: the person signs in by hand.
VpnSignInOutcome sign_in_for_vpn(Output&, const Env&, const std::filesystem::path&, SetupHost&, const Facts& facts,
                                 const VpnSignInRequest&) {
  return vpn_sign_in::Failed{"the Netbird sign-in is not in this build yet: sign in with netbird up",
                             {netbird_up_hint(facts.netbird_management_url)}, 7};
}

}  // namespace tavrel
