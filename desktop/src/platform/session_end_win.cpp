#include "desktop/src/platform/session_end.hpp"

#include "desktop/src/core/child.hpp"

namespace tavrel::desktop {
namespace {

std::expected<void, std::string> shutdown_exe(const std::vector<std::string>& args, std::string_view what) {
  if (auto started = start_detached("shutdown.exe", args, {}); !started) {
    return std::unexpected(std::string(what) + started.error());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> system_reboot(const Env&) {
  return shutdown_exe({"/r", "/t", "0"}, "could not restart: ");
}

std::expected<void, std::string> system_sign_out(const Env&) { return shutdown_exe({"/l"}, "could not sign out: "); }

}  // namespace tavrel::desktop
