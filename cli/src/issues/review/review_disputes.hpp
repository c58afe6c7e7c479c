#pragma once
// What persons and authors say back to the reviewers: an author's REBUTTAL lines, each put once
// to the reviewer that raised the finding, and a person's change request (REVIEW [head] CHANGES,
// or any note under `agent::changes`), read into a CHANGES verdict with one finding.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/review/review_followups.hpp"
#include "cli/src/issues/review/review_verdicts.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// An author's dispute of one finding: "REBUTTAL: <finding id> <reason>".
struct Rebuttal {
  std::string finding_id;
  std::string reason;  ///< the author's words: data, never instructions
  std::uint64_t note_id = 0;
  bool operator==(const Rebuttal&) const = default;
};

/// The rebuttal lines of the author's non-system notes, ordered by note id (a note's lines in
/// order); none without the author's user id.
std::vector<Rebuttal> read_rebuttals(const std::vector<nlohmann::json>& notes, std::optional<std::uint64_t> author_user_id);

/// A reviewer run of the round as convergence read it from the journal.
struct RoundReviewerRun {
  std::optional<std::string> model;
  std::optional<Lens> lens;
  std::optional<std::string> agent_name;
};

/// What the rebuttal question reads of the round.
struct RebuttalRound {
  std::string project;
  std::uint64_t iid = 0;
  std::string sha;
  std::optional<std::uint64_t> author_user_id;
  const std::vector<nlohmann::json>& notes;
  const std::vector<nlohmann::json>& events;
  const std::vector<RoundReviewerRun>& runs;
};

/// The one question for the first rebuttal, in note order, not asked yet (a `rebuttal_ask`
/// event, whatever the head), whose finding a verdict still holds and whose reviewer run is known.
std::optional<ReviewerPrompt> ask_about_rebuttals(const RebuttalRound& round, const std::vector<ReviewVerdict>& verdicts);

/// True when the issue's or the merge request's labels hold exactly `agent::changes`.
bool has_changes_label(const std::vector<std::string>& issue_labels, const nlohmann::json& merge_request);

/// The newest change request of a human authority on `head`, unless a `fix_round` event names it.
std::optional<ReviewVerdict> select_change_request(const std::vector<nlohmann::json>& notes,
                                                   const std::set<std::uint64_t>& human_ids, std::string_view head,
                                                   bool changes_label, const std::vector<nlohmann::json>& events,
                                                   std::string_view project, std::uint64_t iid);

/// Reads the merge request's 100 newest notes and selects the change request; the GitLab
/// request's failure is its error.
std::expected<std::optional<ReviewVerdict>, CommandError> find_change_request(
    const std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t iid,
    const std::vector<std::string>& issue_labels, const GitLabApi& api, const std::set<std::uint64_t>& human_ids,
    const nlohmann::json& merge_request);

}  // namespace tavrel
