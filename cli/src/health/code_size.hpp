#pragma once
// Codebase signals that do not depend on who made a change: the files that changed most
// lately, the lines of text of main, and the nightly mutation run's score.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/health/health_report.hpp"

namespace tavrel::health {

/// Hotspots the report keeps.
inline constexpr std::size_t kHotspotLimit = 10;

/// One numstat line: lines added, lines removed, the path as git wrote it.
struct NumstatLine {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::string path;
};

/// "<added>\t<removed>\t<path>" with decimal counts; none for anything else (binary files
/// show "-").
std::optional<NumstatLine> parse_numstat_line(std::string_view line);

/// Lockfiles: paths ending in ".lock", "package-lock.json" or "pnpm-lock.yaml".
bool is_lockfile_path(std::string_view path);

/// The files of a `--numstat --format=@@%H` log by commits × changed lines, highest first
/// (equal scores by path), at most `limit`; lockfiles never count.
std::vector<Hotspot> compute_hotspots(std::string_view log, std::size_t limit);

/// The sum of the per-file counts of `git grep -I -c '' <ref>`; none when it is 0.
std::optional<std::uint64_t> count_lines_of_code(std::string_view grep_output);

/// caught ÷ (caught + missed + timeout) over the "portal/" lines of a mutation summary; none
/// when nothing was counted.
std::optional<double> mutation_score(std::string_view summary);

}  // namespace tavrel::health
