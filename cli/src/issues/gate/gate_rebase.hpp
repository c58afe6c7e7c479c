#pragma once
// The second action step of a merging gate pass: merge requests that cannot merge as they are go
// back to their authors, and, when the pass merged nothing, one merge request moves forward: a
// single server-side rebase (marked beforehand, so a head is never rebased twice) and auto-merge
// armed on the new head, or auto-merge armed again on a head the gate rebased before.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_merge.hpp"

namespace tavrel {

struct RebaseOutcome {
  nlohmann::json rebased = nlohmann::json::array();    ///< {iid, sha}
  nlohmann::json sent_back = nlohmann::json::array();  ///< {iid, issue, reason}
  nlohmann::json armed = nlohmann::json::array();      ///< {iid, sha, from, rearm, state, merge_when_pipeline_succeeds}
};

/// The oldest candidate planned `wanted` whose area has no open breaker; ties by iid.
const MergeCandidate* pick_rebase_candidate(const std::vector<MergeCandidate>& candidates,
                                            const std::map<std::string, std::uint64_t>& breakers,
                                            GateActionKind wanted);

/// The author's note for a send-back: why, then how to redo the change on a new branch.
std::string send_back_note(std::string_view code, std::string_view text, std::uint64_t iid);

/// "<!-- gate-arm sha=<head> pipeline=<id> -->".
std::string gate_arm_marker(std::string_view head, std::uint64_t pipeline);

/// Hands back, then rebases or re-arms one; refusals join `refused`. An error ends the pass.
std::expected<RebaseOutcome, CommandError> rebase_and_rearm(const GateMergeContext& context,
                                                            const std::vector<MergeCandidate>& candidates,
                                                            const WatchRecord& watch, bool merged_nothing,
                                                            nlohmann::json& refused);

}  // namespace tavrel
