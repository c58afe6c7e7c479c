// The merging steps of a `--merge` gate pass against the fake GitLab: which eligible merge
// requests merge under the stop, the breakers, the caps and the one-per-area rule, what each
// merge leaves behind, the hand-backs, the one rebase and re-arm, and the hourly summary note.

#include "cli/src/issues/gate/gate_merge.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/time.hpp"
#include "testing/gate_merge_fixture.hpp"
#include "cli/src/issues/gate/gate_rebase.hpp"
#include "cli/src/issues/gate/gate_summary.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"

namespace tavrel {
namespace {

using namespace gate_testing;
using json = nlohmann::json;
using testing::Reply;

// Reduces a list of outcomes to its iids, for checks where only the choice and the order matter.
json iids_of(const json& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(e["iid"]);
  return out;
}

// By age the order is !19 and !20 (same time, lower iid first), !16, !18, !17. !19 takes the
// bucket without an area, !16 takes portal and !18 miltrane, which leaves !20 and !17 refused in
// that order.
TEST_F(GateMergeTest, OneMergePerAreaOldestFirstEachLeavingNotesAndAChangeEvent) {
  // Given out of age order; the two without an area are one bucket too.
  const std::vector<MergeCandidate> candidates = {
      add(17, "portal", "2027-01-15T07:00:00Z"), add(16, "portal", "2027-01-15T06:00:00Z"),
      add(18, "miltrane", "2027-01-15T06:30:00Z"), add(19, std::nullopt, "2027-01-15T05:00:00Z"),
      add(20, std::nullopt, "2027-01-15T05:00:00Z")};
  // Another user name than the default, to show below that the change event's actor does not
  // follow it.
  env_.set("TAVREL_MERGER_USER", "gate-bot");
  // Three candidates merge, and the loop stops as soon as the budget is reached: with a budget of
  // 3 it would end before !17 and never report its refusal.
  args_.max_in_flight = 5;
  auto outcome = merge(candidates);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->merged, (json{{{"iid", 19}, {"sha", sha_of('a')}, {"merge_sha", "merge-" + sha_of('a')}},
                                   {{"iid", 16}, {"sha", sha_of('a')}, {"merge_sha", "merge-" + sha_of('a')}},
                                   {{"iid", 18}, {"sha", sha_of('a')}, {"merge_sha", "merge-" + sha_of('a')}}}));
  EXPECT_EQ(outcome->refused, (json{{{"iid", 20}, {"reason", "area_in_flight"}}, {{"iid", 17}, {"reason", "area_in_flight"}}}));
  EXPECT_FALSE(outcome->cap);
  // The whole request body is compared, so the judged head has to be in it.
  EXPECT_EQ(gitlab_.merge_puts(kProject, 16), (std::vector<json>{{{"sha", sha_of('a')}, {"should_remove_source_branch", true}}}));
  // A candidate refused for its area is never sent to GitLab.
  EXPECT_TRUE(gitlab_.merge_puts(kProject, 17).empty());

  const auto notes = gitlab_.merge_request_notes(kProject, 16);
  ASSERT_EQ(notes.size(), 1u);
  // The evidence here has neither tier evidence nor rules and there is no intake summary, so none
  // of the optional parts shows up.
  EXPECT_EQ(notes[0], "Merged by the gate: tier 0, reasons checked: " + gate_rules_text(false) +
                          ", review evidence other-vendor (openai gpt-5 general), sha " + sha_of('a'));
  // Issue 6 is the one behind !16. It gets the same text with the merge request's number at the
  // end.
  EXPECT_EQ(gitlab_.notes(kProject, 6).back().value("body", ""), notes[0] + " (!16)");

  // Change events for the two with an area, by the merger whatever its user name; a warning for the other.
  const auto events = journal();
  // Events come in merge order, so [0] is !16 and [1] is !18; !19 merged too but has no area to
  // report under.
  ASSERT_EQ(events.size(), 2u);
  // The message shortens the head to ten characters, while the note above carries it in full.
  EXPECT_EQ(events[0]["_msg"], "MR !16 merged by the gate (tier 0, head aaaaaaaaaa; review evidence other-vendor "
                               "(openai gpt-5 general))");
  for (const char* key : {"kind", "type", "area", "actor", "target", "sha", "review_evidence"})
    EXPECT_TRUE(events[0].contains(key)) << key;
  EXPECT_EQ(events[0]["actor"], "tavrel-merger");
  EXPECT_EQ(events[0]["kind"], "change");
  EXPECT_EQ(events[0]["target"], "MR !16");
  EXPECT_EQ(events[0]["outcome"], "ok");
  EXPECT_FALSE(events[0].contains("no_mutation_files"));
  const auto& relayed = out_->telemetry_events();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[1]["kind"], "change");
  // The relay's copy has the journal's `_msg` under `msg` and no `_time`, as record_run_event
  // leaves it.
  EXPECT_EQ(relayed[1]["msg"], events[1]["_msg"]);
  EXPECT_FALSE(relayed[1].contains("_time"));
  // Comparing the whole list also shows that no note failed to post, since that would have added a
  // warning.
  EXPECT_EQ(out_->warnings(), std::vector<std::string>{"no change event for !19: its issue has no owner:: label"});
}

