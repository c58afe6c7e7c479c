#pragma once
// Verified Python environments, their "used" marker and the pruning of unused ones.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/output/output.hpp"

namespace tavrel::dev_deps {

/// Writes an empty "used" into the environment folder; errors are ignored.
void mark_environment_used(const std::filesystem::path& entry);

/// One line per interpreter, pyvenv.cfg and site-packages folder (path, time, size); none
/// without site-packages or when one lacks the guard files.
std::optional<std::string> venv_fingerprint(const std::filesystem::path& venv);

/// Records a successful check of the environment under `key` at `now`.
void write_verified_record(const std::filesystem::path& entry, const std::filesystem::path& venv,
                           std::string_view key, std::chrono::system_clock::time_point now);

/// True when the record holds `key`, is less than 24 hours old and the fingerprint is unchanged.
bool verified_record_is_fresh(const std::filesystem::path& entry, const std::filesystem::path& venv,
                              std::string_view key, std::chrono::system_clock::time_point now);

/// Removes the record; errors are ignored.
void forget_verified_record(const std::filesystem::path& entry);

/// Marks the current environment used and removes the environments under `root` unused for 7
/// days, one step per removal.
void prune_python_environments(Output& out, const std::filesystem::path& root, const std::filesystem::path& venv,
                               std::chrono::system_clock::time_point now);

}  // namespace tavrel::dev_deps
