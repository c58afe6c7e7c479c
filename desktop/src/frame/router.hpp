#pragma once
// The program's commands that a page may invoke, routed by name. The panel's own command frame
// takes this place later; until then these are the frame's commands: the words, the settings
// and the error-report switch.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// What the commands work with.
struct RouterContext {
  Cli cli;
  Env env;
};

/// Runs the page's command `name` with its argument object; the answer, or the text the page's
/// promise is rejected with. May block (it runs the command-line program): call it off the
/// window's thread.
std::expected<nlohmann::json, std::string> dispatch_page_command(const RouterContext& context, std::string_view name,
                                                                 const nlohmann::json& args);

}  // namespace tavrel::desktop