// Nothing of portal merged, yet !17 is turned away: the attempt on !16 has taken the area for this
// pass.
TEST_F(GateMergeTest, ARefusedMergeKeepsItsAreaAttemptedAndGivesGitLabsReason) {
  const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z"),
                                                  add(17, "portal", "2027-01-15T07:00:00Z")};
  // 409 is among the statuses merge_eligible treats as a refusal of one merge request, so the call
  // succeeds and reports it.
  gitlab_.fault("PUT", "/merge_requests/16/merge", Reply{409, R"({"message":"SHA does not match HEAD"})"});
  auto outcome = merge(candidates);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->merged, json::array());
  EXPECT_EQ(outcome->refused, (json{{{"iid", 16}, {"reason", "merge_refused: SHA does not match HEAD"}},
                                    {{"iid", 17}, {"reason", "area_in_flight"}}}));
  // after_merge runs only on a 2xx answer, so a refused merge writes no change event.
  EXPECT_TRUE(journal().empty());
}

TEST_F(GateMergeTest, TheStopTheBreakersAndTheBlockersHoldBackBeforeAnyRequest) {
  auto blocked = add(18, "miltrane", "2027-01-15T06:00:00Z");
  // Two blockers, to show that only the first is quoted in the reason.
  blocked.merge_blockers = {{"draft", "the merge request is a draft"}, {"conflicts", "x"}};
  auto not_eligible = add(19, "corvexa", "2027-01-15T06:00:00Z");
  // A candidate that is not eligible is passed over silently: !19 appears in none of the expected
  // lists.
  not_eligible.eligible = false;
  const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z"), blocked, not_eligible};
  WatchRecord watch;
  // Only portal has an open breaker; the 2 is its count of reverts and is repeated in the reason.
  watch.breakers = {{"portal", 2}};
  auto outcome = merge(candidates, watch);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->refused, (json{{{"iid", 16}, {"reason", "breaker_open(portal, 2)"}},
                                    {{"iid", 18}, {"reason", "draft: the merge request is a draft"}}}));
  // A stop outranks both the breaker and the blockers, so the same two candidates now give the
  // stop as their reason.
  watch.stop = "main_red";
  outcome = merge(candidates, watch);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->refused, (json{{{"iid", 16}, {"reason", "main_red"}}, {{"iid", 18}, {"reason", "main_red"}}}));
  // With every candidate held back the function returns before it counts the recent merges, so not
  // even that read is sent.
  EXPECT_TRUE(gitlab_calls().empty());

  // Automerge not on: nothing at all.
  outcome = merge_eligible(context(GateSwitch::kUnknown), candidates, watch);
  ASSERT_TRUE(outcome);
  // The stop is still set, but the switch is looked at first, so there is not even a refusal to
  // report.
  EXPECT_EQ(outcome->refused, json::array());
}

// When the budget ends the loop, the remaining candidate is neither merged nor refused. That is
// why the cases that merge only !16 expect an empty refusal list, while the stop lists both.
TEST_F(GateMergeTest, TheInFlightSlotsAndThePerHourCapBoundTheMerges) {
  struct Case {
    std::string name;
    // In the last case 3 slots are free but 3 per hour less 2 already merged leaves a budget of 1.
    // In the fourth, 2 of 2 is reached and nothing is tried. A maximum of 0 per hour is no cap.
    std::uint64_t waiting, max_in_flight, max_per_hour, merged_by_merger;
    json merged;
    json refused;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> cap;
  } cases[] = {
      {"waiting_main lifted below the in-flight cap: one slot", 1, 2, 0, 0, json{16}, json::array(), std::nullopt},
      {"waiting_main at the in-flight cap holds all", 1, 1, 0, 0, json::array(),
       json{{{"iid", 16}, {"reason", "waiting_main"}}, {{"iid", 17}, {"reason", "waiting_main"}}}, std::nullopt},
      {"no slot left still merges one", 0, 0, 0, 0, json{16}, json::array(), std::nullopt},
      {"the cap reached", 0, 3, 2, 2, json::array(), json::array(), std::pair<std::uint64_t, std::uint64_t>{2, 2}},
      {"the cap leaves one", 0, 3, 3, 2, json{16}, json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a project of its own, named by its index, so that merges recorded for one
    // case do not count toward the cap of the next.
    project_ = "g/cap" + std::to_string(&c - cases);
    const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z"),
                                                    add(17, "miltrane", "2027-01-15T07:00:00Z")};
    // These are the merges the cap counts; their iids start at 40 to stay clear of the two
    // candidates.
    for (std::uint64_t i = 0; i < c.merged_by_merger; ++i) add_recent_merge(40 + i, "tavrel-merger");
    add_recent_merge(50, "ann");  // a person's merge never counts
    WatchRecord watch;
    watch.value = {{"waiting_main", json::array()}};
    for (std::uint64_t i = 0; i < c.waiting; ++i) watch.value["waiting_main"].push_back({{"iid", 30 + i}});
    // The stop is set whenever something waits, so merge_eligible itself has to decide whether the
    // in-flight maximum leaves room to lift it: yes for 1 of 2, no for 1 of 1.
    if (c.waiting) watch.stop = "waiting_main";
    args_.max_in_flight = c.max_in_flight;
    args_.max_per_hour = c.max_per_hour;
    auto outcome = merge(candidates, watch);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(iids_of(outcome->merged), c.merged);
    EXPECT_EQ(outcome->refused, c.refused);
    // The pair is set only when the cap ended the pass; a cap that merely narrowed the budget
    // leaves it empty.
    EXPECT_EQ(outcome->cap, c.cap);
  }
}

