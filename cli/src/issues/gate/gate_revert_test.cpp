// The revert watch: its deciders as tables, and its passes over main's pipelines on the fake
// GitLab: waiting for main, the retry of infrastructure failures, the revert on main or in a
// merge request, and the breakers with their reset.

#include "cli/src/issues/gate/gate_revert.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/time.hpp"
#include "testing/gate_merge_fixture.hpp"

namespace tavrel {
namespace {

using namespace gate_testing;
using json = nlohmann::json;
using testing::Reply;

// The fixture's clock is set to this moment, so ages and window starts come out as exact seconds.
constexpr std::uint64_t kRevertNow = 1'800'000'000;

// Puts each row through both readings of "reverted" and through the actionable check, because a
// revert can lie outside the window and still rule out a second one.
TEST(GateRevertRules, MergesReadAsRevertedOrStillActionable) {
  // Merged exactly 86400 s before the test's now, the oldest age that is still actionable.
  GateMerge merge{16, sha_of('m'), "Add a thing", "", kRevertNow - 86400, 6, "portal"};
  struct Case {
    std::string name;
    GateMerge merge;
    std::vector<MainCommit> commits;
    std::set<std::uint64_t> reverts;
    bool reverted_in_window, reverted_ever, actionable;
  } cases[] = {
      {"merged 86,400 s ago exactly", merge, {}, {}, false, false, true},
      {"one second earlier", GateMerge{16, sha_of('m'), "", "", kRevertNow - 86401, 6, "portal"}, {}, {}, false, false, false},
      {"no merge time", GateMerge{16, sha_of('m'), "", "", std::nullopt, 6, "portal"}, {}, {}, false, false, true},
      {"a revert commit before the window", merge, {{"r", "Revert\n\nThis reverts commit " + sha_of('m') + ".", kRevertNow - 9 * 86400}}, {},
       false, true, false},
      {"the gate's revert line in the window", merge, {{"r", "x\n\nReverted-by-gate: !16", kRevertNow}}, {}, true, true, false},
      // !160's line says nothing of !16: the number ends where its digits do.
      {"another merge's line", merge, {{"r", "Reverted-by-gate: !160", std::nullopt}}, {}, false, false, true},
      {"its line ended by a full stop", merge, {{"r", "Reverted-by-gate: !16.", std::nullopt}}, {}, true, true, false},
      {"a revert merge request", merge, {}, {16}, false, false, false},
      {"a revert itself", GateMerge{16, sha_of('m'), "Revert \"x\"", "", kRevertNow, 6, "portal"}, {}, {}, false, false, false},
      {"its commit is a revert", merge, {{sha_of('m'), "Revert \"x\"", kRevertNow}}, {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The window starts seven days back, so the revert commit nine days old counts only when the
    // window is ignored.
    const MainHistory main{c.commits, c.reverts, kRevertNow - 7 * 86400};
    EXPECT_EQ(reverted_on_main(main, c.merge, true), c.reverted_in_window);
    EXPECT_EQ(reverted_on_main(main, c.merge, false), c.reverted_ever);
    EXPECT_EQ(merge_still_actionable(c.merge, main, kRevertNow), c.actionable);
  }
  EXPECT_EQ(gate_short_sha("abc1234"), "abc1234");
  EXPECT_EQ(gate_short_sha(sha_of('m')), "mmmmmmmmmm");
  // Six two-byte letters make 12 bytes but only 6 characters; a cut at 10 bytes would shorten the
  // text.
  EXPECT_EQ(gate_short_sha("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  // The number must stand before the first "-", so "fix-42" has none, and the twenty nines
  // overflow 64 bits and give none instead of a wrapped number.
  const std::pair<const char*, std::optional<std::uint64_t>> branches[] = {
      {"42-fix-login", 42}, {"007-x", 7}, {"+5-x", 5}, {"12", 12}, {"", std::nullopt},
      {"fix-42", std::nullopt}, {"-42", std::nullopt}, {"+-1", std::nullopt}, {"99999999999999999999-x", std::nullopt}};
  for (const auto& [branch, issue] : branches) EXPECT_EQ(issue_number_of_branch(branch), issue) << branch;
}

// Covers the way from raw jobs and pipelines to a verdict: whether main can be judged, which job
// failed, where the red streak began and which candidate was merged first.
TEST(GateRevertRules, MainsPipelinesAreJudgedOnlyWhenFinished) {
  auto jobs = [](std::vector<std::pair<std::string, std::string>> list) {
    std::vector<PipelineJob> out;
    for (auto& [name, status] : list) out.push_back({name, status, false});
    return out;
  };
  // No jobs at all means that the pipeline cannot be judged yet, not that it is done.
  EXPECT_TRUE(has_unfinished_jobs({}));
  EXPECT_TRUE(has_unfinished_jobs(jobs({{"build", "success"}, {"e2e", "waiting_for_resource"}})));
  // Lists the names once more instead of reading the constant, so a name dropped from the code's
  // list makes this test fail.
  std::vector<std::pair<std::string, std::string>> never_waited = {{"build", "success"}};
  for (const char* name : {"portal-deps", "portal-mutants", "portal-coverage", "portal-image-api", "lab-data-sqlserver",
                           "portal-web-mutants", "lab-data-rs-windows", "lab-data-rs-sqlserver", "portal-image-cli-windows"})
    never_waited.emplace_back(name, "running");
  EXPECT_FALSE(has_unfinished_jobs(jobs(never_waited)));

  // Both jobs failed, but "lint" may fail, so the search must pass over it and name "test".
  auto may_fail = jobs({{"lint", "failed"}, {"test", "failed"}});
  may_fail[0].allow_failure = true;
  ASSERT_NE(first_failed_job(may_fail), nullptr);
  EXPECT_EQ(first_failed_job(may_fail)->name, "test");
  // A name that is a number and a flag that is a text must neither throw nor mark the job as one
  // that may fail.
  EXPECT_EQ(read_pipeline_jobs(json::array({{{"name", 3}, {"allow_failure", "true"}}}))[0].allow_failure, false);

  // `red` is the id of the expected first red pipeline. In the row success, canceled, failed the
  // canceled one is dropped, leaving ids 1 and 3, and the change from green to red falls on 3.
  struct Case {
    std::vector<std::string> statuses;
    bool complete;
    std::optional<std::uint64_t> red;
  } cases[] = {
      {{"success", "failed", "failed", "success", "failed", "failed"}, true, 5},
      {{"failed", "failed"}, true, 1},
      {{"failed", "failed"}, false, std::nullopt},
      {{"success", "failed", "success"}, true, std::nullopt},
      {{"success", "canceled", "failed"}, true, 3},
      {{"success", "failed", "running"}, true, 2},
      {{"skipped"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<PipelineRecord> pipelines;
    // Ids count from 1 in list order, so the status at index 4 belongs to pipeline 5.
    for (std::size_t i = 0; i < c.statuses.size(); ++i) pipelines.push_back({i + 1, "s", c.statuses[i]});
    const auto red = find_red_streak_start(pipelines, c.complete);
    EXPECT_EQ(red ? std::optional(red->id) : std::nullopt, c.red) << ::testing::PrintToString(c.statuses);
  }
  // Index 2 is red after red and so no break point; indices 1 and 4 each follow a green flag.
  EXPECT_EQ(break_points({true, false, false, true, false}, 1, 5), (std::vector<std::size_t>{1, 4}));
  // A list that is red from its first flag has no change in it, which is why the streak search
  // needs `complete`.
  EXPECT_TRUE(break_points({false, false}, 1, 2).empty());
  EXPECT_TRUE(break_points({true}, 1, 1).empty());
  // "manual" stays in as finished, while "running" and "canceled" drop out without disturbing the
  // order of the rest.
  std::vector<PipelineRecord> mixed = {{1, "a", "success"}, {2, "b", "running"}, {3, "c", "failed"}, {4, "d", "manual"},
                                       {5, "e", "canceled"}};
  std::vector<std::uint64_t> finished;
  for (const auto* p : finished_pipelines(mixed)) finished.push_back(p->id);
  EXPECT_EQ(finished, (std::vector<std::uint64_t>{1, 3, 4}));

  // The later merge stands first and has the higher iid, so neither list order nor pipeline id
  // alone explains the expected pick.
  const std::vector<GateMerge> merges = {{20, "late", "", "", 200, {}, {}}, {10, "early", "", "", 100, {}, {}}};
  EXPECT_EQ(pick_earliest_merged(PipelineRecord{9, "late", "failed"}, {{8, "early", "failed"}}, merges)->id, 8u);
  // No merge has the commit "pushed", so its key is {0, 0}, which is below {200, 20} of "late".
  EXPECT_EQ(pick_earliest_merged(PipelineRecord{9, "late", "failed"}, {{7, "pushed", "failed"}}, merges)->id, 7u);
  // With no candidate there is nothing to blame, and the result is empty.
  EXPECT_FALSE(pick_earliest_merged(std::nullopt, {}, merges));
}

// One failure that is not transient is enough to refuse the retry, as a retry of the others could
// not turn the pipeline green.
TEST(GateRevertRules, OnlyInfrastructureFailuresAreRetried) {
  struct Case {
    std::string name;
    std::vector<FailedJob> jobs;
    bool transient;
  } cases[] = {
      {"no job", {}, false},
      {"a runner system failure", {{"build", "runner_system_failure", ""}}, true},
      {"a network error in the log", {{"e2e", "script_failure", "curl: (7) Failed to connect: Connection refused"}}, true},
      {"a test that failed in a job named like the network", {{"network-e2e", "script_failure", "1 test failed"}}, false},
      {"one deterministic among transient ones",
       {{"build", "runner_system_failure", ""}, {"test", "script_failure", "assertion failed"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(every_failure_transient(c.jobs), c.transient) << c.name;
}

// Runs whole passes against the fake GitLab; the helpers below add a gate merge with its issue and
// a red pipeline with its failed job.
class GateRevertTest : public GateMergeTest {
 protected:
  // Two reverts within seven days open a breaker in these tests, so a single revert must leave the
  // area open for merges.
  GateRevertTest() {
    clock_.set_unix_seconds(kRevertNow);
    args_.breaker_reverts = 2;
    args_.breaker_days = 7;
  }

  // A merge of the gate `ago` seconds before now, of an issue with the owner label of `area`.
  void add_gate_merge(std::uint64_t iid, char sha, std::uint64_t ago, std::optional<std::string> area = "portal") {
    // The issue's number is the merge request's minus 10, and the source branch below repeats it:
    // !16 comes from "6-work" and so belongs to issue 6.
    json labels = json::array({"agent::review"});
    // Without an area the issue gets no owner label, which makes a merge that belongs to no
    // breaker.
    if (area) labels.push_back("owner::" + *area);
    gitlab_.add_issue(project_, iid - 10, {{"title", "issue"}, {"labels", labels}});
    gitlab_.add_merge_request(project_, {{"iid", iid},
                                         {"state", "merged"},
                                         {"title", "change " + std::to_string(iid)},
                                         {"source_branch", std::to_string(iid - 10) + "-work"},
                                         {"merge_commit_sha", sha_of(sha)},
                                         {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(iid)},
                                         {"merged_at", format_unix_time(kRevertNow - ago)},
                                         {"merged_by", {{"username", "tavrel-merger"}}}});
  }

  // Adds a green pipeline just before the red one, so that the red one is a real change from green
  // and starts the streak. The failed job's id is the pipeline's times ten: 812 gives 8120.
  void red_pipeline(std::uint64_t id, char sha, std::string failure_reason, std::string trace) {
    gitlab_.add_pipeline(project_, {{"id", id - 1}, {"sha", sha_of('0')}, {"status", "success"}});
    gitlab_.add_pipeline(project_, {{"id", id}, {"sha", sha_of(sha)}, {"status", "failed"}});
    gitlab_.add_job(project_, id, {{"id", id * 10}, {"name", "test"}, {"status", "failed"}, {"failure_reason", failure_reason}},
                    std::move(trace));
  }

  // Each call is a fresh pass over what the fake GitLab holds by then, so a second call sees the
  // notes, commits and merge requests of the first.
  std::expected<WatchRecord, CommandError> watch() { return revert_failed_merges(context()); }
};

// Follows one merge as its main pipeline is first missing, then given up on, then running, to show
// when the gate holds and when it goes on.
TEST_F(GateRevertTest, AFreshMergeWithoutItsMainPipelineHoldsEveryMerge) {
  // Merged ten minutes ago, which is recent enough for its pipeline to be still on its way.
  add_gate_merge(16, 'm', 600);
  auto record = watch();
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->stop, "waiting_main");
  // The status "none" with a null pipeline tells a missing pipeline from one that is still
  // running.
  EXPECT_EQ(record->value["waiting_main"],
            (json{{{"id", 16}, {"sha", sha_of('m')}, {"status", "none"}, {"pipeline", nullptr}}}));
  EXPECT_EQ(record->lines,
            (std::vector<std::string>{"waiting_main: 1 gate merge(s) with a main pipeline not finished; no merge in this run"}));

  clock_.set_unix_seconds(kRevertNow + 360);  // 16 minutes after the merge
  record = watch();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->stop);
  // The merge is still counted as checked; only the wait for its pipeline has ended.
  EXPECT_EQ(record->value["checked"], 1);

  // A running pipeline whose jobs list is empty holds; one where only a never-waited job runs does not.
  gitlab_.add_pipeline(project_, {{"id", 900}, {"sha", sha_of('m')}, {"status", "running"}});
  // The merge's age no longer matters once a pipeline exists: a running one without jobs holds the
  // gate again.
  EXPECT_EQ(watch()->stop, "waiting_main");
  gitlab_.add_job(project_, 900, {{"id", 9001}, {"name", "portal-mutants"}, {"status", "running"}}, "");
  EXPECT_FALSE(watch()->stop);
}

// The plain path: a deterministic failure on the gate's own merge is reverted at once, and the
// record, the note, the issue's label and the journal must all tell the same revert.
TEST_F(GateRevertTest, TheGatesMergeThatTurnedMainRedIsRevertedOnMain) {
  add_gate_merge(16, 'm', 3600);
  // A failed test is no infrastructure failure, so the pass goes past the retry to the revert.
  red_pipeline(812, 'm', "script_failure", "FAILED tests/a_test.cpp\n1 test failed\n");
  auto record = watch();
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->stop, "reverted");
  EXPECT_EQ(record->value["red_main"], (json{{"pipeline", 812}, {"sha", sha_of('m')}, {"action", "reverted"}}));
  // `via` is "commit" because the revert landed on main directly, which leaves the revert merge
  // request null.
  EXPECT_EQ(record->value["reverted"],
            (json{{{"id", 16}, {"sha", sha_of('m')}, {"pipeline", 812}, {"outcome", "ok"}, {"via", "commit"},
                   {"revert_sha", "revert-" + sha_of('m')}, {"revert_mr", nullptr}, {"reason", nullptr}}}));
  EXPECT_EQ(record->lines, (std::vector<std::string>{"main pipeline failed on mmmmmmmmmm (!16): revert ok"}));
  EXPECT_EQ(gitlab_.merge_request_notes(project_, 16),
            (std::vector<std::string>{"Reverted by the gate: main pipeline #812 failed on " + sha_of('m') + "; revert revert-" +
                                      sha_of('m')}));
  const json labels = gitlab_.issue_now(project_, 6)["labels"];
  // The revert takes the change off main, so its issue 6 is marked as blocked.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "agent::blocked"), labels.end());
  const auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "revert");
  EXPECT_EQ(events[0]["actor"], "tavrel-merger");
  // The event carries two commits: `sha` is the revert's own and `reverted_sha` the merge's.
  EXPECT_EQ(events[0]["sha"], "revert-" + sha_of('m'));
  EXPECT_EQ(events[0]["reverted_sha"], sha_of('m'));
  EXPECT_EQ(out_->telemetry_events().back()["kind"], "change");

  // The revert is on main now: the next pass leaves it to a person and reverts nothing again.
  const auto writes = gitlab_.revert_writes(project_).size();
  // Main's last pipeline is still the red 812, so only the revert commit now on main keeps this
  // pass from reverting again.
  record = watch();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value["red_main"]["action"], "already_reverted");
  EXPECT_EQ(gitlab_.revert_writes(project_).size(), writes);
}

// Sets a refusal that leads to a proposal beside one that ends the attempt, and compares the exact
// order of the writes.
TEST_F(GateRevertTest, ARevertRefusedOnMainIsProposedAndAServerErrorIsNot) {
  struct Case {
    std::string name;
    Reply refusal;
    std::string via;
    // The proposal needs its branch before the revert can be committed to it, and the merge
    // request comes last; a 503 stops after the first write.
    std::vector<std::string> writes;
    std::string reason;
  } cases[] = {
      {"409 on main", Reply{409, R"({"message":"Sorry, we cannot revert this commit automatically."})"}, "mr",
       {"POST /repository/commits/" + sha_of('m') + "/revert main", "POST /repository/branches revert-16",
        "POST /repository/commits/" + sha_of('m') + "/revert revert-16", "POST /merge_requests revert-16"},
       ""},
      {"503 on main", Reply{503, R"({"message":"unavailable"})"}, "none",
       {"POST /repository/commits/" + sha_of('m') + "/revert main"}, "GitLab answered 503: unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own project, "g/mr" or "g/none", so writes and merge requests of one do
    // not show up in the other.
    project_ = "g/" + c.via;
    add_gate_merge(16, 'm', 3600);
    red_pipeline(812, 'm', "script_failure", "1 test failed\n");
    gitlab_.refuse_revert_on_main(c.refusal);
    auto record = watch();
    ASSERT_TRUE(record) << record.error().message;
    const json revert = record->value["reverted"][0];
    // A proposal also counts as "failed", since main stays red until a person merges it; `via`
    // tells the two cases apart.
    EXPECT_EQ(revert["outcome"], "failed");
    EXPECT_EQ(revert["via"], c.via);
    EXPECT_EQ(gitlab_.revert_writes(project_), c.writes);
    if (!c.reason.empty()) {
      EXPECT_EQ(revert["reason"], c.reason);
    }
  }
  // The proposal names the gate's revert line, and the next pass waits for a person instead.
  bool proposed = false;
  // The description must end with the gate's line, as reverted_on_main looks for that text in
  // main's commits.
  for (const auto& r : server_.requests())
    if (r.method == "POST" && r.path.ends_with("/merge_requests"))
      proposed = json::parse(r.body)["description"].get<std::string>().ends_with("\n\nReverted-by-gate: !16");
  EXPECT_TRUE(proposed);
  // Goes back to the project of the 409 case, where the proposed revert is still open.
  project_ = "g/mr";
  auto record = watch();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value["red_main"]["action"], "revert_pending");
  EXPECT_EQ(record->stop, "revert_pending");
}

// Shows the retry's whole life: notes that must not count as an earlier retry, the one retry, its
// record, and the revert on the next pass.
TEST_F(GateRevertTest, InfrastructureFailuresAreRetriedOnceBehindTheirNote) {
  add_gate_merge(16, 'm', 3600);
  red_pipeline(812, 'm', "runner_system_failure", "ERROR: Job failed (system failure): connection reset by peer\n");
  // Pipeline 81's note is not pipeline 812's, and pipeline 812's marker claims the retry only as
  // the merger's own: the agents hold the bot's token and write notes too.
  gitlab_.add_merge_request_note(project_, 16, {{"body", "Main-retry: pipeline #81 retried once by the gate"},
                                                {"author", {{"username", "tavrel-merger"}}}});
  // These bodies name the right pipeline, so only their author can rule them out.
  for (const char* writer : {"tavrel-agent", "a-person"})
    gitlab_.add_merge_request_note(project_, 16, {{"body", "Main-retry: pipeline #812 retried once by the gate"},
                                                  {"author", {{"username", writer}}}});
  env_.set("TAVREL_MERGER_USER", "gate-bot-2");
  gitlab_.add_merge_request(project_, {{"iid", 99}, {"state", "merged"}, {"merge_commit_sha", sha_of('x')},
                                       {"merged_by", {{"username", "gate-bot-2"}}}});
  env_.unset("TAVREL_MERGER_USER");
  auto record = watch();
  ASSERT_TRUE(record) << record.error().message;
  // The retried jobs have no result yet, so the gate waits as it does for a pipeline that is still
  // running.
  EXPECT_EQ(record->stop, "waiting_main");
  EXPECT_EQ(record->value["red_main"], (json{{"pipeline", 812}, {"sha", sha_of('m')}, {"action", "infra_retry"}, {"jobs", {"test"}}}));
  // The fake lists here only what the gate wrote: the three notes added above do not appear.
  EXPECT_EQ(gitlab_.merge_request_notes(project_, 16),
            (std::vector<std::string>{"Main-retry: pipeline #812 retried once by the gate: every failed job (`test`) is an "
                                      "infrastructure failure, not the merge's"}));
  // Job 8120 is the failed job of pipeline 812, and the retry is the pass's only write of this
  // kind: nothing was reverted.
  EXPECT_EQ(gitlab_.revert_writes(project_), (std::vector<std::string>{"POST /jobs/8120/retry"}));
  // The retry's change event, whole: a retry has no outcome yet, so the record names none.
  auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  // The time is checked for its type alone and then removed, so the rest of the event can be
  // compared as a whole.
  EXPECT_TRUE(events[0]["_time"].is_string());
  events[0].erase("_time");
  EXPECT_EQ(events[0], (json{{"_msg", "main pipeline #812 failed on " + sha_of('m').substr(0, 10) +
                                          " (!16) only for infrastructure (test): jobs retried once"},
                             {"kind", "change"},
                             {"type", "main_retry"},
                             {"sha", sha_of('m')},
                             {"ref", "main"},
                             {"actor", "tavrel-merger"},
                             {"target", "MR !16"},
                             {"pipeline", 812},
                             {"jobs", {"test"}},
                             {"url", "https://gitlab.lab.test/g/p/-/merge_requests/16"},
                             {"area", "portal"}}));

  // Still red on the second pass: its note stands, so the revert decides.
  record = watch();
  // The fake's pipeline is still failed and the merger's own marker now exists, so the second
  // retry is ruled out.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value["red_main"]["action"], "reverted");
  // One write is the first pass's retry and the other is the second pass's revert.
  EXPECT_EQ(gitlab_.revert_writes(project_).size(), 2u);
}

TEST_F(GateRevertTest, AFailedJobWithoutANameIsWrittenAsAQuestionMark) {
  add_gate_merge(16, 'm', 3600);
  red_pipeline(812, 'm', "runner_system_failure", "connection reset by peer\n");
  // This job has no "name" at all, unlike the next one, whose name is an empty text.
  gitlab_.add_job(project_, 812, {{"id", 8121}, {"status", "failed"}, {"failure_reason", "runner_system_failure"}}, "");
  gitlab_.add_job(project_, 812, {{"id", 8122}, {"name", ""}, {"status", "failed"}, {"failure_reason", "runner_system_failure"}}, "");
  auto record = watch();
  ASSERT_TRUE(record) << record.error().message;
  // The order follows the jobs as they were added, and a missing name does not keep the other jobs
  // from being retried.
  EXPECT_EQ(record->value["red_main"]["jobs"], json({"test", "?", ""}));
  EXPECT_EQ(gitlab_.merge_request_notes(project_, 16),
            (std::vector<std::string>{"Main-retry: pipeline #812 retried once by the gate: every failed job (`test`, `?`, ``) is "
                                      "an infrastructure failure, not the merge's"}));
}

// Leads a breaker through counting, opening and reset, with an area below the limit and a merge
// without an owner beside it.
TEST_F(GateRevertTest, RevertsOfAnAreaOpenItsBreakerUntilTheyAreReset) {
  // Two reverted merges of portal, one of miltrane, one reverted merge whose issue has no owner.
  add_gate_merge(16, 'a', 2 * 86400);
  add_gate_merge(17, 'b', 3 * 86400);
  add_gate_merge(18, 'c', 3 * 86400, "miltrane");
  add_gate_merge(19, 'd', 3 * 86400, std::nullopt);
  // The revert commits are a day old and so inside the seven-day window; each one names its merge
  // by the full commit id.
  for (char sha : {'a', 'b', 'c', 'd'})
    gitlab_.add_commit(project_, {{"id", std::string("r") + sha},
                                  {"message", "Revert \"x\"\n\nThis reverts commit " + sha_of(sha) + "."},
                                  {"created_at", format_unix_time(kRevertNow - 86400)}});
  auto record = watch();
  ASSERT_TRUE(record) << record.error().message;
  // Portal reaches the limit of 2; miltrane's single revert is counted below but opens nothing,
  // and the merge without an owner appears in neither.
  EXPECT_EQ(record->breakers, (std::map<std::string, std::uint64_t>{{"portal", 2}}));
  EXPECT_EQ(record->value["revert_counts"], (json{{"miltrane", 1}, {"portal", 2}}));
  EXPECT_EQ(record->lines.back(), "breaker_open(portal, 2): 2 revert(s) in the last 7 day(s); no merges for this area");

  auto& context = this->context();
  auto noted = reset_breaker(context, "portal", "flaky runner, not the changes", "ann");
  ASSERT_TRUE(noted) << noted.error().message;
  // The reset reaches both counted merges of portal, since a note on just one would leave the
  // other in the count.
  EXPECT_EQ(*noted, (json{{{"iid", 16}, {"area", "portal"}}, {{"iid", 17}, {"area", "portal"}}}));
  EXPECT_EQ(gitlab_.merge_request_notes(project_, 16),
            (std::vector<std::string>{"Breaker-reset: flaky runner, not the changes (by ann)"}));
  EXPECT_TRUE(gitlab_.merge_request_notes(project_, 18).empty());
  EXPECT_TRUE(gitlab_.merge_request_notes(project_, 19).empty());
  const auto events = journal();
  // One event is written for each merge noted, so two merges give two events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "breaker_reset");
  EXPECT_EQ(events[0]["actor"], "ann");

  record = watch();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->breakers.empty());
  // With nothing left to count, portal is gone from the map instead of standing there with 0.
  EXPECT_EQ(record->value["revert_counts"], (json{{"miltrane", 1}}));
  // Without an area every counted one is noted; the merge without an owner never is.
  noted = reset_breaker(this->context(), std::nullopt, "x", "ann");
  ASSERT_TRUE(noted);
  // Portal's merges are already out of the count, so a second reset does not note them again.
  EXPECT_EQ(*noted, (json{{{"iid", 18}, {"area", "miltrane"}}}));
}

// An earlier retry's note past a merge request's first hundred notes still stops a second retry.
TEST_F(GateRevertTest, ARetryNotePastTheFirstHundredNotesStopsASecondRetry) {
  add_gate_merge(16, 'm', 3600);
  red_pipeline(812, 'm', "runner_system_failure", "ERROR: Job failed (system failure): connection reset by peer\n");
  for (int i = 0; i < 100; ++i)
    gitlab_.add_merge_request_note(project_, 16, {{"body", "a person's remark"}, {"author", {{"username", "ann"}}}});
  gitlab_.add_merge_request_note(project_, 16, {{"body", "Main-retry: pipeline #812 retried once by the gate"},
                                                {"author", {{"username", "tavrel-merger"}}}});
  auto record = watch();
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_NE(record->value["red_main"]["action"], "infra_retry");
  // The seeded marker is not among the notes listed here, so a match would be a new one written by
  // this pass.
  for (const std::string& note : gitlab_.merge_request_notes(project_, 16)) EXPECT_FALSE(note.starts_with("Main-retry:")) << note;
  for (const std::string& write : gitlab_.revert_writes(project_)) EXPECT_FALSE(write.ends_with("/retry")) << write;
}

// A breaker's reset past a merge request's first hundred notes still takes its revert out of
// the count; a note of the same words by anyone but the merger (the merge request's author or its
// agent) takes nothing out.
TEST_F(GateRevertTest, ABreakerResetPastTheFirstHundredNotesStillResets) {
  add_gate_merge(16, 'a', 2 * 86400);
  add_gate_merge(17, 'b', 3 * 86400);
  for (char sha : {'a', 'b'})
    gitlab_.add_commit(project_, {{"id", std::string("r") + sha},
                                  {"message", "Revert \"x\"\n\nThis reverts commit " + sha_of(sha) + "."},
                                  {"created_at", format_unix_time(kRevertNow - 86400)}});
  for (int i = 0; i < 100; ++i)
    gitlab_.add_merge_request_note(project_, 16, {{"body", "a person's remark"}, {"author", {{"username", "ann"}}}});
  gitlab_.add_merge_request_note(project_, 16, {{"body", "Breaker-reset: flaky runner (by ann)"},
                                                {"author", {{"username", "tavrel-merger"}}}});
  // The words are right but the author is not the merger, so !17 stays in the count.
  gitlab_.add_merge_request_note(project_, 17, {{"body", "Breaker-reset: not mine (by ann)"}, {"author", {{"username", "ann"}}}});
  auto record = watch();
  ASSERT_TRUE(record) << record.error().message;
  // !16 is out through the merger's note on the second page and !17 stays, which leaves one.
  EXPECT_EQ(record->value["revert_counts"], (json{{"portal", 1}}));
}

// Breaks one of the three window reads at a time and expects both the watch and the reset to fail
// rather than go on with a shorter count.
TEST_F(GateRevertTest, AWindowListThatIsNoListFailsInsteadOfClosingTheBreaker) {
  // The queries below contain this text, so it must match the window start that the code works out
  // from the same clock.
  const std::string since = format_unix_time(kRevertNow - 7 * 86400);
  struct Case {
    const char* project;
    const char* path;
    std::string query;
  } cases[] = {
      {"g/merged", "/merge_requests", "state=merged&updated_after=" + since + "&per_page=100"},
      {"g/commits", "/repository/commits", "ref_name=main&since=" + since + "&per_page=100"},
      {"g/reverts", "/merge_requests", "state=all&author_username=tavrel-merger&updated_after=" + since + "&per_page=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    project_ = c.project;
    // portal's breaker is open: !16 is reverted on main, !17 has its revert merge request.
    add_gate_merge(16, 'a', 2 * 86400);
    add_gate_merge(17, 'b', 3 * 86400);
    gitlab_.add_commit(project_, {{"id", "ra"},
                                  {"message", "Revert \"x\"\n\nThis reverts commit " + sha_of('a') + "."},
                                  {"created_at", format_unix_time(kRevertNow - 86400)}});
    // A revert merge request counts although !17 has no revert commit: its source branch
    // "revert-17" by the merger names the merge.
    gitlab_.add_merge_request(project_, {{"iid", 40}, {"state", "opened"}, {"source_branch", "revert-17"},
                                         {"author", {{"username", "tavrel-merger"}}}});
    auto record = watch();
    ASSERT_TRUE(record) << record.error().message;
    // Confirms that the breaker is open before the read is broken; otherwise the failure below
    // would prove nothing.
    EXPECT_EQ(record->breakers, (std::map<std::string, std::uint64_t>{{"portal", 2}}));

    // An answer that could not be read must not read as "nothing reverted": the breaker would close.
    gitlab_.set_project_answer(project_, c.path, c.query, {{"message", "moved"}});
    record = watch();
    ASSERT_FALSE(record) << "breakers open: " << record->breakers.size();
    EXPECT_EQ(record.error().message, std::string("GitLab: ") + c.path + " did not answer a list");
    // The reset reads the same window and must fail before its first write, so no merge is left
    // with a note.
    auto noted = reset_breaker(this->context(), std::nullopt, "x", "ann");
    ASSERT_FALSE(noted) << noted->dump();
    EXPECT_TRUE(gitlab_.merge_request_notes(project_, 16).empty());
  }
}

// A read of main's pipelines, of a running pipeline's jobs or of a red merge's notes that GitLab
// answers with a success that is no list is read as GitLab being away: main is not taken for
// green nor its pipeline for finished, and no earlier retry is forgotten.
TEST_F(GateRevertTest, ASuccessThatIsNoListIsNoEmptyListOfPipelinesJobsOrNotes) {
  struct Case {
    const char* project;
    const char* status;  // of main's pipeline on the merge
    const char* path;
  } cases[] = {
      {"g/main", "failed", "/pipelines"},
      {"g/running", "running", "/pipelines/812/jobs"},
      {"g/notes", "failed", "/merge_requests/16/notes"},
  };
  for (const Case& c : cases)
    for (const json& body : {json{{"message", "rate limited"}}, json(3), json("pipelines")}) {
      SCOPED_TRACE(std::string(c.project) + " " + body.dump());
      // The body's type name makes the project unique, such as "g/mainobject" and "g/mainnumber",
      // so no run sees another's data.
      project_ = std::string(c.project) + body.type_name();
      gitlab_.fault("GET", c.path, Reply{200, body.dump()});
      add_gate_merge(16, 'm', 3600);
      gitlab_.add_pipeline(project_, {{"id", 811}, {"sha", sha_of('0')}, {"status", "success"}});
      gitlab_.add_pipeline(project_, {{"id", 812}, {"sha", sha_of('m')}, {"status", c.status}});
      // An infrastructure failure would normally be retried, so a retry that does not happen can
      // be put down to the unreadable answer.
      gitlab_.add_job(project_, 812, {{"id", 8120}, {"name", "test"}, {"status", "failed"},
                                      {"failure_reason", "runner_system_failure"}},
                      "ERROR: Job failed (system failure): connection reset by peer\n");
      // The notes hold the earlier retry's marker that an answer that is no list would hide.
      gitlab_.add_merge_request_note(project_, 16, {{"body", "Main-retry: pipeline #812 retried once by the gate"},
                                                    {"author", {{"username", "tavrel-merger"}}}});
      auto record = watch();
      // The fault is set by path and not by project, so it is removed before the checks that may
      // leave this round early.
      gitlab_.clear_fault("GET", c.path);
      for (const std::string& write : gitlab_.revert_writes(project_)) EXPECT_FALSE(write.ends_with("/retry")) << write;
      // Unreadable notes do not fail the pass: it goes on, but without a retry, as it cannot tell
      // whether one was made before.
      if (std::string_view(c.path).ends_with("/notes")) {
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_NE(record->value["red_main"]["action"], "infra_retry");
        continue;
      }
      ASSERT_FALSE(record) << record->value.dump();
      // Without the pipelines or their jobs main cannot be judged, so the pass ends with an error
      // and nothing is written.
      EXPECT_EQ(record.error().code, 7);
      EXPECT_EQ(record.error().message, std::string("GitLab: ") + c.path + " did not answer a list");
      EXPECT_TRUE(gitlab_.revert_writes(project_).empty());
    }
}

}  // namespace
}  // namespace tavrel
