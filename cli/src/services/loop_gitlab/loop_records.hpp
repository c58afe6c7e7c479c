#pragma once
// GitLab's JSON as the loop reads it, leniently and in one place: issues and pipelines as records
// with defaults, merge requests, jobs, statuses and notes as GitLab's objects with small shared
// checks; the list queries every stage uses; the `agent::` state-label rule and the label and
// text checks the stages share; and the lookup of a durable marker note.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// One GitLab issue as the loop reads it; whatever is missing takes its default.
struct IssueRecord {
  std::uint64_t iid = 0;
  std::optional<std::uint64_t> id;  ///< GitLab's id across projects
  std::string title;
  std::string description;
  std::string web_url;
  std::string state = "opened";
  std::vector<std::string> labels;
  std::uint64_t author_id = 0;
  std::string author_username = "?";
  std::optional<std::string> milestone_title;
  std::optional<std::uint64_t> project_id;
  std::optional<std::uint64_t> blocking_issues_count;
  std::optional<std::uint64_t> last_edited_by_id;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> branch;  ///< never read from GitLab; set by the author run
};

/// One pipeline: all three fields are required.
struct PipelineRecord {
  std::uint64_t id = 0;
  std::string sha;
  std::string status;
};

/// The value when it is an integer of at least 0, whichever way the JSON holds it.
std::optional<std::uint64_t> json_non_negative(const nlohmann::json& value);

/// The id at `object[outer][key]` (a note's or a merge request's `author.id`): none when either
/// is no object, the member is missing, or the id is not an integer of at least 0.
std::optional<std::uint64_t> nested_id(const nlohmann::json& object, std::string_view outer, std::string_view key);

/// The (user id, access level) of each member of a GitLab members answer, in its order; a member
/// whose "id" or "access_level" is not a whole number of at least 0 (or that is no object) is
/// passed over.
std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_member_access_levels(const nlohmann::json& members);

/// The issue in `value`; none when it is no object or its `iid` is not a non-negative integer.
std::optional<IssueRecord> read_issue_record(const nlohmann::json& value);
/// True when the merge request is merged with a commit: "state" "merged", an "iid" of at least 1
/// and a "merge_commit_sha" of 40 hexadecimal digits (either letter case).
bool is_merged_with_commit(const nlohmann::json& merge_request);
/// The pipeline in `value`; none when `id`, `sha` or `status` is missing or of another type.
std::optional<PipelineRecord> read_pipeline(const nlohmann::json& value);

/// The 100 oldest open issues carrying `label` (one page); elements that do not read are skipped.
std::expected<std::vector<IssueRecord>, CommandError> list_open_issues_by_label(const GitLabApi& api,
                                                                                std::string_view label);
/// The bot's open merge requests (one page of 100), by user id when known, else by user name.
std::expected<std::vector<nlohmann::json>, CommandError> list_bot_merge_requests(
    const GitLabApi& api, std::optional<std::uint64_t> bot_user_id, std::string_view bot_username);
/// The first merge request whose `source_branch` is "<iid>" or begins with "<iid>-".
std::optional<nlohmann::json> find_issue_merge_request(const std::vector<nlohmann::json>& merge_requests,
                                                       std::uint64_t iid);
/// The full merge request of issue `iid` (found in `merge_requests`), absent when none or on 404.
std::expected<std::optional<nlohmann::json>, CommandError> get_merge_request(
    const GitLabApi& api, const std::vector<nlohmann::json>& merge_requests, std::uint64_t iid);

/// The readable pipeline with the greatest id (the later one on a tie); none when none reads.
std::optional<PipelineRecord> pick_newest_pipeline(const std::vector<nlohmann::json>& pipelines);
/// One page of a pipeline's jobs as GitLab lists them, `kPipelineJobsPage` a page from page 1: its
/// body, or none when it could not be read.
using PipelineJobsPage = std::function<std::expected<std::optional<nlohmann::json>, CommandError>(int page)>;
inline constexpr std::size_t kPipelineJobsPage = 100;
inline constexpr int kPipelineJobsPages = 50;
/// The one reader of a pipeline's jobs, for every reader of main's status: every page until a
/// short one, since a failed job past the first page blocks as much as one on it. None
/// (unavailable) on a page that cannot be read, is not a list, or a listing longer than the pages
/// read: an empty or cut list would read as green.
std::expected<std::optional<std::vector<nlohmann::json>>, CommandError> read_every_pipeline_job(
    const PipelineJobsPage& page);
/// The names of the jobs that failed and are not allowed to fail, in list order.
std::vector<std::string> failed_job_names(const std::vector<nlohmann::json>& jobs);
/// True for an issue that looks like the bot's "main is red" incident: the bot's, so titled, labelled
/// severity::P0. The look alone: whether it is the loop's own is `is_loop_red_main_incident`.
bool is_red_main_incident(std::optional<std::uint64_t> bot_user_id, const nlohmann::json& issue);
/// The same for an issue already read.
bool is_red_main_incident(std::optional<std::uint64_t> bot_user_id, const IssueRecord& issue);
/// The number of the loop's own "main is red" incident: of the open issues `is_red_main_incident`
/// holds, the oldest. The loop files one only while none is open, and every author holds the
/// bot's token, so a later one is no incident of the loop's. None when none is open.
std::expected<std::optional<std::uint64_t>, CommandError> find_red_main_incident(const GitLabApi& api,
                                                                                 std::optional<std::uint64_t> bot_user_id);