TEST_F(GateMergeTest, RecentMergesThatCannotBeCountedMergeNothing) {
  // Read as "no merge in the last hour", an answer that is no list would lift the per-hour cap.
  const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z")};
  // Two merges against a maximum of 2: had the list been readable, the cap would have held, so a
  // merge here could only come from a wrong count of zero.
  for (int i = 0; i < 2; ++i) add_recent_merge(40 + i, "tavrel-merger");
  args_.max_per_hour = 2;
  // The status is 200 and only the shape is wrong, so checking the status alone would not catch
  // it.
  gitlab_.fault("GET", "/merge_requests", Reply{200, R"({"message":"moved"})"});
  auto outcome = merge(candidates);
  ASSERT_FALSE(outcome) << "merged: " << iids_of(outcome->merged).dump();
  EXPECT_EQ(outcome.error().message, "GitLab: /merge_requests did not answer a list");
  EXPECT_EQ(outcome.error().code, 7);
}

// The same status has two results: after a merge it becomes a refusal that keeps the merged list,
// and with nothing merged it becomes the error of the call.
TEST_F(GateMergeTest, AnUnexpectedStatusFailsTheFirstMergeAndEndsTheLaterOnes) {
  const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z"),
                                                  add(17, "miltrane", "2027-01-15T07:00:00Z")};
  // Two slots, so that the loop gets as far as !17 after merging !16.
  args_.max_in_flight = 2;
  gitlab_.fault("PUT", "/merge_requests/17/merge", Reply{500, "{}"});
  auto outcome = merge(candidates);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(iids_of(outcome->merged), json{16});
  // The reason is built from the error's message, prefixed so that it differs from a refusal
  // GitLab gave on purpose.
  EXPECT_EQ(outcome->refused, (json{{{"iid", 17}, {"reason", "merge_error: GitLab answered 500 for /merge_requests/17/merge"}}}));

  // Now the older !16 fails first. The outcome starts empty on each call, so the merge of the
  // first call does not count and the error is returned.
  gitlab_.fault("PUT", "/merge_requests/16/merge", Reply{500, "{}"});
  outcome = merge(candidates);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "GitLab answered 500 for /merge_requests/16/merge");
  EXPECT_EQ(outcome.error().code, 7);
}

// The cases follow the lookup order: merge sha, squash sha when the former is missing, and the
// head when the merge sha is empty or when neither key gives a text.
TEST_F(GateMergeTest, TheMergeShaAndTheReadyTimeComeFromGitLabsAnswers) {
  struct Case {
    std::string answer;
    std::string merge_sha;
  } cases[] = {
      {R"({"merge_commit_sha":"m1","squash_commit_sha":"s1"})", "m1"},
      {R"({"squash_commit_sha":"s1"})", "s1"},
      {R"({"merge_commit_sha":"","squash_commit_sha":"s1"})", sha_of('a')},
      {R"({"merge_commit_sha":7})", sha_of('a')},
  };
  // Two additions and one removal: the later addition at 07:00 must win, and the removal at 07:30
  // must not count.
  gitlab_.add_label_event(kProject, 6, {{"action", "add"}, {"label", {{"name", "agent::ready"}}}, {"created_at", "2027-01-15T05:00:00Z"}});
  gitlab_.add_label_event(kProject, 6, {{"action", "add"}, {"label", {{"name", "agent::ready"}}}, {"created_at", "2027-01-15T07:00:00Z"}});
  gitlab_.add_label_event(kProject, 6, {{"action", "remove"}, {"label", {{"name", "agent::ready"}}}, {"created_at", "2027-01-15T07:30:00Z"}});
  // One hour after the later addition, which gives the 3600 seconds expected below; measured from
  // the first it would be 10800.
  clock_.set_unix_seconds(*parse_rfc3339_seconds("2027-01-15T08:00:00Z"));
  const auto candidate = add(16, "portal", "2027-01-15T06:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    gitlab_.fault("PUT", "/merge_requests/16/merge", Reply{200, c.answer});
    auto outcome = merge({candidate});
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->merged[0]["merge_sha"], c.merge_sha);
  }
  // The loop event goes to a spool file, not to the journal, so it is read back from there.
  const auto spool = resolve_loop_metrics_spool_path(*env_snapshot_);
  ASSERT_TRUE(spool);
  const auto loop_events = read_lines(*spool / "events.jsonl");
  ASSERT_FALSE(loop_events.empty());
  // Each case merged once and added an event; the first one is enough for the fields they share.
  EXPECT_EQ(loop_events[0]["type"], "merge");
  EXPECT_EQ(loop_events[0]["issue"], 6);
  EXPECT_EQ(loop_events[0]["area"], "portal");
  EXPECT_EQ(loop_events[0]["ready_to_main_s"], 3600);

  // Without the label events the duration is unknown: the merge still succeeds and its event
  // carries null rather than 0.
  gitlab_.fault("GET", "/issues/6/resource_label_events", Reply{404, "{}"});
  ASSERT_TRUE(merge({candidate}));
  EXPECT_TRUE(read_lines(*spool / "events.jsonl").back()["ready_to_main_s"].is_null());
}

