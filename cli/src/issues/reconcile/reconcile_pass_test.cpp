// The working-issue pass against the fake GitLab over several passes of a fake clock: state
// repairs, the server-side rebase, out-of-area retries, the final moves, and every scenario once
// more as a dry run that must send GETs only and leave the journal as it was.

#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "cli/src/issues/delivery/delivery_heal.hpp"
#include "cli/src/services/loop_delivery/self_heal.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/core/agent_processes.hpp"
#include "cli/src/issues/core/run_state.hpp"
#include "testing/await_file.hpp"
#include "testing/build_dirs.hpp"
#include "testing/delivery_scene.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using namespace delivery_fixture;
using json = nlohmann::json;
using testing::Reply;

// The bot's user id, which has to agree in several places: `pass()` hands it over as
// `bot_user_id`, and the merge requests and most dispatcher notes of the scenes carry it as
// author. A scene that wrote another id there would no longer show the pass a merge request or a
// note of its own.
constexpr std::uint64_t kBot = 77;
// Stands in the `web_url` of the scenes' merge requests and is spliced into the expected note
// bodies, so both sides change together. Scenes with other merge request numbers (121, 122 and so
// on) reuse it; there the source branch and the "Closes #" text tie the request to its issue, not
// this address.
const std::string kMrUrl = "https://gitlab.lab.test/g/p/-/merge_requests/45";

// The base scene: `working_issue`, `claim`, `merge_request` and `job` put the state in the fake
// GitLab and in the journal, `pass` or `dry_then_real` runs the code under test on it, and
// `events`, `progress` and the fake GitLab's notes and labels show the outcome. A pass takes
// nothing over from the one before it except through the journal and GitLab, as two separate
// dispatcher passes would.
class ReconcilePassTest : public LoopGitLabScene {
 public:
  // The clock stands still at 2027-01-15T08:00:00Z until a test advances it, so elapsed times can
  // be compared exactly: a claim followed by a 30 minute advance gives `elapsed_s` 1800.
  ReconcilePassTest() {
    clock_.set_unix_seconds(1'800'000'000);
    // The change touches one file under `portal/`. That makes `portal-unit` a job of the change's
    // own area and `lab-e2e` one outside it, the difference between sending the author back and
    // retrying the job.
    gitlab_.set_merge_request_changes("g/p", 45, {{"diffs", {{{"new_path", "portal/app.ts"}, {"old_path", "portal/app.ts"}}}}});
  }

  // Scenes call this again for the same number to give an issue a new set of labels, for example
  // to put back `agent::working` after a pass has moved the issue on.
  void working_issue(std::uint64_t iid, std::vector<std::string> labels = {"agent::working"}) {
    gitlab_.add_issue("g/p", iid, {{"title", "t"}, {"state", "opened"}, {"labels", labels}});
  }
  // A claim as the dispatcher journals it, with the owner areas it settled (none for null).
  void claim(std::uint64_t iid, json owner = "portal") {
    // Calling it twice for one issue leaves both events in the journal, and the newer one decides.
    // That is how a test turns an issue with a settled owner into one without: `claim(12)` first,
    // then `claim(12, nullptr)`.
    with_journal([&](JournalContext& journal, const Env&) {
      json event{{"event", "claim"}, {"project", "g/p"}, {"iid", iid}, {"kind", "codex"}};
      // For null the key is left out of the event altogether, not written as a null value.
      if (!owner.is_null()) event["owner"] = owner;
      // The event is stamped with the fake clock's time, and the wall-time cap and `elapsed_s` are
      // counted from it, so a test has to claim the issue before it advances the clock.
      append_dispatch_event(journal, event);
      return 0;
    });
  }
  // Issue 12's merge request !45 with its head pipeline 900 in `status`.
  void merge_request(std::string status, json extra = json::object()) {
    // The base object says nothing about conflicts, divergence or the merge base. A scene that
    // needs `has_conflicts`, `diverged_commits_count` or `detailed_merge_status` passes it in
    // `extra`.
    json mr{{"iid", 45},
            {"sha", kHead},
            {"source_branch", "12-fix"},
            {"target_branch", "main"},
            {"web_url", kMrUrl},
            {"description", "Closes #12"},
            {"labels", json::array()},
            {"author", {{"id", kBot}, {"username", "tavrel-agent"}}},
            {"head_pipeline", {{"id", 900}, {"sha", kHead}, {"status", status}}}};
    // `update` replaces whole top-level values and does not merge nested ones: an `extra` with a
    // `head_pipeline` would have to bring its id, sha and status along.
    mr.update(extra);
    gitlab_.add_merge_request("g/p", mr);
  }
  // The job gets an empty log. Scenes whose prompt or note quotes log lines call `add_job`
  // themselves with the text.
  void job(std::uint64_t pipeline, std::uint64_t id, std::string name, std::string status) {
    gitlab_.add_job("g/p", pipeline, {{"id", id}, {"name", name}, {"status", status}}, "");
  }
  // Main's own result for `lab-e2e` is what a failure on the merge request is compared with:
  // "success" here makes the failure worth a retry, "failed" makes it one that main shares.
  void main_pipeline(std::string lab_e2e_status) {
    gitlab_.add_pipeline("g/p", {{"id", 800}, {"sha", kBase}, {"status", "success"}, {"ref", "main"}});
    job(800, 80, "lab-e2e", lab_e2e_status);
  }

  // A "start" line as the dispatcher journals it from `work`'s answer: branch, worktree, agent
  // name and pane, and no herdr session.
  static json start_event(std::string worktree, std::string kind = "codex", std::string pane = "p1") {
    // The agent name and the pane have to match the entry a scene writes into fake herdr's state,
    // or the pass does not take that agent for the author. The stalled-author scenes use exactly
    // this by moving the agent to pane p9.
    return {{"event", "start"},   {"project", "g/p"},  {"iid", 12},        {"kind", kind},
            {"branch", "12-fix"}, {"worktree", worktree}, {"agent_name", "a12"}, {"pane", pane},
            {"prompted", true},   {"reused", false},    {"tmp_before", json::array()}};
  }

  // Before the first append there is no journal file, and that reads as empty text. A dry run on a
  // scene without a claim can thus be compared like any other: "" before and "" after.
  std::string journal_text() const {
    const auto path = env_.temp().file("state/tavrel/dispatch.jsonl");
    return std::filesystem::exists(path) ? env_.temp().read("state/tavrel/dispatch.jsonl") : "";
  }
  // Events come back in journal order, so index 0 is the oldest of that name. Those of earlier
  // passes are included, which is what lets a test check "once" over several passes.
  std::vector<json> events(std::string_view name) const {
    std::vector<json> found;
    for (const json& e : journal())
      if (e.value("event", "") == name) found.push_back(e);
    return found;
  }

  // `results` is filled while the pass runs and is kept apart from `count`, so records made before
  // an error stay readable when `count` holds that error.
  struct PassRun {
    std::expected<std::uint64_t, CommandError> count;
    json results = json::array();
  };
  // One pass as a dispatcher pass makes it: the journal read at its start, a dry run through the
  // read-only road and a journal that refuses appends.
  PassRun pass(bool acting, ReviewRoundOptions options = {}, ReviewLoop* review = nullptr) {
    // The journal's refusal, the list of events and the GitLab road are set up anew for each pass,
    // all from the one `acting` switch. No run and no bot identity are handed over, so a gone
    // author cannot be started again in these scenes and the issue waits with a reason instead.
    return with_journal([&](JournalContext& journal, const Env& env) {
      journal.refuse_appends = !acting;
      // Read once, before anything is decided. The pass gets a reference and grows this list in
      // memory, while the next pass reads the file again and so sees what this one really
      // appended.
      std::vector<json> read = read_pass_journal(env, "g/p").all();
      // `ReconcilePass` keeps a reference to this object, so it needs a name and has to live until
      // the pass returns. In a dry run it is the second guard beside `acting`: a write that
      // ignored the switch would fail here before it was sent.
      const GitLabApi gitlab = acting ? api_ : read_only_gitlab_api(api_);
      // An aggregate filled by position: the order has to follow the members of `ReconcilePass`
      // from `journal` to `reviewer`. What comes after them keeps its default, and `review` is set
      // separately below.
      ReconcilePass pass{journal, gitlab, "g/p", read, acting, clock_.unix_seconds(), kBot, "tavrel-agent",
                         options, limits_, std::nullopt};
      // Null unless a test passes a review loop. Without one a green, closing head ends in "the
      // review round decides" and nobody is planned or started.
      pass.review = review;
      // `count` starts as an error, so it can become a number only through the answer of the pass
      // itself.
      PassRun run{std::unexpected(CommandError{}), json::array()};
      run.count = reconcile_working_issues(pass, run.results);
      return run;
    });
  }
  // The dry run first from the same start: same rows but `would_` names or not applied, GETs
  // only, the journal byte for byte; then the real run.
  PassRun dry_then_real(ReviewRoundOptions options = {}, ReviewLoop* review = nullptr) {
    // The dry run has to go first: after the real one the labels, notes and journal have moved on,
    // and the dry run would decide about another state. The journal's text and the number of
    // requests are noted beforehand, because earlier passes of the same test may have left both
    // non-empty.
    const std::string before = journal_text();
    const std::size_t seen = server_.requests().size();
    // Cleared here and once more before the real run, so `dry_steps_` holds the dry run's lines
    // alone and `out_` afterwards the real run's alone.
    out_.clear();
    PassRun dry = pass(false, options, review);
    dry_results_ = dry.results;
    // Starts at the first request of this dry run; writes sent by earlier real passes of the test
    // are not held against it.
    for (std::size_t i = seen; i < server_.requests().size(); ++i)
      EXPECT_EQ(server_.requests()[i].method, "GET") << server_.requests()[i].path;
    // Compared as text, not as parsed events, so a rewritten or reordered line would fail as well
    // as an added one.
    EXPECT_EQ(journal_text(), before);
    dry_steps_ = out_.text();
    out_.clear();
    return pass(true, options, review);
  }
  // Each success at `path` that is no list (an error object under 200, a number, a text) ends the
  // pass as GitLab away does, and journals no `event`.
  void expect_no_list_fails_the_pass(const std::string& path, const std::string& event) {
    // These are valid JSON under status 200, so neither the status nor the parser stops them, only
    // the check that the answer is a list. Read as an empty list instead, they would mean "no
    // failed jobs" or "no notes", and the pass would decide on facts it never got.
    for (const char* body : {R"({"message":"rate limited"})", "3", R"("list")"}) {
      SCOPED_TRACE(body);
      // Set anew in each turn, so the same path answers with the next body.
      gitlab_.fault("GET", path, Reply{200, body});
      PassRun run = pass(true);
      ASSERT_FALSE(run.count) << run.results.dump();
      // Code and message are those of a GitLab failure. The message names the path asked for, so
      // it tells which of the pass's reads went wrong.
      EXPECT_EQ(run.count.error().code, 7);
      EXPECT_EQ(run.count.error().message, "GitLab: " + path + " did not answer a list");
      EXPECT_TRUE(events(event).empty());
    }
  }
  // The pass prints one JSON record a line; the "step" records are its progress lines. Other
  // record types in the output are passed over.
  std::vector<std::string> progress(const std::string& text) const {
    std::vector<std::string> lines;
    for (const json& record : parse_journal_text(text))
      if (record.value("type", "") == "step") lines.push_back(record.value("message", ""));
    return lines;
  }

  // Filled by `dry_then_real` and overwritten at each call, as is `dry_results_`: a test that runs
  // it in a loop sees the last dry run in them.
  std::string dry_steps_;
  json dry_results_;
  // The limits handed to each pass. With the defaults an author has a wall-time cap of 4 hours and
  // counts as stalled after 20 minutes; a test changes the member before its next pass.
  PassLimits limits_;
};

// Issue 12 keeps `agent::review` and loses `agent::working`; issue 13 has three states, keeps
// `agent::blocked` and loses the other two. Issue 14 also carries two state labels, but with
// `agent::hold` beside them nothing is removed: it goes on to the claim check and is ignored
// there, as this machine never claimed it.
TEST_F(ReconcilePassTest, BrokenStateLabelsAreRepairedOnceAndAHeldIssueIsNot) {
  working_issue(12, {"agent::working", "agent::review"});
  working_issue(13, {"agent::blocked", "agent::review", "agent::working"});
  working_issue(14, {"agent::hold", "agent::working", "agent::question"});
  PassRun dry = pass(false);
  ASSERT_TRUE(dry.count) << dry.count.error().message;
  EXPECT_EQ(dry.results[0], json::parse(R"({"action":"would_repair","iid":12,"kept":"agent::review",
                                           "removed":["agent::working"]})"));
  // `requests(true)` leaves the reads out: the dry pass had to list the issues, yet this is empty.
  EXPECT_TRUE(requests(true).empty());
  EXPECT_EQ(journal_text(), "");
  const std::vector<std::string> dry_lines = progress(out_.text());
  out_.clear();

  PassRun real = pass(true);
  ASSERT_TRUE(real.count) << real.count.error().message;
  EXPECT_EQ(*real.count, 0u) << "a repaired issue and one claimed elsewhere are not reconciled";
  EXPECT_EQ(real.results[0]["action"], "repaired");
  EXPECT_EQ(real.results[1]["kept"], "agent::blocked");
  EXPECT_EQ(real.results[1]["removed"], json({"agent::review", "agent::working"}));
  EXPECT_EQ(real.results[2]["action"], "ignored");
  // One note names both removed labels; the repair does not write a note for each label.
  const auto notes = gitlab_.notes("g/p", 13);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["body"],
            "Dispatcher: removed agent::review, agent::working: an issue has one agent:: state (kept agent::blocked)");
  EXPECT_EQ(gitlab_.issue_now("g/p", 13)["labels"], json({"agent::blocked"}));
  EXPECT_TRUE(gitlab_.notes("g/p", 14).empty());
  EXPECT_EQ(events("repair").size(), 2u);
  // The printed lines are the same for both runs. The `would_` prefix belongs to the records in
  // `results`, not to the progress text.
  EXPECT_EQ(progress(out_.text()), dry_lines);
  EXPECT_EQ(dry_lines, (std::vector<std::string>{"#12: repaired (one agent:: state)", "#13: repaired (one agent:: state)", "#14: ignored (agent::working but no claim in this machine's dispatch log (started elsewhere))"}));
}

// The first pass asks GitLab for the rebase and journals the head it started from. The fake never
// moves the branch, so the second pass meets the same failed head, finds it in the journal and
// goes on to judge the failure itself, which blocks the issue.
TEST_F(ReconcilePassTest, AFailedMergeRequestBehindMainIsRebasedOncePerHead) {
  working_issue(12);
  claim(12);
  // Behind main by three commits and without a conflict: the two facts that make a server-side
  // rebase possible. With `has_conflicts` true a failed head is handed to a person instead.
  merge_request("failed", {{"diverged_commits_count", 3}, {"has_conflicts", false}});
  gitlab_.fault("PUT", "/merge_requests/45/rebase", Reply{202, R"({"rebase_in_progress":true})"});
  clock_.advance(std::chrono::minutes(30));

  PassRun first = dry_then_real();
  ASSERT_TRUE(first.count) << first.count.error().message;
  EXPECT_EQ(first.results[0]["action"], "rebase");
  EXPECT_EQ(first.results[0]["applied"], true);
  // The applied record tells what was done, while the dry run's progress line below gives the plan
  // and its cause. This is one of the places where the two runs word the same step differently.
  EXPECT_EQ(first.results[0]["reason"], "rebased by the dispatcher: waiting for the new head");
  EXPECT_EQ(first.results[0]["elapsed_s"], 1800);
  EXPECT_EQ(progress(dry_steps_),
            std::vector<std::string>{
                "#12: rebase (the branch is behind main and its pipeline failed: GitLab rebases it onto main)"});
  ASSERT_EQ(events("rebased_by_dispatcher").size(), 1u);
  // The head before the rebase. It marks this head as tried and keeps the next pass from asking
  // again.
  EXPECT_EQ(events("rebased_by_dispatcher")[0]["from_head"], kHead);

  // The same head again: no second request; with no job to retry the failure blocks.
  clock_.advance(std::chrono::minutes(10));
  PassRun second = pass(true);
  ASSERT_TRUE(second.count);
  EXPECT_EQ(second.results[0]["action"], "blocked");
  EXPECT_EQ(second.results[0]["reason"], "the merge request's pipeline #900 (failed)");
  EXPECT_EQ(*second.count, 0u) << "a move keeps the issue out of the count";
  // Counted over both passes. The dry run in between sent none, as `dry_then_real` has already
  // checked.
  std::size_t rebases = 0;
  for (const std::string& r : requests(true)) rebases += r == "PUT /api/v4/projects/g/p/merge_requests/45/rebase";
  EXPECT_EQ(rebases, 1u);
}

