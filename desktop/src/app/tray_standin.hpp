#pragma once
// The tray's process until the tray itself is built on it: it holds the session's tray lock,
// answers the request files of later starts and ends on SIGTERM or SIGINT.

#include <filesystem>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/files.hpp"

namespace tavrel::desktop {

/// Runs the tray's request loop with `lock` held; gives the exit code (0).
int run_tray_standin(const Env& env, const std::filesystem::path& runtime, SessionLock lock);

}  // namespace tavrel::desktop
