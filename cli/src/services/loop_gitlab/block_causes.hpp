#pragma once
// Why a blocked issue is blocked, and whether a person has answered it: the cause read from the
// dispatch journal (the dispatcher's `blocked` events and its own `requeued` ones, a pure reading
// of the events), and the answer to an author's "Blocked:" note read from the notes and
// label events. An agent's notes, GitLab's system notes and the loop's own identity never count
// as a person's answer.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// The blocks the loop may undo itself, once per cause and failure fingerprint.
enum class RequeueCause { kPipelineCanceled, kWallTimeCap, kMergeConflict };
/// The name written to the journal and to notes ("pipeline-canceled", ...).
std::string_view requeue_cause_name(RequeueCause cause);
/// The reason shown in the re-queue note and result.
std::string_view requeue_cause_reason(RequeueCause cause);

/// A dispatcher block the loop may undo: its cause, fingerprint (may be empty), block time (0
/// when the event had none) and merge request when the event named one.
struct RequeueableBlock {
  RequeueCause cause = RequeueCause::kPipelineCanceled;
  std::string fingerprint;
  std::uint64_t block_ts = 0;
  std::optional<std::uint64_t> merge_request;
  bool operator==(const RequeueableBlock&) const = default;
};
/// A block a person must decide; the text says why.
struct NeedsPersonBlock {
  std::string text;
  bool operator==(const NeedsPersonBlock&) const = default;
};
/// The author's own "Blocked:" note, not a dispatcher block.
struct AuthorBlock {
  std::string text;
  bool operator==(const AuthorBlock&) const = default;
};
using BlockCause = std::variant<RequeueableBlock, NeedsPersonBlock, AuthorBlock>;

/// The cause of issue `iid`'s present block: its newest `blocked` event (journal order breaks a
/// tie), unless a claim came later (then the author's); a known reason is re-queueable unless a
/// `requeued` event already answered the same cause and fingerprint.
BlockCause read_block_cause(const std::vector<nlohmann::json>& events, std::string_view project,
                            std::uint64_t iid);
/// Every event but the `blocked` ones (of any issue) whose integer "ts" is at or after
/// `block_ts`.
std::vector<nlohmann::json> journal_before_block(const std::vector<nlohmann::json>& events, std::uint64_t block_ts);
/// True for a `blocked` event whose integer "ts" is below `t`.
bool is_blocked_event_before(const nlohmann::json& event, std::uint64_t t);

/// Whether a person answered an author's "Blocked:" note; incomplete when the history could not
/// be read.
enum class AnswerCheck { kAnswered, kNotAnswered, kIncomplete };

/// A complete note: a non-zero author id, a boolean "system", a text body and a readable time.
bool note_has_complete_fields(const nlohmann::json& note);
/// The loop identity's own non-system note whose body, after leading white space, begins
/// "Blocked:".
bool is_author_blocked_note(const nlohmann::json& note, std::optional<std::uint64_t> dispatcher_id);
/// A non-system note of a human authority other than the loop identity.
bool is_person_note(const nlohmann::json& note, std::optional<std::uint64_t> dispatcher_id,
                    const std::set<std::uint64_t>& human_ids);
/// A human authority (not the loop identity) adding `agent::working` or `agent::ready`.
bool is_person_resume_event(const nlohmann::json& event, std::optional<std::uint64_t> dispatcher_id,
                            const std::set<std::uint64_t>& human_ids);

/// Answered when a person's note or resume label comes strictly after the latest "Blocked:"
/// note. Without a dispatcher id nothing is read and nothing is answered; the label history is
/// read only when a "Blocked:" note exists.
AnswerCheck block_was_answered(const GitLabApi& api, std::uint64_t iid, std::optional<std::uint64_t> dispatcher_id,
                               const std::set<std::uint64_t>& human_ids);

}  // namespace tavrel
