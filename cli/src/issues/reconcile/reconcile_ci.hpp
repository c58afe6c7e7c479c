#pragma once
// The text an author gets in a CI fix round: what failed, how far the rounds have gone, and the
// end of each failing job's log as data, fenced so that a log cannot close the fence.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/issues/reconcile/reconcile_pass.hpp"

namespace tavrel {

/// The prompt of CI fix round `round` of at most `max_rounds` for the merge request at `mr_url`
/// (empty when unknown), with (job name, log excerpt) pairs; `mutation` for a mutation failure.
/// Every "```" of an excerpt becomes "'''".
std::string ci_fix_round_prompt(std::string_view mr_url, std::uint32_t round, std::uint32_t max_rounds,
                                const std::vector<std::pair<std::string, std::string>>& jobs, bool mutation);

/// The CI fix round step of one issue, for a failed pipeline's own-area jobs or, on a green one,
/// the mutation jobs of `state` (taken out of it): nothing to do, a row that settles it (a round
/// sent, a wait for the author's push, the one retry of an idle author's jobs), or a block reason
/// put into `block_reason` for the final action. Fails as its GitLab reads and writes fail.
std::expected<std::optional<ReconcileResult>, CommandError> reconcile_ci_failure(
    ReconcilePass& pass, const ReconcileView& view, WorkingState& state,
    std::optional<std::string>& block_reason);

}  // namespace tavrel
