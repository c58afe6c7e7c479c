#pragma once
// The wizard mode: the wizard's state and commands behind its window, its window kept while a
// run goes on, and the requests of other processes acted on.

#include <filesystem>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// Runs the wizard window until it closes; the exit code.
int run_wizard(const Env& env, const Cli& cli, const std::filesystem::path& runtime);

}  // namespace tavrel::desktop
