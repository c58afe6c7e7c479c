#pragma once
// One pass of `tavrel issues gate`: the identity and policy, the project's facts, the bot's
// merge requests of `agent::review` issues, one assessment after the other, and the report.
// Without `--merge` nothing is written to GitLab.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/vault/intake_records.hpp"

namespace tavrel {

/// One merge request the pass assesses, with the issue it closes; an incident-intake merge
/// request also with the read of its record.
struct GateCandidate {
  IssueRecord issue;
  std::uint64_t iid = 0;
  std::optional<IntakeRead> intake;
};

/// For each review issue, the first bot merge request on its branch ("<iid>" or "<iid>-…"),
/// kept to `only` when it names iids; each paired iid joins `evaluated`.
std::vector<GateCandidate> pair_review_candidates(const std::vector<IssueRecord>& issues,
                                                  const std::vector<nlohmann::json>& merge_requests,
                                                  const std::vector<std::uint64_t>& only,
                                                  std::set<std::uint64_t>& evaluated);

/// The issue a branch names: its digits before the first "-" (or all of it); none otherwise.
std::optional<std::uint64_t> branch_issue_number(std::string_view branch);

/// One gate pass; its result record, or the failure of the step that failed (then no result
/// record and no partial report).
Outcome run_gate_pass(const GateArgs& args, RunContext& ctx);

/// `--breaker-reset`: as the merger, the counted reverts of `--area` (every area without it)
/// get their "Breaker-reset:" note and stop counting.
Outcome run_gate_breaker_reset(const GateArgs& args, RunContext& ctx);

}  // namespace tavrel
