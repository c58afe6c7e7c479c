/*
 * Decides what to do about a reviewer that has published no matching verdict, from the event
 * journal, the clock and the agent state reported by herdr. One chain nudges a finished reviewer
 * and, a full timeout after that nudge, reserves a single continuation. A separate chain records
 * an overdue run once and later escalates it once to a person. The functions only return texts and
 * events; later steps look for those events and read a `ts` that is not set here, so a caller has
 * to journal them with a time stamp, in order.
 */
#include "cli/src/issues/review/review_followups.hpp"

#include <limits>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/review/review_prompt.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Least age of a run, in seconds, before it is nudged; a run of exactly 600 seconds qualifies.
constexpr std::uint64_t kNudgeAfterSeconds = 600;


// Seconds from `since` to `now`; 0 when `now` is before it or before 1970.
std::uint64_t seconds_since(std::int64_t now, std::uint64_t since) {
  // The cast to unsigned would turn a negative time into a huge one. Likewise, subtracting a later
  // `since` would wrap, so now 300 with since 400 gives 0 and nothing looks overdue.
  if (now < 0) return 0;
  const auto at = static_cast<std::uint64_t>(now);
  return at > since ? at - since : 0;
}

// No value means that the minutes do not fit into seconds. Callers then treat the timeout as not
// reached; a wrapped product could be tiny and fire at once.
std::optional<std::uint64_t> timeout_seconds(std::uint64_t minutes) {
  if (minutes > std::numeric_limits<std::uint64_t>::max() / 60) return std::nullopt;
  return minutes * 60;
}

// How an event's run key compares with the run: missing (or of another type), equal or other.
enum class RunKey { kMissing, kEqual, kOther };
// Keeps a missing key apart from a different value, because the two users of run_keys judge a
// missing key differently.
RunKey compare_text(const json& event, std::string_view key, std::string_view value) {
  const json* member = records::member_at(event, key);
  if (!member || !member->is_string()) return RunKey::kMissing;
  return member->get_ref<const std::string&>() == value ? RunKey::kEqual : RunKey::kOther;
}
// The same three-way result for numbers: a key that is absent or not a usable count is missing,
// not different.
RunKey compare_count(const json& event, std::string_view key, std::uint64_t value) {
  const auto member = event_count(event, key);
  if (!member) return RunKey::kMissing;
  return *member == value ? RunKey::kEqual : RunKey::kOther;
}
// These five keys tie an event to one run of a reviewer. They are the names that reviewer_event
// and the later `update` calls write, so a rename must be made in both places.
std::vector<RunKey> run_keys(const json& event, const ReviewerIdentity& reviewer, const ReviewerRun& run) {
  return {compare_text(event, "kind", reviewer.slot.kind), compare_text(event, "label", reviewer.slot.label),
          compare_count(event, "run_started_at", run.started_at), compare_count(event, "run_round", run.round),
          compare_text(event, "run_tab", run.tab)};
}

// Matches the reviewer, not the run. Callers must still compare the run keys, or a nudge from an
// earlier run could be taken for the present one.
bool is_nudge_of(const json& event, const ReviewerIdentity& reviewer) {
  return event_matches_reviewer(event, reviewer) && event_text_is(event, "event", "review_idle_nudge");
}

// Gates the nudge and the continuation only; watch_overdue_reviewer does not ask for it, so other
// kinds are still watched for the timeout.
bool follows_up_kind(const ReviewerSlot& slot) { return slot.kind == "codex" || slot.kind == "claude"; }

// herdr shows the agent "done" in exactly the run's tab.
bool done_in_tab(const HerdrAgentLookup& herdr, std::string_view agent, std::string_view tab) {
  // An unknown agent, a missing status or a missing tab all count as not done, so no prompt goes
  // out on incomplete information.
  const auto state = herdr(agent);
  return state && state->status == "done" && state->tab == tab;
}

// Holds the fields common to the nudge, reservation, observation and escalation events. Callers
// add the run keys and the marker, without which later passes could not tie the event to its run.
json reviewer_event(std::string_view name, const ReviewerIdentity& reviewer) {
  return json{{"event", name},
              {"project", reviewer.project},
              {"iid", reviewer.iid},
              {"sha", reviewer.sha},
              {"agent_name", reviewer.agent_name},
              {"kind", reviewer.slot.kind},
              {"label", reviewer.slot.label},
              {"model", reviewer.slot.model.name},
              {"lens", lens_name(reviewer.slot.lens)}};
}

std::string reviewer_words(const ReviewerIdentity& reviewer) {
  return reviewer.slot.kind + " reviewer (requested model " + reviewer.slot.model.name + ", lens " +
         std::string(lens_name(reviewer.slot.lens)) + ")";
}

