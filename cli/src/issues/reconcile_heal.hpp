#pragma once
// A merge request whose change the merge gate refuses on its scope alone is parked: no conflict
// round or send-back spends an author's time on it, and the journal names the gate's reasons
// once per head and set of reasons.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/automerge_policy.hpp"
#include "cli/src/issues/gate_changes.hpp"
#include "cli/src/issues/gate_reasons.hpp"
#include "cli/src/issues/reconcile_pass.hpp"

namespace tavrel {

/// The changed files of a merge request's changes answer as one array: GitLab's "changes", a
/// "diffs" list, or the answer itself when it is a list.
nlohmann::json merge_request_change_list(const nlohmann::json& answer);

/// The gate's reasons that no review and no pipeline can clear: a path only a person may change,
/// and more review lines than even the widest size extension of the tier (the tier from the
/// paths, raised by a `tier::N` label).
std::vector<GateReason> assess_scope_reasons(const std::vector<ChangedFile>& files, std::optional<unsigned> tier,
                                             const AutomergePolicy& policy);

/// True when the merge request is parked. Reads its changes once; journals "parked" (when
/// `record`) unless the pass already holds the same park; never fails: an unreadable merge
/// request or changes answer is not parked.
bool heal_issue(ReconcilePass& pass, std::uint64_t iid, const nlohmann::json& merge_request, bool record);

}  // namespace tavrel
