#pragma once
// A bot merge request whose commits are already on its target branch has nothing left to
// merge: it is closed with a note, and its issue too when main shows the issue's work.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// What the loop reads of a merge request to heal it.
struct MergeRequestSummary {
  std::string web_url;        ///< empty when absent
  std::string sha;
  std::string source_branch;  ///< empty when absent
  std::string target_branch;  ///< "main" when absent
  std::uint64_t iid = 0;
};

/// The summary; none without a non-negative integer "iid" or a text "sha".
std::optional<MergeRequestSummary> read_merge_request_summary(const nlohmann::json& merge_request);

/// True when "changes_count" is 0 (number or text) and "created_at" lies at least 600 s before
/// `now`: a merge request younger than that may still be receiving its push.
bool is_stale_empty_mr(const nlohmann::json& merge_request, std::uint64_t now);

/// True when the text holds "!<iid>" not followed by a digit.
bool mentions_merge_request(std::string_view text, std::uint64_t mr_iid);

/// The note that closes an empty merge request, saying whether its issue is closed too.
std::string empty_mr_close_note(const MergeRequestSummary& summary, std::uint64_t issue_iid, bool main_has_work);

/// One heal action as the loop reports it.
nlohmann::json heal_action_record(std::uint64_t iid, std::uint64_t mr, std::string_view head, std::string_view action,
                                  bool applied, std::string_view reason);

/// The issue's "labels" read as texts (other elements skipped); none without a "labels" array.
std::optional<std::vector<std::string>> issue_labels(const nlohmann::json& issue);

/// What `close_empty_mr` did or would do, and whether it closed the issue.
struct EmptyMrOutcome {
  nlohmann::json outcome;
  bool issue_closed = false;
};

/// Judges one bot merge request: none unless it is settled, empty (GitLab listed every change
/// and none is left) and named; with `apply` it notes and closes the merge request, notes the
/// issue and closes it when the description closes it and main's latest 100 commits show its
/// work, then journals "empty_mr_closed". A dry run sends only reads. GitLab's errors are
/// returned as they come; writes already made stay, and nothing is journaled.
std::expected<std::optional<EmptyMrOutcome>, CommandError> close_empty_mr(JournalContext& journal,
                                                                         std::string_view project,
                                                                         const GitLabApi& gitlab,
                                                                         std::uint64_t issue_iid,
                                                                         const nlohmann::json& merge_request,
                                                                         std::uint64_t now, bool apply);

}  // namespace tavrel