const json* latest_start_event(const std::vector<json>& events, const ReviewerIdentity& reviewer) {
  // Searches from the end so that the latest start wins. The test comes before the decrement,
  // which keeps the unsigned index from wrapping on an empty list. The pointer refers into
  // `events` and is valid only while that vector is unchanged.
  for (std::size_t i = events.size(); i-- > 0;)
    if (is_review_start_of_slot(events[i], reviewer)) return &events[i];
  return nullptr;
}

// A missing key becomes an explicit null, so it has a fixed spelling in the marker text and in the
// recorded event.
json value_or_null(const json& event, std::string_view key) {
  const json* member = records::member_at(event, key);
  return member ? *member : json(nullptr);
}

}  // namespace

// Asks a finished reviewer at most once per run to publish its verdict. The journal and the age
// are checked first and herdr is queried last, so an early or repeated pass costs no lookup.
std::optional<ReviewerPrompt> nudge_idle_reviewer(const std::vector<json>& events,
                                                  const ReviewerIdentity& reviewer,
                                                  const std::vector<std::string>& available, std::int64_t now,
                                                  const HerdrAgentLookup& herdr) {
  if (!follows_up_kind(reviewer.slot)) return std::nullopt;
  const auto run = latest_reviewer_run(events, reviewer);
  // For a run started at 1000, a pass at 1599 does nothing and one at 1600 goes on.
  if (!run || now < 0 || seconds_since(now, run->started_at) < kNudgeAfterSeconds) return std::nullopt;
  // Starts at the run's own position in the journal, so nudges recorded before this run are left
  // out.
  for (std::size_t i = run->index; i < events.size(); ++i) {
    if (!is_nudge_of(events[i], reviewer)) continue;
    // A nudge that names another run is another run's; one without the run keys counts as this one's.
    const auto keys = run_keys(events[i], reviewer, *run);
    if (std::ranges::none_of(keys, [](RunKey key) { return key == RunKey::kOther; })) return std::nullopt;
  }
  // The tab must be the one of this run; an agent of the same name that is done in another tab is
  // not prompted.
  if (!done_in_tab(herdr, reviewer.agent_name, run->tab)) return std::nullopt;
  // The count of starts goes into the marker text and is also stored in the event.
  const std::uint64_t generation = count_review_starts(events, reviewer);
  const std::string marker = follow_up_marker("review-nudge", run_marker_body(reviewer, *run, generation));
  json event = reviewer_event("review_idle_nudge", reviewer);
  // Adds the run keys by which reserve_reviewer_continuation later recognises this nudge; if one
  // were left out, no continuation would follow.
  event.update(json{{"run_started_at", run->started_at}, {"run_round", run->round}, {"run_tab", run->tab},
                    {"generation", generation}, {"marker", marker}});
  return ReviewerPrompt{
      reviewer.agent_name,
      "Your review of " + reviewer.sha +
          " has no matching published verdict. Check the merge request and, if your review is complete, publish the "
          "required verdict note exactly once. Do not merge. " +
          reviewer_verdict_tail(reviewer.slot.model.name, reviewer.slot.lens, available),
      "the completed reviewer has no matching verdict; asked it once to check and publish it", std::move(event)};
}