// A 403, 409 or 422 is GitLab's answer to the request: it is journaled with its text as `refused`,
// and the head counts as tried. A 500 says nothing about the branch, so the pass fails and leaves
// no event, and the head does not count as tried.
TEST_F(ReconcilePassTest, RebaseRefusalsAreRememberedAndOtherStatusesFailThePass) {
  struct Case {
    std::string name;
    Reply reply;
    std::string reason;  // empty: the pass fails
  };
  // The reason comes from the answer's `message`, or from `error` when only that is there, else it
  // reads "no reason given".
  const std::vector<Case> cases = {
      {"409 with a message", Reply{409, R"({"message":"Rebase locked"})"},
       "the server-side rebase was refused: Rebase locked"},
      {"422 with an error", Reply{422, R"({"error":"not allowed"})"}, "the server-side rebase was refused: not allowed"},
      {"403 without a reason", Reply{403, "{}"}, "the server-side rebase was refused: no reason given"},
      {"500", Reply{500, "{}"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture of its own for each case, since the journal would otherwise remember the head from
    // the case before. gtest runs `SetUp` only on the fixture it makes itself, so a scene has to
    // be ready when its constructor returns; this holds for the other tests that build scenes in a
    // loop too.
    ReconcilePassTest scene;
    scene.working_issue(12);
    scene.claim(12);
    // The other sign of a branch behind its target: no commit count here, only GitLab's merge
    // status.
    scene.merge_request("failed", {{"detailed_merge_status", "need_rebase"}});
    scene.gitlab_.fault("PUT", "/merge_requests/45/rebase", c.reply);
    PassRun run = scene.pass(true);
    if (c.reason.empty()) {
      ASSERT_FALSE(run.count);
      EXPECT_EQ(run.count.error().message, "GitLab answered 500 for /merge_requests/45/rebase");
      EXPECT_TRUE(scene.events("rebased_by_dispatcher").empty());
      continue;
    }
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["applied"], false);
    EXPECT_EQ(run.results[0]["reason"], c.reason);
    ASSERT_EQ(scene.events("rebased_by_dispatcher").size(), 1u);
    EXPECT_TRUE(scene.events("rebased_by_dispatcher")[0].contains("refused"));
    // The fault is still set, so a second request would be refused again and journaled. The move
    // to blocked shows that the pass did not ask.
    PassRun again = scene.pass(true);
    ASSERT_TRUE(again.count);
    EXPECT_EQ(again.results[0]["action"], "blocked") << "never asked again at that head";
  }
}

// A failed pipeline, two commits behind and in conflict: GitLab cannot rebase this, so no rebase
// is asked for and the issue moves at once, with a note that says what a person has to do.
TEST_F(ReconcilePassTest, AConflictGitLabCannotRebaseBlocksForAPerson) {
  working_issue(12);
  claim(12);
  merge_request("failed", {{"diverged_commits_count", 2}, {"has_conflicts", true}});
  PassRun run = dry_then_real();
  ASSERT_TRUE(run.count);
  EXPECT_EQ(run.results[0]["action"], "blocked");
  EXPECT_EQ(run.results[0]["reason"], "conflicts with main: a person rebases");
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"agent::blocked"}));
  const auto notes = gitlab_.notes("g/p", 12);
  ASSERT_EQ(notes.size(), 1u);
  // Compared up to the opening backtick of the fingerprint, whose value the test does not fix. The
  // "0s" is the unmoved clock: claim and pass happen at the same second.
  EXPECT_TRUE(notes[0]["body"].get<std::string>().starts_with(
      "Dispatcher: moving to `agent::blocked` after 0s: conflicts with main: a person rebases. Merge request: " +
      kMrUrl + ". Failure fingerprint `"));
  ASSERT_EQ(events("blocked").size(), 1u);
  EXPECT_EQ(events("blocked")[0]["reason"], "conflicts with main: a person rebases");
  EXPECT_TRUE(events("blocked")[0].contains("fingerprint"));
}

// `lab-e2e` fails here and passes on main, and the change touches only `portal/`. Two passes retry
// it, the third tells the owner in a note, the fourth only waits. `portal-flaky` is of the
// change's own area but may fail, so it does not turn the failure into the author's.
TEST_F(ReconcilePassTest, OutOfAreaFailuresAreRetriedTwiceThenReportedOnce) {
  working_issue(12);
  claim(12);
  merge_request("failed");
  job(900, 91, "lab-e2e", "failed");
  job(900, 92, "lint-optional", "failed");
  gitlab_.add_job("g/p", 900, {{"id", 93}, {"name", "portal-flaky"}, {"status", "failed"}, {"allow_failure", true}}, "");
  main_pipeline("success");
  // GitLab accepts the retry, but the fixed job list below keeps reporting `failed`, which stands
  // for a retry that failed again by the next pass.
  gitlab_.fault("POST", "/jobs/91/retry", Reply{201, "{}"});
  // lint-optional is no area's job: it would hand the failure to the author. Let it pass.
  gitlab_.fault("GET", "/pipelines/900/jobs",
                Reply{200, json::array({{{"id", 91}, {"name", "lab-e2e"}, {"status", "failed"}},
                                        {{"id", 93}, {"name", "portal-flaky"}, {"status", "failed"},
                                         {"allow_failure", true}}})
                               .dump()});
  std::vector<std::string> reasons;
  for (int round = 0; round < 4; ++round) {
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
    // Retrying and waiting both leave the issue in `agent::working`, so it counts as reconciled in
    // each of the four passes.
    EXPECT_EQ(*run.count, 1u);
    reasons.push_back(run.results[0]["action"].get<std::string>() + ": " + run.results[0]["reason"].get<std::string>());
    clock_.advance(std::chrono::minutes(10));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "job_retry: out-of-area job(s) failed and pass on main: retried `lab-e2e` (attempt 1)",
                         "job_retry: out-of-area job(s) failed and pass on main: retried `lab-e2e` (attempt 2)",
                         "waiting: out-of-area job(s) `lab-e2e` (lab/) still fail after 2 retries; waiting for their owner",
                         "waiting: out-of-area job(s) `lab-e2e` (lab/) still fail after 2 retries; waiting for their owner"}));
  EXPECT_EQ(events("job_retry").size(), 2u);
  // The event is the memory of the report: with it in the journal the fourth pass gives the same
  // reason but writes no second note.
  EXPECT_EQ(events("job_failure_reported").size(), 1u);
  const auto notes = gitlab_.notes("g/p", 12);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["body"],
            "Dispatcher: the merge request's pipeline fails in job(s) outside this change's area: `lab-e2e` (lab/). "
            "They pass on main and were retried 2 times, so this is not the author's to fix: the owner of the area "
            "looks at them. The issue keeps waiting.");
}

// The twin of the scene before, with one difference: main fails `lab-e2e` too. A retry cannot help
// then, so none is sent and the issue goes to a person with the pipeline as its reason.
TEST_F(ReconcilePassTest, AFailureMainSharesIsNotRetried) {
  working_issue(12);
  claim(12);
  merge_request("failed");
  job(900, 91, "lab-e2e", "failed");
  main_pipeline("failed");
  PassRun run = dry_then_real();
  ASSERT_TRUE(run.count);
  EXPECT_EQ(run.results[0]["action"], "blocked");
  EXPECT_EQ(run.results[0]["reason"], "the merge request's pipeline #900 (failed)");
  EXPECT_TRUE(events("job_retry").empty());
}

TEST_F(ReconcilePassTest, GreenAndClosingUnderNoReviewMovesToReview) {
  working_issue(12);
  claim(12);
  merge_request("success");
  // 3725 seconds are 1 h 2 min 5 s: the record keeps the exact number, the note says "1h02m" and
  // drops the seconds.
  clock_.advance(std::chrono::seconds(3725));
  ReviewRoundOptions options;
  // With reviews switched off the green head needs no agent's verdict and moves to `agent::review`
  // for a person, although no review loop was given.
  options.reviews_on = false;
  options.no_review = true;
  PassRun run = dry_then_real(options);
  ASSERT_TRUE(run.count);
  EXPECT_EQ(*run.count, 0u);
  // The whole record is compared, so a new or renamed field shows up here. `reason` is null
  // because a green move needs no explanation, and `round` is 0 because no review took place.
  EXPECT_EQ(run.results[0], json::parse(R"({"action":"review","applied":true,"elapsed_s":3725,
      "head":")" + kHead + R"(","iid":12,"kind":"codex","mr":45,"mr_url":")" + kMrUrl + R"(",
      "pipeline":900,"pipeline_status":"success","reason":null,"round":0})"));
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"agent::review"}));
  ASSERT_EQ(gitlab_.notes("g/p", 12).size(), 1u);
  EXPECT_EQ(gitlab_.notes("g/p", 12)[0]["body"],
            "Dispatcher: the merge request " + kMrUrl +
                " (pipeline #900) is green after 1h02m with codex. Moving to `agent::review`: a person approves and "
                "merges.");
  ASSERT_EQ(events("review").size(), 1u);
  EXPECT_EQ(events("review")[0]["sha"], kHead);
  EXPECT_EQ(events("review")[0]["pipeline"], 900);
}

// Both issues were claimed five hours ago and have no merge request. Issue 12 worked all five and
// is over the 4 hour cap. Issue 13 spent hour 1 to hour 3 in review, which leaves three hours of
// its author's own time, and it goes on waiting.
TEST_F(ReconcilePassTest, TheWallTimeCapCountsOnlyTheAuthorsOwnTime) {
  working_issue(12);
  claim(12);
  working_issue(13);
  claim(13);
  // Issue 13 sat in review for two of its five hours.
  const std::uint64_t claimed = clock_.unix_seconds();
  gitlab_.add_label_event("g/p", 13, {{"id", 1}, {"label", {{"name", "agent::review"}}}, {"action", "add"},
                                      {"created_at", format_unix_time(claimed + 3600)}, {"user", {{"id", kBot}}}});
  gitlab_.add_label_event("g/p", 13, {{"id", 2}, {"label", {{"name", "agent::review"}}}, {"action", "remove"},
                                      {"created_at", format_unix_time(claimed + 3 * 3600)}, {"user", {{"id", kBot}}}});
  // Adding `agent::working` opens no stretch of review time, so nothing is taken off issue 12's
  // five hours.
  gitlab_.add_label_event("g/p", 12, {{"id", 3}, {"label", {{"name", "agent::working"}}}, {"action", "add"},
                                      {"created_at", format_unix_time(claimed)}, {"user", {{"id", kBot}}}});
  clock_.advance(std::chrono::hours(5));
  PassRun run = dry_then_real();
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(run.results.size(), 2u);
  EXPECT_EQ(run.results[0]["action"], "blocked");
  EXPECT_EQ(run.results[0]["reason"], "the wall-time cap of 4h was reached (no merge request was opened)");
  EXPECT_EQ(run.results[1]["action"], "waiting");
  EXPECT_EQ(run.results[1]["reason"], "no merge request yet");
}

// The three writes of a move come in a fixed order: label, note, journal line. When the note fails
// the label has already changed and the journal line is never reached, so the journal claims no
// move that was not fully told.
TEST_F(ReconcilePassTest, ALabelMoveWhoseNoteFailsKeepsTheLabelAndJournalsNothing) {
  working_issue(12);
  claim(12);
  // A canceled head pipeline moves the issue to `agent::blocked` without a retry or a round, which
  // makes it the shortest way to a label move.
  merge_request("canceled");
  gitlab_.fault("POST", "/issues/12/notes", Reply{500, "{}"});
  PassRun run = pass(true);
  ASSERT_FALSE(run.count);
  EXPECT_EQ(run.count.error().message, "GitLab answered 500 for /issues/12/notes");
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"agent::blocked"}));
  EXPECT_TRUE(events("blocked").empty());
  // The next pass lists no working issue, so it stacks no second state label.
  PassRun again = pass(true);
  ASSERT_TRUE(again.count);
  EXPECT_TRUE(again.results.empty());
}

// A move out of agent::working ends the issue's review rounds: the dry run leaves the reviewer
// worktrees beside the checkout, the real move removes them and only them.
TEST_F(ReconcilePassTest, AMoveOutOfWorkingRemovesTheIssuesReviewWorktrees) {
  // The three worktrees are real ones of a real clone. They are detached because git does not
  // check out one branch in two worktrees, and all three stand on the same commit.
  testing::require_program("git");
  testing::set_git_identity(env_);
  // The clone lies where the pass looks for the checkout of project `g/p` in the home, and its
  // worktrees in the folder beside it, `p.worktrees`.
  const std::filesystem::path clone = testing::make_project_clone(env_, "p", env_.home() / "src/p");
  const std::filesystem::path worktrees = env_.home() / "src/p.worktrees";
  for (const char* name : {"12-review", "12-review2", "13-review"})
    testing::git_in(clone, env_.build(), {"worktree", "add", "--detach", "--quiet", (worktrees / name).string()});
  working_issue(12);
  claim(12);
  merge_request("canceled");
  ASSERT_TRUE(pass(false).count);
  EXPECT_TRUE(std::filesystem::exists(worktrees / "12-review"));
  PassRun run = pass(true);
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_EQ(run.results[0]["action"], "blocked");
  EXPECT_FALSE(std::filesystem::exists(worktrees / "12-review"));
  EXPECT_FALSE(std::filesystem::exists(worktrees / "12-review2"));
  // The issue number decides, not the word "review" in the name: the worktree of issue 13 stays
  // although it belongs to the same checkout.
  EXPECT_TRUE(std::filesystem::exists(worktrees / "13-review"));
}

TEST_F(ReconcilePassTest, AReviewerKindThatCannotStartFailsBeforeAnyIssue) {
  // The two state labels would be repaired as the first thing done to this issue. That no write
  // was sent therefore proves that the reviewer's kind is checked before the issues are touched.
  working_issue(12, {"agent::working", "agent::review"});
  auto run = with_journal([&](JournalContext& journal, const Env&) {
    std::vector<json> read;
    ReconcilePass pass{journal, api_, "g/p", read, true, clock_.unix_seconds(), kBot, "tavrel-agent", {}, {},
                       std::string("nosuch")};
    json results = json::array();
    return reconcile_working_issues(pass, results);
  });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "--reviewer \"nosuch\": not an agent kind startable here");
  EXPECT_EQ(run.error().code, 2);
  EXPECT_TRUE(requests(true).empty());
}

// A green, closing head of a claimed codex issue: the review loop plans a claude reviewer and
// starts it through the pass's one capacity reading.
class ReviewStartTest : public ReconcilePassTest {
 public:
  // The parts each review scene shares: two startable kinds, the two reviewer accounts by name, a
  // claim for codex that settles `portal`, and a green head. The issue itself is left to the
  // tests, because its labels are what they vary.
  ReviewStartTest() {
    env_.set("TAVREL_AGENTS_MANIFEST",
             env_.temp().write("agents.json", R"({"agents":[{"kind":"claude"},{"kind":"codex"}]})").string());
    gitlab_.add_user({{"id", 301}, {"username", "tavrel-reviewer-openai"}});
    gitlab_.add_user({{"id", 302}, {"username", "tavrel-reviewer-anthropic"}});
    claim(12);
    merge_request("success");
    // The round keeps a pointer to the member, so a derived fixture can fill `credentials_` later.
    // Here the list stays empty.
    review_.rounds.reviewer_credentials = &credentials_;
    // Fails on purpose: a real pass gets as far as the host's capacity and no further, and
    // `capacity_reads_` tells whether it got there. A count of 0 means the issue was turned away
    // before any start was tried.
    review_.rounds.read_capacity = [this]() -> CapacityVerdict {
      ++capacity_reads_;
      return std::unexpected(std::string("the portal is unreachable"));
    };
  }
  // Issue 12's claude reviewer started on the head now, in its own tab of fake herdr, which
  // reports it `status`; reviews time out after 60 minutes.
  void reviewer_started(std::string status) {
    // Two records have to agree: fake herdr lists agent `p-12-review` in tab `w1:t1`, and the
    // journal's `review_start` names the same agent, tab and head. The clock is not moved, so the
    // reviewer's age is counted from this call.
    working_issue(12, {"agent::working", "owner::portal"});
    gitlab_.set_token_user({{"id", kBot}, {"username", "tavrel-agent"}});
    env_.set("TAVREL_HERDR_SESSION", "s1")
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
        .set("TAVREL_DISPATCH_REVIEW_TIMEOUT_MINUTES", "60")
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string())
        .set("PATH", testing::tavrel_program().parent_path().string() + ":/usr/bin:/bin");
    env_.temp().write("herdr.json",
                      json{{"workspaces", {{{"workspace_id", "w1"}, {"label", "p"},
                                            {"tabs", {{{"tab_id", "w1:t1"}, {"pane_id", "p1"}, {"label", "12-review"}}}}}}},
                           {"agents", {{{"name", "p-12-review"}, {"agent", "claude"}, {"tab_id", "w1:t1"},
                                        {"pane_id", "p1"}, {"agent_status", status}}}}}
                          .dump());
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "review_start"}, {"project", "g/p"}, {"iid", 12}, {"sha", kHead},
                                      {"agent_name", "p-12-review"}, {"kind", "claude"}, {"label", "review"},
                                      {"model", "claude-opus"}, {"lens", "general"},
                                      {"round", 1}, {"tab", "w1:t1"}});
      return 0;
    });
  }
  // What the reviewer's tab shows again before each pass: a prompt sets it working.
  void reviewer_status(const std::string& status) {
    // Only the status is changed; the prompts that the fake has recorded on the agent stay, so
    // they can be counted over a whole scenario.
    json state = json::parse(env_.temp().read("herdr.json"));
    state["agents"][0]["agent_status"] = status;
    env_.temp().write("herdr.json", state.dump());
  }
  // An agent that was never prompted has no `prompts` field, which reads as an empty list.
  json reviewer_prompts() const {
    return json::parse(env_.temp().read("herdr.json"))["agents"][0].value("prompts", json::array());
  }
  // The passes a scenario runs, each `minutes` after the one before, each dry and then real,
  // the reviewer's tab showing `status` at each.
  struct Step {
    int minutes;
    std::string action, dry_action;
  };
  // Status first, then the clock, then both runs. The dry run prompts nobody, so the real run
  // still meets the status that was set for this step.
  void run_steps(const std::string& status, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.minutes);
      reviewer_status(status);
      clock_.advance(std::chrono::minutes(step.minutes));
      PassRun run = dry_then_real({}, &review_);
      ASSERT_TRUE(run.count) << run.count.error().message;
      EXPECT_EQ(dry_results_[0]["action"], step.dry_action) << dry_results_[0];
      EXPECT_EQ(run.results[0]["action"], step.action) << run.results[0];
    }
  }

  ReviewLoop review_;
  std::vector<std::pair<std::string, BotIdentity>> credentials_;
  int capacity_reads_ = 0;
};

