#pragma once
// The offline half of `fleet layers`: checking a tavrel-fleet checkout's version layers against
// its fleet.yaml, and introducing them into a checkout that has none.

#include <filesystem>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel::fleet {

/// Emits {"problems": []} ("the version layers agree with fleet.yaml"), or the problems as a
/// failure (exit 1); a folder that is no checkout is returned as a failure (exit 2).
Outcome run_layers_check(Output& out, const std::filesystem::path& dir);

/// Writes the migrated files (none when the result would not check: the problems as for the
/// check) and emits {files, pinned, exceptions} with their counts as the text.
Outcome run_layers_migrate(Output& out, const std::filesystem::path& dir);

}  // namespace tavrel::fleet
