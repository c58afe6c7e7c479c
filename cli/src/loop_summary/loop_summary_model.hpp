#pragma once
// The loop summary as values: the window asked for, the counts from journal events and spool
// records already read, and the human text. Nothing here touches a file or the network.

#include <cstdint>
#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/loop_summary/loop_summary.hpp"

namespace tavrel {

/// A half-open window of whole Unix seconds.
struct LoopWindow {
  std::uint64_t since = 0;
  std::uint64_t until = 0;
};

/// `--date`'s UTC day, else the `--days` days ending at `now`; a bad day or a count outside 1
/// to 30 is a usage error (exit 2).
std::expected<LoopWindow, CommandError> loop_summary_window(const LoopSummaryArgs& args, std::uint64_t now);

/// The summary object of the events and records inside `window`, "merged_source" "spool".
nlohmann::json summarise_loop_day(const Env& env, const std::vector<nlohmann::json>& journal,
                                  const std::vector<nlohmann::json>& spool, LoopWindow window);

/// `summarise_loop_day` over `dispatch.jsonl` and `loop-metrics/events.jsonl` of the state
/// folder; a missing file, or no state folder, counts as empty.
nlohmann::json load_loop_summary(const Env& env, LoopWindow window);

/// The human text of a summary object, ending with a line break.
std::string render_loop_summary(const nlohmann::json& summary);

}  // namespace tavrel
