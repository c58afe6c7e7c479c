#pragma once
// The tray's process: its icon, menu and notices, its watch loop, its task threads, the
// request files of later starts and its one panel child. Without a display it falls back to the
// request loop alone.

#include <filesystem>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/files.hpp"

namespace tavrel::desktop {

/// Runs the tray with `lock` held; gives the exit code (0).
int run_tray(const Env& env, const std::filesystem::path& runtime, SessionLock lock);

}  // namespace tavrel::desktop
