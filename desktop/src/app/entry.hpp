#pragma once
// The desktop program's entry: one executable that runs as the session's tray, a panel window
// or the setup wizard, or prints its version or writes its icons and ends.

#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"

namespace tavrel::desktop {

/// Runs the mode the arguments choose and gives the process's exit code: --version and --icons
/// DIR first, wherever they stand; no --panel: the tray (one per session); --panel setup: the
/// wizard (one per session); --panel SECTION: a panel.
int start_desktop(const std::vector<std::string>& args, const Env& env);

}  // namespace tavrel::desktop