// In the third case the missing check reads "none" but the missing scope "?", the number 3 among
// the rules is skipped, and the two deferred files appear only as a count. The last case has a
// check, but nothing is shown because tier evidence is not required.
TEST(GateMergeTexts, TheEvidenceTextNamesEachPartThatApplies) {
  struct Case {
    std::string name;
    json evidence;
    std::string text;
  } cases[] = {
      {"nothing known", json::object(), "review evidence ? ()"},
      {"two counted, one with gaps",
       {{"review_evidence", "other-vendor"},
        {"counted", {{{"vendor", "openai"}, {"model", "gpt-5"}, {"lens", "general"}}, {{"vendor", "google"}, {"model", nullptr}}}}},
       "review evidence other-vendor (openai gpt-5 general; google ? ?)"},
      {"tier evidence, deferred mutation, no-mutation files and rules",
       {{"review_evidence", "x"},
        {"tier_evidence", {{"required", true}, {"mutation", "passed"}, {"deferred", {"a.cpp", "b.cpp"}}}},
        {"no_mutation_files", {"c.cpp", "d.cpp"}},
        {"rules", {"size", 3, "scope"}}},
       "review evidence x (); check none, mutation testing passed, scope ?; mutation testing deferred to the milestone "
       "hardening run for 2 file(s); no mutation job covers `c.cpp`, `d.cpp`: merged on weaker evidence (no-mutation); "
       "rule applied: size; scope"},
      {"tier evidence not required", {{"tier_evidence", {{"required", false}, {"check", "ok"}}}}, "review evidence ? ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_merge_evidence(c.evidence), c.text) << c.name;
  // Pins the length of the pipeline form, so that any change of its wording has to be made here on
  // purpose.
  EXPECT_EQ(gate_rules_text(false).size(), 310u);
  // The text looked for ends in the rule that follows, which shows that the local wording replaces
  // the pipeline one in its place.
  EXPECT_NE(gate_rules_text(true).find("a valid local verify stamp of the head and no failed pipeline on it (local delivery), up to date"),
            std::string::npos);
}

// The cases cover each fallback: `error` alone, `message` before `error`, a `message` that is a
// list, an answer that is no object, and a status without a standard phrase.
TEST(GateMergeTexts, ARefusalCarriesGitLabsReasonButNoTokenOrQuery) {
  // The token given here is the one the last case puts into GitLab's message. There it has to come
  // out as ***, and the URL has to end before its "?", with the word after the query kept.
  const GitLabApi api{"https://gitlab.lab.test/api/v4", "g%2Fp", "glpat-merger-Zz9", nullptr};
  struct Case {
    std::uint16_t status;
    json answer;
    std::string text;
  } cases[] = {
      {403, {{"error", "insufficient_scope"}}, "GitLab answered 403 Forbidden: insufficient_scope"},
      {404, {{"message", "404 Not found"}, {"error", "x"}}, "GitLab answered 404 Not Found: 404 Not found"},
      {405, {{"message", {"a list"}}}, "GitLab answered 405 Method Not Allowed: no reason given"},
      {409, "not an object", "GitLab answered 409 Conflict: no reason given"},
      {599, {{"message", "busy"}}, "GitLab answered 599 <unknown status code>: busy"},
      {422, {{"message", "token glpat-merger-Zz9 at https://gitlab.lab.test/x?private_token=abc&y=1 refused"}},
       "GitLab answered 422 Unprocessable Entity: token *** at https://gitlab.lab.test/x refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(gitlab_refusal_text(api, c.status, c.answer), c.text) << c.status;
}

TEST(GateMergeTexts, TheRunKeepsAtMostItsCapOfEventsForTheRelay) {
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  // One event more than the list holds. Numbers 0 to 499 fill it and number 500 is dropped.
  for (int i = 0; i < 501; ++i) record_run_event(out, {{"_time", "t"}, {"_msg", std::to_string(i)}, {"kind", "change"}});
  ASSERT_EQ(out.telemetry_events().size(), 500u);
  // The last entry being 499 shows that the newest is dropped, not the oldest; the exact
  // comparison also shows `_time` gone and `_msg` renamed.
  EXPECT_EQ(out.telemetry_events().back(), (json{{"msg", "499"}, {"kind", "change"}}));
}

// All four candidates share one area, yet three are handed back: the one-per-area rule of merging
// does not limit hand-backs.
TEST_F(GateMergeTest, HandBacksComeFirstInThePassOrderWhateverElseThePassDid) {
  auto a = add(16, "portal", "2027-01-15T06:00:00Z");
  a.plan = GateAction{GateActionKind::kSendBack, "rebase_conflict", "CONFLICT (content): a.txt"};
  auto b = add(17, "portal", "2027-01-15T06:00:00Z");
  // A plan with no code of its own; the hand-back is expected to report it as "re_review".
  b.plan = GateAction{GateActionKind::kReReview, "", ""};
  auto c = add(18, "portal", "2027-01-15T06:00:00Z");
  c.plan = GateAction{GateActionKind::kSendBack, "merge_commits_in_branch", ""};
  auto d = add(19, "portal", "2027-01-15T06:00:00Z");
  // The rebase is planned but must not happen under the local delivery set below.
  d.plan = GateAction{GateActionKind::kRebase, "", ""};
  args_.delivery = DeliveryMode::kLocal;
  json refused = json::array();
  // The fourth argument lets the pass move forward; a later test passes false for a pass in which
  // something merged.
  auto outcome = rebase_and_rearm(context(), {a, b, c, d}, {}, true, refused);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->sent_back, (json{{{"iid", 16}, {"issue", 6}, {"reason", "rebase_conflict"}},
                                      {{"iid", 17}, {"issue", 7}, {"reason", "re_review"}},
                                      {{"iid", 18}, {"issue", 8}, {"reason", "merge_commits_in_branch"}}}));
  EXPECT_EQ(outcome->rebased, json::array());  // the local delivery option rebases nothing
  // The plan's text is quoted after "GitLab said:", followed by the instructions to the author.
  const std::string first = gitlab_.notes(kProject, 6).back().value("body", "");
  EXPECT_TRUE(first.starts_with("Gate: sent back to the author (rebase_conflict): !16: the server-side rebase onto main "
                                "conflicted. GitLab said: CONFLICT (content): a.txt\n\nDo not merge main"))
      << first;
  EXPECT_TRUE(first.ends_with("close the old merge request !16 with a note that links the new one."));
  // This plan carries no text, so the reason is followed directly by the instructions, without a
  // "GitLab said" part.
  EXPECT_TRUE(gitlab_.notes(kProject, 8).back().value("body", "").starts_with(
      "Gate: sent back to the author (merge_commits_in_branch): !18: the branch of the merge request contains merge "
      "commits, so it cannot be rebased onto main.\n\n"));
  // Each hand-back moves its issue from review back to work: the one label must be on and the
  // other off.
  for (std::uint64_t issue : {6, 7, 8}) {
    const json labels = gitlab_.issue_now(kProject, issue)["labels"];
    EXPECT_NE(std::find(labels.begin(), labels.end(), "agent::working"), labels.end()) << issue;
    EXPECT_EQ(std::find(labels.begin(), labels.end(), "agent::review"), labels.end()) << issue;
  }
}

// !16 is older but its area has an open breaker, so the single rebase goes to !17. The planned
// re-arm of !18 does not happen in the same pass either.
TEST_F(GateMergeTest, OneRebaseIsMarkedFirstThenArmedOnTheNewHead) {
  auto a = add(16, "portal", "2027-01-15T05:00:00Z");
  a.plan = GateAction{GateActionKind::kRebase, "", ""};
  auto b = add(17, "miltrane", "2027-01-15T06:00:00Z");
  b.plan = GateAction{GateActionKind::kRebase, "", ""};
  // A tier of its own, so that the note on the armed merge request can be seen to quote it.
  b.tier = 3;
  auto c = add(18, "corvexa", "2027-01-15T04:00:00Z");
  c.plan = GateAction{GateActionKind::kRearm, "", ""};
  c.head_pipeline = 180;
  // The first two reads still show the rebase running and the third shows the new head, which
  // accounts for the three GETs and two pauses checked below.
  gitlab_.set_rebase_result(kProject, 17, sha_of('n'), 2);
  // The new head carries the change that was judged on the old one.
  same_change(sha_of('a'), sha_of('n'));
  WatchRecord watch;
  watch.breakers = {{"portal", 2}};
  json refused = json::array();
  auto outcome = rebase_and_rearm(context(), {a, b, c}, watch, true, refused);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The entry for a rebase carries the head it started from; the new head is in the `armed` entry,
  // next to the old one as `from`.
  EXPECT_EQ(outcome->rebased, (json{{{"iid", 17}, {"sha", sha_of('a')}}}));
  ASSERT_EQ(outcome->armed.size(), 1u);
  EXPECT_EQ(outcome->armed[0]["sha"], sha_of('n'));
  EXPECT_EQ(outcome->armed[0]["from"], sha_of('a'));
  EXPECT_EQ(outcome->armed[0]["rearm"], false);
  EXPECT_EQ(outcome->armed[0]["merge_when_pipeline_succeeds"], true);
  // The candidate behind the open breaker is left alone without being reported as refused.
  EXPECT_EQ(refused, json::array());
  // The marker note before the rebase, the new head before the arm, at most 5 s between reads.
  std::vector<std::string> calls;
  // Only calls on !17 itself are kept, so the reads that compare the two heads do not show up in
  // the list.
  for (const auto& call : gitlab_calls())
    if (call.find("/merge_requests/17") != std::string::npos) calls.push_back(call);
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /merge_requests/17/notes", "PUT /merge_requests/17/rebase",
                                             "GET /merge_requests/17", "GET /merge_requests/17", "GET /merge_requests/17",
                                             "PUT /merge_requests/17/merge", "POST /merge_requests/17/notes"}));
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));
  // Arming uses the merge endpoint too; `merge_when_pipeline_succeeds` makes the difference, and
  // the sha must be the head after the rebase.
  EXPECT_EQ(gitlab_.merge_puts(kProject, 17).back(),
            (json{{"sha", sha_of('n')}, {"merge_when_pipeline_succeeds", true}, {"should_remove_source_branch", true}}));
  const auto notes = gitlab_.merge_request_notes(kProject, 17);
  // The marker names the old head, which ties the one allowed attempt to it.
  EXPECT_EQ(notes[0], "<!-- gate-rebase from=" + sha_of('a') + " -->\nGate: asking GitLab to rebase head " + sha_of('a') +
                          " onto main, once: if the head does not move, the gate stops with rebase_no_progress");
  EXPECT_TRUE(notes[1].starts_with("Auto-merge armed by the gate after its rebase: tier 3, reasons checked: "));
  const auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  // `via` tells an armed merge from one the gate has carried out, as after_merge does not set it.
  EXPECT_EQ(events[0]["via"], "armed");
  EXPECT_EQ(events[0]["outcome"], "ok");
  EXPECT_EQ(events[0]["actor"], "tavrel-merger");
  EXPECT_EQ(events[0]["sha"], sha_of('n'));

  // Something merged in this pass: nothing moves forward.
  refused = json::array();
  // Same candidates and same watch; only the fourth argument differs, so it alone keeps the rebase
  // and the arming from happening.
  outcome = rebase_and_rearm(context(), {a, b, c}, watch, false, refused);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->rebased, json::array());
  EXPECT_EQ(outcome->armed, json::array());
}

