#pragma once
// The two modes of `check ratchet` and the pieces of them that the tests reach.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/src/check/check.hpp"
#include "cli/src/check/findings.hpp"
#include "cli/src/check/gate_text.hpp"
#include "cli/src/check/moves.hpp"

namespace tavrel::gate {

/// The new-side line ranges (first, last) of a diff, per path after "+++ b/".
using ChangedRanges = std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

/// The ranges of `git diff -U0` output.
ChangedRanges parse_changed_ranges(std::string_view diff);
/// False for a finding on a file whose real lines came mostly from one file that, at `rev`, was
/// over the finding's limit and not smaller than the file is now.
bool keeps_carved_file_finding(const MoveIndex& index, std::string_view rev, const std::filesystem::path& root,
                               const GateFinding& finding, CommandRunner& runner);

/// `normalize`: the report of `--raw` becomes the findings file.
Outcome run_normalize(const Env& env, CommandRunner& runner, const RatchetArgs& args);
/// `ratchet`: the tool runs at HEAD and on BASE copies; only new findings keep their mark.
Outcome run_ratchet_mode(const Env& env, CommandRunner& runner, const RatchetArgs& args);

/// lizard's NLOC, CCN and length.
struct LizardMetrics {
  std::int64_t nloc = 0;
  std::int64_t ccn = 0;
  std::int64_t length = 0;
};
/// The three counts of a lizard metrics text, or none when one is missing.
std::optional<LizardMetrics> parse_lizard_metrics(std::string_view text);
/// How the HEAD finding grew since the BASE one ("from 120 to 130 lines, CCN from 4 to 6").
std::optional<std::string> metric_growth(const GateFinding& base, const GateFinding& head);

}  // namespace tavrel::gate
