/*
 * Both requests start shutdown.exe detached, `/t 0` asking for a restart without delay; an error
 * means the program could not be started, and its later outcome is not reported.
 */
#include "desktop/src/platform/session_end.hpp"

#include "desktop/src/core/child.hpp"

namespace tavrel::desktop {

std::expected<void, std::string> system_reboot(const Env&) {
  if (auto started = DetachedStarts::start_detached("shutdown.exe", {"/r", "/t", "0"}, {}); !started) {
    return std::unexpected("could not restart: " + started.error());
  }
  return {};
}

std::expected<void, std::string> system_sign_out(const Env&) {
  if (auto started = DetachedStarts::start_detached("shutdown.exe", {"/l"}, {}); !started) {
    return std::unexpected("could not sign out: " + started.error());
  }
  return {};
}

}  // namespace tavrel::desktop