// Auto-merge is armed after a rebase only on a head whose diff against main is the judged one and
// that sits on main's head, and only for an issue whose approval the assessment read: a push
// during the rebase's wait (another change, or the judged one on the old base), a head that cannot
// be compared, or an unapproved issue is refused and nothing is armed.
TEST_F(GateMergeTest, OnlyTheJudgedChangeOfAnApprovedIssueIsArmedAfterTheRebase) {
  // A case varies three things: the diff of the new head, its merge base and the approval. Only
  // the first case leaves all three in order and is armed.
  struct Case {
    const char* name;
    std::string new_diff;  // the new head's changed line; empty: it cannot be compared
    bool approved;
    std::string refusal;  // empty: armed on the new head
    bool rebased;
    std::string new_base = "";  // the new head's merge base; empty: main's head, as the rebase left it
  } cases[] = {
      {"the same change", "+new", true, "", true},
      {"the judged change pushed on the old base during the wait", "+new", true,
       "auto_merge_not_armed: the new head " + sha_of('n') + " does not sit on the head of main (base-" +
           sha_of('n').substr(0, 8) + "); a later pass judges it",
       true, "base-" + sha_of('a').substr(0, 8)},
      {"a push during the wait", "+planted", true,
       "auto_merge_not_armed: the new head " + sha_of('n') +
           " does not carry the judged change (its diff against main differs, or cannot be compared); a later pass "
           "judges it",
       true},
      {"the judged lines among context main changed", "+new\n a line main wrote next to it", true,
       "auto_merge_not_armed: the new head " + sha_of('n') +
           " does not carry the judged change (its diff against main differs, or cannot be compared); a later pass "
           "judges it",
       true},
      {"a head that cannot be compared", "", true,
       "auto_merge_not_armed: the new head " + sha_of('n') +
           " does not carry the judged change (its diff against main differs, or cannot be compared); a later pass "
           "judges it",
       true},
      {"an issue nobody approved", "+new", false,
       "auto_merge_not_armed: ready_not_approved: agent::ready set by u9 (access 30), Maintainer (40) needed", false},
  };
  // Every case takes a new iid, so notes, rebases and merge requests of an earlier case cannot
  // affect the checks of a later one.
  std::uint64_t iid = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidate = add(iid, "portal", "2027-01-15T05:00:00Z");
    candidate.plan = GateAction{GateActionKind::kRebase, "", ""};
    // The missing approval arrives as a merge blocker. It is found before the rebase is asked for,
    // which is why this is the only case that rebases nothing.
    if (!c.approved)
      candidate.merge_blockers.push_back(
          {"ready_not_approved", "agent::ready set by u9 (access 30), Maintainer (40) needed"});
    gitlab_.set_rebase_result(kProject, iid, sha_of('n'));
    // The judged head always has the same diff; what varies is what the new head answers on the
    // next line.
    compare_answer(sha_of('a'), "+new");
    compare_answer(sha_of('n'), c.new_diff, c.new_base);
    // Main's head is the base derived from the new head. The second case overrides its base with
    // the one of the old head, so the diff matches and only the base gives it away.
    main_at("base-" + sha_of('n').substr(0, 8));
    json refused = json::array();
    auto outcome = rebase_and_rearm(context(), {candidate}, {}, true, refused);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->rebased.size(), c.rebased ? 1u : 0u);
    if (c.refusal.empty()) {
      EXPECT_EQ(refused, json::array());
      ASSERT_EQ(outcome->armed.size(), 1u);
      EXPECT_EQ(outcome->armed[0]["sha"], sha_of('n'));
    } else {
      EXPECT_EQ(refused, (json{{{"iid", iid}, {"reason", c.refusal}}}));
      EXPECT_EQ(outcome->armed, json::array());
      // Besides the reported reason, no merge request may have been sent at all: arming would have
      // been such a PUT.
      EXPECT_TRUE(gitlab_.merge_puts(kProject, iid).empty());
    }
    ++iid;
  }
}

