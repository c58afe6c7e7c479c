#pragma once
// The panel mode: the panel's state and commands behind its window, the tray's lines read on a
// thread of their own, and the window shown once its page has loaded or after the fallback.

#include <string>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/panel/panel.hpp"

namespace tavrel::desktop {

/// Gives the panel's page commands the window's services, each run on the window's thread:
/// opening an address, copying a text (which stays on the clipboard: only the copies of secrets
/// that the tasks make are taken off later), choosing paths and opening a folder.
void wire_panel_window_hooks(Panel& panel);

/// Runs the panel window opened at `section` until it closes or (for the tray's own panel,
/// `tray_child`) the tray is gone; the exit code.
int run_panel(const Env& env, const std::string& section, bool tray_child);

}  // namespace tavrel::desktop
