#pragma once
// Opening an address in the person's browser.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// A program and its arguments.
struct Opener {
  /// The program to start.
  std::string program;
  /// Its arguments, in order.
  std::vector<std::string> args;
};

/// True for an http(s) address (scheme in any case) of the characters a URI holds (`is_uri_text`)
/// and its host alone before the path: no user name or password before an '@' there, which would go
/// to the browser and the site as a credential (and to the opener's command line, which every
/// user's process list shows), or read as a host it is not ("https://portal.lab@elsewhere/").
/// Another scheme would let the address run or open local things, and a leading "-" is an option.
bool is_web_address_to_open(std::string_view address);

/// The opener for an address: rundll32's URL handler on Windows, xdg-open when DISPLAY or
/// WAYLAND_DISPLAY is set; none without a graphical session or for an address that is not
/// `is_web_address_to_open`.
std::optional<Opener> browser_command(bool windows, const Env& env, std::string_view address);

/// Runs the opener through `run_program`; true when it started and succeeded. Prints nothing.
bool open_in_browser(CommandRunner& runner, bool windows, const Env& env, std::string_view address);

}  // namespace tavrel
