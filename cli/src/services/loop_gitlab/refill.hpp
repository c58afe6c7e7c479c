#pragma once
// The planner refill of the select phase: when too few issues are `agent::ready`, one open issue
// of the earliest open milestone that nobody works on gets `plan::split` and a note, so that a
// planner splits it; at most one per pass, never past `--max-split`, and a person vetoes it by
// removing the label.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/issue_trust.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// Whether an author (GitLab user id, 0 when unknown) is a configured person: none, or the
/// refusal text of the loop's authority settings.
using AuthorAuthority = std::function<std::optional<std::string>(std::uint64_t author_id)>;


/// None when the issue's author may have it planned (a configured person with Developer access
/// or more); else the refusal text. Fails when the author's access cannot be read.
std::expected<std::optional<std::string>, CommandError> check_plan_author(const GitLabApi& api,
                                                                             std::optional<std::uint64_t> bot_id,
                                                                             const AuthorAuthority& authority,
                                                                             const IssueRecord& issue);

/// The refill's report ({"min_ready", "ready", "action", "reason"?, "open_split"?, "skipped"?,
/// "iid"?, "title"?, "milestone"?}) and the chosen issue, labelled `plan::split` once written.
struct RefillOutcome {
  nlohmann::json record;
  std::optional<IssueRecord> chosen;
  /// The chosen issue's newest label event before the refill labelled it (`label_event_floor`),
  /// journaled with the refill so that only its own add counts for the children.
  std::optional<std::uint64_t> label_event_floor;
};

/// One refill decision, written when `apply`: the label created when the project lacks it, then
/// the issue labelled, then its note. Any GitLab failure ends it; what was written stays.
std::expected<RefillOutcome, CommandError> plan_split_issues(const GitLabApi& api, std::uint64_t min_ready,
                                                             std::uint64_t max_split, bool apply,
                                                             std::optional<std::uint64_t> bot_id,
                                                             const AuthorAuthority& authority);

}  // namespace tavrel