// The dry run shows the plan: claude as reviewer of codex's work, in round 1. The real run makes
// the same plan and then fails to get a capacity reading; the issue waits with that reason.
TEST_F(ReviewStartTest, ADryRunPlansTheRoundAndAReviewerThatCannotStartLeavesTheIssueWaiting) {
  working_issue(12, {"agent::working", "owner::portal"});
  PassRun run = dry_then_real({}, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(dry_results_.size(), 1u);
  EXPECT_EQ(dry_results_[0]["action"], "review_start");
  EXPECT_EQ(dry_results_[0]["applied"], false);
  EXPECT_EQ(dry_results_[0]["reason"], "claude reviews " + kHead.substr(0, 10) + " (round 1)");
  EXPECT_EQ(dry_results_[0]["reviewer"], "claude");
  ASSERT_FALSE(dry_results_[0]["reviewers"].empty());
  EXPECT_EQ(dry_results_[0]["reviewers"][0]["kind"], "claude");
  EXPECT_EQ(dry_results_[0]["reviewers"][0]["label"], "review");
  // The dry run asked no capacity; the real one once for the whole pass, and started nobody.
  EXPECT_EQ(capacity_reads_, 1);
  EXPECT_EQ(run.results[0]["action"], "waiting");
  EXPECT_EQ(run.results[0]["reason"],
            "the reviewer could not be started: host capacity: the portal is unreachable; no agent is started");
  // The note and the journal line follow a start that worked. A failed start leaves neither, so a
  // later pass plans round 1 again.
  EXPECT_TRUE(gitlab_.notes("g/p", 12).empty());
  EXPECT_TRUE(events("review_start").empty());
}

// The wall-time cap measures the author's work, and a green, closing head is that work done: it
// goes to its reviewers however long the author took, not to a person as over the cap.
TEST_F(ReviewStartTest, AGreenHeadPastTheWallTimeCapStillGoesToItsReviewers) {
  working_issue(12, {"agent::working", "owner::portal"});
  // Answers the merge request's list of pipelines with an empty list.
  gitlab_.set_project_answer("g/p", "/merge_requests/45/pipelines", "per_page=100&page=1", json::array());
  // Five hours is past the 4 hour cap that blocks an issue without a merge request.
  clock_.advance(std::chrono::hours(5));
  PassRun run = dry_then_real({}, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(dry_results_.size(), 1u);
  EXPECT_EQ(dry_results_[0]["action"], "review_start") << dry_results_[0];
  // One reading shows that the real run went on to start a reviewer; it waits because of the
  // capacity, not because of the cap.
  EXPECT_EQ(capacity_reads_, 1);
  EXPECT_EQ(run.results[0]["action"], "waiting") << run.results[0];
  EXPECT_TRUE(events("blocked").empty());
}

// A hold stops a person's change request from becoming a fix round, not the reviewers of a green,
// closing head: their round is planned as for any other issue.
TEST_F(ReviewStartTest, AHeldIssuesGreenHeadStillGetsItsReviewRound) {
  working_issue(12, {"agent::working", "owner::portal", "agent::hold"});
  PassRun run = dry_then_real({}, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(dry_results_.size(), 1u);
  EXPECT_EQ(dry_results_[0]["action"], "review_start") << dry_results_[0];
}

// The reviewers hold the change to the areas the claim settled: an issue whose claim names none
// is not reviewed, whatever `owner::` labels it carries by now.
TEST_F(ReviewStartTest, AnIssueWhoseClaimNamesNoOwnerIsNotReviewed) {
  // Newer than the constructor's claim for `portal`. The older claim is not fallen back on, and
  // the `owner::portal` label beside it does not count either.
  claim(12, nullptr);
  working_issue(12, {"agent::working", "owner::portal"});
  PassRun run = dry_then_real({}, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  // Both runs have to give the same action and reason. The missing areas are noticed before the
  // capacity is read, as the count of 0 below shows.
  for (const json& rows : {dry_results_, run.results}) {
    EXPECT_EQ(rows[0]["action"], "waiting");
    EXPECT_EQ(rows[0]["reason"], "no owner label or merge request to review");
  }
  EXPECT_EQ(capacity_reads_, 0);
}

// A claude reviewer started on the head 90 minutes ago that herdr reports idle in its own tab:
// past the time-out it is reported once on the issue, and a later pass only waits.
TEST_F(ReviewStartTest, AnOverdueReviewerIsObservedOnceOnTheIssue) {
  // The reviewer started at this moment and the time-out is 60 minutes, so at 90 it is overdue by
  // half an hour.
  reviewer_started("idle");
  clock_.advance(std::chrono::minutes(90));
  PassRun run = dry_then_real({}, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_EQ(dry_results_[0]["action"], "review_stall_observed");
  EXPECT_EQ(dry_results_[0]["applied"], false);
  EXPECT_EQ(run.results[0]["action"], "review_stall_observed");
  EXPECT_EQ(run.results[0]["applied"], true);
  const json notes = gitlab_.notes("g/p", 12);
  ASSERT_EQ(notes.size(), 1u);
  const std::string body = notes[0]["body"];
  EXPECT_TRUE(body.starts_with("Dispatcher: the claude reviewer")) << body;
  // A marker in the text, so that the note can be told apart from the dispatcher's other notes on
  // the issue.
  EXPECT_NE(body.find("[review-stall:"), std::string::npos) << body;
  ASSERT_EQ(events("review_stall_observed").size(), 1u);

  // Run at the same second as the pass before: the reviewer is just as overdue, and only the
  // record of the first observation keeps the pass from writing a second note.
  PassRun again = pass(true, {}, &review_);
  ASSERT_TRUE(again.count) << again.count.error().message;
  EXPECT_EQ(again.results[0]["action"], "waiting");
  EXPECT_EQ(gitlab_.notes("g/p", 12).size(), 1u);
  EXPECT_EQ(events("review_stall_observed").size(), 1u);
}

// A reviewer whose run is done without its verdict is reminded once, behind a receipt note;
// one time-out after the reminder it gets its one continuation, reserved on the issue first,
// and then the issue only waits.
TEST_F(ReviewStartTest, ADoneReviewerIsRemindedOnceThenGivenItsOneContinuation) {
  reviewer_started("done");
  // Counted from the start: at 11 minutes the reminder, at 12 nothing new, at 72 (61 after the
  // reminder) the continuation, at 77 nothing more. The reminder does not wait for the 60 minute
  // time-out, because a run that is done will not write its verdict later by itself.
  run_steps("done", {{11, "prompt_reviewer", "prompt_reviewer"},
             {1, "waiting", "waiting"},
             {60, "resume_reviewer", "would_resume_reviewer"},
             {5, "waiting", "waiting"}});
  ASSERT_EQ(reviewer_prompts().size(), 2u) << "one reminder and one continuation, none from a dry run";
  // The continuation's two durable records: its reservation, then the prompt it took.
  EXPECT_EQ(events("review_resume_reserved").size(), 1u);
  EXPECT_EQ(events("review_resume_prompted").size(), 1u);
  const json notes = gitlab_.notes("g/p", 12);
  ASSERT_EQ(notes.size(), 2u) << notes;
  EXPECT_TRUE(notes[0]["body"].get<std::string>().starts_with("Dispatcher: ")) << notes[0];
  // No `needs::human` appears: a done reviewer goes through the reminder and the continuation, not
  // through the escalation of an idle one.
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"agent::working", "owner::portal"}));
}

// An idle reviewer past the time-out is observed; one time-out after the observation it is
// escalated: a person is asked on the issue, once, and the label says so.
TEST_F(ReviewStartTest, AnOverdueReviewerIsEscalatedToAPersonOneTimeOutAfterItsObservation) {
  reviewer_started("idle");
  // Counted from the start: observed at 61 minutes, nothing at 91, escalated at 122. The second
  // wait runs from the observation at 61, so the 30 minutes of the middle step are not enough and
  // the 61 of the last one are.
  run_steps("idle", {{61, "review_stall_observed", "review_stall_observed"},
             {30, "waiting", "waiting"},
             {31, "review_stall_escalated", "review_stall_escalated"}});
  EXPECT_EQ(events("review_stall_observed").size(), 1u);
  ASSERT_EQ(events("review_stall_escalated").size(), 1u);
  const json labels = gitlab_.issue_now("g/p", 12)["labels"];
  EXPECT_NE(std::find(labels.begin(), labels.end(), "needs::human"), labels.end()) << labels;
  // The first note is the observation, the second the escalation with its own marker.
  const json notes = gitlab_.notes("g/p", 12);
  ASSERT_EQ(notes.size(), 2u) << notes;
  EXPECT_NE(notes[1]["body"].get<std::string>().find("[review-escalate:"), std::string::npos) << notes[1];
  EXPECT_TRUE(reviewer_prompts().empty()) << "an idle reviewer is never prompted";
}

// Mutation jobs that a green head pipeline fails over a critical path keep the head from review.
TEST_F(ReviewStartTest, AGreenHeadWhoseMutationTestingFailsIsNotReviewed) {
  // Three things come together here: the change touches a critical path, its `portal-mutants` job
  // failed although the pipeline as a whole is green, and main passes the same job. The failure is
  // then the author's to fix, and it comes before the review.
  working_issue(12, {"agent::working", "owner::portal"});
  gitlab_.set_merge_request_changes("g/p", 45, {{"changes", {{{"new_path", "portal/cli/src/issues/gate.rs"},
                                                              {"old_path", "portal/cli/src/issues/gate.rs"}}}}});
  job(900, 96, "portal-mutants", "failed");
  gitlab_.add_pipeline("g/p", {{"id", 800}, {"sha", kBase}, {"status", "success"}, {"ref", "main"}});
  job(800, 86, "portal-mutants", "success");
  PassRun run = dry_then_real({}, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_EQ(dry_results_[0]["action"], "ci_fix_round");
  EXPECT_EQ(dry_results_[0]["reason"], "mutation testing is not green in `portal-mutants` (CI fix round 1 of 2)");
  // The dry run plans the round; the real one finds no author it can prompt and waits. Only the
  // start of the reason is compared, since the rest tells why the author could not be reached.
  EXPECT_EQ(run.results[0]["action"], "waiting");
  EXPECT_TRUE(run.results[0]["reason"].get<std::string>().starts_with("the author could not be sent back to work: "))
      << run.results[0];
  EXPECT_EQ(capacity_reads_, 0) << "no reviewer was started";
  EXPECT_TRUE(events("review_start").empty());
}

// The home's checkout of g/p is a clone of the repository the fake GitLab serves; the author's
// head is a commit only the served repository has, so the reviewer's worktree must fetch it.
class ReviewerStartsTest : public ReviewStartTest {
 public:
  // Turns the failing start of the base scene into one that works: git, a served repository, fake
  // herdr, reviewer credentials and a capacity reading that succeeds. The programs are demanded
  // first, so a machine without them is told so before the scene is built.
  ReviewerStartsTest() {
    testing::require_program("git");
    testing::require_program("git-http-backend");
    testing::require_program("python3");
    testing::set_git_identity(env_);
    // `PATH` starts with the folder of fake programs, so these are found before any installed one
    // of the same name.
    env_.set("HOME", env_.home().string())
        .set("XDG_RUNTIME_DIR", env_.temp().mkdir("run").string())
        .set("PATH", testing::source_dir() + "/testing/fake_programs/watches:" + testing::tavrel_program().parent_path().string() +
                         ":/usr/bin:/bin")
        .set("FAKE_GLAB_LOG", env_.temp().file("glab.log").string())
        .set("TAVREL_HERDR_SESSION", "s1")
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string());
    env_.temp().write("herdr.json",
                      json{{"workspaces", {{{"workspace_id", "w1"}, {"label", "p"}, {"tabs", json::array()}}}}}.dump());
    const Env env = env_.build();
    const auto work = testing::make_issue_work(env_, env_.home(), server_.url() + "/g/p.git", "12-fix", "the author's work");
    // The real commit id of the author's work. `kHead` of the base scene is no commit of this
    // repository, so a worktree could not be made at it.
    head_ = work.head;
    gitlab_.serve_repository("g/p", work.bare);
    // The merge request as GitLab lists and answers it, at the author's real head.
    const json mr{{"iid", 45}, {"state", "opened"}, {"sha", head_}, {"source_branch", "12-fix"},
                  {"target_branch", "main"}, {"web_url", kMrUrl}, {"description", "Closes #12"},
                  {"author", {{"id", kBot}, {"username", "tavrel-agent"}}},
                  {"head_pipeline", {{"id", 900}, {"sha", head_}, {"status", "success"}}}};
    // These two answers replace the merge request that the base constructor added at `kHead`. List
    // and single answer come from the same object, so the pass sees one head whichever way it
    // asks.
    gitlab_.fault("GET", "/merge_requests", Reply{200, json::array({mr}).dump()});
    gitlab_.fault("GET", "/merge_requests/45", Reply{200, mr.dump()});
    // Only the anthropic reviewer has credentials here; that is the account of the claude
    // reviewer, the one planned for codex's work.
    credentials_ = {{"anthropic", {"Tavrel Reviewer (anthropic)", "reviewer-anthropic@example.test", "glpat-anthropic"}}};
    review_.rounds.gitlab_host = "127.0.0.1:" + std::to_string(server_.port());
    review_.rounds.gitlab_url = server_.url();
    // Takes the place of the failing reading of the base class and still counts, so tests can
    // check that a pass asks once.
    review_.rounds.read_capacity = [this]() -> CapacityVerdict {
      ++capacity_reads_;
      return 4096;
    };
    working_issue(12, {"agent::working", "owner::portal"});
  }
  std::string head_;
};

TEST_F(ReviewerStartsTest, AReviewerStartedThroughThePassIsAnnouncedAndItsVendorChoiceJournaled) {
  // The quotas come in through the options, as the dispatcher's own reading would: claude has
  // room, codex is exhausted until a known time. They do not change the choice of reviewer here,
  // but have to reach the journal unchanged.
  ReviewRoundOptions options;
  options.journal_reviewer_choice = true;
  options.quotas_read = true;
  options.quotas = {{"claude", {{"room", "ok"}, {"until", nullptr}, {"remaining", 40}}},
                    {"codex", {{"room", "exhausted"}, {"until", "2027-01-02T03:00:00Z"}, {"remaining", 0}}}};
  PassRun run = dry_then_real(options, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_EQ(dry_results_[0]["action"], "review_start");
  EXPECT_EQ(dry_results_[0]["applied"], false);
  ASSERT_EQ(run.results[0]["action"], "review_start") << run.results[0];
  EXPECT_EQ(run.results[0]["applied"], true);
  EXPECT_EQ(capacity_reads_, 1);
  // Taken from the record, so the note's text can be compared in full without this test fixing
  // which model is launched.
  const std::string model = run.results[0]["reviewers"][0]["model"];

  const json notes = gitlab_.notes("g/p", 12);
  ASSERT_EQ(notes.size(), 1u) << notes;
  EXPECT_EQ(notes[0]["body"],
            "Dispatcher: review round 1: claude reviews " + kMrUrl + " at `" + head_.substr(0, 10) +
                "` (started); requested model `" + model +
                "`, lens `general`. The model is the launch setting, not served-provider evidence. The verdict is the "
                "merge request note whose first line is `REVIEW <sha> APPROVE` or `REVIEW <sha> CHANGES`.");
  // The choice has to stand in the journal before the start it explains. The other events are
  // filtered out, so new kinds of lines between the two do not disturb the comparison.
  std::vector<std::string> order;
  for (const json& e : journal())
    if (e.value("event", "") == "vendor_choice" || e.value("event", "") == "review_start") order.push_back(e["event"]);
  EXPECT_EQ(order, (std::vector<std::string>{"vendor_choice", "review_start"}));
  ASSERT_EQ(events("vendor_choice").size(), 1u);
  json choice = events("vendor_choice")[0];
  // The two time fields differ from run to run; without them the rest of the event can be compared
  // whole.
  choice.erase("ts");
  choice.erase("at");
  EXPECT_EQ(choice, (json{{"event", "vendor_choice"}, {"project", "g/p"}, {"iid", 12}, {"role", "reviewer"},
                          {"chosen", "claude"}, {"author", "codex"}, {"reason", "other_vendor"},
                          {"quotas_read", true}, {"quotas", options.quotas}}));
  // The issue's run record reads the quotas the choice journaled.
  const std::map<std::string, QuotaEntry, std::less<>> quotas = replay_issue_run_state(journal(), "g/p", 12).quotas;
  // The journal's text form turned back into values: "2027-01-02T03:00:00Z" becomes 1798858800
  // seconds, and a null `until` becomes an empty optional, which means no known reset and not a
  // reset at 0.
  EXPECT_EQ(quotas, (std::map<std::string, QuotaEntry, std::less<>>{{"claude", {"ok", std::nullopt}},
                                                                     {"codex", {"exhausted", 1798858800}}}));
  ASSERT_EQ(events("review_start").size(), 1u);
  EXPECT_EQ(events("review_start")[0]["sha"], head_);
  // The clone did not have this commit, so a worktree standing on it proves that the start fetched
  // it.
  EXPECT_EQ(testing::git_in(env_.home() / "src/p.worktrees/12-review", env_.build(), {"rev-parse", "HEAD"}), head_);
}

// Under same-vendor-other-model the seats come from the vendors that have a session here: the
// author codex's work goes to the claude reviewer, whose verdict tail names what was available.
TEST_F(ReviewerStartsTest, UnderSameVendorOtherModelTheVendorsWithASessionHereSeatTheReviewer) {
  // Under this policy the pass needs to know which vendors can be used on this machine. The
  // function is replaced by one that names anthropic alone and counts its calls; the count of 1
  // covers the dry and the real run together.
  review_.plan.reviewer_policy = kPolicySameVendorOtherModel;
  int vendor_reads = 0;
  review_.plan.compute_usable_vendors = [&vendor_reads] {
    ++vendor_reads;
    return std::vector<std::string>{"anthropic"};
  };
  PassRun run = dry_then_real({}, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(run.results[0]["action"], "review_start") << run.results[0];
  ASSERT_EQ(events("review_start").size(), 1u);
  EXPECT_EQ(events("review_start")[0]["kind"], "claude");
  EXPECT_EQ(events("review_start")[0]["available"], json::array({"anthropic"}));
  EXPECT_EQ(vendor_reads, 1);
}

// The example of a label a non-member added: the issue was claimed for "portal" alone, and
// `owner::corvexa` came later from somebody whose labels do not count; the reviewers are briefed
// on the claim's area and its paths, as the author was.
TEST_F(ReviewerStartsTest, TheReviewersAreBriefedOnTheClaimsAreasNotOnLabelsAddedSince) {
  // Replaces the labels of the constructor's issue. The claim stays as it was, for `portal` alone.
  working_issue(12, {"agent::working", "owner::corvexa", "owner::portal"});
  PassRun run = pass(true, {}, &review_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(run.results[0]["action"], "review_start") << run.results[0];
  // The workspace started without agents, so the one listed now is the reviewer, and its first
  // prompt is the brief.
  const json agents = json::parse(env_.temp().read("herdr.json"))["agents"];
  ASSERT_EQ(agents.size(), 1u) << agents;
  const std::string brief = agents[0]["prompts"].at(0);
  EXPECT_NE(brief.find("owner `portal`; allowed paths: `portal/`,"), std::string::npos) << brief;
  // The word must not appear anywhere in the brief, not just in its owner text: an extra area
  // would also widen the allowed paths.
  EXPECT_EQ(brief.find("corvexa"), std::string::npos) << brief;
}

// Issue 12 in review with its claim (codex, gpt-5) and the claim note; the merge request's notes
// are `mr_notes`.
class ReviewPhaseTest : public ReconcilePassTest {
 public:
  // The issue's model is known from two places, the claim event (gpt-5) and the bot's claim note,
  // which names none here. The tests add newer notes or claims to see which one counts. The claim
  // names no owner, which the checks of this phase do not need.
  ReviewPhaseTest() {
    working_issue(12, {"agent::review"});
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "codex"},
                                      {"model", "gpt-5"}});
      return 0;
    });
    gitlab_.add_note("g/p", 12, {{"body", "Dispatcher: claimed by the dispatcher for codex"}, {"author", {{"id", kBot}}}});
    merge_request("success");
    gitlab_.add_user({{"id", 301}, {"username", "tavrel-reviewer-openai"}});
    gitlab_.add_user({{"id", 302}, {"username", "tavrel-reviewer-anthropic"}});
    // User id 5 is the person of these scenes: a `REVIEW CHANGES` by this author is a person's
    // change request. Ids 301 and 302 are the reviewer accounts.
    env_.set("TAVREL_DISPATCH_HUMAN_IDS", "5");
  }
  // Replaces the whole list of the merge request's notes, so a test states in one place what the
  // pass reads.
  void mr_notes(json notes) { gitlab_.fault("GET", "/merge_requests/45/notes", Reply{200, notes.dump()}); }
  static json note(std::uint64_t id, std::uint64_t author, std::string body) {
    return {{"id", id}, {"author", {{"id", author}}}, {"system", false}, {"body", body},
            {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/45#note_" + std::to_string(id)}};
  }
  // Joins action and reason into one string for each record, so the number, order and content of
  // the send-backs are checked in one comparison.
  std::vector<std::string> sent_back_reasons(const PassRun& run) const {
    std::vector<std::string> reasons;
    for (const json& record : run.results) reasons.push_back(record.value("action", "") + ": " + record.value("reason", ""));
    return reasons;
  }
};

TEST_F(ReviewPhaseTest, APersonsChangeRequestSendsTheIssueBack) {
  // The reviewer approved this very head, and still the person's request decides. The expected
  // reason links note 41, the person's, not note 40.
  mr_notes(json::array({note(40, 302, "REVIEW " + kHead + " APPROVE model=claude-opus"),
                        note(41, 5, "REVIEW CHANGES\nplease rename the flag")}));
  PassRun run = dry_then_real();
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_EQ(progress(dry_steps_), std::vector<std::string>{"#12: back to agent::working (changes requested)"});
  EXPECT_EQ(sent_back_reasons(run),
            std::vector<std::string>{"back_to_working: a person requested changes "
                                     "(https://gitlab.lab.test/g/p/-/merge_requests/45#note_41)"});
  // The label moves before any prompt is sent: this phase only puts the issue back to
  // `agent::working`, and the fix round is the working pass's to send.
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"agent::working"}));
  EXPECT_EQ(gitlab_.notes("g/p", 12).back()["body"],
            "Dispatcher: back to agent::working: a person requested changes "
            "(https://gitlab.lab.test/g/p/-/merge_requests/45#note_41); the author is sent the fix round.");
  ASSERT_EQ(events("back_to_working").size(), 1u);
  EXPECT_EQ(events("back_to_working")[0]["head"], kHead);
}

