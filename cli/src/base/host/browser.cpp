#include "cli/src/base/host/browser.hpp"

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

// Only web addresses go to the desktop's opener: "file:", "javascript:" or a text that starts
// with "-" (an option to xdg-open) must not come through here.
bool is_web_address(std::string_view address) {
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return ascii_istarts_with(address, "https://") || ascii_istarts_with(address, "http://");
}

}  // namespace

std::optional<Opener> browser_command(bool windows, const Env& env, std::string_view address) {
  if (!is_web_address(address)) return std::nullopt;
  if (windows) return Opener{"rundll32", {"url.dll,FileProtocolHandler", std::string(address)}};
  if (env.get_nonempty("DISPLAY") || env.get_nonempty("WAYLAND_DISPLAY"))
    return Opener{"xdg-open", {std::string(address)}};
  return std::nullopt;
}

bool open_in_browser(CommandRunner& runner, bool windows, const Env& env, std::string_view address) {
  auto opener = browser_command(windows, env, address);
  if (!opener) return false;
  auto run = runner.run_program(opener->program, opener->args);
  return run && run->success;
}

}  // namespace tavrel
