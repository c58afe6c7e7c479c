/*
 * Reads a journal of JSON events to tell which of them belong to one reviewer, and builds the
 * texts and markers that depend on the answer. Two tolerant readers, one for strings and one for
 * counts, sit under the event queries, so an event with a missing or wrongly typed member fails to
 * match instead of raising an error. Matching goes in layers: the reviewer's identity first, then
 * the start of its slot, and both the start count and the search for the latest run rest on that
 * second test. The functions keep no state between calls, and the journal's order matters where
 * the latest run is sought, since later entries count as newer.
 */
#include "cli/src/issues/review/review_runs.hpp"

#include <algorithm>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
using nlohmann::json;

// The type is tested before `get_ref`, which throws on a value that is not a string. An absent
// member gives false, even when `value` is empty.
bool event_text_is(const json& event, std::string_view key, std::string_view value) {
  const json* member = records::member_at(event, key);
  return member && member->is_string() && member->get_ref<const std::string&>() == value;
}

std::optional<std::uint64_t> event_count(const json& event, std::string_view key) {
  const json* member = records::member_at(event, key);
  return member ? json_non_negative(*member) : std::nullopt;
}

// `event_count` gives an optional, and an empty one never equals a number, so an event without a
// usable `iid` cannot match, not even a reviewer whose iid is 0.
bool event_matches_reviewer(const json& event, const ReviewerIdentity& reviewer) {
  return event.is_object() && event_text_is(event, "project", reviewer.project) &&
         event_count(event, "iid") == reviewer.iid && event_text_is(event, "sha", reviewer.sha) &&
         event_text_is(event, "agent_name", reviewer.agent_name) && event_text_is(event, "model", reviewer.slot.model.name) &&
         event_text_is(event, "lens", lens_name(reviewer.slot.lens));
}

bool is_review_start_of_slot(const json& event, const ReviewerIdentity& reviewer) {
  return event_matches_reviewer(event, reviewer) && event_text_is(event, "event", "review_start") &&
         event_text_is(event, "kind", reviewer.slot.kind) && event_text_is(event, "label", reviewer.slot.label);
}

std::uint64_t count_review_starts(const std::vector<json>& events, const ReviewerIdentity& reviewer) {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(events, [&](const json& event) { return is_review_start_of_slot(event, reviewer); }));
}

// Searches backwards, so the first match is the newest start. The index is lowered inside the
// condition because it is unsigned: the test runs before the decrement, and an empty list never
// enters the loop.
std::optional<ReviewerRun> latest_reviewer_run(const std::vector<json>& events, const ReviewerIdentity& reviewer) {
  for (std::size_t i = events.size(); i-- > 0;) {
    if (!is_review_start_of_slot(events[i], reviewer)) continue;
    const auto ts = event_count(events[i], "ts");
    const auto round = event_count(events[i], "round");
    const json* tab = records::member_at(events[i], "tab");
    // The search stops here instead of going on, so a damaged newest start hides the earlier ones
    // and the caller sees no run at all.
    if (!ts || !round || !tab || !tab->is_string()) return std::nullopt;
    return ReviewerRun{tab->get<std::string>(), *ts, *round, i};
  }
  return std::nullopt;
}

// Depends on its two arguments alone, so the same kind and body give the same marker on each call.
// Sixteen hex digits stand for 8 bytes of the hash.
std::string follow_up_marker(std::string_view kind, std::string_view body) {
  return "[" + std::string(kind) + ":" + sha256_hex(body).substr(0, 16) + "]";
}

// The order and the separator are part of the result: changing either gives a different text, and
// so a different marker if it is hashed, for a run already recorded. The generation sets apart two
// starts whose other values are all equal.
std::string run_marker_body(const ReviewerIdentity& reviewer, const ReviewerRun& run, std::uint64_t generation) {
  const std::vector<std::string> values = {reviewer.project,
                                           std::to_string(reviewer.iid),
                                           reviewer.sha,
                                           reviewer.agent_name,
                                           reviewer.slot.kind,
                                           reviewer.slot.label,
                                           reviewer.slot.model.name,
                                           std::string(lens_name(reviewer.slot.lens)),
                                           std::to_string(run.started_at),
                                           std::to_string(run.round),
                                           run.tab,
                                           std::to_string(generation)};
  return join_texts(values, "\n");
}