// Has three outcomes: monostate when nothing is due, a status text when an attempt is already
// reserved, or a new reservation for the caller to record and carry out.
ContinuationStep reserve_reviewer_continuation(const Env& env, const std::vector<json>& events,
                                               const ReviewerIdentity& reviewer, std::int64_t now,
                                               const HerdrAgentLookup& herdr) {
  if (!follows_up_kind(reviewer.slot)) return std::monostate{};
  const auto run = latest_reviewer_run(events, reviewer);
  if (!run) return std::monostate{};
  // Only a nudge that names this very run starts its continuation.
  const json* nudge = nullptr;
  // Goes backwards from the newest event down to and including the run's own index, so the latest
  // matching nudge sets the start of the wait.
  for (std::size_t i = events.size(); i-- > run->index;) {
    if (!is_nudge_of(events[i], reviewer)) continue;
    const auto keys = run_keys(events[i], reviewer, *run);
    // Stricter than the nudge check: here a missing key disqualifies the event. In doubt the nudge
    // is not repeated, and in doubt no continuation is started.
    if (std::ranges::all_of(keys, [](RunKey key) { return key == RunKey::kEqual; })) {
      nudge = &events[i];
      break;
    }
  }
  if (!nudge) return std::monostate{};
  const auto nudge_ts = event_count(*nudge, "ts");
  if (!nudge_ts) return std::monostate{};
  const std::uint64_t minutes = review_timeout_minutes(env);
  const auto timeout = timeout_seconds(minutes);
  // The wait counts from the nudge, not from the start of the run. With a timeout of 30 minutes
  // and a nudge at 1000, the step is due from 2800.
  if (!timeout || seconds_since(now, *nudge_ts) < *timeout) return std::monostate{};
  const std::uint64_t generation = count_review_starts(events, reviewer);
  const std::string marker = follow_up_marker("review-resume", run_marker_body(reviewer, *run, generation));
  const std::string who = reviewer_words(reviewer);
  // Comes before the herdr lookup, so an existing reservation is reported whatever state the agent
  // is in by now.
  if (continuation_already_reserved(events, reviewer, marker))
    return who +
           " has one reserved continuation attempt for this exact run; its prompt outcome will not be retried "
           "automatically and the review remains open";
  // After the wait the reviewer must still be done in the run's tab; one that is busy or has moved
  // is not interrupted.
  if (!done_in_tab(herdr, reviewer.agent_name, run->tab)) return std::monostate{};
  json event = reviewer_event("review_resume_reserved", reviewer);
  // Besides the run keys, the event stores the nudge time and the timeout that led to the
  // reservation, so the decision can be traced from the journal.
  event.update(json{{"run_started_at", run->started_at}, {"run_round", run->round}, {"run_tab", run->tab},
                    {"nudge_ts", *nudge_ts}, {"timeout_minutes", minutes}, {"generation", generation},
                    {"marker", marker}});
  const std::string lens(lens_name(reviewer.slot.lens));
  // The note text ends with the marker, while the status and the prompt leave it out. The event's
  // copy of the marker is what continuation_already_reserved compares.
  return ContinuationReservation{
      reviewer.agent_name,
      reviewer.slot,
      "one continuation was reserved for the " + who + " on " + head_code(reviewer.sha) +
          " after no matching authenticated verdict appeared within " + std::to_string(minutes) +
          " minutes of its first reminder; this note is not a vote, does not prove background work is absent, and an "
          "interrupted attempt will not be duplicated automatically " + marker,
      who + " has one bounded continuation reserved after " + std::to_string(minutes) +
          " minutes without a matching published verdict; Herdr still reports the exact tab ready for input, but this "
          "does not establish that background work is absent",
      "Your review of " + reviewer.sha + " still has no matching published verdict for requested model " +
          reviewer.slot.model.name + " and lens " + lens +
          ". Recheck this exact merge request head and, if complete, publish the required authenticated verdict note "
          "exactly once. Do not merge. A matching note is still required; this prompt itself is not a vote.",
      std::move(event)};
}

// Either event blocks a second attempt. A reservation with no recorded prompt therefore still
// counts, which favours a lost attempt over a doubled one.
bool continuation_already_reserved(const std::vector<json>& events, const ReviewerIdentity& reviewer,
                                   std::string_view marker) {
  return std::ranges::any_of(events, [&](const json& event) {
    return event_matches_reviewer(event, reviewer) &&
           (event_text_is(event, "event", "review_resume_reserved") || event_text_is(event, "event", "review_resume_prompted")) &&
           event_text_is(event, "marker", marker);
  });
}

// Returns the status only if the agent is idle or done and sits where the run was started. This is
// wider than done_in_tab, which does not accept idle.
std::optional<std::string> overdue_reviewer_status(const HerdrAgentLookup& herdr, std::string_view agent_name,
                                                   const json& start_event) {
  const auto state = herdr(agent_name);
  if (!state || !state->status || (*state->status != "idle" && *state->status != "done")) return std::nullopt;
  const json* tab = records::member_at(start_event, "tab");
  // A start event that names a tab must agree with herdr's. One without a string tab agrees only
  // if herdr reports no tab either, so a run of unknown place is not matched with some other tab.
  const bool agrees = tab && tab->is_string() ? state->tab == tab->get<std::string>() : !state->tab.has_value();
  if (!agrees) return std::nullopt;
  return state->status;
}