TEST_F(ReviewPhaseTest, AHeadWithoutACountableReviewGoesBackOncePerReason) {
  // `claim_note` and `claim` change where the author's model is known from, and `labels_after`
  // differs from the default only where settling that model adds a label of its own.
  struct Case {
    std::string name;
    json notes;
    std::string want;                         // empty: the issue stays in review
    std::optional<std::string> claim_note{};  // the bot's claim note that names the model
    std::optional<json> claim{};              // a newer claim of the issue than the scene's
    json labels_after = json({"agent::working"});
  };
  // A verdict counts when it is for the current head and was cast with another model than the
  // author's. The claim note that names gpt-5.1 outranks the journal's gpt-5, so an approval by
  // gpt-5.1 is the author's own model. The note with a null author is passed over, and its `REVIEW
  // CHANGES` is not a person's request. A claude claim without a model counts as claude-sonnet,
  // which is then also put on the issue as a label.
  const std::vector<Case> cases = {
      {"no verdict", json::array(), "back_to_working: no review recorded for aaaaaaaaaa"},
      {"the model the issue records, not the journal's",
       json::array({note(40, 301, "REVIEW " + kHead + " APPROVE model=gpt-5.1")}),
       "back_to_working: no countable review recorded for aaaaaaaaaa (reviewer model = author model)",
       "Dispatcher: claimed by the dispatcher with codex; model gpt-5.1"},
      {"only the author's model", json::array({note(40, 301, "REVIEW " + kHead + " APPROVE model=gpt-5")}),
       "back_to_working: no countable review recorded for aaaaaaaaaa (reviewer model = author model)"},
      {"beside a note whose author the answer leaves null",
       json::array({note(40, 301, "REVIEW " + kHead + " APPROVE model=gpt-5"),
                    {{"id", 41}, {"author", nullptr}, {"system", false}, {"body", "REVIEW CHANGES"}}}),
       "back_to_working: no countable review recorded for aaaaaaaaaa (reviewer model = author model)"},
      {"another vendor approved", json::array({note(40, 302, "REVIEW " + kHead + " APPROVE model=claude-opus")}), ""},
      {"a verdict on an older head", json::array({note(40, 302, "REVIEW " + kOlder + " APPROVE model=claude-opus")}),
       "back_to_working: no review recorded for aaaaaaaaaa"},
      {"a claude author whose claim names no model runs the launch model",
       json::array({note(40, 302, "REVIEW " + kHead + " APPROVE model=claude-sonnet")}),
       "back_to_working: no countable review recorded for aaaaaaaaaa (reviewer model = author model)", std::nullopt,
       json{{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "claude"}},
       json({"model::claude-sonnet", "agent::working"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewPhaseTest scene;
    scene.mr_notes(c.notes);
    // Added after the constructor's claim note, so it is the newer of the two and its model holds.
    if (c.claim_note) scene.gitlab_.add_note("g/p", 12, {{"body", *c.claim_note}, {"author", {{"id", kBot}}}});
    if (c.claim) scene.with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, *c.claim);
      return 0;
    });
    PassRun run = scene.dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
    // A countable review leaves the issue alone: no record is made and the label stays.
    if (c.want.empty()) {
      EXPECT_TRUE(run.results.empty());
      EXPECT_EQ(scene.gitlab_.issue_now("g/p", 12)["labels"], json({"agent::review"}));
      continue;
    }
    EXPECT_EQ(scene.sent_back_reasons(run), std::vector<std::string>{c.want});
    EXPECT_EQ(scene.gitlab_.issue_now("g/p", 12)["labels"], c.labels_after);
    // The printed line has one short text for both reasons; only the record and the note tell "no
    // review" from "no countable review".
    EXPECT_EQ(scene.progress(scene.dry_steps_),
              std::vector<std::string>{"#12: back to agent::working (no review recorded)"});
  }
}

TEST_F(ReviewPhaseTest, AHeadWithoutReviewThatTheGateWouldRefuseIsParkedNotSentBack) {
  // Without any verdict this issue would go back to working. The change to `infra/secrets/` is one
  // that no review can clear, so a new round would be wasted: it is journaled as parked and stays
  // in review.
  mr_notes(json::array());
  const std::string path = "infra/secrets/app.tf";
  gitlab_.set_merge_request_changes(
      "g/p", 45, {{"changes", {{{"new_path", path}, {"old_path", path}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}}}});
  PassRun run = dry_then_real();
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_TRUE(events("back_to_working").empty());
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"agent::review"}));
  // One event from the real run; the reason code is the one the gate's own check gives for such a
  // path.
  ASSERT_EQ(events("parked").size(), 1u);
  EXPECT_EQ(events("parked")[0]["reasons"], json({"protected_path"}));
}

TEST_F(ReviewPhaseTest, TheSameSendBackIsNotRepeatedUntilTheIssueWasBlocked) {
  mr_notes(json::array());
  // The earlier send-back stands only in the issue's notes here, not in the journal, so the notes
  // are what the pass remembers it by. The reason has to name the same head, `aaaaaaaaaa`, to
  // count as the same one.
  gitlab_.add_note("g/p", 12, {{"body", "Dispatcher: back to agent::working: no review recorded for aaaaaaaaaa; the "
                                        "review loop will review it."},
                               {"author", {{"id", kBot}}}});
  PassRun quiet = pass(true);
  ASSERT_TRUE(quiet.count);
  EXPECT_TRUE(quiet.results.empty());
  // A later move to blocked makes the older send-back stale: the issue has been through a person's
  // hands since, and the same reason may send it back once more.
  gitlab_.add_note("g/p", 12, {{"body", "Dispatcher: moving to `agent::blocked` after 1m: x."}, {"author", {{"id", kBot}}}});
  PassRun again = pass(true);
  ASSERT_TRUE(again.count);
  EXPECT_EQ(again.results.size(), 1u);
}

// Local delivery with a stamp for the head of the author's real worktree, and the head
// pipeline's `verify` job waiting for a runner since `pending_since`.
class VerifyFallbackTest : public ReconcilePassTest {
 public:
  // Builds a head that can really be verified: a clone with a committed check script, a stamp that
  // proves the head, and a merge request at that commit. `diff_refs` is a parameter so that a
  // derived scene can leave the merge base out.
  explicit VerifyFallbackTest(json diff_refs = {{"base_sha", kBase}}) {
    testing::require_program("git");
    testing::require_program("bash");
    testing::require_program("bwrap");
    testing::set_git_identity(env_);
    env_.set("PATH", testing::search_path_with_program());
    worktree_ = testing::make_project_clone(env_, "repo", env_.temp().file("work"));
    // The author's script runs in a sandbox, which hides the runtime folder.
    env_.temp().mkdir("run");
    env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string());
    // The head holds the script the loop runs; its checkout of the head is the loop's own.
    env_.temp().write("work/infra/check/verify.sh", "#!/usr/bin/env bash\necho PASS > .verify-done\n", 0755);
    // Committed, not just written: the loop makes its own checkout of the head, and a file that is
    // not in the commit would be missing there.
    testing::git_in(worktree_, env_.build(), {"add", "infra"});
    testing::git_in(worktree_, env_.build(), {"commit", "-q", "-m", "verify"});
    head_ = testing::git_in(worktree_, env_.build(), {"rev-parse", "HEAD"});
    // The marker's place in the loop's own checkout of the head, under its run folders. The tests
    // wait for this file and check that none appears in the author's worktree.
    done_ = run_folders_root(env_.home(), RunFolder::kTmp) / (run_folder_name("g/p", "12-verify") + ".head") /
            ".verify-done";
    // A stamp is named after its commit and repeats head, base and gate inside. The base has to be
    // the merge base from `diff_refs`, here `kBase` in both.
    env_.temp().write("stamps/" + head_, "PASS\nhead " + head_ + "\nbase " + kBase + "\ngate offline-v4\n");
    env_.set("TAVREL_VERIFY_DIR", env_.temp().file("stamps").string()).set("TAVREL_CI_VERIFY", "1");
    working_issue(12);
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "codex"}, {"owner", "portal"}});
      append_dispatch_event(journal, {{"event", "start"}, {"project", "g/p"}, {"iid", 12}, {"agent_name", "a12"},
                                      {"worktree", worktree_.string()}});
      return 0;
    });
    // Added directly and not through `merge_request`, because the sha has to be the real commit in
    // both the request and its head pipeline.
    gitlab_.add_merge_request("g/p", {{"iid", 45},
                                      {"sha", head_},
                                      {"source_branch", "12-fix"},
                                      {"web_url", kMrUrl},
                                      {"description", "Closes #12"},
                                      {"diff_refs", std::move(diff_refs)},
                                      {"author", {{"id", kBot}}},
                                      {"head_pipeline", {{"id", 900}, {"sha", head_}, {"status", "pending"}}}});
    gitlab_.fault("POST", "/jobs/95/cancel", Reply{201, "{}"});
  }
  // `created_at` is the time the wait is counted from, so a job added now is due once the clock
  // has moved on by the whole waiting time.
  void verify_job(std::uint64_t pending_since) {
    gitlab_.add_job("g/p", 900,
                    {{"id", 95}, {"name", "verify"}, {"status", "pending"}, {"created_at", format_unix_time(pending_since)}},
                    "");
  }
  // Counts the cancel requests of the whole test so far, not those of the last pass.
  std::size_t cancels() const {
    std::size_t count = 0;
    for (const std::string& r : requests(true)) count += r == "POST /api/v4/projects/g/p/jobs/95/cancel";
    return count;
  }
  // The options of a loop that delivers locally; the rest keeps its defaults.
  ReviewRoundOptions local() const {
    ReviewRoundOptions options;
    options.local_delivery = true;
    return options;
  }

  std::filesystem::path worktree_, done_;
  std::string head_;
};

TEST_F(VerifyFallbackTest, AVerifyJobNoRunnerTakesIsReplacedOncePerHeadAfterTheWait) {
  // The default wait is 600 seconds. At 599 nothing happens, one second later the job is canceled
  // and replaced, so the limit itself already counts as waited long enough.
  verify_job(clock_.unix_seconds());
  clock_.advance(std::chrono::seconds(599));
  PassRun early = dry_then_real(local());
  ASSERT_TRUE(early.count) << early.count.error().message;
  EXPECT_EQ(cancels(), 0u);
  EXPECT_TRUE(events("ci_verify_fallback").empty());
  EXPECT_FALSE(std::filesystem::exists(done_));

  clock_.advance(std::chrono::seconds(1));
  PassRun due = dry_then_real(local());
  ASSERT_TRUE(due.count) << due.count.error().message;
  EXPECT_EQ(cancels(), 1u);
  ASSERT_EQ(events("ci_verify_fallback").size(), 1u);
  EXPECT_EQ(events("ci_verify_fallback")[0]["reason"],
            "no runner took the `verify` job in 600s: canceled, local verify started");
  EXPECT_EQ(events("ci_verify_fallback")[0]["head"], head_);
  // The local run goes on in the background after the pass has returned, so the test waits for its
  // marker instead of looking once.
  EXPECT_TRUE(testing::await_file_line(done_));
  // The author's worktree must stay untouched: the author may be working in it while the head is
  // verified.
  EXPECT_FALSE(std::filesystem::exists(worktree_ / ".verify-done"));

  // The job is still listed as pending, so by time alone it would be due again. The journaled
  // event for this head is what stops a second cancel.
  clock_.advance(std::chrono::minutes(5));
  PassRun later = pass(true, local());
  ASSERT_TRUE(later.count);
  EXPECT_EQ(cancels(), 1u) << "once per head";
  EXPECT_EQ(events("ci_verify_fallback").size(), 1u);
}

// With local delivery a head is proven only by the loop's own stamp: a head without one is
// verified by the loop, once per head, and its passing run writes the stamp that proves it. A
// stamp the author's run left in its own HOME proves nothing.
TEST_F(VerifyFallbackTest, WithLocalDeliveryTheLoopVerifiesAHeadWithoutItsStampOnce) {
  // With the variable gone the CI job plays no part, and the missing stamp is the only reason to
  // verify.
  env_.unset("TAVREL_CI_VERIFY");
  std::filesystem::remove(env_.temp().file("stamps/" + head_));
  // Text and name are those of a valid stamp; only the folder is wrong. The author's run can write
  // there, so the loop must not take its word for it.
  env_.temp().write("home/.cache/tavrel/home/g_p-12/.cache/tavrel/verify/" + head_,
                    "PASS\nhead " + head_ + "\nbase " + kBase + "\ngate offline-v4\n");
  PassRun first = dry_then_real(local());
  ASSERT_TRUE(first.count) << first.count.error().message;
  ASSERT_EQ(events("local_verify").size(), 1u);
  EXPECT_EQ(events("local_verify")[0]["head"], head_);
  ASSERT_TRUE(testing::await_file_line(done_));
  const std::filesystem::path stamp = env_.temp().file("stamps/" + head_);
  // The marker is written by the script and the stamp only after the script has passed, so the
  // stamp may come later. The loop waits up to 200 times 25 ms, 5 seconds in all.
  for (int i = 0; i < 200 && !std::filesystem::exists(stamp); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(env_.temp().read("stamps/" + head_), loop_verify_stamp_text(head_, kBase));
  EXPECT_FALSE(std::filesystem::exists(worktree_ / ".verify-done"));

  // Its stamp gone again, the head is still not verified a second time.
  std::filesystem::remove(stamp);
  clock_.advance(std::chrono::minutes(5));
  ASSERT_TRUE(pass(true, local()).count);
  EXPECT_EQ(events("local_verify").size(), 1u) << "once per head";
}

// A merge request whose "diff_refs" is null has no merge base: nothing can prove its head, and
// the issue is reconciled on, its head not verified.
class VerifyWithoutMergeBaseTest : public VerifyFallbackTest {
 public:
  // A null pointer becomes a JSON null, so the merge request has the field `diff_refs` but nothing
  // in it, which is not the same as a missing field.
  VerifyWithoutMergeBaseTest() : VerifyFallbackTest(nullptr) {}
};

TEST_F(VerifyWithoutMergeBaseTest, WithLocalDeliveryTheHeadIsNotVerifiedAndTheIssueReconciledOn) {
  env_.unset("TAVREL_CI_VERIFY");
  PassRun run = pass(true, local());
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_TRUE(events("local_verify").empty());
  // The issue still gets its ordinary record. A head that cannot be proven is no error of the
  // pass, which would have ended it for the other issues too.
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_FALSE(run.results[0].contains("error")) << run.results[0];
}

TEST(VerifyWait, ReadsDigitsWithOnePlusAndBlanks) {
  // Blanks and one leading plus are accepted, so " 30 " is 30 and "+45" is 45. A letter O among
  // the digits, a minus, a lone plus or a number too big for 64 bits fall back to 600, while the
  // largest 64-bit value itself, 18446744073709551615, is taken as it is.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 600}, {" 30 ", 30}, {"+45", 45}, {"", 600}, {"3O", 600}, {"-5", 600}, {"+", 600},
      {"99999999999999999999999", 600}, {"18446744073709551615", 18446744073709551615u}};
  for (const auto& [text, want] : cases) {
    testing::EnvBuilder env;
    // Unset and set to an empty text are two cases, and both give the default.
    if (text) env.set("TAVREL_CI_VERIFY_WAIT", *text);
    EXPECT_EQ(verify_wait_seconds(env.build()), want) << text.value_or("(unset)");
  }
}