// Each malformed value falls back to the default instead of failing: "+90" gives 90, while "++90",
// "+", "90m" and "45" all give 360.
std::uint64_t review_timeout_minutes(const Env& env) {
  constexpr std::uint64_t kDefault = 360;
  std::string_view text = env.get("TAVREL_DISPATCH_REVIEW_TIMEOUT_MINUTES").value_or("");
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return kDefault;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit of 5 still fits, since it makes exactly UINT64_MAX, and a digit
    // of 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return kDefault;
    value = value * 10 + digit;
  }
  // Below the floor the setting is taken as a slip, not raised to the floor.
  return value < 60 ? kDefault : value;
}

std::string short_head(std::string_view sha) { return std::string(first_utf8_chars(sha, 10)); }

std::string head_code(std::string_view sha) { return markdown_code(is_full_commit_sha(sha) ? short_head(sha) : sha); }

// Votes carry a vendor while slots carry a kind, so the kind is resolved first. A kind without a
// vendor counts as having no vote, whatever the list holds.
bool slot_has_vote(const ReviewerSlot& slot, const std::vector<ReviewVote>& votes) {
  const auto vendor = resolve_agent_vendor(slot.kind);
  if (!vendor) return false;
  return std::ranges::any_of(votes, [&](const ReviewVote& vote) {
    return vote.vendor == *vendor && vote.model == slot.model.name && vote.lens == slot.lens;
  });
}

// Keeps the order of the slots. When each slot has its vote, the text simply ends after the colon,
// so the caller decides whether there is anything to wait for.
std::string waiting_for_verdicts_message(const std::vector<ReviewerSlot>& slots, const std::vector<ReviewVote>& votes,
                                         std::string_view head, std::uint32_t round) {
  std::vector<std::string> missing;
  for (const ReviewerSlot& slot : slots)
    if (!slot_has_vote(slot, votes))
      missing.push_back(slot.kind + "/" + slot.model.name + "/" + std::string(lens_name(slot.lens)));
  return "waiting for review verdicts on " + short_head(head) + " (round " + std::to_string(round) +
         "): " + join_texts(missing, ", ");
}

// A vote may lack its model or lens, and a question mark then keeps the three columns in place.
std::vector<std::string> describe_uncounted_votes(const std::vector<UncountedVote>& not_counted) {
  std::vector<std::string> out;
  for (const UncountedVote& entry : not_counted)
    out.push_back(entry.vote.vendor + " " + entry.vote.model.value_or("?") + " " +
                  (entry.vote.lens ? std::string(lens_name(*entry.vote.lens)) : "?") + " (" +
                  describe_uncounted_reason(entry) + ")");
  return out;
}

// Repeated claims of one issue stay repeated in the result, and a claim without a usable `iid` is
// skipped.
std::vector<std::uint64_t> claimed_iids(const std::vector<json>& events, std::string_view project) {
  std::vector<std::uint64_t> out;
  for (const json& event : events)
    if (event_text_is(event, "event", "claim") && event_text_is(event, "project", project))
      if (const auto iid = event_count(event, "iid")) out.push_back(*iid);
  return out;
}

// An event without a usable `iid` never equals the wanted one, and a matching round without a
// `note_id` adds nothing, so the result can be shorter than the number of rounds.
std::vector<std::uint64_t> gate_round_note_ids(const std::vector<json>& events, std::string_view project,
                                               std::uint64_t iid) {
  std::vector<std::uint64_t> out;
  for (const json& event : events)
    if (event_text_is(event, "event", "gate_round") && event_text_is(event, "project", project) && event_count(event, "iid") == iid)
      if (const auto note = event_count(event, "note_id")) out.push_back(*note);
  return out;
}

}  // namespace tavrel
