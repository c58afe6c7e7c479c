#include "cli/src/base/host/browser.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel {

bool is_web_address_to_open(std::string_view address) {
  // A plain address alone: no blank, control or character a handler's command line reads.
  if (!is_uri_text(address)) return false;
  std::size_t host = 0;
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")})
    if (ascii_istarts_with(address, scheme)) host = scheme.size();
  if (host == 0) return false;
  // The host alone before the path, as a browser reads it ('\\' is a '/' to it).
  const std::string_view authority = address.substr(host, address.find_first_of("/\\?#", host) - host);
  return authority.find('@') == std::string_view::npos;
}

std::optional<Opener> browser_command(bool windows, const Env& env, std::string_view address) {
  if (!is_web_address_to_open(address)) return std::nullopt;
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
