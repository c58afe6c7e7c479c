#include "cli/src/issues/gate_rules.hpp"

namespace tavrel {

// The review rounds' tally is not part of this build yet: until it is, no review counts, and a
// request for changes still blocks.
GateTally tally_gate_votes(const std::vector<GateVote>& votes, std::string_view, const std::optional<std::string>&,
                           bool) {
  GateTally tally;
  for (const auto& vote : votes)
    if (vote.changes) tally.changes.push_back(vote);
  return tally;
}

}  // namespace tavrel
