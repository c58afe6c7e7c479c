/*
 * Checks the gate's pure decisions against small JSON values and lists of reasons, without a
 * GitLab server. Most tests are tables with one situation per row, and many rows combine
 * conditions on purpose to fix which one wins. The helpers job() and note() build the JSON shapes
 * that the later tests share. Results are compared whole, so codes, message texts and their order
 * are part of what is pinned.
 */
#include "cli/src/issues/gate/gate_checks.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {
using json = nlohmann::json;
using Kind = GateReasonKind;
using R = GateReason;

// The first row shows the detailed status overruling a contrary merge_status; the row with the
// number 3 shows the fallback when the detailed status is not text. In the last row the string
// "true" for draft is ignored and work_in_progress alone yields the one draft blocker.
TEST(GateChecks, MergeabilityBlockersAreIndependent) {
  struct Case {
    json mr;
    std::vector<MergeBlocker> blockers;
  } cases[] = {
      {{{"detailed_merge_status", "mergeable"}, {"merge_status", "cannot_be_merged"}}, {}},
      {{{"merge_status", "can_be_merged"}}, {}},
      {json::object(), {{"not_mergeable", "GitLab says it is not mergeable (no status)"}}},
      {{{"detailed_merge_status", 3}, {"merge_status", "checking"}},
       {{"not_mergeable", "GitLab says it is not mergeable (checking)"}}},
      {{{"draft", true}, {"has_conflicts", true}, {"detailed_merge_status", "conflict"}},
       {{"draft", "the merge request is a draft"},
        {"conflicts", "the merge request has conflicts"},
        {"not_mergeable", "GitLab says it is not mergeable (conflict)"}}},
      {{{"work_in_progress", true}, {"draft", "true"}, {"detailed_merge_status", "mergeable"}},
       {{"draft", "the merge request is a draft"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mr.dump());
    EXPECT_EQ(check_mergeability(c.mr), c.blockers);
  }
}

// Both predicates run on every row, which also shows that they exclude each other: one needs a
// behind-main reason and the other rejects it. "Behind, no pipeline status" and "a pending check
// without a running pipeline" differ in that an absent pipeline status counts as CI still running,
// while a pending check cannot stand in for the pipeline.
TEST(GateChecks, WhatIsLeftIsOnlyBehindMainOrOnlyPendingCi) {
  const auto behind = R::behind_main(2);
  struct Case {
    std::string name;
    std::vector<GateReason> reasons;
    bool behind_only;
    bool pending_only;
  } cases[] = {
      {"behind with a failed pipeline", {R::pipeline_not_green("failed"), behind}, false, false},
      {"behind, running, in the veto window",
       {R::pipeline_not_green("running"), behind, R::check_not_green("pending"), R::veto_window(2, 10)}, true, false},
      {"behind, no pipeline status", {R::pipeline_not_green(std::nullopt), behind}, true, false},
      {"a pending check without a running pipeline", {behind, R::check_not_green("running")}, false, false},
      {"behind, unknown automerge, no stamp",
       {R::plain(Kind::kAutomergeUnknown), R::no_verify_stamp("x"), behind}, true, false},
      {"behind and held", {behind, R::plain(Kind::kHeld)}, false, false},
      {"not behind", {R::veto_window(2, 10)}, false, false},
      {"only running CI", {R::pipeline_not_green("running"), R::mutants_not_green("portal-mutants", "created")}, false, true},
      {"running CI and a failed check", {R::pipeline_not_green("running"), R::check_not_green("failed")}, false, false},
      {"a check without status counts as pending", {R::pipeline_not_green("pending"), R::check_not_green(std::nullopt)},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(only_behind_main(c.reasons), c.behind_only);
    EXPECT_EQ(only_pending_ci(c.reasons), c.pending_only);
  }
}

// Several rows set more than one condition to fix the order of the tests in plan_rebase. The
// merge-commit row also has a rebase in progress and an earlier request, yet is blocked for its
// merge commits; the conflict row was asked before, yet reports the conflict rather than no
// progress. "pipeline must succeed" mentions neither a rebase nor a conflict, so that row ends at
// the earlier request.
TEST(GateChecks, TheRebasePlanOfABranchOnlyBehindMain) {
  const std::vector<GateReason> behind = {R::behind_main(1)};
  struct Case {
    std::string name;
    std::vector<GateReason> reasons;
    bool merge_commits;
    bool asked;
    json mr;
    bool local;
    RebasePlan plan;
  } cases[] = {
      {"not only behind", {R::behind_main(1), R::plain(Kind::kHeld)}, false, false, json::object(), false, {}},
      {"a draft, even with merge commits", behind, true, false, {{"draft", true}}, false, {}},
      {"merge commits", behind, true, true, {{"rebase_in_progress", true}}, false,
       {RebasePlanKind::kBlocked, "merge_commits_in_branch", ""}},
      {"GitLab rebasing", behind, false, true, {{"rebase_in_progress", true}}, false, {RebasePlanKind::kRebaseInProgress, "", ""}},
      {"local delivery", behind, false, false, json::object(), true, {RebasePlanKind::kBlocked, "local_needs_rebase", ""}},
      {"GitLab's conflict in capitals", behind, false, true, {{"merge_error", "Rebase failed: CONFLICT in a.txt"}}, false,
       {RebasePlanKind::kBlocked, "rebase_conflict", "Rebase failed: CONFLICT in a.txt"}},
      {"another merge error", behind, false, true, {{"merge_error", "pipeline must succeed"}}, false,
       {RebasePlanKind::kNoProgress, "", ""}},
      {"asked before", behind, false, true, json::object(), false, {RebasePlanKind::kNoProgress, "", ""}},
      {"rebase", behind, false, false, json::object(), false, {RebasePlanKind::kRebase, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_rebase(c.reasons, c.merge_commits, c.asked, c.mr, c.local), c.plan);
  }
}

// Builds a job named "verify" with a fixed end time, which is why the passing row expects that
// time back. Without a runner the key is left out altogether instead of being set to null.
json job(std::uint64_t id, std::string status, std::optional<std::uint64_t> runner) {
  json j = {{"id", id}, {"name", "verify"}, {"status", std::move(status)}, {"finished_at", "2027-01-01T00:00:00Z"}};
  if (runner) j["runner"] = {{"id", *runner}};
  return j;
}

// In the failed-then-passed row job 2 is the proof although job 1 came first. In the canceled row
// the complaint is about runner 6, because a job that passed in the wrong place says more than one
// that did not pass.
TEST(GateChecks, TheVerifyJobMustHavePassedOnATrustedRunner) {
  using Result = std::variant<VerifyJob, std::string>;
  struct Case {
    std::string name;
    json jobs;
    std::vector<std::uint64_t> trusted;
    Result result;
  } cases[] = {
      {"not an array", json::object(), {5}, "no `verify` job on the head"},
      {"another job only", json::array({{{"name", "check"}, {"status", "success"}}}), {5}, "no `verify` job on the head"},
      {"failed then passed on a trusted runner", json::array({job(1, "failed", 5), job(2, "success", 5)}), {5},
       VerifyJob{2, 5, "2027-01-01T00:00:00Z"}},
      {"canceled then passed on an untrusted runner", json::array({job(1, "canceled", 5), job(2, "success", 6)}), {5},
       "the `verify` job ran on untrusted runner 6"},
      {"no trusted runner at all", json::array({job(1, "success", 5)}), {}, "the `verify` job ran on untrusted runner 5"},
      {"no runner named", json::array({job(1, "success", std::nullopt)}), {5}, "the `verify` job names no runner"},
      {"a status that is no text", json::array({{{"name", "verify"}, {"status", 1}}}), {5}, "the `verify` job is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_verify_job(c.jobs, c.trusted), c.result);
  }
}

// With a review the later of two times counts; without one the pipeline's end stands alone. The
// last rows fix how strict the time format is: 12:00 at +01:00 equals 11:00 UTC, while a time
// lacking its zone or its seconds gives no start at all.
TEST(GateChecks, TheVetoWindowStartsAtTheLaterOfThePipelinesEndAndTheLastApproval) {
  // Id 3 is left out so that a vote can point to a note that is gone, and note 4 exists but has no
  // readable time.
  const json notes = json::array({{{"id", 1}, {"created_at", "2027-01-01T10:00:00Z"}},
                                  {{"id", 2}, {"created_at", "2027-01-01T12:00:00Z"}},
                                  {{"id", 4}, {"created_at", "not a time"}}});
  const std::vector<json> note_list(notes.begin(), notes.end());
  // Approves unless told otherwise; the rows vary just the note id and the verdict.
  auto vote = [](std::uint64_t id, Verdict verdict = Verdict::kApprove) {
    return ReviewVote{"openai", std::nullopt, std::nullopt, id, verdict, std::nullopt};
  };
  // Takes json rather than a string so that a row can pass nullptr and get a finished_at that is
  // null.
  auto ended = [](json at) { return json{{"finished_at", std::move(at)}}; };
  // The expected starts are offsets from this: plus 3600 is 11:00, plus 7200 is 12:00.
  constexpr std::uint64_t kTen = 1798797600;  // 2027-01-01T10:00:00Z
  struct Case {
    std::string name;
    bool no_review;
    std::vector<ReviewVote> votes;
    json pipeline;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"approvals at 10:00 and 12:00, pipeline at 11:00", false, {vote(1), vote(2)}, ended("2027-01-01T11:00:00Z"),
       kTen + 7200},
      {"an approval whose note is gone is skipped", false, {vote(3), vote(1)}, ended("2027-01-01T11:00:00Z"),
       kTen + 3600},
      {"a note without a readable time is skipped", false, {vote(4), vote(1)}, ended("2027-01-01T09:00:00Z"), kTen},
      {"a CHANGES vote never moves it", false, {vote(1), vote(2, Verdict::kChanges)}, ended("2027-01-01T11:00:00Z"),
       kTen + 3600},
      {"no approval", false, {vote(2, Verdict::kChanges)}, ended("2027-01-01T11:00:00Z"), std::nullopt},
      {"a proof without a time", false, {vote(1)}, ended(nullptr), std::nullopt},
      {"no head pipeline", false, {vote(1)}, json(), std::nullopt},
      {"no-review: the pipeline's end alone", true, {}, ended("2027-01-01T11:00:00Z"), kTen + 3600},
      {"no-review: an offset counts", true, {}, ended("2027-01-01T12:00:00+01:00"), kTen + 3600},
      {"no-review: a time without its zone is no date and time", true, {}, ended("2027-01-01T11:00:00"), std::nullopt},
      {"no-review: a time without seconds neither", true, {}, ended("2027-01-01T11:00Z"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veto_start(c.no_review, note_list, c.votes, c.pipeline), c.start);
  }
}

// Has the two members the marker checks depend on, the author's username and the body.
json note(std::string user, std::string body) { return {{"author", {{"username", std::move(user)}}}, {"body", std::move(body)}}; }

// The first row meets every condition for arming again; each later row breaks one of them and must
// turn the answer to false.
TEST(GateChecks, TheGatesOwnMarkersCountOnlyFromTheMerger) {
  const std::string sha(40, 'a');
  // The pipeline's sha equals the merge request's sha, as should_rearm requires.
  const json mr = {{"sha", sha}, {"head_pipeline", {{"id", 9}, {"sha", sha}}}, {"merge_when_pipeline_succeeds", false}};
  const std::vector<GateReason> running = {R::pipeline_not_green("running")};
  // The marker is followed by "\r\n" and more text, so a match must compare the first line alone
  // and cope with its carriage return.
  const json rebase = note("tavrel-merger", "<!-- gate-rebase from=" + sha + " -->\r\nGate: rebased");
  // update() replaces top-level members whole, so a row that passes a new head_pipeline must
  // repeat the id; the row without an id relies on exactly that.
  auto with = [&](json changes) {
    json changed = mr;
    changed.update(changes);
    return changed;
  };
  // Pipeline 9 is the head pipeline of `mr`, so this note stands for an arming that was already
  // done.
  const json armed = note("tavrel-merger", "<!-- gate-arm sha=" + sha + " pipeline=9 -->");
  struct Case {
    std::string name;
    std::vector<GateReason> reasons;
    json mr;
    std::vector<json> notes;
    bool rearm;
  } cases[] = {
      {"rebased before, CI running", running, mr, {rebase}, true},
      {"armed already for this pipeline", running, mr, {rebase, armed}, false},
      {"a marker of another user", running, mr, {note("someone", rebase["body"])}, false},
      {"auto-merge on", running, with({{"merge_when_pipeline_succeeds", true}}), {rebase}, false},
      {"the pipeline of another commit", running, with({{"head_pipeline", {{"id", 9}, {"sha", "b"}}}}), {rebase},
       false},
      {"no pipeline id", running, with({{"head_pipeline", {{"sha", sha}}}}), {rebase}, false},
      {"a failed pipeline", {R::pipeline_not_green("failed")}, mr, {rebase}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_rearm(c.reasons, c.mr, c.notes, "tavrel-merger"), c.rearm);
  }
  EXPECT_TRUE(rebase_asked_from({rebase}, "tavrel-merger", sha));
  // The same note does not count for another head, so a request made before the head changed does
  // not block a new one.
  EXPECT_FALSE(rebase_asked_from({rebase}, "tavrel-merger", std::string(40, 'b')));
  // The same text from another account is not the gate's own marker.
  EXPECT_FALSE(rebase_asked_from({note("tavrel-agent", rebase["body"])}, "tavrel-merger", sha));
}

TEST(GateChecks, DiffsAreNeededForAnOverflowOrUnknownLines) {
  EXPECT_TRUE(needs_diffs({{"overflow", true}}, {}));
  // Two near misses at once: an overflow flag that is a string, and a line count one below the
  // limit, which is still a known number.
  EXPECT_FALSE(needs_diffs({{"overflow", "true"}}, {{"a", kUnknownLines - 1, 0, 0, false, false}}));
  EXPECT_TRUE(needs_diffs(json::object(), {{"a", kUnknownLines, 0, 0, false, false}}));
}

}  // namespace
}  // namespace tavrel
