#pragma once
// Where the program keeps its files, from the Env snapshot.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The configuration folder: TAVREL_CONFIG_DIR as is; else "tavrel" under APPDATA, under
/// XDG_CONFIG_HOME; else ".config/tavrel" under HOME, under USERPROFILE; empty values count as
/// unset; none when all are missing. The folder is not created here.
std::optional<std::filesystem::path> config_dir(const Env& env);

/// The home folder: HOME, else USERPROFILE (empty values count as unset). Exit 2 "HOME is not
/// set" without either, and exit 2 "HOME must be an absolute path, not <value>" for a relative
/// one: every program started from here would read it against a folder of its own.
std::expected<std::filesystem::path, CommandError> home_folder(const Env& env);

/// A folder the person named, made absolute: "~" alone or followed by "/" stands for the home
/// folder (`home_folder`, whose failures apply only then), and a relative path is taken from the
/// run's current folder; exit 2 when that folder is not known either.
std::expected<std::filesystem::path, CommandError> absolute_user_path(const Env& env,
                                                                      std::string_view text);

/// The folder of this device's own SSH files (its key for the lab, its known hosts and its
/// configuration): ".ssh/tavrel" under `home`, the one name every reader and writer of them uses.
std::filesystem::path device_ssh_folder(const std::filesystem::path& home);

/// The state folder: "tavrel" under XDG_STATE_HOME, else ".local/state/tavrel" under HOME (or
/// USERPROFILE); none when neither is set.
std::optional<std::filesystem::path> state_dir(const Env& env);

/// The cache folder: "tavrel" under XDG_CACHE_HOME, else under LOCALAPPDATA, else under
/// HOME/.cache (empty values count as unset); "no cache directory (HOME or LOCALAPPDATA)",
/// exit code 1, when none is set. Nothing is created.
std::expected<std::filesystem::path, CommandError> cache_dir(const Env& env);

/// One agent run's private folder: "tavrel/agent-runs/<run>" under XDG_CACHE_HOME, else under
/// HOME/.cache; "No private cache directory", exit code 2, when neither is set. A run name that
/// is empty, "." or "..", or holds a slash or backslash is refused with exit code 2, so that it
/// can never point outside that folder.
std::expected<std::filesystem::path, CommandError> agent_run_cache_dir(const Env& env,
                                                                       std::string_view run);

}  // namespace tavrel