// Works in two stages across passes: the first records an observation, and a later one, a further
// timeout after it, escalates. In between it returns a status text, and before the first timeout
// it returns nothing.
OverdueStep watch_overdue_reviewer(const Env& env, const std::vector<json>& events, const ReviewerIdentity& reviewer,
                                   std::int64_t now, const HerdrAgentLookup& herdr) {
  const json* start = latest_start_event(events, reviewer);
  if (!start) return std::monostate{};
  const auto started_at = event_count(*start, "ts");
  if (!started_at) return std::monostate{};
  const std::uint64_t minutes = review_timeout_minutes(env);
  const auto timeout = timeout_seconds(minutes);
  const std::uint64_t elapsed = seconds_since(now, *started_at);
  // An elapsed time equal to the timeout already counts as overdue.
  if (!timeout || elapsed < *timeout) return std::monostate{};

  // Kept as JSON so that `dump` gives one spelling whatever the type: round 2 becomes 2, and a
  // missing one becomes null.
  const json round = value_or_null(*start, "round"), tab = value_or_null(*start, "tab");
  const std::string lens(lens_name(reviewer.slot.lens));
  // The start time is part of the text, so a new start is watched afresh. The values must come out
  // the same on later passes, or the recorded observation would not be found and would be made
  // again; a varying value such as the elapsed time must stay out.
  const std::string stall_body = join_texts({reviewer.project, std::to_string(reviewer.iid), reviewer.sha,
                                             reviewer.agent_name, reviewer.slot.model.name, lens,
                                             std::to_string(*started_at), round.dump(), tab.dump()},
                                            "\n");
  const std::string stall_marker = follow_up_marker("review-stall", stall_body);
  const std::string who = reviewer_words(reviewer);
  // Takes the event by value and returns it with the run keys added, for use by both the
  // observation and the escalation.
  const auto run_values = [&](json event) {
    event.update(json{{"run_started_at", *started_at}, {"run_round", round}, {"run_tab", tab}});
    return event;
  };

  const auto observation = std::ranges::find_if(events, [&](const json& event) {
    return event_matches_reviewer(event, reviewer) && event_text_is(event, "event", "review_stall_observed") &&
           event_text_is(event, "marker", stall_marker);
  });
  if (observation == events.end()) {
    const auto status = overdue_reviewer_status(herdr, reviewer.agent_name, *start);
    // An agent that is still working, unknown or in another tab is not recorded as stalled; a
    // later pass looks again.
    if (!status) return std::monostate{};
    // Whole minutes, rounded down: 3719 seconds are reported as 61.
    const std::uint64_t waited = elapsed / 60;
    json event = run_values(reviewer_event("review_stall_observed", reviewer));
    event.update(json{{"status", *status}, {"waited_minutes", waited}, {"marker", stall_marker}});
    return StallStep{StallStep::Step::kObservation,
                     "the " + who + " has no matching verdict for " + head_code(reviewer.sha) + " after " +
                         std::to_string(waited) + " minutes (Herdr status: " + *status +
                         "); this is an observation only: idle does not prove completion, no session was stopped or "
                         "restarted, and a late matching verdict can still continue the review " + stall_marker,
                     who + " exceeded the " + std::to_string(minutes) + "-minute review timeout (Herdr status: " +
                         *status + "); no completion was inferred and the session was left untouched",
                     std::move(event)};
  }

  // The second wait has the same length but counts from the observation. With 30 minutes and an
  // observation stamped 2900, escalation is possible from 4700.
  const std::uint64_t again = review_timeout_minutes(env);
  const auto again_seconds = timeout_seconds(again);
  // Derived from the stall marker, so an escalation belongs to the same start as its observation.
  const std::string escalate_marker = follow_up_marker("review-escalate", stall_marker);
  const bool escalated = std::ranges::any_of(events, [&](const json& event) {
    return event_matches_reviewer(event, reviewer) && event_text_is(event, "event", "review_stall_escalated") &&
           event_text_is(event, "marker", escalate_marker);
  });
  // Shared by the paths below that take no new step, so once an observation exists the caller gets
  // a status and not silence.
  const std::string waiting = who + " exceeded the " + std::to_string(again) +
                              "-minute review timeout; an observation is recorded" +
                              (escalated ? " and escalated to a person" : "") + " and the review remains open";
  const auto observed_at = event_count(*observation, "ts");
  // Without a time stamp on the observation the second wait cannot be measured, so the run stays
  // in the waiting state.
  if (!observed_at || escalated) return waiting;
  if (!again_seconds || seconds_since(now, *observed_at) < *again_seconds) return waiting;
  const auto status = overdue_reviewer_status(herdr, reviewer.agent_name, *start);
  // The state is read again, because an agent that resumed work since the observation should not
  // be handed to a person.
  if (!status) return waiting;
  json event = run_values(reviewer_event("review_stall_escalated", reviewer));
  event.update(json{{"status", *status}, {"marker", escalate_marker}});
  // The step kind tells the caller which stage this is. The recorded event stops a repeat, since
  // its marker is what the `escalated` check looks for.
  return StallStep{StallStep::Step::kEscalation,
                   "the " + who + " still has no matching verdict for " + head_code(reviewer.sha) + " " +
                       std::to_string(again) + " minutes after the overdue observation (Herdr status: " + *status +
                       "); escalating once to a person with `needs::human`: idle does not prove completion, no session "
                       "was stopped or restarted, the review stays open and a late matching verdict still counts " +
                       escalate_marker,
                   who + " still has no matching verdict " + std::to_string(again) +
                       " minutes after the overdue observation (Herdr status: " + *status +
                       "); the issue is handed to a person and the session was left untouched",
                   std::move(event)};
}

}  // namespace tavrel
