#pragma once
// The panel mode: the panel's state and commands behind its window, the tray's lines read on a
// thread of their own, and the window shown once its page has loaded or after the fallback.

#include <string>

#include "cli/src/base/host/env.hpp"

namespace tavrel::desktop {

/// Runs the panel window opened at `section` until it closes or (for the tray's own panel,
/// `tray_child`) the tray is gone; the exit code.
int run_panel(const Env& env, const std::string& section, bool tray_child);

}  // namespace tavrel::desktop