/// Whether `issue` is the loop's own incident (`find_red_main_incident`); asks GitLab only for
/// an issue `is_red_main_incident` holds.
std::expected<bool, CommandError> is_loop_red_main_incident(const GitLabApi& api, std::optional<std::uint64_t> bot_user_id,
                                                            const IssueRecord& issue);
/// True for a successful "tavrel/verify" status written by `user_id`.
bool is_verify_success_status(std::optional<std::uint64_t> user_id, const nlohmann::json& status);
/// True when `value`'s `author`.`id` is a non-negative integer equal to `user_id`.
bool authored_by_user_id(const nlohmann::json& value, std::uint64_t user_id);
/// The first line of the note's `body` (without a "\r" before the line feed); none for a
/// missing, non-text or empty body.
std::optional<std::string> note_first_line(const nlohmann::json& note);
/// True when a note of `username` begins with the gate's rebase marker.
bool has_rebase_marker_note(const std::vector<nlohmann::json>& notes, std::string_view username);
/// True when a note of `username` has exactly `line` as its first line.
bool has_note_first_line(const std::vector<nlohmann::json>& notes, std::string_view username,
                         std::string_view line);
/// True when the note's `body` is a text containing `text`.
bool note_body_contains(const nlohmann::json& note, std::string_view text);

/// The agent state labels, in their fixed order.
inline constexpr std::string_view kAgentStateLabels[] = {"agent::hold", "agent::working", "agent::review",
                                                         "agent::blocked", "agent::question"};

/// The remove list `set_agent_state_label` sends: the caller's, then (when a state label other
/// than hold is added) every other state label not yet listed.
std::vector<std::string> agent_state_removals(const std::vector<std::string>& add,
                                              const std::vector<std::string>& remove);
/// One PUT of issue `iid` with `add_labels` and `remove_labels` (comma-joined, both always sent),
/// keeping the state labels exclusive; GitLab's answer is dropped.
std::expected<void, CommandError> set_agent_state_label(const GitLabApi& api, std::uint64_t iid,
                                                        const std::vector<std::string>& add,
                                                        const std::vector<std::string>& remove);

/// True when the issue carries exactly `label`.
bool issue_has_label(const IssueRecord& issue, std::string_view label);
/// True for an owner label; else, unless state labels are excluded, for the five state labels.
bool is_owner_or_state_label(std::string_view label, bool exclude_state);
/// The issue's author labels ("author::" and a kind), in its order: which agent kind authored it.
std::vector<std::string> author_label_of(const std::vector<std::string>& labels);
/// The model labels other than `current`, in the issue's order.
std::vector<std::string> list_other_model_labels(const std::vector<std::string>& labels,
                                                 const std::optional<std::string>& current);
/// The greatest tier 0 to 3 among the "tier::N" labels, or none.
std::optional<unsigned> read_tier_label(const std::vector<std::string>& labels);
/// True when `written` names the commit `full_sha` in full: its 40 hexadecimal digits, ASCII case
/// ignored. A prefix never counts: a commit whose first digits match can be made at will.
bool same_commit_sha(std::string_view written, std::string_view full_sha);
/// True when `short_sha` (7 bytes or more, none past `full_sha`) begins `full_sha`, ASCII case
/// ignored (a SHA-256 head takes a prefix longer than 40): only
/// for a text that may hold a merge back, never for one that lets it go.
bool sha_prefix_matches(std::string_view short_sha, std::string_view full_sha);
/// True for 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", starting with a letter or digit.
bool is_safe_name(std::string_view text);
/// The first 10 bytes of a timestamp (its date), or the whole text when shorter.
std::string take_date_part(std::string_view timestamp);
/// True when the text closes issue `iid`: "close(s|d)", "fix(es|ed)" or "resolve(s|d)" as a word,
/// white space, then "#<iid>" not followed by a letter or digit (case ignored).
bool closes_issue_reference(std::string_view text, std::uint64_t iid);

/// The lookup of a durable marker note.
enum class MarkerLookupKind { kAbsent, kFound, kUntrusted, kUnavailable };
struct MarkerNoteLookup {
  MarkerLookupKind kind = MarkerLookupKind::kAbsent;
  std::optional<std::uint64_t> id;  ///< for kFound, when the note's id is a non-negative integer
  bool operator==(const MarkerNoteLookup&) const = default;
};
/// What the notes hold for `marker`: absent (none), found (exactly one, the bot's, not a system
/// note, body exactly `expected_body`) or untrusted (anything else).
MarkerNoteLookup pick_marker_note(const std::vector<nlohmann::json>& notes, std::uint64_t bot_user_id,
                                  std::string_view marker, std::string_view expected_body);
/// `pick_marker_note` over the issue's whole note history; unavailable when it cannot be read.
MarkerNoteLookup find_marker_note(const GitLabApi& api, std::string_view marker, std::string_view expected_body,
                                  std::uint64_t iid, std::uint64_t bot_user_id);

}  // namespace tavrel