// Issue 12 of the portal area with its author a12 in fake herdr; its head fails portal-unit,
// which passes on main.
class CiFixRoundTest : public ReconcilePassTest {
 public:
  // The pipeline's status is a parameter because the mutation scenes need the same author and jobs
  // under a green pipeline.
  explicit CiFixRoundTest(std::string pipeline = "failed") {
    env_.set("TAVREL_HERDR_SESSION", "s1")
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string());
    // Has to come after the variables are set and before a pass runs: it writes the state file in
    // which fake herdr finds the author.
    author_status("working");
    // Titled as its branch is named, so that the issue's branch and the merge request's agree.
    gitlab_.add_issue("g/p", 12, {{"title", "fix"}, {"state", "opened"}, {"labels", {"agent::working", "owner::portal"}}});
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "codex"}, {"owner", "portal"}});
      append_dispatch_event(journal, {{"event", "start"}, {"project", "g/p"}, {"iid", 12}, {"agent_name", author()},
                                      {"worktree", "/w/12"}});
      return 0;
    });
    merge_request(pipeline);
    // The log is chosen for two checks: its code fences must not close the fence of the prompt
    // that quotes it, and its `MISSED` line has to turn up in the reason when the issue is
    // blocked.
    gitlab_.add_job("g/p", 900, {{"id", 91}, {"name", "portal-unit"}, {"status", "failed"}},
                    "FAIL app.test.ts\n```\nexpected 2\n```\nMISSED mutant in app.ts:12\n");
    gitlab_.add_pipeline("g/p", {{"id", 800}, {"sha", kBase}, {"status", "success"}, {"ref", "main"}});
    job(800, 80, "portal-unit", "success");
    gitlab_.fault("POST", "/jobs/91/retry", Reply{201, "{}"});
  }
  void author_status(std::string status) {
    json state = std::filesystem::exists(env_.temp().file("herdr.json"))
                     ? json::parse(env_.temp().read("herdr.json"))
                     : json{{"workspaces", json::array()}};
    json agent{{"name", author()}, {"agent", "codex"}, {"tab_id", "w1:t12"}, {"agent_status", status}};
    // The agent entry is written anew, so the prompts it already took are carried over. Otherwise
    // each change of status would set the count back to zero.
    if (state.contains("agents") && !state["agents"].empty())
      agent["prompts"] = state["agents"][0].value("prompts", json::array());
    state["agents"] = json::array({agent});
    env_.temp().write("herdr.json", state.dump());
  }
  json prompts() const {
    return json::parse(env_.temp().read("herdr.json"))["agents"][0].value("prompts", json::array());
  }
  // The author's agent carries its worktree's name: the repository's and the branch's.
  static std::string author() { return worktree_label("p", "12-fix"); }
};

TEST_F(CiFixRoundTest, AnOwnAreaFailureSendsARoundThenOneRetryThenBlocks) {
  PassRun first = dry_then_real();
  ASSERT_TRUE(first.count) << first.count.error().message;
  EXPECT_EQ(first.results[0]["action"], "ci_fix_round");
  EXPECT_EQ(first.results[0]["applied"], true);
  EXPECT_EQ(first.results[0]["reason"], "pipeline failed in `portal-unit` (CI fix round 1 of 2)");
  // One prompt after a dry and a real run, so it came from the real one.
  ASSERT_EQ(prompts().size(), 1u) << "the dry run prompts nobody";
  const std::string prompt = prompts()[0];
  EXPECT_NE(prompt.find("(CI fix round 1 of at most 2)"), std::string::npos);
  // The log's own ``` lines arrive as ''' so that they cannot end the prompt's code block early;
  // what follows in the log would then read as instructions.
  EXPECT_NE(prompt.find("Failed job `portal-unit`, end of its log:\n```\nFAIL app.test.ts\n'''\nexpected 2\n'''"),
            std::string::npos)
      << prompt;
  ASSERT_EQ(events("ci_fix_round").size(), 1u);
  EXPECT_EQ(events("ci_fix_round")[0]["jobs"], json({"portal-unit"}));
  EXPECT_EQ(gitlab_.notes("g/p", 12).back()["body"],
            "Dispatcher: the merge request's pipeline failed in `portal-unit` at `aaaaaaaaaa`: CI fix round 1 of 2. The "
            "author codex was prompted to fix it.");

  // The same head while the author works, then idle ten minutes after the round: one retry; still
  // failing after it: blocked.
  struct Pass {
    int minutes;
    std::string author, action, reason;
  };
  // Counted from the round: at 9 minutes the author still works and is waited for, at 10 it is
  // idle and the job gets its one retry, at 20 it is idle again and the job still fails, so the
  // issue is blocked. The blocked reason quotes the `MISSED` line from the job's log.
  const std::vector<Pass> passes = {
      {9, "working", "waiting", "the author was sent back to fix `portal-unit` at this head: waiting for its new push"},
      {1, "idle", "job_retry",
       "the author is idle 10 min after the CI fix round at aaaaaaaaaa and pushed nothing: `portal-unit` retried once"},
      {10, "idle", "blocked",
       "the author answered the CI fix round at aaaaaaaaaa without pushing and `portal-unit` still fails after a retry; "
       "missed: `portal-unit`: `MISSED mutant in app.ts:12`"},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.action);
    author_status(p.author);
    clock_.advance(std::chrono::minutes(p.minutes));
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["action"], p.action);
    EXPECT_EQ(run.results[0]["reason"], p.reason);
  }
  EXPECT_EQ(events("fix_round_retry").size(), 1u);
  // The retry restarts the job and does not speak to the author; the one prompt is still that of
  // the round.
  EXPECT_EQ(prompts().size(), 1u);
}

// The failed pipeline's jobs are read as a list: one that is no list is no pipeline without a
// failed job.
TEST_F(CiFixRoundTest, JobsThatAreNoListFailThePass) {
  // Read as an empty list, this answer would be a failed pipeline without a failed job, and the
  // issue would be blocked instead of sent back.
  expect_no_list_fails_the_pass("/pipelines/900/jobs", "ci_fix_round");
}

// A job's name and its log are written by the change under test: in the loop's notes GitLab must
// read them as text, never as a mention, an image that loads from elsewhere, hidden HTML or a
// quick action on a line of its own.
TEST_F(CiFixRoundTest, JobNamesAndLogLinesReachTheNotesAsText) {
  // The line break would put `/close` on a line of its own, where GitLab takes it for a quick
  // action. In the notes the break becomes a space and the name stands in a code span.
  const std::string name = "portal-e2e @all\n/close";
  gitlab_.add_job("g/p", 900, {{"id", 92}, {"name", name}, {"status", "failed"}},
                  "MISSED mutant @all ![p](http://127.0.0.2/p.png) <!-- hidden -->\n");
  job(800, 82, name, "success");
  gitlab_.fault("POST", "/jobs/92/retry", Reply{201, "{}"});
  // Three passes bring the three notes that quote job names: the round, the retry ten minutes
  // later, and the block ten minutes after that.
  for (const auto& [minutes, status] : std::vector<std::pair<int, std::string>>{{0, "working"}, {10, "idle"}, {10, "idle"}}) {
    author_status(status);
    clock_.advance(std::chrono::minutes(minutes));
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
  }
  const auto notes = gitlab_.notes("g/p", 12);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0]["body"],
            "Dispatcher: the merge request's pipeline failed in `portal-unit`, `portal-e2e @all /close` at "
            "`aaaaaaaaaa`: CI fix round 1 of 2. The author codex was prompted to fix it.");
  const std::string blocked = notes[2]["body"];
  EXPECT_NE(blocked.find("; missed: `portal-unit`: `MISSED mutant in app.ts:12`; `portal-e2e @all /close`: "
                         "`MISSED mutant @all ![p](http://127.0.0.2/p.png) <!-- hidden -->`."),
            std::string::npos)
      << blocked;
  // Checks the notes as a whole: a note of one line leaves no place where a quick action could
  // start.
  for (const json& note : notes) {
    const std::string body = note["body"];
    EXPECT_EQ(body.find('\n'), std::string::npos) << body;
  }
}

// A CI fix round is typed only into the author's own agent: one of another kind under its name, or
// one outside the pane the dispatcher started it in, gets nothing, and a gone author is not
// started again without the bot's credentials; the round waits without a note or a journal line.
TEST_F(CiFixRoundTest, ARoundReachesOnlyTheAuthorsOwnAgent) {
  // `agents` replaces what herdr lists. `pane` is set only for the case that needs a start with a
  // recorded pane; the constructor's start names none.
  struct Case {
    const char* name;
    json agents;                        // what herdr lists
    std::optional<std::string> pane;    // the pane the author's start journaled
    std::string reason;
  } cases[] = {
      {"another kind under the author's name",
       {{{"name", author()}, {"agent", "claude"}, {"tab_id", "w1:t12"}, {"agent_status", "idle"}}}, std::nullopt,
       "agent " + author() + " has kind claude, expected codex; refusing reuse"},
      {"another pane",
       {{{"name", author()}, {"agent", "codex"}, {"tab_id", "w1:t12"}, {"pane_id", "p9"}, {"agent_status", "idle"}}},
       "p1",
       "agent " + author() +
           " is not verifiably in the pane the dispatcher started in the issue's worktree; refusing to prompt, "
           "reuse or stop it"},
      {"gone", json::array(), std::nullopt, "no bot credentials in this run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A newer start for the same agent, now with a pane. The agent herdr shows sits in p9, so it
    // can no longer be shown to be the one that was started in p1.
    if (c.pane)
      with_journal([&](JournalContext& journal, const Env&) {
        append_dispatch_event(journal, {{"event", "start"}, {"project", "g/p"}, {"iid", 12}, {"agent_name", author()},
                                        {"worktree", "/w/12"}, {"pane", *c.pane}});
        return 0;
      });
    env_.temp().write("herdr.json", json{{"workspaces", json::array()}, {"agents", c.agents}}.dump());
    PassRun run = pass(true);
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["action"], "waiting");
    // The common opening says what failed, the rest is the text of the refusal, so a person can
    // see on the record which of the three it was.
    EXPECT_EQ(run.results[0]["reason"], "the author could not be sent back to work: " + c.reason);
    const json listed = json::parse(env_.temp().read("herdr.json"))["agents"];
    for (const json& agent : listed) EXPECT_FALSE(agent.contains("prompts")) << agent;
    // Without an event the round is not counted as sent, so it does not use up one of the two the
    // author may get.
    EXPECT_TRUE(events("ci_fix_round").empty());
    EXPECT_TRUE(gitlab_.notes("g/p", 12).empty());
  }
}

// An author whose start named no agent still got its round in its worktree's tab; that tab, idle
// ten minutes on, earns the one retry like any other author's.
TEST_F(CiFixRoundTest, TheRetryLooksAtTheWorktreesTabEvenWhenTheStartNamedNoAgent) {
  // A newer claim and start, the start without `agent_name`. The author then has to be found
  // through its branch and worktree, whose label is the name herdr shows.
  with_journal([&](JournalContext& journal, const Env&) {
    append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "codex"}, {"owner", "portal"}});
    append_dispatch_event(journal, {{"event", "start"}, {"project", "g/p"}, {"iid", 12}, {"worktree", "/w/12"}});
    return 0;
  });
  PassRun round = pass(true);
  ASSERT_TRUE(round.count) << round.count.error().message;
  ASSERT_EQ(round.results[0]["action"], "ci_fix_round") << round.results[0];
  // The prompt counts as work, so the author is set idle again before the ten minutes are judged.
  author_status("idle");
  clock_.advance(std::chrono::minutes(10));
  PassRun retry = pass(true);
  ASSERT_TRUE(retry.count) << retry.count.error().message;
  EXPECT_EQ(retry.results[0]["action"], "job_retry");
  EXPECT_EQ(events("fix_round_retry").size(), 1u);
}

// The round's journal line names the kind of the agent that took the prompt: a claim that
// journaled no kind leaves the issue's kind unknown ("?"), while its author runs as claude.
TEST_F(CiFixRoundTest, TheRoundsJournalLineNamesTheKindThatTookIt) {
  // A newer claim without a kind. The event has to name the agent that really took the prompt,
  // since the claim has nothing to tell.
  with_journal([&](JournalContext& journal, const Env&) {
    append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"owner", "portal"}});
    append_dispatch_event(journal, {{"event", "start"}, {"project", "g/p"}, {"iid", 12}, {"agent_name", author()},
                                    {"worktree", "/w/12"}});
    return 0;
  });
  json state = json::parse(env_.temp().read("herdr.json"));
  state["agents"][0]["agent"] = "claude";
  env_.temp().write("herdr.json", state.dump());
  PassRun run = pass(true);
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(run.results[0]["action"], "ci_fix_round") << run.results[0];
  ASSERT_EQ(events("ci_fix_round").size(), 1u);
  EXPECT_EQ(events("ci_fix_round")[0]["kind"], "claude");
}

// A restarted author is briefed on the areas its claim settled, whatever `owner::` labels the
// issue carries by now: the newest claim of this very issue decides, and a claim that names none
// gives none (the author is then not started again).
TEST(ClaimedOwnerAreas, TheNewestClaimOfTheIssueDecides) {
  // Like the fixture's `claim`, but it only builds the event, so the function can be tested
  // without a journal. A null owner leaves the key out.
  const auto claim = [](std::string project, std::uint64_t iid, json owner) {
    json event{{"event", "claim"}, {"project", project}, {"iid", iid}, {"kind", "codex"}};
    if (!owner.is_null()) event["owner"] = owner;
    return event;
  };
  // The last case has an earlier claim with a good owner and a newer one whose owner is a number.
  // The answer is empty: the newest claim decides even when it names no area as text, and the
  // search does not go back to an older one.
  struct Case {
    const char* name;
    std::vector<json> events;
    std::string owner;
  } cases[] = {
      {"the claim's areas", {claim("g/p", 12, "portal")}, "portal"},
      {"a later claim replaces an earlier one", {claim("g/p", 12, "corvexa+portal"), claim("g/p", 12, "portal")}, "portal"},
      {"other issues' and projects' claims do not count",
       {claim("g/p", 12, "portal"), claim("g/p", 13, "corvexa"), claim("g/q", 12, "corvexa")}, "portal"},
      {"other events of the issue do not count",
       {claim("g/p", 12, "portal"), {{"event", "start"}, {"project", "g/p"}, {"iid", 12}, {"owner", "corvexa"}}},
       "portal"},
      {"no claim", {}, ""},
      {"a claim without an owner text", {claim("g/p", 12, "portal"), claim("g/p", 12, 7)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimed_owner_areas(c.events, "g/p", 12), c.owner);
  }
}

TEST_F(CiFixRoundTest, RoundsStopAtTheLimit) {
  // Two rounds already sent at other heads of this run.
  with_journal([&](JournalContext& journal, const Env&) {
    // The two rounds belong to other heads, `kOlder` and `kBase`. The limit counts the rounds of
    // the issue and not those of one head, so the failure at `kHead` gets none.
    for (const std::string& head : {kOlder, kBase})
      append_dispatch_event(journal, {{"event", "ci_fix_round"}, {"project", "g/p"}, {"iid", 12}, {"head", head},
                                      {"jobs", {"portal-lint"}}});
    return 0;
  });
  PassRun capped = dry_then_real();
  ASSERT_TRUE(capped.count);
  EXPECT_EQ(capped.results[0]["action"], "blocked");
  EXPECT_EQ(capped.results[0]["reason"],
            "the merge request's pipeline #900 failed in `portal-unit` after 2 CI fix rounds");
  EXPECT_TRUE(prompts().empty());
}

// A green head whose mutation job fails: a CI fix round for the mutants when the job covers a
// critical path the change touches and main passes it; the head waits for review otherwise.
TEST(MutationRound, AGreenHeadsFailedMutationJobIsTheAuthorsToFix) {
  // `on_main` is the result of the same job on main. Path and main's result both have to speak for
  // the author: one of them alone leaves the head waiting for its review.
  struct Case {
    std::string name, path, on_main, action, reason;
  };
  const std::string waits = "pipeline green at aaaaaaaaaa: the review round decides";
  const std::vector<Case> cases = {
      {"a critical path", "portal/cli/src/issues/gate.rs", "success", "ci_fix_round",
       "mutation testing is not green in `portal-mutants` (CI fix round 1 of 2)"},
      {"main fails it too", "portal/cli/src/issues/gate.rs", "failed", "waiting", waits},
      {"no critical path", "portal/cli/src/issues/other.rs", "success", "waiting", waits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scene still holds a failed `portal-unit` job from its constructor. Under a green
    // pipeline it starts no round; only the mutation job is looked at.
    CiFixRoundTest scene("success");
    scene.gitlab_.set_merge_request_changes("g/p", 45, {{"changes", {{{"new_path", c.path}, {"old_path", c.path}}}}});
    scene.gitlab_.add_job("g/p", 900, {{"id", 96}, {"name", "portal-mutants"}, {"status", "failed"}},
                          "test result: 3 mutants SURVIVED in gate.rs\n");
    scene.job(800, 86, "portal-mutants", c.on_main);
    auto run = scene.dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["action"], c.action);
    EXPECT_EQ(run.results[0]["reason"], c.reason);
    if (c.action != "ci_fix_round") {
      EXPECT_TRUE(scene.prompts().empty());
      continue;
    }
    ASSERT_EQ(scene.prompts().size(), 1u);
    const std::string prompt = scene.prompts()[0];
    // The prompt opens differently from that of a failed pipeline, as nothing is red here: the
    // author is told that mutation testing is the problem.
    EXPECT_TRUE(prompt.starts_with("The mutation testing of your merge request (" + kMrUrl + ") is not green")) << prompt;
    EXPECT_NE(prompt.find("Failed job `portal-mutants`, end of its log:\n```\ntest result: 3 mutants SURVIVED"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(scene.gitlab_.notes("g/p", 12).back()["body"],
              "Dispatcher: the merge request's mutation testing is not green in `portal-mutants` at `aaaaaaaaaa`: CI fix "
              "round 1 of 2. The author codex was prompted to fix it.");
    ASSERT_EQ(scene.events("ci_fix_round").size(), 1u);
    // Journaled under the same event name as an ordinary CI round, so both kinds share the limit
    // of two.
    EXPECT_EQ(scene.events("ci_fix_round")[0]["jobs"], json({"portal-mutants"}));
  }
}

// Issue 12 without a merge request, its author a12 idle in pane p1 of fake herdr's session s1,
// this machine's session.
class StalledAuthorTest : public ReconcilePassTest {
 public:
  // The agent sits in pane p1, the pane `start_event` records, and its kind is the claim's. All of
  // this has to agree before its idleness is held against the author. The verify folder is an
  // empty one of the scene, so no marker of this machine can count as work.
  StalledAuthorTest() {
    env_.set("TAVREL_HERDR_SESSION", "s1")
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
        .set("TAVREL_VERIFY_DIR", env_.temp().mkdir("verify").string());
    env_.temp().write("herdr.json", json{{"workspaces", json::array()},
                                         {"agents", {{{"name", "a12"}, {"agent", "codex"}, {"tab_id", "w1:t1"},
                                                      {"pane_id", "p1"}, {"terminal_id", "term-p1"},
                                                      {"workspace_id", "w1"}, {"agent_status", "idle"}}}}}
                                        .dump());
    working_issue(12);
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "codex"}, {"owner", "portal"}});
      append_dispatch_event(journal, start_event("/w/12"));
      return 0;
    });
  }
  json agent() const { return json::parse(env_.temp().read("herdr.json"))["agents"][0]; }
  // A prompt sets the fake agent to working. Without this step a nudged author would never look
  // idle again.
  void idle_again() {
    json state = json::parse(env_.temp().read("herdr.json"));
    state["agents"][0]["agent_status"] = "idle";
    env_.temp().write("herdr.json", state.dump());
  }
};

