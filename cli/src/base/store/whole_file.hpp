#pragma once
// A plain write of a whole file, for files that stand alone (an export, a generated file), not for
// state: its form for each system sits beside the state-file writes, which share its write loop.

#include <expected>
#include <filesystem>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// Writes `bytes` to `path` in place: the file is created or truncated, then written whole (a
/// write interrupted by a signal is retried) and closed. No temporary file, so a reader may see a
/// part. Fails with exit code 1 and "cannot write <path>: <system error text>".
std::expected<void, CommandError> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tavrel
