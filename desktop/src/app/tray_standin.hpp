#pragma once
// The tray's process until the tray itself is built on it: it holds the session's tray lock,
// answers the request files of later starts, opens the setup wizard by itself when it is
// pending, and ends on SIGTERM, SIGINT or SIGHUP, stopping the runs it started.

#include <filesystem>
#include <functional>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/wizard_plan.hpp"

namespace tavrel::desktop {

/// Starts, on a thread of its own, the tray's decision at its start whether the setup wizard
/// opens by itself, with the tray's handle `cli` (so that its runs stop with the tray's); the
/// tray with an icon and without one both make it. `startup_read` gives what the tray read at
/// its start; unset, the decision asks the program itself.
void start_wizard_decision(const Cli& cli, const Env& env, std::function<StartupRead()> startup_read);

/// Runs the tray's request loop with `lock` held; gives the exit code (0).
int run_tray_standin(const Env& env, const std::filesystem::path& runtime, SessionLock lock);

}  // namespace tavrel::desktop