TEST_F(StalledAuthorTest, AnIdleAuthorIsNudgedOnceThenBlocked) {
  struct Pass {
    int minutes;
    std::string action, reason;
  };
  // Counted from the start, with a stall time of 20 minutes: at 20 nothing yet, as the time has to
  // be exceeded; at 21 the nudge; at 40 nothing; at 41 the block. The second stretch runs from the
  // nudge, and there a full 20 minutes are enough.
  const std::vector<Pass> passes = {
      {20, "waiting", "no merge request yet"},
      {1, "author_nudge", "the author has been idle for 21 min without a merge request"},
      {19, "waiting", "no merge request yet"},
      {1, "blocked", "author idle without a merge request for 20 min (nudged once)"},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.action);
    idle_again();
    clock_.advance(std::chrono::minutes(p.minutes));
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["action"], p.action);
    EXPECT_EQ(run.results[0]["reason"], p.reason);
  }
  // Four real and four dry passes leave one prompt.
  ASSERT_EQ(agent()["prompts"].size(), 1u) << "one nudge, none from a dry run";
  EXPECT_EQ(agent()["prompts"][0],
            "Dispatcher: you have been idle for 21 min without a merge request. Continue with the issue under your "
            "contract; if you are blocked, say why with agent::blocked.");
  ASSERT_EQ(events("author_nudge").size(), 1u);
  EXPECT_EQ(events("author_nudge")[0]["idle_min"], 21);
  EXPECT_EQ(gitlab_.notes("g/p", 12).front()["body"],
            "Dispatcher: the author codex has been idle for 21 min without a merge request: nudged once. If it stays "
            "idle for 20 more min the issue moves to `agent::blocked`.");
}

// Only the agent the dispatcher started, in its pane, is the author whose idleness counts: an
// idle one of the same name in another pane is neither nudged nor blocked for.
TEST_F(StalledAuthorTest, AnIdleAgentOutsideTheAuthorsPaneIsNotTheAuthor) {
  // The same agent, name and idle time in both cases; only the pane differs. The case in p9 comes
  // first because it leaves nothing behind, while the nudge in p1 is journaled.
  struct Case {
    const char* pane;
    std::string action;
    std::size_t prompts;
  } cases[] = {{"p9", "waiting", 0}, {"p1", "author_nudge", 1}};
  clock_.advance(std::chrono::minutes(21));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pane);
    json state = json::parse(env_.temp().read("herdr.json"));
    state["agents"][0]["pane_id"] = c.pane;
    env_.temp().write("herdr.json", state.dump());
    PassRun run = pass(true);
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["action"], c.action);
    EXPECT_EQ(agent().value("prompts", json::array()).size(), c.prompts);
  }
}

TEST_F(StalledAuthorTest, AnActiveLocalVerifyKeepsTheAuthorWorkingAndIsLoggedOnceAMinute) {
  // The marker's age is taken from the time of the file, which is the machine's real time. The
  // fake clock is therefore set to the real one in this test.
  env_.temp().write("verify/.active/run1", "worktree /w/12\nphase running\n");
  // The marker was just written (the file's own time); the claim is 30 minutes older.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Back by 30 minutes only to journal the claim and the start, then forward again. The author has
  // been idle for longer than the 20 minutes, so without the verify run it would be nudged.
  clock_.set_unix_seconds(now - 30 * 60);
  with_journal([&](JournalContext& journal, const Env&) {
    append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "codex"}, {"owner", "portal"}});
    append_dispatch_event(journal, start_event("/w/12"));
    return 0;
  });
  clock_.set_unix_seconds(now);
  // The steps add up: passes at 0, 30 and 61 seconds. The second falls within a minute of the
  // first line and writes none, the third does.
  for (int seconds : {0, 30, 31}) {
    SCOPED_TRACE(seconds);
    clock_.advance(std::chrono::seconds(seconds));
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["action"], "waiting");
  }
  EXPECT_EQ(events("idle_skipped_verify").size(), 2u) << "at 0 s and 61 s, not at 30 s";
  EXPECT_FALSE(agent().contains("prompts"));
  // A stall time of 0 reports no author, yet the verify run it found is still logged.
  limits_.stall_minutes = 0;
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(pass(true).count);
  EXPECT_EQ(events("idle_skipped_verify").size(), 3u);

  // Both phases of a live run count, and Windows line ends do no harm. A finished phase or another
  // worktree in the first line makes the marker worthless for this author.
  const std::vector<std::pair<std::string, bool>> markers = {{"worktree /w/12\nphase running\n", true},
                                                             {"worktree /w/12\r\nphase waiting\r\n", true},
                                                             {"worktree /w/12\nphase done\n", false},
                                                             {"worktree /w/13\nphase running\n", false}};
  // In the loop's verify folder, and in the author run's own HOME, where its sandboxed `just
  // verify` writes; never another issue's run.
  const std::string run_home = "home/.cache/tavrel/home/g_p-12/.cache/tavrel/verify/.active";
  for (const std::string& folder : {std::string("verify/.active"), run_home})
    for (const auto& [text, active] : markers) {
      SCOPED_TRACE(folder);
      // Both folders are cleared each time, so the marker written below is the only one there is.
      std::filesystem::remove_all(env_.temp().file("verify/.active"));
      std::filesystem::remove_all(env_.temp().file(run_home));
      env_.temp().write(folder + "/m", text);
      const Env env = env_.build();
      const auto own = VerifyMarkerPlaces::of_author(env, "g/p", 12), other = VerifyMarkerPlaces::of_author(env, "g/p", 13);
      EXPECT_EQ(local_verify_active(own, "/w/12", 180, clock_.unix_seconds()), active) << text;
      // Issue 13 shares the loop's folder but not the HOME of issue 12's run. A marker in the
      // shared folder is found through either; one in 12's HOME only through 12.
      EXPECT_EQ(local_verify_active(other, "/w/12", 180, clock_.unix_seconds()), active && folder != run_home);
      // The clock is about two minutes past the marker's file time, within the limit of 180
      // seconds. 181 seconds more take it beyond the limit whatever the exact age was.
      EXPECT_FALSE(local_verify_active(own, "/w/12", 180, clock_.unix_seconds() + 181)) << "too old";
    }

  // What lies in the run's HOME is its agent's to make: a link there (a folder on the way, or the
  // marker itself) leads out of it, and what it leads to is no marker of the run.
  std::filesystem::remove_all(env_.temp().file("verify/.active"));
  std::filesystem::remove_all(env_.temp().file("home/.cache/tavrel/home/g_p-12"));
  // A marker that is valid in itself, names the right worktree and is fresh. What must keep it
  // from counting is only the way it is reached.
  env_.temp().write("elsewhere/tavrel/verify/.active/m", "worktree /w/12\nphase running\n");
  env_.temp().mkdir("home/.cache/tavrel/home/g_p-12");
  // The link stands for `.cache`, so the rest of the path leads to the marker in `elsewhere`. The
  // folder inside the HOME would look complete to code that follows links.
  std::filesystem::create_symlink(env_.temp().file("elsewhere"), env_.temp().file("home/.cache/tavrel/home/g_p-12/.cache"));
  const Env env = env_.build();
  EXPECT_FALSE(local_verify_active(VerifyMarkerPlaces::of_author(env, "g/p", 12), "/w/12", 180, clock_.unix_seconds()))
      << "a linked folder";
  std::filesystem::remove(env_.temp().file("home/.cache/tavrel/home/g_p-12/.cache"));
  // Now the folders are real ones and just the last step, the marker file, is a link.
  env_.temp().mkdir("home/.cache/tavrel/home/g_p-12/.cache/tavrel/verify/.active");
  std::filesystem::create_symlink(env_.temp().file("elsewhere/tavrel/verify/.active/m"),
                                  env_.temp().file("home/.cache/tavrel/home/g_p-12/.cache/tavrel/verify/.active/m"));
  EXPECT_FALSE(local_verify_active(VerifyMarkerPlaces::of_author(env, "g/p", 12), "/w/12", 180, clock_.unix_seconds()))
      << "a linked marker";
}

// Issue 12 of the portal area, claimed for codex, its author a12 running in fake herdr's session
// s1; the target branch main at `target_at`'s commit.
class AuthorRoundsTest : public ReconcilePassTest {
 public:
  // A working author that can be prompted, with its claim and start in the journal. The merge
  // request is left to the tests, because the kind of round follows from it.
  AuthorRoundsTest() {
    env_.set("TAVREL_HERDR_SESSION", "s1")
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string());
    env_.temp().write("herdr.json", json{{"workspaces", json::array()},
                                         {"agents", {{{"name", "a12"}, {"agent", "codex"}, {"tab_id", "w1:t1"},
                                                      {"pane_id", "p1"}, {"terminal_id", "term-p1"},
                                                      {"workspace_id", "w1"}, {"agent_status", "working"}}}}}
                                        .dump());
    working_issue(12, {"agent::working", "owner::portal"});
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "codex"}, {"owner", "portal"}});
      append_dispatch_event(journal, start_event("/w/12"));
      return 0;
    });
    changes("portal/app.ts");
  }
  // Sets the files of the change together with a one-line diff; the path is what the tests vary,
  // between one the author may change and one only a person may.
  void changes(const std::string& path) {
    gitlab_.set_merge_request_changes(
        "g/p", 45, {{"changes", {{{"new_path", path}, {"old_path", path}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}}}});
  }
  json herdr() const { return json::parse(env_.temp().read("herdr.json")); }
  json prompts() const {
    const json agents = herdr()["agents"];
    // With no agent listed the answer is an empty list, so a test may ask after it has removed the
    // author.
    return agents.empty() ? json::array() : agents[0].value("prompts", json::array());
  }
  // A commit id made of one digit, 40 times: '1' reads as `1111111111` in the shortened form of
  // the reasons.
  void target_at(char digit) {
    gitlab_.set_branch("g/p", "main", {{"name", "main"}, {"commit", {{"id", std::string(40, digit)}}}});
  }
  // A person (id 5) requests changes on !45, whose pipeline still runs.
  void persons_change_request() {
    // The id is the person's; the note has no `web_url`, which is why the round's link to the
    // verdict is null.
    env_.set("TAVREL_DISPATCH_HUMAN_IDS", "5");
    merge_request("running");
    gitlab_.fault("GET", "/merge_requests/45/notes",
                  Reply{200, json::array({{{"id", 41}, {"author", {{"id", 5}}}, {"system", false},
                                           {"body", "REVIEW CHANGES\nplease rename the flag"}}})
                                 .dump()});
  }
};

TEST_F(AuthorRoundsTest, ConflictRoundsFollowTheTargetBranchUpToFiveThenBlock) {
  // The pipeline still runs, so the conflict alone is the reason for the round.
  merge_request("running", {{"has_conflicts", true}});
  target_at('1');
  PassRun dry = pass(false);
  ASSERT_TRUE(dry.count) << dry.count.error().message;
  EXPECT_EQ(dry.results[0], json::parse(R"({"iid":12,"mr":45,"head":")" + kHead + R"(","action":"would_conflict_round",
      "applied":false,"reason":"!45 conflicts with main (head aaaaaaaaaa, main at 1111111111): conflict round 1 of 5"})"));

  struct Pass {
    char target;
    std::string action, reason;
  };
  // A round belongs to a pair of heads, the request's and main's. The same pair again waits for
  // the push; a moved main opens the next round. After the fifth round an unmoved main still
  // waits, and only main at '6' asks for a sixth, which is past the limit and blocks.
  const std::vector<Pass> passes = {
      {'1', "conflict_round", "!45 conflicts with main (head aaaaaaaaaa, main at 1111111111): conflict round 1 of 5"},
      {'1', "waiting", "the author was sent back to rebase !45 at this head and `main`: waiting for its push"},
      {'2', "conflict_round", "!45 conflicts with main (head aaaaaaaaaa, main at 2222222222): conflict round 2 of 5"},
      {'3', "conflict_round", "!45 conflicts with main (head aaaaaaaaaa, main at 3333333333): conflict round 3 of 5"},
      {'4', "conflict_round", "!45 conflicts with main (head aaaaaaaaaa, main at 4444444444): conflict round 4 of 5"},
      {'5', "conflict_round", "!45 conflicts with main (head aaaaaaaaaa, main at 5555555555): conflict round 5 of 5"},
      {'5', "waiting", "the author was sent back to rebase !45 at this head and `main`: waiting for its push"},
      {'6', "blocked", "the merge request !45 still conflicts with main after 5 conflict rounds"},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.reason);
    // Main is moved before both runs, so dry and real run see the same pair.
    target_at(p.target);
    clock_.advance(std::chrono::minutes(5));
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["action"], p.action);
    EXPECT_EQ(run.results[0]["reason"], p.reason);
  }
  ASSERT_EQ(prompts().size(), 5u) << "one prompt a round, none from a dry run";
  EXPECT_NE(prompts()[0].get<std::string>().find("(conflict round 1 of at most 5)"), std::string::npos);
  const std::vector<json> rounds = events("conflict_round");
  ASSERT_EQ(rounds.size(), 5u);
  // The event keeps main's full commit id, although the texts show ten characters: this is what
  // the next pass compares.
  EXPECT_EQ(rounds[0]["main"], std::string(40, '1'));
  EXPECT_EQ(rounds[4]["round"], 5);
  EXPECT_EQ(rounds[0]["agent_name"], "a12");
  EXPECT_EQ(rounds[0]["branch"], "12-fix");
  EXPECT_EQ(rounds[0]["restarted"], false);
  EXPECT_EQ(gitlab_.notes("g/p", 12).front()["body"],
            "Dispatcher: the merge request " + kMrUrl +
                " conflicts with `main` (head `aaaaaaaaaa`, `main` at `1111111111`) and GitLab cannot rebase it: "
                "conflict round 1 of 5. The author a12 was prompted to merge origin/main into its branch, resolve "
                "keeping both sides, run `just verify` and push (a plain push, no force).");
  // The blocking takes away `agent::working` and leaves the owner label in place.
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"owner::portal", "agent::blocked"}));
}

TEST_F(AuthorRoundsTest, AConflictRoundWaitsWhenTheAuthorCannotBePromptedAndSkipsAParkedMergeRequest) {
  merge_request("running", {{"has_conflicts", true}});
  target_at('1');
  json state = herdr();
  // herdr answers, but lists nobody: the author is gone, and this pass may not start it again.
  state["agents"] = json::array();
  env_.temp().write("herdr.json", state.dump());
  PassRun gone = pass(true);
  ASSERT_TRUE(gone.count);
  EXPECT_EQ(gone.results[0]["action"], "waiting");
  EXPECT_TRUE(gone.results[0]["reason"].get<std::string>().starts_with("the author could not be sent back to rebase: "))
      << gone.results[0]["reason"];
  // No event means that the round was not sent. The next pass finds the same pair of heads and
  // still has round 1 to give.
  EXPECT_TRUE(events("conflict_round").empty());
  EXPECT_TRUE(gitlab_.notes("g/p", 12).empty());

  // A change to a path only a person may touch is parked: no round, one journal line per head.
  changes("infra/secrets/app.tf");
  for (int i = 0; i < 2; ++i) {
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count);
    EXPECT_NE(run.results[0]["action"], "conflict_round");
  }
  // Two real passes at the same head and one line, so the event itself keeps the second pass from
  // repeating it.
  ASSERT_EQ(events("parked").size(), 1u);
  EXPECT_EQ(events("parked")[0]["reasons"], json({"protected_path"}));
  EXPECT_EQ(events("parked")[0]["head"], kHead);
}

TEST_F(AuthorRoundsTest, TheGatesNoteIsHandedOnOncePerNoteUpToTheRoundLimit) {
  merge_request("running");
  // Three notes open with the gate's words, and one counts. The first is by somebody else, the
  // third is by the merger but is a system note, so the one to hand on is "too large".
  const json merger{{"username", "tavrel-merger"}};
  gitlab_.add_note("g/p", 12, {{"body", "Gate: sent back to the author: split it"}, {"author", {{"username", "x"}}},
                               {"system", false}});
  gitlab_.add_note("g/p", 12, {{"body", "Gate: sent back to the author: too large"}, {"author", merger},
                               {"system", false}});
  gitlab_.add_note("g/p", 12, {{"body", "Gate: sent back to the author: moved"}, {"author", merger}, {"system", true}});
  ReviewRoundOptions options;
  // One round allowed, so the second note of the gate already goes past the limit.
  options.max_rounds = 1;
  PassRun first = dry_then_real(options);
  ASSERT_TRUE(first.count) << first.count.error().message;
  EXPECT_EQ(first.results[0]["action"], "gate_round");
  EXPECT_EQ(first.results[0]["reason"], "the gate sent the issue back (round 1 of 1)");
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_NE(prompts()[0].get<std::string>().find("Gate: sent back to the author: too large"), std::string::npos);
  ASSERT_EQ(events("gate_round").size(), 1u);
  // The note's id is the memory: a note whose id is in the journal was handed on, and the same
  // words in a new note would be a new send-back.
  EXPECT_EQ(events("gate_round")[0]["note_id"], first.results[0]["note_id"]);
  EXPECT_EQ(gitlab_.notes("g/p", 12).back()["body"],
            "Dispatcher: the gate's note (round 1 of 1): the author codex was prompted to redo the change on a new "
            "branch.");

  PassRun again = dry_then_real(options);
  ASSERT_TRUE(again.count);
  EXPECT_EQ(again.results[0]["action"], "waiting");
  EXPECT_EQ(again.results[0]["reason"],
            "the gate's note was sent at this head: waiting for the author's new push or merge request");

  // A new note by the merger, thus round 2 where one is allowed. It is not prompted; the issue is
  // blocked for a person.
  gitlab_.add_note("g/p", 12, {{"body", "Gate: sent back to the author: still too large"}, {"author", merger},
                               {"system", false}});
  PassRun capped = dry_then_real(options);
  ASSERT_TRUE(capped.count);
  EXPECT_EQ(capped.results[0]["action"], "blocked");
  EXPECT_EQ(capped.results[0]["reason"], "the merge gate sent the issue back in round 2, past --max-rounds 1");
  EXPECT_EQ(prompts().size(), 1u);
}

// The issue's notes are read as a list: notes that are no list are no issue without the gate's
// send-back.
TEST_F(AuthorRoundsTest, NotesThatAreNoListFailThePass) {
  // The note of the gate is really there, so a pass that took the odd answer for an empty list
  // would miss a send-back it should have acted on.
  merge_request("running");
  gitlab_.add_note("g/p", 12, {{"body", "Gate: sent back to the author: too large"},
                               {"author", {{"username", "tavrel-merger"}}},
                               {"system", false}});
  expect_no_list_fails_the_pass("/issues/12/notes", "gate_round");
}

