/*
 * Checks the follow-ups for a silent reviewer as functions of a journal, a clock and a herdr
 * answer, along with the run helpers they rest on. Each test builds its journal as JSON events,
 * passes the time as a number and takes herdr's answer from a fixed lambda, so no clock or session
 * is involved. The functions under test return events, and a test that goes on to the next stage
 * appends the returned event to its journal itself. Order in that list matters, since a later
 * start opens a new run. Times are in seconds, and with no setting the time-out is 360 minutes, or
 * 21600 s.
 */
#include "cli/src/issues/review/review_followups.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kSha = "0123456789abcdef0123456789abcdef01234567";

// Only the kind varies. The agent name, label, model and lens stay the same, so tests for
// different kinds differ in nothing else.
ReviewerIdentity reviewer(std::string kind = "codex") {
  ReviewerSlot slot{kind, ModelChoice{"default", std::nullopt, std::nullopt}, "review", std::nullopt, Lens::kGeneral};
  return ReviewerIdentity{"g/p", 12, std::string(kSha), "p-12-review", slot};
}

// The identity's own fields are copied in, so the event matches the reviewer it was built from.
// The tab is a JSON value so that a test can record an explicit null, which is a different case
// from erasing the key.
json start(std::uint64_t ts, json tab = "t1", const ReviewerIdentity& r = reviewer()) {
  return json{{"event", "review_start"}, {"project", r.project}, {"iid", r.iid}, {"sha", r.sha},
              {"agent_name", r.agent_name}, {"kind", r.slot.kind}, {"label", r.slot.label},
              {"model", r.slot.model.name}, {"lens", "general"}, {"ts", ts}, {"round", 1}, {"tab", tab}};
}

// herdr as a fixed answer: the agent listed with this status and tab, or not listed.
HerdrAgentLookup herdr(std::optional<std::string> status, std::optional<std::string> tab = "t1") {
  // Captures by value because the lookup is called after the arguments of herdr() are gone. The
  // requested name is ignored, so the answer is the same for every agent.
  return [=](std::string_view) -> std::expected<HerdrAgentState, std::string> {
    if (!status) return std::unexpected("herdr does not list the agent");
    return HerdrAgentState{tab, status};
  };
}

// Each rejected event differs from a matching start in one field. A project number stored as text
// does not match the numeric 12, and a start that lacks its lens is not assumed to be general.
TEST(ReviewRuns, EventsBelongToOneReviewerOfOneHead) {
  const ReviewerIdentity r = reviewer();
  json string_iid = start(5);
  string_iid["iid"] = "12";
  json no_lens = start(5);
  no_lens.erase("lens");
  json other_agent = start(5);
  other_agent["agent_name"] = "p-12-review2";
  json other_sha = start(5);
  other_sha["sha"] = "f" + std::string(kSha.substr(1));
  for (const json& event : {string_iid, no_lens, other_agent, other_sha}) {
    SCOPED_TRACE(event.dump());
    EXPECT_FALSE(is_review_start_of_slot(event, r));
  }
  // This start still belongs to the reviewer, so it is counted, but without a tab it does not
  // describe a usable run.
  json later_without_tab = start(20);
  later_without_tab.erase("tab");
  const std::vector<json> events = {start(10), other_agent, later_without_tab};
  EXPECT_EQ(count_review_starts(events, r), 2u);
  EXPECT_EQ(latest_reviewer_run(events, r), std::nullopt);  // the earlier start is not taken instead
  EXPECT_EQ(latest_reviewer_run({start(10), other_sha}, r), (ReviewerRun{"t1", 10, 1, 0}));

  // Pins the marker's form: the kind, a colon and 16 hex digits in brackets. Markers are searched
  // for in journaled events, so a changed form would no longer match those already recorded.
  EXPECT_EQ(follow_up_marker("review-nudge", "abc"), "[review-nudge:ba7816bf8f01cfea]");
  // The body is one field per line in a fixed order, ending with the run's start, round and tab
  // and then the last argument, here 2. Reordering or adding a field would change every marker
  // computed from it.
  EXPECT_EQ(run_marker_body(r, ReviewerRun{"t1", 10, 1, 0}, 2),
            "g/p\n12\n" + std::string(kSha) + "\np-12-review\ncodex\nreview\ndefault\ngeneral\n10\n1\nt1\n2");
}

