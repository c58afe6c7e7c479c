#pragma once
// A reviewer's runs as the journal holds them: which events belong to one reviewer of one head,
// its latest run and generation, the follow-up markers that make each follow-up happen once per
// run, the review time-out, the texts a waiting round shows, and two small journal queries.
// Everything here is a pure reading of the events the caller read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/review/review_slots.hpp"
#include "cli/src/issues/review/review_verdicts.hpp"

namespace tavrel {

/// One reviewer of one head: the values that tie journal events to it.
struct ReviewerIdentity {
  std::string project;
  std::uint64_t iid = 0;
  std::string sha;         ///< the full head
  std::string agent_name;  ///< the herdr name its start recorded, else the slot's label
  ReviewerSlot slot;
};

/// The latest run of a slot: its `review_start` event's tab, time, round and place in the list.
struct ReviewerRun {
  std::string tab;
  std::uint64_t started_at = 0;
  std::uint64_t round = 0;
  std::size_t index = 0;
  bool operator==(const ReviewerRun&) const = default;
};

/// True when the event's `key` is a string equal to `value`.
bool event_text_is(const nlohmann::json& event, std::string_view key, std::string_view value);
/// The event's `key` when it is a non-negative integer.
std::optional<std::uint64_t> event_count(const nlohmann::json& event, std::string_view key);

/// The event's project, iid, sha, agent name, model and lens are exactly the reviewer's.
bool event_matches_reviewer(const nlohmann::json& event, const ReviewerIdentity& reviewer);
/// A `review_start` of the reviewer with the slot's kind and label.
bool is_review_start_of_slot(const nlohmann::json& event, const ReviewerIdentity& reviewer);
/// How many times the reviewer was started or prompted on the head: the run's generation.
std::uint64_t count_review_starts(const std::vector<nlohmann::json>& events, const ReviewerIdentity& reviewer);
/// The latest start of the slot; none when there is none or it lacks its `ts`, `round` or `tab`
/// (an older start is never taken instead).
std::optional<ReviewerRun> latest_reviewer_run(const std::vector<nlohmann::json>& events,
                                               const ReviewerIdentity& reviewer);

/// "[<kind>:<first 8 bytes of SHA-256(body) in hex>]".
std::string follow_up_marker(std::string_view kind, std::string_view body);
/// The twelve values of a run, joined by line feeds.
std::string run_marker_body(const ReviewerIdentity& reviewer, const ReviewerRun& run, std::uint64_t generation);

/// TAVREL_DISPATCH_REVIEW_TIMEOUT_MINUTES: a decimal number of 60 or more (one "+" allowed);
/// 360 for anything else.
std::uint64_t review_timeout_minutes(const Env& env);

/// The first 10 characters of a commit id (all of it when shorter).
std::string short_head(std::string_view sha);
/// The head as a code span for a note: a full commit id shortened as `short_head` does, any other
/// text (a head GitLab or a record gave that is no commit id) shown whole, so nothing of it is
/// cut or read as Markdown.
std::string head_code(std::string_view sha);

/// A vote of the slot's vendor with the slot's model and lens.
bool slot_has_vote(const ReviewerSlot& slot, const std::vector<ReviewVote>& votes);
/// "waiting for review verdicts on <short head> (round N): kind/model/lens, …" of the slots without a vote.
std::string waiting_for_verdicts_message(const std::vector<ReviewerSlot>& slots, const std::vector<ReviewVote>& votes,
                                         std::string_view head, std::uint32_t round);
/// "<vendor> <model|?> <lens|?> (<reason>)" of each vote that was not counted.
std::vector<std::string> describe_uncounted_votes(const std::vector<UncountedVote>& not_counted);

/// The iids of the project's `claim` events, in journal order.
std::vector<std::uint64_t> claimed_iids(const std::vector<nlohmann::json>& events, std::string_view project);
/// The note ids of the issue's `gate_round` events, in journal order.
std::vector<std::uint64_t> gate_round_note_ids(const std::vector<nlohmann::json>& events, std::string_view project,
                                               std::uint64_t iid);

}  // namespace tavrel
