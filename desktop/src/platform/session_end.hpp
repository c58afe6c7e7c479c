#pragma once
// Ending the person's session for the setup that needs it: restarting the computer and signing
// out. Both start the system's request and come back at once; what the system then does is not
// waited for.

#include <expected>
#include <string>

#include "cli/src/base/host/env.hpp"

namespace tavrel::desktop {

/// Asks the system to restart now: `systemctl reboot` found on the snapshot's PATH, started
/// detached (Windows: `shutdown.exe /r /t 0`). The error is "could not restart: REASON".
std::expected<void, std::string> system_reboot(const Env& env);

/// Ends the person's session: logind's Terminate on this process's session over the system bus,
/// the reply not awaited (Windows: `shutdown.exe /l`). The error is "could not sign out: REASON".
std::expected<void, std::string> system_sign_out(const Env& env);

}  // namespace tavrel::desktop