TEST_F(AuthorRoundsTest, AGateNoteOnAnIssueWhoseClaimNamesNoOwnerWaits) {
  // Takes the place of the constructor's claim, while the issue keeps its `owner::portal` label. A
  // round without settled areas could not tell the author which paths are allowed.
  claim(12, nullptr);
  merge_request("running");
  gitlab_.add_note("g/p", 12, {{"body", "Gate: sent back to the author: too large"},
                               {"author", {{"username", "tavrel-merger"}}}, {"system", false}});
  PassRun run = dry_then_real();
  ASSERT_TRUE(run.count);
  EXPECT_EQ(run.results[0]["action"], "waiting");
  EXPECT_EQ(run.results[0]["reason"], "no owner label to send the gate's note");
  EXPECT_TRUE(prompts().empty());
  EXPECT_TRUE(events("gate_round").empty());
}

// Each round that sends the author back is guarded by the areas the issue's claim settled, never
// by the `owner::` labels it carries now: a claim that names none holds every round back though a
// label is there, and one that names an area sends the round though no label is left.
struct OwnerGuard {
  std::string name, round;
  json claimed;
  std::vector<std::string> labels;
  std::string action;  // the dry run's
};
// gtest finds this by argument lookup and prints the case's name in a failure; without it the
// parameter would be shown as raw bytes.
void PrintTo(const OwnerGuard& c, std::ostream* os) { *os << c.name; }
// The fixture is already a test class through its base, so the parameter comes in through
// `WithParamInterface`; `TestWithParam` would bring a second test base.
class OwnerGuardTest : public AuthorRoundsTest, public ::testing::WithParamInterface<OwnerGuard> {
 public:
  // Puts up just the one cause that asks for the given round. The last branch takes any other
  // name, which in the table is "changes".
  void scene(const std::string& round) {
    if (round == "ci") {
      merge_request("failed");
      gitlab_.add_job("g/p", 900, {{"id", 91}, {"name", "portal-unit"}, {"status", "failed"}}, "FAIL app.test.ts\n");
      gitlab_.add_pipeline("g/p", {{"id", 800}, {"sha", kBase}, {"status", "success"}, {"ref", "main"}});
      job(800, 80, "portal-unit", "success");
    } else if (round == "conflict") {
      merge_request("running", {{"has_conflicts", true}});
      target_at('1');
    } else if (round == "gate") {
      merge_request("running");
      gitlab_.add_note("g/p", 12, {{"body", "Gate: sent back to the author: too large"},
                                   {"author", {{"username", "tavrel-merger"}}}, {"system", false}});
    } else {
      persons_change_request();
    }
  }
};

TEST_P(OwnerGuardTest, TheRoundReadsTheClaimsAreasNotTheLabels) {
  const OwnerGuard& c = GetParam();
  std::vector<std::string> labels{"agent::working"};
  labels.insert(labels.end(), c.labels.begin(), c.labels.end());
  // Labels and claim are both set anew over the constructor's, so the two sources can be made to
  // disagree.
  working_issue(12, labels);
  claim(12, c.claimed);
  scene(c.round);
  // A dry run is enough, as the decision is what is tested. The expected names are therefore those
  // of a dry run, some with `would_` and some without.
  PassRun run = pass(false);
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_EQ(run.results[0]["action"], c.action) << run.results[0];
}

// Each round comes twice: claimed without a label, then labelled without a claim. In the second
// form three rounds wait, while the failed pipeline blocks: without areas no failed job can be
// taken as the author's own.
INSTANTIATE_TEST_SUITE_P(
    EachRound, OwnerGuardTest,
    ::testing::Values(
        OwnerGuard{"CiClaimed", "ci", "portal", {}, "ci_fix_round"},
        OwnerGuard{"CiLabelOnly", "ci", nullptr, {"owner::portal"}, "blocked"},
        OwnerGuard{"ConflictClaimed", "conflict", "portal", {}, "would_conflict_round"},
        OwnerGuard{"ConflictLabelOnly", "conflict", nullptr, {"owner::portal"}, "waiting"},
        OwnerGuard{"GateClaimed", "gate", "portal", {}, "gate_round"},
        OwnerGuard{"GateLabelOnly", "gate", nullptr, {"owner::portal"}, "waiting"},
        OwnerGuard{"ChangesClaimed", "changes", "portal", {}, "fix_round"},
        OwnerGuard{"ChangesLabelOnly", "changes", nullptr, {"owner::portal"}, "waiting"}),
    [](const ::testing::TestParamInfo<OwnerGuard>& info) { return info.param.name; });

TEST_F(AuthorRoundsTest, APersonsChangeRequestOnAWorkingIssueIsOneFixRound) {
  persons_change_request();
  PassRun first = dry_then_real();
  ASSERT_TRUE(first.count) << first.count.error().message;
  EXPECT_EQ(first.results[0]["action"], "fix_round");
  // One change request is one round, out of the default limit of three.
  EXPECT_EQ(first.results[0]["reason"], "changes requested on aaaaaaaaaa (round 1 of 3)");
  EXPECT_EQ(first.results[0]["verdict"], "CHANGES");
  EXPECT_EQ(first.results[0]["verdict_url"], nullptr);
  ASSERT_EQ(prompts().size(), 1u);
  // The finding's id is made from the note's number, 41 here, so the author's answer can name the
  // request it deals with.
  EXPECT_NE(prompts()[0].get<std::string>().find("H41"), std::string::npos) << prompts()[0];
  ASSERT_EQ(events("fix_round").size(), 1u);
  EXPECT_EQ(events("fix_round")[0]["note_id"], 41);
  EXPECT_EQ(events("fix_round")[0]["note_url"], nullptr);
  EXPECT_EQ(events("fix_round")[0]["findings"][0]["id"], "H41");
  EXPECT_EQ(gitlab_.notes("g/p", 12).back()["body"],
            "Dispatcher: review round 1 of 3: changes requested on `aaaaaaaaaa` (" + kMrUrl +
                "). The author codex was prompted to fix them.");

  // The request is still in the merge request's notes at the same head; the journaled `note_id` is
  // what marks it as handed on.
  PassRun handed = dry_then_real();
  ASSERT_TRUE(handed.count);
  EXPECT_NE(handed.results[0]["action"], "fix_round") << "the request was handed on once";
  EXPECT_EQ(prompts().size(), 1u);
}

// Both send-back notes say how the author got the round: started anew, or prompted in place.
TEST(AuthorSendBackNotes, TheVerbSaysWhetherTheAuthorWasStartedAgain) {
  struct Case {
    bool restarted;
    std::string fix, gate;
  };
  // The two texts of a pair differ in the verb alone. The head of forty characters is cut to ten.
  const std::vector<Case> cases = {
      {true,
       "Dispatcher: review round 2 of 3: changes requested on `aaaaaaaaaa` (" + kMrUrl +
           "). The author claude was started again to fix them.",
       "Dispatcher: the gate's note (round 2 of 3): the author claude was started again to redo the change on a new "
       "branch."},
      {false,
       "Dispatcher: review round 2 of 3: changes requested on `aaaaaaaaaa` (" + kMrUrl +
           "). The author claude was prompted to fix them.",
       "Dispatcher: the gate's note (round 2 of 3): the author claude was prompted to redo the change on a new "
       "branch."},
  };
  for (const Case& c : cases) {
    // The name of the agent is part of the value but appears in neither note; the kind is what the
    // text shows.
    const AuthorRestart author{"claude", "p-12-t", c.restarted};
    EXPECT_EQ(fix_round_note(2, 3, std::string(40, 'a'), kMrUrl, "claude", author), c.fix);
    EXPECT_EQ(gate_round_note(2, 3, "claude", author), c.gate);
  }
  // A head that is no commit id is shown whole, in a span its backtick cannot end.
  EXPECT_EQ(fix_round_note(2, 3, "a`\n/close @all", kMrUrl, "claude", {"claude", "p-12-t", false}),
            "Dispatcher: review round 2 of 3: changes requested on `` a` /close @all `` (" + kMrUrl +
                "). The author claude was prompted to fix them.");
}

class AuthorQuotaTest : public AuthorRoundsTest {
 public:
  // Turns the base scene's author into one of kind claude with a worktree of its own and a
  // transcript folder of the scene, which is where a usage limit is read from. The claim and the
  // start are newer than the base's and replace them.
  AuthorQuotaTest() {
    // Set to the machine's real time; the times in the transcripts and the expected resets are all
    // counted from the same `now_`.
    clock_.set_unix_seconds(now_);
    env_.set("CLAUDE_CONFIG_DIR", env_.temp().file("claude").string());
    // Here the author carries the herdr name `work` gives issue 12 "t" of g/p.
    json state = herdr();
    state["agents"][0]["name"] = kAuthorName;
    env_.temp().write("herdr.json", state.dump());
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "claude"}, {"owner", "portal"}});
      json start = start_event(worktree_, "claude");
      start["agent_name"] = kAuthorName;
      append_dispatch_event(journal, start);
      return 0;
    });
    // The transcript folder is named after the worktree's path with each character that is no
    // letter or digit turned into a dash: `/w/p-21` gives `-w-p-21`. A folder of any other name
    // would not be found.
    for (char c : worktree_) folder_ += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  }
  static constexpr const char* kAuthorName = "p-12-t";
  std::string limit_line(const std::string& content) const {
    // Dated one minute before the pass, so the message is recent enough to speak for the author's
    // present state.
    return json{{"type", "system"}, {"timestamp", format_unix_time(now_ - 60)}, {"content", content}}.dump() + "\n";
  }

  // `worktree_` uses the environment of the base class, which is complete by then, and both have
  // their values before the constructor's body builds the start event and `folder_` from them.
  const std::uint64_t now_ = system_unix_time();
  const std::string worktree_ = env_.temp().mkdir("w12").string();
  std::string folder_;
};

TEST_F(AuthorQuotaTest, AnAuthorOutOfQuotaIsRequeuedItsTabClosedAndClaimsPaused) {
  const std::uint64_t now = now_;
  const std::string& folder = folder_;
  auto limit_line = [&](const std::string& content) { return this->limit_line(content); };
  struct Case {
    std::string content;
    std::string reason;
    json until, paused_until;
  };
  // The next midnight in UTC. For 1800000000, which is 08:00, the remainder is 28800, and the
  // result is 1800057600. It lies ahead even when now is midnight itself, as a whole day is added.
  const std::uint64_t midnight = now - now % 86400 + 86400;
  const std::vector<Case> cases = {
      {"usage limit reached|" + std::to_string(midnight),
       "claude is out of quota until " + format_unix_time(midnight), midnight, midnight},
  };
  for (const Case& c : cases) {
    env_.temp().write("claude/projects/" + folder + "/a.jsonl", limit_line(c.content));
    // Run by hand to see the count of a dry requeue; `dry_then_real` below makes a second dry run
    // and then the real one.
    PassRun dry = pass(false);
    ASSERT_TRUE(dry.count) << dry.count.error().message;
    EXPECT_EQ(dry.results[0]["action"], "would_requeue");
    EXPECT_EQ(dry.results[0]["applied"], false);
    EXPECT_EQ(*dry.count, 1u) << "a dry requeue still counts as reconciled";
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
    EXPECT_EQ(run.results[0]["action"], "requeued");
    EXPECT_EQ(run.results[0]["reason"], c.reason);
    EXPECT_EQ(run.results[0]["until"], c.until);
    EXPECT_EQ(*run.count, 0u) << "a requeued issue is not counted as reconciled";
    EXPECT_TRUE(c.reason.ends_with("T00:00:00Z"));
  }
  // Back to `agent::ready`, not blocked: nothing is wrong with the issue, it can be claimed again
  // by another kind.
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"owner::portal", "agent::ready"}));
  EXPECT_EQ(gitlab_.notes("g/p", 12).back()["body"],
            "Dispatcher: claude is out of quota until " + format_unix_time(midnight) +
                "; back to `agent::ready`, next claim picks a vendor with room.");
  // The tab of the author that the start event recorded. An open tab would leave the old author
  // beside the one the next claim starts.
  EXPECT_EQ(herdr()["closed_tabs"], json({"w1:t1"}));
  ASSERT_EQ(events("requeued_quota").size(), 1u);
  // The requeue belongs to the issue, the pause to the kind: it keeps the next claims from going
  // to claude before the reset.
  ASSERT_EQ(events("claims_paused").size(), 1u);
  EXPECT_EQ(events("claims_paused")[0]["until"], midnight);
  EXPECT_EQ(events("claims_paused")[0]["kind"], "claude");
  EXPECT_EQ(events("claims_paused")[0]["gateway"], nullptr);
}

// A quota the run journaled without a reset time: "its reset" in the reason and the note, no
// `until` on the requeue and an hour's pause of claims from the pass. Neither event is an author
// run: the author's transcripts (with their tokens) are not read for them.
TEST_F(AuthorQuotaTest, ARequeueWithoutAKnownResetPausesClaimsForAnHourAndReadsNoTranscripts) {
  json state = herdr();
  state["agents"][0]["agent"] = "claude";
  // An idle author, since the journaled quota counts only for one that is not at work.
  state["agents"][0]["agent_status"] = "idle";
  env_.temp().write("herdr.json", state.dump());
  // The transcript has token counts but no usage limit. It would be worth a run record if it were
  // read for the requeue, which is what the last check rules out.
  env_.temp().write("claude/projects/" + folder_ + "/a.jsonl",
                    json{{"type", "assistant"},
                         {"message", {{"id", "m1"}, {"model", "claude-opus"},
                                      {"usage", {{"input_tokens", 100}, {"output_tokens", 10}}}}}}
                            .dump() + "\n");
  with_journal([&](JournalContext& journal, const Env&) {
    append_dispatch_event(journal, {{"event", "vendor_choice"}, {"project", "g/p"}, {"iid", 12}, {"role", "reviewer"},
                                    {"quotas_read", true},
                                    {"quotas", {{"claude", {{"room", "exhausted"}, {"until", nullptr}, {"remaining", nullptr}}}}}});
    return 0;
  });
  PassRun run = dry_then_real();
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(run.results[0]["action"], "requeued") << run.results[0];
  EXPECT_EQ(run.results[0]["reason"], "claude is out of quota until its reset");
  EXPECT_EQ(run.results[0]["until"], nullptr);
  EXPECT_EQ(gitlab_.notes("g/p", 12).back()["body"],
            "Dispatcher: claude is out of quota until its reset; back to `agent::ready`, next claim picks a vendor "
            "with room.");
  ASSERT_EQ(events("requeued_quota").size(), 1u);
  EXPECT_EQ(events("requeued_quota")[0]["until"], nullptr);
  EXPECT_EQ(events("requeued_quota")[0]["reason"], "claude is out of quota until its reset");
  ASSERT_EQ(events("claims_paused").size(), 1u);
  // With no reset known the pause gets an end of its own, now plus 3600 seconds, so claims cannot
  // stay paused for ever.
  EXPECT_EQ(events("claims_paused")[0]["until"], now_ + 3600);
  const char* runs = "state/tavrel/loop-metrics/events.jsonl";
  // The metrics file need not exist; then there is nothing to check and the loop below does not
  // run.
  const std::string spooled = std::filesystem::exists(env_.temp().file(runs)) ? env_.temp().read(runs) : "";
  for (const json& record : parse_journal_text(spooled))
    EXPECT_NE(record.value("type", ""), "run") << record;
}

