#pragma once
// One candidate of the select phase through the trust and readiness checks, and what a real run
// writes because of their answers: the hold, the block, the readiness note and `needs-spec`. A
// dry run reads the same and writes nothing; its records say what a real run would have done.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/readiness.hpp"

namespace tavrel {

/// What one pass's selection works with and appends to.
struct SelectionPass {
  std::optional<std::uint64_t> bot_user_id;
  bool dry_run = false;
  std::vector<nlohmann::json> skipped;  ///< the records of issues not returned, in order
};

/// An issue that may be claimed, with the owner area its trust check found.
struct ReadyCandidate {
  IssueRecord issue;
  std::string owner_area;
};

/// The last line of the readiness note, by which a later pass finds its own.
inline constexpr std::string_view kReadinessMarker = "<!-- tavrel-readiness:v1 -->";

/// The trust check, then the readiness check, then the writes their answers call for. Returns
/// the candidate, or nothing once the issue's record is appended; a GitLab error of the trust
/// check or of a write is the error (no record is appended for that issue).
std::expected<std::optional<ReadyCandidate>, CommandError> select_ready_issues(TrustContext& ctx, SelectionPass& pass,
                                                                               const IssueRecord& issue);

/// Passes the issue over or (with `hold`, in a real run) labels it `agent::hold` and says why.
std::expected<void, CommandError> hold_issue(const GitLabApi& api, SelectionPass& pass, const IssueRecord& issue,
                                             std::string_view reason, bool hold);
/// Takes `agent::ready` away and labels `agent::blocked` with a note (in a real run).
std::expected<void, CommandError> block_issue(const GitLabApi& api, SelectionPass& pass, const IssueRecord& issue,
                                              std::string_view reason);
/// The readiness note (unless the bot already wrote this very body) and `needs-spec` set to
/// `needs_spec`; a real run's writer only.
std::expected<void, CommandError> post_readiness_note(const GitLabApi& api, const SelectionPass& pass,
                                                      const IssueRecord& issue, std::string_view reason,
                                                      bool needs_spec);
/// The select phase's own pass-overs as `iid`/`reason` records, in the order given.
void record_skipped_issues(const std::vector<std::pair<std::uint64_t, std::string>>& pairs,
                           std::vector<nlohmann::json>& skipped);

/// Reports the refill's `plan::split` labelling of issue `iid`: the step "#<iid>: labelled
/// plan::split (fewer than <min_ready> agent::ready)" ("would label" unless `apply`), and when
/// `apply` the journal event "refill" with the issue's label-event floor from before the label.
void report_planner_refill(JournalContext& ctx, bool apply, std::string_view project, std::uint64_t iid,
                           std::uint64_t min_ready, std::optional<std::uint64_t> label_event_floor);

}  // namespace tavrel
