#pragma once
// Where the program keeps its files, from the Env snapshot.

#include <filesystem>
#include <optional>

#include "cli/src/host/env.hpp"

namespace tavrel {

/// The configuration folder: TAVREL_CONFIG_DIR as is; else "tavrel" under APPDATA, under
/// XDG_CONFIG_HOME; else ".config/tavrel" under HOME, under USERPROFILE; empty values count as
/// unset; none when all are missing. The folder is not created here.
std::optional<std::filesystem::path> config_dir(const Env& env);

/// The state folder: "tavrel" under XDG_STATE_HOME, else ".local/state/tavrel" under HOME (or
/// USERPROFILE); none when neither is set.
std::optional<std::filesystem::path> state_dir(const Env& env);

}  // namespace tavrel