// A requeue closes the author's tab only when herdr shows the author the claim started, in the
// pane its start recorded; an agent of the name elsewhere, or none, keeps every tab.
TEST_F(AuthorQuotaTest, ARequeueClosesOnlyTheStartedAuthorsTab) {
  env_.temp().write("claude/projects/" + folder_ + "/a.jsonl", limit_line("usage limit reached|" + std::to_string(now_ + 3600)));
  struct Case {
    std::string name;
    json agents;
    json closed;
  };
  // The same agent with the same name and tab, only in pane p9.
  json elsewhere = herdr()["agents"];
  elsewhere[0]["pane_id"] = "p9";
  const std::vector<Case> cases = {
      {"in its pane", herdr()["agents"], json({"w1:t1"})},
      {"in another pane", elsewhere, json::array()},
      {"gone", json::array(), json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json state = herdr();
    state["agents"] = c.agents;
    // The fake keeps the closed tabs in its state file, so the list of the case before has to go.
    state.erase("closed_tabs");
    env_.temp().write("herdr.json", state.dump());
    // The requeue of the case before left `agent::ready`; without `agent::working` the pass would
    // not list the issue at all.
    working_issue(12, {"agent::working", "owner::portal"});
    PassRun run = pass(true);
    ASSERT_TRUE(run.count) << run.count.error().message;
    ASSERT_EQ(run.results[0]["action"], "requeued") << run.results[0];
    EXPECT_EQ(herdr().value("closed_tabs", json::array()), c.closed);
  }
}

// The author's process that outlives the closed tab is ended and journaled under its name.
TEST_F(AuthorQuotaTest, ARequeueEndsTheAuthorsProcessThatOutlivesItsTab) {
  env_.temp().write("claude/projects/" + folder_ + "/a.jsonl", limit_line("usage limit reached|" + std::to_string(now_ + 3600)));
  pid_t pid = 0;
  char name[] = "sleep", seconds[] = "1000";
  char* argv[] = {name, seconds, nullptr};
  // A real child process plays the author's agent, because ending it takes a real pid and a real
  // signal.
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // Waits until the process shows up as `sleep`, up to 200 times 5 ms. The pass ends a process by
  // its identity, which has to be the final one by then.
  for (int i = 0; i < 200; ++i) {
    const auto identity = read_process_identity(static_cast<std::uint32_t>(pid));
    if (identity && std::filesystem::path(identity->executable).filename() == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // No time between asking the process to end and ending it, so the test does not have to wait.
  env_.set("TAVREL_KILL_GRACE_MILLIS", "0");
  json state = herdr();
  // herdr reports the child as the foreground process of the author's tab; from this the pass
  // learns which process belongs to the author before it closes the tab.
  const json info{{"shell_pid", 1}, {"foreground_process_group_id", pid}, {"foreground_processes", {{{"pid", pid}}}}};
  const json tab{{"tab_id", "w1:t1"}, {"pane_id", "p1"}, {"label", "w1:t1"}, {"process_info", info}};
  state["workspaces"] = json::array({{{"workspace_id", "w1"}, {"label", "agents"}, {"tabs", json::array({tab})}}});
  env_.temp().write("herdr.json", state.dump());
  PassRun run = pass(true);
  int status = 0;
  // Asked without waiting: the process has to be gone already when the pass returns. As this test
  // is its parent, its exit status stays available until here.
  const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
  // Cleans up if the pass did not end it. This comes before the assertions, which may leave the
  // test early and would leave the process behind.
  if (!ended) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(run.results[0]["action"], "requeued") << run.results[0];
  EXPECT_EQ(herdr()["closed_tabs"], json({"w1:t1"}));
  // Ended by a signal; a `sleep` that ran out would have exited normally.
  EXPECT_TRUE(ended && WIFSIGNALED(status));
  const auto stopped = events("agent_process_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["pid"], pid);
  EXPECT_EQ(stopped[0]["iid"], 12);
  EXPECT_EQ(stopped[0]["agent_name"], kAuthorName);
}

TEST_F(AuthorQuotaTest, OnlyAnAuthorStillWithoutAMergeRequestAndNotHeldIsRequeuedForQuota) {
  env_.temp().write("claude/projects/" + folder_ + "/a.jsonl",
                    limit_line("usage limit reached|" + std::to_string(now_ + 3600)));
  // `pipeline` set means that the case has a merge request with a head pipeline of that status;
  // left out, there is none yet.
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::optional<std::string> pipeline;
  };
  // In this order: the merge request, once up, stays.
  const std::vector<Case> cases = {
      {"a held issue is left alone", {"agent::working", "owner::portal", "agent::hold"}, std::nullopt},
      {"a merge request's pipeline is waited for", {"agent::working", "owner::portal"}, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    working_issue(12, c.labels);
    if (c.pipeline) merge_request(*c.pipeline);
    // Dry runs leave label and journal alone, so the limit written once above serves both cases.
    PassRun run = pass(false);
    ASSERT_TRUE(run.count) << run.count.error().message;
    ASSERT_FALSE(run.results.empty());
    EXPECT_NE(run.results[0]["action"], "would_requeue") << run.results[0];
  }
}

// The quota a vendor choice of the run journaled for the author's kind: without a usage limit in
// the transcripts it requeues only an author that herdr answers for and does not show at work;
// with one, the later of the two reset times holds.
TEST_F(AuthorQuotaTest, TheRunsJournaledQuotaCountsForAnAuthorThatIsNotAtWork) {
  // The next midnight in UTC, a reset that is ahead of now; the last two cases shift it by two
  // hours to make one source later than the other.
  const std::uint64_t midnight = now_ - now_ % 86400 + 86400;
  // Builds a quota object with one exhausted kind. Without a reset time `until` is null, which is
  // how a journaled choice says that the reset is not known.
  const auto exhausted = [](const std::string& kind, std::optional<std::uint64_t> until) {
    return json{{kind, {{"room", "exhausted"}, {"until", until ? json(format_unix_time(*until)) : json(nullptr)},
                        {"remaining", nullptr}}}};
  };
  // `until` has two layers: no value means that the issue is not requeued, while a JSON null means
  // that it is, with no reset known.
  struct Case {
    std::string name;
    std::string herdr;                       // the author's status; "" lists no author, "?" cannot be asked
    std::optional<std::uint64_t> transcript;  // the reset of a usage limit in the transcripts
    json quotas;                             // the quota object of the issue's latest vendor choice
    std::optional<json> until;               // the requeue's reset time; none when it is not requeued
  };
  // The journaled quota alone needs an author known to be not at work: idle, done, blocked or not
  // listed. "working" keeps the issue, and so does a herdr that cannot be asked, since that proves
  // nothing. Room "low" is no limit, nor is codex's. With a limit in the transcript even a working
  // author is requeued, until the later of the two times: midnight plus 7200 in one case, midnight
  // in the other.
  const std::vector<Case> cases = {
      {"idle", "idle", std::nullopt, exhausted("claude", midnight), midnight},
      {"done", "done", std::nullopt, exhausted("claude", midnight), midnight},
      {"blocked", "blocked", std::nullopt, exhausted("claude", midnight), midnight},
      {"not listed", "", std::nullopt, exhausted("claude", midnight), midnight},
      {"reset unknown", "idle", std::nullopt, exhausted("claude", std::nullopt), json(nullptr)},
      {"working", "working", std::nullopt, exhausted("claude", midnight), std::nullopt},
      {"herdr cannot be asked", "?", std::nullopt, exhausted("claude", midnight), std::nullopt},
      {"low room is no limit", "idle", std::nullopt,
       json{{"claude", {{"room", "low"}, {"until", format_unix_time(midnight)}, {"remaining", 3}}}}, std::nullopt},
      {"another kind's limit", "idle", std::nullopt,
       json{{"claude", {{"room", "ok"}, {"until", nullptr}, {"remaining", 50}}},
            {"codex", exhausted("codex", midnight)["codex"]}},
       std::nullopt},
      {"the entry's later reset", "working", midnight, exhausted("claude", midnight + 7200), midnight + 7200},
      {"the transcript's later reset", "working", midnight, exhausted("claude", midnight - 7200), midnight},
  };
  const std::string herdr_bin = testing::source_dir() + "/testing/fake_herdr/herdr";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json state = herdr();
    state["agents"] = json::array();
    if (!c.herdr.empty() && c.herdr != "?")
      state["agents"].push_back({{"name", kAuthorName}, {"agent", "claude"}, {"tab_id", "w1:t1"}, {"pane_id", "p1"},
                                 {"terminal_id", "term-p1"}, {"workspace_id", "w1"}, {"agent_status", c.herdr}});
    env_.temp().write("herdr.json", state.dump());
    // For "?" the path names no program, so asking herdr fails. That is not the same as a herdr
    // that answers with an empty list.
    env_.set("TAVREL_HERDR_BIN", c.herdr == "?" ? env_.temp().file("no-herdr").string() : herdr_bin);
    // Written for each case, with an empty text when there is no limit, so the transcript of the
    // case before cannot count.
    env_.temp().write("claude/projects/" + folder_ + "/a.jsonl",
                      c.transcript ? limit_line("usage limit reached|" + std::to_string(*c.transcript)) : "");
    // Each case adds a newer choice to the same journal, and the issue's latest one holds.
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "vendor_choice"}, {"project", "g/p"}, {"iid", 12}, {"role", "reviewer"},
                                      {"quotas_read", true}, {"quotas", c.quotas}});
      return 0;
    });
    PassRun run = pass(false);
    ASSERT_TRUE(run.count) << run.count.error().message;
    ASSERT_FALSE(run.results.empty());
    if (!c.until) {
      EXPECT_NE(run.results[0]["action"], "would_requeue") << run.results[0];
    } else {
      EXPECT_EQ(run.results[0]["action"], "would_requeue") << run.results[0];
      EXPECT_EQ(run.results[0]["until"], *c.until);
    }
  }
}

TEST_F(ReconcilePassTest, GitLabsChangesAnswerKeepsAnOwnAreaFailureFromBeingRetried) {
  // GitLab lists the files under "changes"; read as no files, every failing area job would look
  // like someone else's and be retried.
  working_issue(12);
  claim(12);
  gitlab_.set_merge_request_changes("g/p", 45,
                                    {{"changes", {{{"new_path", "portal/app.ts"}, {"old_path", "portal/app.ts"}}}}});
  merge_request("failed");
  // The job is of the change's own area and passes on main. It looks like an out-of-area failure
  // only when the list of changed files is not understood.
  job(900, 91, "portal-unit", "failed");
  gitlab_.add_pipeline("g/p", {{"id", 800}, {"sha", kBase}, {"status", "success"}, {"ref", "main"}});
  job(800, 80, "portal-unit", "success");
  PassRun run = pass(false);
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_NE(run.results[0]["action"], "would_job_retry") << run.results[0];
}

TEST_F(ReconcilePassTest, AClaudeAuthorsModelIsRecordedOnceBeforeAReviewCanStart) {
  struct Case {
    std::string kind, pipeline;
  };
  // Issues 21, 22 and 23 in this order. Only the first is both claude's and green: the second
  // cannot be reviewed yet, and the third has an author whose model is not settled this way.
  const std::vector<Case> cases = {{"claude", "success"}, {"claude", "running"}, {"codex", "success"}};
  gitlab_.set_token_user({{"id", kBot}, {"username", "tavrel-agent"}});
  std::uint64_t iid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.pipeline);
    // Raised before its first use, so the first issue is 21 and its merge request, 100 higher, is
    // 121.
    ++iid;
    working_issue(iid);
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", iid}, {"kind", c.kind}});
      return 0;
    });
    gitlab_.add_note("g/p", iid, {{"body", "Dispatcher: claimed by the dispatcher with " + c.kind},
                                  {"author", {{"id", kBot}}}, {"system", false}});
    gitlab_.add_merge_request("g/p", {{"iid", iid + 100},
                                      {"sha", kHead},
                                      {"source_branch", std::to_string(iid) + "-fix"},
                                      {"web_url", kMrUrl},
                                      {"description", "Closes #" + std::to_string(iid)},
                                      {"author", {{"id", kBot}, {"username", "tavrel-agent"}}},
                                      {"head_pipeline", {{"id", 900}, {"sha", kHead}, {"status", c.pipeline}}}});
  }
  // Two dry and two real passes over all three issues; the first real one records the model, the
  // second finds it recorded.
  for (int i = 0; i < 2; ++i) {
    PassRun run = dry_then_real();
    ASSERT_TRUE(run.count) << run.count.error().message;
  }
  ASSERT_EQ(events("author_model").size(), 1u) << "once, from the first real pass";
  EXPECT_EQ(events("author_model")[0]["iid"], 21);
  // Neither the claim nor a session names a model here, so it is inferred, and the event says so.
  EXPECT_EQ(events("author_model")[0]["source"], "inferred");
  const auto notes = gitlab_.notes("g/p", 21);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[1]["body"].get<std::string>().starts_with("Dispatcher: author model claude-")) << notes[1];
  EXPECT_EQ(gitlab_.notes("g/p", 22).size(), 1u);
  EXPECT_EQ(gitlab_.notes("g/p", 23).size(), 1u);
}

// What the author's own session ran, read from the transcripts of its worktree, outranks the claim.
TEST_F(ReconcilePassTest, AClaudeAuthorsModelComesFromItsSessionBeforeTheClaim) {
  gitlab_.set_token_user({{"id", kBot}, {"username", "tavrel-agent"}});
  env_.set("CLAUDE_CONFIG_DIR", env_.temp().file("claude").string());
  // The folder is the transcript name of worktree `/w/p-21`, which the start event below records.
  // That path is the only link between the issue and this session.
  env_.temp().write("claude/projects/-w-p-21/a.jsonl",
                    json{{"type", "assistant"}, {"message", {{"id", "m1"}, {"model", "claude-opus-4"}}}}.dump() + "\n");
  working_issue(21);
  with_journal([&](JournalContext& journal, const Env&) {
    // The claim says claude-sonnet and the session claude-opus-4. They differ on purpose, so the
    // result shows which source won.
    append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 21}, {"kind", "claude"},
                                    {"model", "claude-sonnet"}});
    append_dispatch_event(journal, {{"event", "start"}, {"project", "g/p"}, {"iid", 21}, {"worktree", "/w/p-21"}});
    return 0;
  });
  gitlab_.add_note("g/p", 21, {{"body", "Dispatcher: claimed by the dispatcher with claude"},
                               {"author", {{"id", kBot}}}, {"system", false}});
  gitlab_.add_merge_request("g/p", {{"iid", 121},
                                    {"sha", kHead},
                                    {"source_branch", "21-fix"},
                                    {"web_url", kMrUrl},
                                    {"description", "Closes #21"},
                                    {"author", {{"id", kBot}, {"username", "tavrel-agent"}}},
                                    {"head_pipeline", {{"id", 900}, {"sha", kHead}, {"status", "success"}}}});
  PassRun run = dry_then_real();
  ASSERT_TRUE(run.count) << run.count.error().message;
  ASSERT_EQ(events("author_model").size(), 1u);
  EXPECT_EQ(events("author_model")[0]["source"], "session");
  // The session's "claude-opus-4" is recorded without its version, in the form that the `model=`
  // of the review verdicts uses.
  EXPECT_EQ(events("author_model")[0]["model"], "claude-opus");
  EXPECT_EQ(gitlab_.notes("g/p", 21).back()["body"], "Dispatcher: author model claude-opus (from the author's session)");
}

TEST(ScopeReasons, OnlyWhatNoReviewCanClearParks) {
  // A file with the given number of added lines and nothing else, so path and size are the only
  // things that vary.
  auto file = [](std::string path, std::uint64_t added) { return ChangedFile{std::move(path), added, 0, 0, false, false}; };
  struct Case {
    std::string name;
    std::vector<ChangedFile> files;
    std::vector<std::string> codes;
  };
  // 600 added lines are over the plain limit, but a review can still grant an extension, so they
  // give no reason to park. 1200 are past even the widest one. When both reasons hold, the path
  // comes before the size.
  const std::vector<Case> cases = {
      {"small", {file("portal/app.ts", 20)}, {}},
      {"over the limit but within the extension", {file("portal/app.ts", 600)}, {}},
      {"past the widest extension", {file("portal/app.ts", 1200)}, {"too_large"}},
      {"a path only a person changes", {file("infra/secrets/app.tf", 3), file("portal/app.ts", 3)}, {"protected_path"}},
      {"both", {file("infra/secrets/app.tf", 1200)}, {"protected_path", "too_large"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reason_code_texts(heal_change_refusals(c.files, std::nullopt, std::nullopt)), c.codes) << c.name;

  // GitLab's list of files comes in three shapes: under `changes`, under `diffs`, or as a bare
  // list. All three have to give the same paths; an answer with none of them gives no path and no
  // error.
  for (const json& answer : {json{{"changes", {{{"new_path", "a"}}}}}, json{{"diffs", {{{"new_path", "a"}}}}},
                             json::array({{{"new_path", "a"}}})})
    EXPECT_EQ(changed_paths(answer), std::vector<std::string>{"a"}) << answer;
  EXPECT_TRUE(changed_paths(json{{"iid", 4}}).empty());
}

// Issue 12 in review, claimed here, its merge request in conflict with main at `target_at`.
class ConflictInReviewTest : public ReconcilePassTest {
 public:
  // A green head in conflict: the review could be finished, but the request cannot be merged. The
  // change itself is small and allowed, so it is not parked and the send-back can be seen.
  ConflictInReviewTest() {
    working_issue(12, {"agent::review"});
    claim(12);
    merge_request("success", {{"has_conflicts", true}});
    gitlab_.set_merge_request_changes(
        "g/p", 45,
        {{"changes", {{{"new_path", "portal/app.ts"}, {"old_path", "portal/app.ts"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}}}});
    target_at('1');
    ReviewRoundOptions options;
    // Without this the missing review of the head would be a second reason to send the issue back.
    options.agent_review_waived = true;  // only the send-backs of this scene are looked at
    options_ = options;
  }
  void target_at(char digit) {
    gitlab_.set_branch("g/p", "main", {{"name", "main"}, {"commit", {{"id", std::string(40, digit)}}}});
  }
  // Journals a round as if it had been sent at this head with main at the given digit, so the
  // limit can be reached without running five passes.
  void conflict_round_at(char digit) {
    with_journal([&](JournalContext& journal, const Env&) {
      append_dispatch_event(journal, {{"event", "conflict_round"}, {"project", "g/p"}, {"iid", 12}, {"mr", 45},
                                      {"head", kHead}, {"main", std::string(40, digit)}});
      return 0;
    });
  }
  ReviewRoundOptions options_;
};

TEST_F(ConflictInReviewTest, AConflictGitLabCannotRebaseSendsTheIssueBack) {
  PassRun run = dry_then_real(options_);
  ASSERT_TRUE(run.count) << run.count.error().message;
  EXPECT_EQ(progress(dry_steps_), std::vector<std::string>{"#12: back to agent::working (conflict)"});
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0], json::parse(R"({"iid":12,"mr":45,"head":")" + kHead + R"j(","action":"back_to_working",
      "applied":true,"reason":"!45 conflicts with main (head aaaaaaaaaa, main at 1111111111)"})j"));
  // This phase moves the label and tells the cause. The conflict round itself is sent once the
  // issue is in `agent::working` again.
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"agent::working"}));
  EXPECT_EQ(gitlab_.notes("g/p", 12).back()["body"],
            "Dispatcher: back to agent::working: !45 conflicts with main (head aaaaaaaaaa, main at 1111111111), which "
            "GitLab cannot rebase; the author is sent back to resolve it.");
  ASSERT_EQ(events("back_to_working").size(), 1u);
  // The journal has the short kind, "conflict"; the record and the note carry the full sentence
  // with both heads.
  EXPECT_EQ(events("back_to_working")[0]["reason"], "conflict");
}

TEST_F(ConflictInReviewTest, OnePerPairOfHeadsAndNoneAfterFiveRounds) {
  // Looks only, as a dry run: the same issue can be asked again and again while journal and main
  // change around it.
  auto sent_back = [&] {
    PassRun dry = pass(false, options_);
    EXPECT_TRUE(dry.count);
    return !dry.results.empty() && dry.results[0].value("action", "") == "would_back_to_working";
  };
  EXPECT_TRUE(sent_back());
  conflict_round_at('1');
  EXPECT_FALSE(sent_back()) << "a round was sent at this pair of heads";
  target_at('2');
  EXPECT_TRUE(sent_back()) << "main moved";
  // With the round at '1' these make five. Main then stands at '7', a pair without a round, so it
  // is the count and not the pair that stops the send-back.
  for (char digit : {'3', '4', '5', '6'}) conflict_round_at(digit);
  target_at('7');
  EXPECT_FALSE(sent_back()) << "five rounds were sent";
  EXPECT_TRUE(requests(true).empty());
}

TEST(ReadOnlyGitLab, RefusesEveryWriteBeforeSending) {
  testing::LoopbackServer server;
  // The server answers one GET and is otherwise there to count: a write that got through would
  // show up among its requests.
  server.on("GET", "/api/v4/projects/g%2Fp/x", Reply{200, "{}"});
  auto client = build_http_client(curl_client_factory(), std::nullopt);
  ASSERT_TRUE(client);
  const GitLabApi api = read_only_gitlab_api(*new_gitlab_api(server.url(), "g/p", "t", *client));
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    // The client and the token are complete, so the write fails because of the read-only road and
    // not for lack of something else.
    auto sent = send_gitlab_request(api, method, gitlab_project_url(api, "/x"), {}, json::object());
    ASSERT_FALSE(sent) << method;
  }
  // An error alone would not do, since a write could reach GitLab and be refused there. The empty
  // list shows that nothing was sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tavrel
