#pragma once
// The unblock pass the select phase runs before it chooses: every open `agent::blocked` issue is
// re-queued (once per cause and fingerprint, or when a person answered its author), handed to a
// person with `needs::human`, or left with a reason. GitLab is written first and the journal
// after; a dry run reads and decides the same and writes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// What one unblock pass is asked to do.
struct UnblockSettings {
  std::string project;
  std::uint64_t wall_time_cap = 0;                ///< seconds (the dispatcher's `--max-hours`)
  std::optional<std::uint64_t> dispatcher_id;     ///< the GitLab user the loop and its authors act as
  std::set<std::uint64_t> human_ids;              ///< empty when unknown or unreadable
  bool apply = false;                             ///< false for a dry run
};

/// White space runs as one space, trimmed, cut to its first 200 characters.
std::string one_line_summary(std::string_view text);
/// The "author::" labels in order, then the "model::" ones.
std::vector<std::string> author_and_model_labels(const std::vector<std::string>& labels);
/// What an answered "Blocked:" note clears: `agent::blocked`, `needs::human` and, unless the
/// issue is already moving, its author and model labels.
std::vector<std::string> labels_to_clear_on_answer(const std::vector<std::string>& labels, bool already_moving);

/// The latest of `start`, the issue's `back_to_working` times and the records' "label_ts".
std::uint64_t working_stretch_start(const std::vector<nlohmann::json>& events, std::string_view project,
                                    std::uint64_t iid, std::uint64_t start,
                                    const std::vector<nlohmann::json>& label_changes);
/// Hands issue `iid` to a person with `summary`: when applying, `needs::human` added, a note,
/// then the `needs_human` event; the record either way.
std::expected<nlohmann::json, CommandError> escalate_to_person(JournalContext& journal, const GitLabApi& api,
                                                               std::string_view project, std::uint64_t iid,
                                                               std::string_view summary, bool apply);

/// One record per decided issue, in list order ({"iid", "action", "applied", "cause"?,
/// "reason"}); a blocked list that cannot be read is an empty pass. A failed GitLab write ends
/// the pass with that failure; what was written before stays, and that issue's event is not
/// written.
std::expected<std::vector<nlohmann::json>, CommandError> unblock_answered_issues(JournalContext& journal,
                                                                                 const GitLabApi& api,
                                                                                 const UnblockSettings& settings);

}  // namespace tavrel
