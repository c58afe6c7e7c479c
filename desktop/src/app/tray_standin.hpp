#pragma once
// The tray's process until the tray itself is built on it: it holds the session's tray lock,
// answers the request files of later starts, opens the setup wizard by itself when it is
// pending, and ends on SIGTERM or SIGINT.

#include <filesystem>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/files.hpp"

namespace tavrel::desktop {

/// Starts, on a thread of its own, the tray's decision at its start whether the setup wizard
/// opens by itself; the tray with an icon and without one both make it.
void start_wizard_decision(const Env& env);

/// Runs the tray's request loop with `lock` held; gives the exit code (0).
int run_tray_standin(const Env& env, const std::filesystem::path& runtime, SessionLock lock);

}  // namespace tavrel::desktop
