#pragma once
// The loop's self-healing against the gate's own refusals: what a merge request's change alone
// raises before any review (person-only paths and size), and the park of a bot merge request
// whose head the gate would refuse for its scope, journaled once per head and set of codes.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/gate/issues_gate.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// The gate's reading of a change before anything else about its merge request was read: the
/// files, the default size limits and a verification that was not looked at.
MergeRequestEvidence new_change_reading(std::vector<ChangedFile> files);

/// The refusals the change alone raises, in order: one `protected_path` per person-only path,
/// then `too_large` at the change's tier (raised, never lowered, by `tier_request`) with the
/// size extension allowed. `size_limit` replaces both tier limits. A file whose lines GitLab
/// withheld stops before the size rule: its person-only paths are reason enough.
std::vector<GateReason> heal_change_refusals(const std::vector<ChangedFile>& files,
                                             std::optional<unsigned> tier_request,
                                             std::optional<std::uint64_t> size_limit);

/// Whether the bot's merge request is parked: its head's change raises gate refusals on its
/// own. A park is journaled ("parked", the reasons' codes and the first one's sentence) once
/// per project, issue, head and code list, and only with `record`; a journaled park is also
/// added to `events`, so that the rest of the pass sees it. Never fails: a merge request
/// without a usable "iid" or "sha" asks nothing, and a failed changes read is not parked (the
/// next pass asks again). `automerge` is the checked secret, when one was read.
bool heal_issue(std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t issue_iid,
                JournalContext& journal, const GitLabApi& gitlab, const std::optional<AutomergePolicy>& automerge,
                const nlohmann::json& merge_request, bool record);

}  // namespace tavrel