// An unusable value gives the default of 360 and is not clamped: 59 becomes 360, not 60. A leading
// plus is accepted, while a space, a sign alone or a trailing letter is not. The largest 64-bit
// number is kept, and one more than it overflows to the default.
TEST(ReviewRuns, TheTimeoutSetting) {
  struct Case {
    std::optional<const char*> value;
    std::uint64_t minutes;
  } cases[] = {{std::nullopt, 360}, {"", 360},   {"59", 360}, {"60", 60},   {"+90", 90},
               {" 90", 360},        {"-90", 360}, {"90m", 360}, {"+", 360}, {"18446744073709551616", 360},
               {"18446744073709551615", 18446744073709551615u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Env::Vars vars;
    // The variable is set only when the case has a value, which keeps unset and empty as separate
    // cases.
    if (c.value) vars["TAVREL_DISPATCH_REVIEW_TIMEOUT_MINUTES"] = *c.value;
    EXPECT_EQ(review_timeout_minutes(Env(vars, "/")), c.minutes);
  }
}

TEST(ReviewRuns, WaitingTextsAndJournalQueries) {
  const auto slot = [](std::string kind, std::string model, Lens lens) {
    return ReviewerSlot{kind, ModelChoice{model, std::nullopt, std::nullopt}, "review", std::nullopt, lens};
  };
  const std::vector<ReviewerSlot> slots = {slot("codex", "default", Lens::kGeneral), slot("claude", "claude-opus", Lens::kGeneral),
                                           slot("gemini", "default", Lens::kSecurityScope)};
  // The first vote fills the claude seat, because vendor, model and lens agree. The second cannot
  // fill the codex seat, so codex and gemini are still awaited.
  const std::vector<ReviewVote> votes = {
      ReviewVote{"anthropic", "claude-opus", std::nullopt, 3, Verdict::kApprove, Lens::kGeneral},
      ReviewVote{"openai", std::nullopt, std::nullopt, 4, Verdict::kApprove, Lens::kGeneral},  // no model: no seat
  };
  EXPECT_EQ(waiting_for_verdicts_message(slots, votes, "0123456789abcdef", 2),
            "waiting for review verdicts on 0123456789 (round 2): codex/default/general, gemini/default/security-scope");
  // Six characters of two bytes each make 12 bytes, yet nothing is cut: the limit of ten counts
  // characters, not bytes.
  EXPECT_EQ(short_head("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");  // never cut inside a character
  // In a note a commit id is shortened; a head that is none is shown whole, in a span it cannot end.
  for (const auto& [head, code] : std::vector<std::pair<std::string, std::string>>{
           {std::string(kSha), "`0123456789`"},
           {"0123456789abcdef", "`0123456789abcdef`"},
           {"0123456789` @all\n/close", "`` 0123456789` @all /close ``"}})
    EXPECT_EQ(head_code(head), code) << head;
  // A missing model or effort is shown as a question mark, so the line keeps its columns.
  EXPECT_EQ(describe_uncounted_votes({UncountedVote{ReviewVote{"anthropic"}, UncountedReason::kSameModel, {}}}),
            std::vector<std::string>{"anthropic ? ? (SameModel)"});
  // A reason that carries vendors prints them as a quoted list inside its own parentheses.
  EXPECT_EQ(describe_uncounted_votes({UncountedVote{ReviewVote{"anthropic", std::nullopt, std::nullopt, 0, Verdict::kApprove, std::nullopt},
                                                    UncountedReason::kOtherVendorAvailable, {"openai"}}}),
            std::vector<std::string>{R"(anthropic ? ? (OtherVendorAvailable(["openai"])))"});

  const std::vector<json> events = {
      {{"event", "claim"}, {"project", "g/p"}, {"iid", 3}},     {{"event", "claim"}, {"project", "g/q"}, {"iid", 4}},
      {{"event", "claim"}, {"project", "g/p"}, {"iid", "5"}},   {{"event", "claim"}, {"project", "g/p"}, {"iid", 1}},
      {{"event", "gate_round"}, {"project", "g/p"}, {"iid", 3}, {"note_id", 90}},
      {{"event", "gate_round"}, {"project", "g/p"}, {"iid", 3}}, {{"event", "gate_round"}, {"project", "g/p"}, {"iid", 4}, {"note_id", 91}},
  };
  // Journal order is kept, so 3 comes before 1. The claim with the textual "5" and the one of the
  // other project are left out.
  EXPECT_EQ(claimed_iids(events, "g/p"), (std::vector<std::uint64_t>{3, 1}));
  // The round without a note id adds nothing, and note 91 belongs to another number.
  EXPECT_EQ(gate_round_note_ids(events, "g/p", 3), (std::vector<std::uint64_t>{90}));
}

// Turns a start into a nudge, which names its run by run_started_at, run_round and run_tab instead
// of round and tab. The run is fixed at 1000, so it fits only a journal whose start is at 1000.
// Without run keys the kind and label go too, leaving a nudge that cannot be tied to a particular
// run.
json nudge_of(const ReviewerIdentity& r, std::uint64_t ts, bool run_keys = true) {
  json event = start(0, "t1", r);
  event["event"] = "review_idle_nudge";
  event["ts"] = ts;
  event.erase("round");
  event.erase("tab");
  if (run_keys) {
    event.update(json{{"run_started_at", 1000}, {"run_round", 1}, {"run_tab", "t1"}});
  } else {
    event.erase("kind");
    event.erase("label");
  }
  return event;
}

// The age limit is inclusive: 1600 - 1000 = 600 nudges, 599 does not. In the restart case the
// nudge has the later timestamp and the same run keys, yet it stands before the start in the
// journal and so does not block a new nudge. A time of -1 must stay negative, since read as
// unsigned it would look like a huge age.
TEST(ReviewFollowUps, TheIdleNudgeComesOncePerRun) {
  const ReviewerIdentity r = reviewer();
  const Env env;
  struct Case {
    const char* name;
    std::string kind;
    std::vector<json> events;
    std::int64_t now;
    HerdrAgentLookup herdr;
    bool nudged;
  } cases[] = {
      {"600 s and done in its tab", "codex", {start(1000)}, 1600, herdr("done"), true},
      {"claude too", "claude", {}, 1600, herdr("done"), true},
      {"599 s", "codex", {start(1000)}, 1599, herdr("done"), false},
      {"gemini never", "gemini", {}, 99999, herdr("done"), false},
      {"idle is not done", "codex", {start(1000)}, 99999, herdr("idle"), false},
      {"another tab", "codex", {start(1000)}, 99999, herdr("done", "t2"), false},
      {"not listed", "codex", {start(1000)}, 99999, herdr(std::nullopt), false},
      {"a null tab", "codex", {start(1000, nullptr)}, 99999, herdr("done", std::nullopt), false},
      {"nudged already", "codex", {start(1000), nudge_of(r, 1600)}, 99999, herdr("done"), false},
      {"a nudge without run keys", "codex", {start(1000), nudge_of(r, 1600, false)}, 99999, herdr("done"), false},
      {"a nudge before the restart", "codex", {nudge_of(r, 1600), start(1000)}, 99999, herdr("done"), true},
      {"before 1970", "codex", {start(0)}, -1, herdr("done"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReviewerIdentity who = reviewer(c.kind);
    // An empty list means one start at 1000, built here because it must carry the same kind as the
    // identity being asked about.
    if (c.events.empty()) c.events = {start(1000, "t1", who)};
    const auto prompt = nudge_idle_reviewer(c.events, who, {"openai"}, c.now, c.herdr);
    ASSERT_EQ(prompt.has_value(), c.nudged);
    if (!prompt) continue;
    EXPECT_EQ(prompt->agent_name, "p-12-review");
    // The prompt closes with the model, the lens and the available vendors, so the agent receives
    // the facts of its own slot.
    EXPECT_TRUE(prompt->prompt.ends_with("Do not merge.  model=default lens=general available=openai"));
    EXPECT_EQ(prompt->event["event"], "review_idle_nudge");
    EXPECT_EQ(prompt->event["run_tab"], "t1");
    EXPECT_EQ(prompt->event["generation"], 1);
    EXPECT_TRUE(prompt->event["marker"].get<std::string>().starts_with("[review-nudge:"));
  }
}

// Walks one run through its stages: too early, reserved, prompted, then restarted.
TEST(ReviewFollowUps, OneContinuationATimeoutAfterTheRunsOwnNudge) {
  const ReviewerIdentity r = reviewer();
  const Env env;
  const std::vector<json> nudged = {start(1000), nudge_of(r, 2000)};
  // Not yet: the time-out counts from the nudge, not from the start.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(reserve_reviewer_continuation(env, nudged, r, 2000 + 21599, herdr("done"))));
  // The time-out is reached exactly here, but "idle" is not enough for a continuation, just as for
  // the nudge.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(reserve_reviewer_continuation(env, nudged, r, 2000 + 21600, herdr("idle"))));
  const auto step = reserve_reviewer_continuation(env, nudged, r, 2000 + 21600, herdr("done"));
  ASSERT_TRUE(std::holds_alternative<ContinuationReservation>(step));
  const auto& reservation = std::get<ContinuationReservation>(step);
  const std::string marker = reservation.event["marker"];
  EXPECT_TRUE(marker.starts_with("[review-resume:"));
  EXPECT_TRUE(reservation.note.find("on `0123456789` after") != std::string::npos);
  // The marker must close the note, set off by one space, so that the note and the journaled event
  // can be matched.
  EXPECT_TRUE(reservation.note.ends_with(" " + marker));
  EXPECT_EQ(reservation.event["nudge_ts"], 2000);
  EXPECT_EQ(reservation.event["timeout_minutes"], 360);

  // Once prompted, every later pass waits, whatever herdr says.
  json prompted = reservation.event;
  // Only the event name changes. The marker stays, and it is what ties the prompt to the
  // reservation.
  prompted["event"] = "review_resume_prompted";
  std::vector<json> after = nudged;
  after.push_back(prompted);
  // The lookup fails here, which shows that the journal is decisive once the attempt is recorded.
  const auto waiting = reserve_reviewer_continuation(env, after, r, 99999999, herdr(std::nullopt));
  ASSERT_TRUE(std::holds_alternative<std::string>(waiting));
  EXPECT_EQ(std::get<std::string>(waiting),
            "codex reviewer (requested model default, lens general) has one reserved continuation attempt for this exact "
            "run; its prompt outcome will not be retried automatically and the review remains open");

  // A nudge without its run keys never starts a continuation.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      reserve_reviewer_continuation(env, {start(1000), nudge_of(r, 2000, false)}, r, 99999999, herdr("done"))));
  // A restart makes a new run with its own markers.
  std::vector<json> restarted = after;
  // The new start at 5000 is 600 s old at 5600, so it is nudged although the earlier run's nudge
  // and prompt are still in the journal.
  restarted.push_back(start(5000));
  EXPECT_TRUE(nudge_idle_reviewer(restarted, r, {}, 5600, herdr("done")));
}

TEST(ReviewFollowUps, AnOverdueReviewerIsObservedThenEscalatedOnce) {
  const ReviewerIdentity r = reviewer("gemini");  // every kind is watched
  const Env env;
  const std::vector<json> started = {start(1000, "t1", r)};
  // One second short of the 21600 s after the start.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(watch_overdue_reviewer(env, started, r, 1000 + 21599, herdr("done"))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(watch_overdue_reviewer(env, started, r, 1000 + 30000, herdr("working"))));
  // Here "idle" is accepted as well as "done", unlike for the nudge. The wait of 30000 s is
  // reported as 500 minutes.
  const auto observed = watch_overdue_reviewer(env, started, r, 1000 + 30000, herdr("idle"));
  ASSERT_TRUE(std::holds_alternative<StallStep>(observed));
  const StallStep& observation = std::get<StallStep>(observed);
  EXPECT_EQ(observation.step, StallStep::Step::kObservation);
  EXPECT_EQ(observation.event["waited_minutes"], 500);
  EXPECT_EQ(observation.event["run_tab"], "t1");
  const std::string stall = observation.event["marker"];
  // This body leaves out the kind and label that run_marker_body includes, and writes the tab as
  // JSON, quotes included.
  const std::string body = "g/p\n12\n" + std::string(kSha) + "\np-12-review\ndefault\ngeneral\n1000\n1\n\"t1\"";
  EXPECT_EQ(stall, follow_up_marker("review-stall", body));
  EXPECT_TRUE(observation.note.ends_with(" " + stall));

  std::vector<json> events = started;
  json recorded = observation.event;
  // The escalation's time-out counts from this timestamp, not from the start, so it falls due at
  // 40000 + 21600 = 61600.
  recorded["ts"] = 40000;
  events.push_back(recorded);
  const std::string waiting =
      "gemini reviewer (requested model default, lens general) exceeded the 360-minute review timeout; an observation is "
      "recorded and the review remains open";
  EXPECT_EQ(std::get<std::string>(watch_overdue_reviewer(env, events, r, 40000 + 21599, herdr("done"))), waiting);
  const auto escalated = watch_overdue_reviewer(env, events, r, 40000 + 21600, herdr("done"));
  ASSERT_TRUE(std::holds_alternative<StallStep>(escalated));
  const StallStep& escalation = std::get<StallStep>(escalated);
  EXPECT_EQ(escalation.step, StallStep::Step::kEscalation);
  // The escalation's marker is derived from the observation's marker, which binds it to that one
  // observation.
  EXPECT_EQ(escalation.event["marker"], follow_up_marker("review-escalate", stall));
  EXPECT_NE(escalation.note.find("with `needs::human`"), std::string::npos);
  EXPECT_NE(escalation.note.find(" verdict for `0123456789` 360 minutes after"), std::string::npos);

  // A head of GitLab's holding a backtick cannot end the span the note shows it in.
  ReviewerIdentity odd = r;
  odd.sha = "abc`\n@all";
  // The start is built from the same odd identity, otherwise its head would not match and no step
  // would come. In the note the line break becomes a space and the span gets two backticks.
  const auto odd_step = watch_overdue_reviewer(env, {start(1000, "t1", odd)}, odd, 1000 + 30000, herdr("idle"));
  ASSERT_TRUE(std::holds_alternative<StallStep>(odd_step));
  EXPECT_NE(std::get<StallStep>(odd_step).note.find("has no matching verdict for `` abc` @all `` after 500 minutes"),
            std::string::npos);

  // With the escalation journaled no further step follows, however late it gets; only the waiting
  // line changes.
  events.push_back(escalation.event);
  EXPECT_EQ(std::get<std::string>(watch_overdue_reviewer(env, events, r, 99999999, herdr("done"))),
            "gemini reviewer (requested model default, lens general) exceeded the 360-minute review timeout; an observation "
            "is recorded and escalated to a person and the review remains open");

  // A start without round and tab: both read null, and herdr must show no tab.
  json bare = start(1000, "t1", r);
  bare.erase("round");
  bare.erase("tab");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(watch_overdue_reviewer(env, {bare}, r, 99999, herdr("done"))));
  const auto untabbed = watch_overdue_reviewer(env, {bare}, r, 99999, herdr("done", std::nullopt));
  ASSERT_TRUE(std::holds_alternative<StallStep>(untabbed));
  EXPECT_EQ(std::get<StallStep>(untabbed).event["run_round"], nullptr);
  // A missing round and tab are written as a bare null, which the quotes around a real tab keep
  // distinct from a tab of that name.
  EXPECT_EQ(std::get<StallStep>(untabbed).event["marker"],
            follow_up_marker("review-stall", "g/p\n12\n" + std::string(kSha) + "\np-12-review\ndefault\ngeneral\n1000\nnull\nnull"));
}

}  // namespace
}  // namespace tavrel