// The first four cases with a stop, a veto, a cap or an unfinished rebase end as "not armed"
// without a request to arm; the last sends that request and GitLab turns it down.
TEST_F(GateMergeTest, WhatKeepsAutoMergeOffIsARefusal) {
  auto rebase = add(16, "portal", "2027-01-15T05:00:00Z");
  rebase.plan = GateAction{GateActionKind::kRebase, "", ""};
  auto rearm = add(17, "miltrane", "2027-01-15T06:00:00Z");
  rearm.plan = GateAction{GateActionKind::kRearm, "", ""};
  // The pipeline number goes into the marker of the note checked at the end.
  rearm.head_pipeline = 170;
  auto armed_elsewhere = add(18, "corvexa", "2027-01-15T06:00:00Z");
  // Already armed, so it takes a place under the cap: two recent merges and this one make the "3
  // of 3" in the refusal.
  armed_elsewhere.merge_when_pipeline_succeeds = true;
  auto vetoed = rebase;
  // A copy of the first candidate, so only the veto window differs.
  vetoed.veto_window = true;
  // A merge request GitLab no longer shows after its rebase has no new head to arm.
  auto gone = add(19, "lab", "2027-01-15T07:00:00Z");
  gone.plan = GateAction{GateActionKind::kRebase, "", ""};
  struct Case {
    std::string name;
    std::vector<MergeCandidate> candidates;
    std::optional<std::string> stop;
    std::uint64_t max_per_hour;
    std::string refusal;
    std::optional<Reply> arm_fault;
  } cases[] = {
      {"the watch's stop", {rebase}, "waiting_main", 0, "auto_merge_not_armed: waiting_main", std::nullopt},
      {"the veto window", {vetoed}, std::nullopt, 0, "auto_merge_not_armed: veto_window", std::nullopt},
      {"the cap counts what is armed already", {rebase, armed_elsewhere}, std::nullopt, 3,
       "auto_merge_not_armed: cap (3 of 3 per hour)", std::nullopt},
      {"a head that never moves", {rebase}, std::nullopt, 0,
       "auto_merge_not_armed: the rebase did not finish with a new head", std::nullopt},
      {"a merge request gone after its rebase", {gone}, std::nullopt, 0,
       "auto_merge_not_armed: the rebase did not finish with a new head", std::nullopt},
      {"a re-arm GitLab refuses", {rearm}, std::nullopt, 0, "auto_merge_refused: 405 Method Not Allowed",
       Reply{405, R"({"message":"405 Method Not Allowed"})"}},
  };
  // Two merges by the merger in the last hour. They matter only to the case with a maximum of 3,
  // as the others run with 0, which is no cap.
  add_recent_merge(40, "tavrel-merger");
  add_recent_merge(41, "tavrel-merger");
  gitlab_.set_rebase_result(kProject, 16, sha_of('n'), 100);  // still rebasing on every read
  // Every read of !19 fails, so its rebase ends in the same refusal as a head that never moves.
  gitlab_.fault("GET", "/merge_requests/19", Reply{404, R"({"message":"404 Not Found"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRecord watch;
    watch.stop = c.stop;
    args_.max_per_hour = c.max_per_hour;
    if (c.arm_fault) gitlab_.fault("PUT", "/merge_requests/17/merge", *c.arm_fault);
    json refused = json::array();
    auto outcome = rebase_and_rearm(context(), c.candidates, watch, true, refused);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(refused, (json{{{"iid", c.candidates[0].iid}, {"reason", c.refusal}}}));
    EXPECT_EQ(outcome->armed, json::array());
  }
  // The re-arm tells why on its merge request, after its marker; the wait was ten reads, nine pauses.
  EXPECT_EQ(gitlab_.merge_request_notes(kProject, 17),
            (std::vector<std::string>{"<!-- gate-arm sha=" + sha_of('a') + " pipeline=170 -->\nGate: auto-merge not armed "
                                      "again on head " + sha_of('a') + ": GitLab said 405 Method Not Allowed; the gate "
                                      "tries again only on a new pipeline or head"}));
  // The pauses are summed over the whole table, so nine means that only the head that never moves
  // was waited for.
  EXPECT_EQ(clock_.sleeps().size(), 9u);
}

// Three failures with growing effect: a 403 is a refusal and the call succeeds, a 502 is the error
// of the call, and a marker that cannot be posted stops it before the rebase.
TEST_F(GateMergeTest, ARebaseGitLabRefusesEndsTheStepAndAnotherStatusFailsIt) {
  auto a = add(16, "portal", "2027-01-15T05:00:00Z");
  a.plan = GateAction{GateActionKind::kRebase, "", ""};
  gitlab_.fault("PUT", "/merge_requests/16/rebase", Reply{403, R"({"message":"403 Forbidden"})"});
  json refused = json::array();
  auto outcome = rebase_and_rearm(context(), {a}, {}, true, refused);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(refused, (json{{{"iid", 16}, {"reason", "rebase_refused: 403 Forbidden"}}}));
  // A rebase GitLab refused is not listed as done, so a report on the pass does not claim it.
  EXPECT_EQ(outcome->rebased, json::array());

  gitlab_.fault("PUT", "/merge_requests/16/rebase", Reply{502, "{}"});
  outcome = rebase_and_rearm(context(), {a}, {}, true, refused);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "GitLab answered 502 for /merge_requests/16/rebase");
  // A marker that cannot be posted asks for no rebase at all.
  gitlab_.fault("POST", "/merge_requests/16/notes", Reply{500, "{}"});
  // The number of calls so far, to look only at those the last run adds.
  const auto before = gitlab_calls().size();
  outcome = rebase_and_rearm(context(), {a}, {}, true, refused);
  ASSERT_FALSE(outcome);
  const auto calls = gitlab_calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"POST /merge_requests/16/notes"}));
}

TEST(GateSummary, TheSummaryListsEachCodeOnceAndItsDigestIgnoresTheCount) {
  // Given out of order and with !12 twice, to show that numbers are sorted and listed once under
  // each reason.
  const std::vector<GateBlocked> blocked = {{40, {"too_large", "veto_window"}}, {12, {"too_large"}}, {12, {"too_large"}}};
  const auto summary = build_hourly_summary(blocked, 3);
  EXPECT_EQ(summary.body, "<!-- gate-summary digest=" + summary.digest +
                              " -->\nMerge gate summary (hourly, only when it changes)\n\nOpen bot merge requests by "
                              "blocking reason:\n- too_large: !12, !40\n- veto_window: !40\n\nMerged by the gate in the "
                              "last hour: 3\n");
  EXPECT_EQ(summary.digest.size(), 12u);
  // The digest stands for what is blocked, not for how much was merged, so a merge alone does not
  // make the summary count as changed.
  EXPECT_EQ(build_hourly_summary(blocked, 0).digest, summary.digest);
  // Dropping one reason of one merge request is enough to change the digest.
  EXPECT_NE(build_hourly_summary({{40, {"too_large"}}}, 3).digest, summary.digest);
  EXPECT_TRUE(build_hourly_summary({}, 0).body.find("No open bot merge request is blocked.\n") != std::string::npos);

  // 00:01:00 after the epoch is 60 seconds. The second body has extra blanks, a carriage return
  // and no closing mark and must still parse; without a digest or with an unreadable time there is
  // no summary.
  struct Case {
    json note;
    std::optional<std::pair<std::uint64_t, std::string>> parsed;
  } cases[] = {
      {{{"body", "<!-- gate-summary digest=abc -->\nx"}, {"created_at", "1970-01-01T00:01:00Z"}}, std::pair<std::uint64_t, std::string>{60, "abc"}},
      {{{"body", "<!-- gate-summary  digest= abc \r\nx"}, {"created_at", "1970-01-01T00:01:00Z"}}, std::pair<std::uint64_t, std::string>{60, "abc"}},
      {{{"body", "<!-- gate-summary -->"}, {"created_at", "1970-01-01T00:01:00Z"}}, std::nullopt},
      {{{"body", "<!-- gate-summary digest=abc -->"}, {"created_at", "yesterday"}}, std::nullopt},
      {{{"body", "Merge gate summary"}, {"created_at", "1970-01-01T00:01:00Z"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_summary_note(c.note), c.parsed) << c.note.dump();
}

TEST_F(GateMergeTest, TheHourlySummaryIsPostedOnlyWhenThePictureChangedAndAnHourPassed) {
  // Issue 76, as the posted text and the faulted path below show.
  gitlab_.add_issue(kProject, kGateSummaryIssue, {{"title", "gate summary"}});
  const json merger = {{"id", 300}, {"username", "tavrel-merger"}};
  auto notes_on_summary = [&] { return gitlab_.notes(kProject, kGateSummaryIssue).size(); };
  std::string text;
  keep_hourly_summary(context(), {}, text);
  EXPECT_EQ(notes_on_summary(), 0u);  // first ever, nothing blocked

  // Two notes that must not pass for the last summary: one by the merger without a digest, and one
  // with a digest by somebody else.
  gitlab_.add_note(kProject, kGateSummaryIssue,
                   {{"body", "<!-- gate-summary -->"}, {"author", merger}, {"created_at", "2027-01-15T08:00:00Z"}});
  gitlab_.add_note(kProject, kGateSummaryIssue, {{"body", "<!-- gate-summary digest=zzz -->"},
                                                 {"author", {{"username", "ann"}}}, {"created_at", "2027-01-15T08:00:00Z"}});
  const std::vector<GateBlocked> blocked = {{16, {"too_large"}}};
  keep_hourly_summary(context(), blocked, text);  // a note of another form by the merger is not a summary
  EXPECT_EQ(text, "summary posted on #76\n");
  // The two notes added above and the new summary.
  ASSERT_EQ(notes_on_summary(), 3u);
  const json posted = gitlab_.notes(kProject, kGateSummaryIssue).back();
  EXPECT_EQ(posted.value("body", ""), build_hourly_summary(blocked, 0).body);

  // The fake dates what it is sent long ago: the merger's summary of now stands in for it.
  gitlab_.add_note(kProject, kGateSummaryIssue, {{"body", build_hourly_summary(blocked, 0).body},
                                                 {"author", merger}, {"created_at", format_unix_time(clock_.unix_seconds())}});
  const std::vector<GateBlocked> changed = {{16, {"too_large"}}, {17, {"held"}}};
  // Exactly 3600 seconds after the last summary, which still counts as within the hour.
  clock_.set_unix_seconds(clock_.unix_seconds() + 3600);
  // The first call has a new picture but comes too early, the second has the old picture. Neither
  // posts, so the count of four is the three notes from before plus the one added by hand.
  keep_hourly_summary(context(), changed, text);
  keep_hourly_summary(context(), blocked, text);
  EXPECT_EQ(notes_on_summary(), 4u);  // within the hour, and the same picture
  // One second more passes the hour, yet the unchanged picture still posts nothing; only when both
  // conditions hold does the count rise to five.
  clock_.set_unix_seconds(clock_.unix_seconds() + 1);
  keep_hourly_summary(context(), blocked, text);
  EXPECT_EQ(notes_on_summary(), 4u);
  keep_hourly_summary(context(), changed, text);
  EXPECT_EQ(notes_on_summary(), 5u);

  // The summary is a side task: notes that cannot be read are reported as a warning, and the call
  // returns normally.
  gitlab_.fault("GET", "/issues/76/notes", Reply{503, "{}"});
  keep_hourly_summary(context(), changed, text);
  EXPECT_EQ(out_->warnings(), std::vector<std::string>{"hourly summary on #76 skipped: GitLab answered 503 for /issues/76/notes"});
}

}  // namespace
}  // namespace tavrel
