// `issues hardening` through the hub against a fake GitLab: sync creates the ledger, finds it
// unchanged without a write, updates it from a whole nightly run and writes nothing from a partial
// one; status never refuses; close-check refuses for each of its five reasons with exit 11, and
// main's head is unknown in each form GitLab can leave it so.

#include "cli/src/issues/core/issues_hardening.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "testing/issues_lab_fixture.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {
using namespace issues_lab;

// Both ids have the 40 hex digits of a full commit id, which `--sha` demands. They differ, so a
// test can tell the run's commit from a main that moved on or from an older run.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kOther = "89abcdef0123456789abcdef0123456789abcdef";

class HardeningCommandTest : public IssuesLab {
 protected:
  HardeningCommandTest() {
    sign_in_person();
    // Supplies the project for the command lines here that have no `--project`; a command line
    // that names one, such as `g/empty` below, wins over it.
    env_.set("TAVREL_DISPATCH_PROJECT", "g/p");
    // GitLab lists the later one first: the default is the earliest due, not the first listed.
    gitlab_.add_milestone("g/p", {{"id", 42}, {"title", "M02 later"}, {"due_date", "2030-06-01"}});
    gitlab_.add_milestone("g/p", {{"id", 41}, {"title", "M01 intake"}, {"due_date", "2030-01-01"}});
  }
  // The labels leave out `agent::ready`, so that a test can see a sync add it. The description is
  // stored as given, readable or not, which lets a test plant a ledger whose block cannot be
  // parsed.
  void add_ledger(std::uint64_t iid, std::string milestone, std::string description, std::string state = "opened") {
    gitlab_.add_issue("g/p", iid,
                      {{"title", "Hardening " + milestone},
                       {"labels", {"hardening", "owner::portal"}},
                       {"state", state},
                       {"milestone", {{"title", milestone}}},
                       {"description", std::move(description)}});
  }
  static std::string block(std::uint64_t count, std::optional<std::string> sha, std::string milestone = "M01 intake") {
    HardeningLedger ledger{{}, std::move(sha), 0};
    for (std::uint64_t i = 0; i < count; ++i) ledger.survivors.push_back({"src/a.rs", i + 1, "m"});
    return render_ledger_description(milestone, format_hardening_block(ledger));
  }
};

TEST_F(HardeningCommandTest, StatusOfTheDefaultMilestone) {
  // Closed on purpose: status must find a ledger in either state, or a finished milestone would
  // look as if it never had one.
  add_ledger(7, "M01 intake", block(2, std::nullopt), "closed");
  add_ledger(3, "M02 later", block(1, kSha));
  // The last argument, false, asks for the text line that `out_text_` holds; without it the
  // command answers in JSON, which `result()` parses.
  ASSERT_TRUE(run_issues({"hardening", "status"}, "", false));
  EXPECT_EQ(out_text_.text(), "Hardening M01 intake #7: 2 survivors, run unknown\n");
  ASSERT_TRUE(run_issues({"hardening", "status", "--milestone", "M02 later"}));
  EXPECT_EQ(result(), json({{"project", "g/p"},
                            {"milestone", "M02 later"},
                            {"issue", 3},
                            {"url", "https://gitlab.lab.test/g/p/-/issues/3"},
                            {"state", "opened"},
                            {"count", 1},
                            {"sha", kSha}}));
}

TEST_F(HardeningCommandTest, StatusWithoutAReadableLedgerStillSucceeds) {
  // The issue is found but holds no block, which is a different case from having no issue at all:
  // its number and state are still reported.
  add_ledger(4, "M02 later", "a person rewrote it all");
  ASSERT_TRUE(run_issues({"hardening", "status", "--milestone", "M09 unknown"}, "", false));
  EXPECT_EQ(out_text_.text(), "Hardening M09 unknown: no ledger\n");
  ASSERT_TRUE(run_issues({"hardening", "status", "--milestone", "M02 later"}));
  const json data = result();
  EXPECT_EQ(data["issue"], 4);
  EXPECT_EQ(data["state"], "opened");
  // Null and not 0, because a count of 0 would claim that no mutant survived when nothing could be
  // read.
  EXPECT_EQ(data["count"], nullptr);
  EXPECT_EQ(data["sha"], nullptr);
}

TEST_F(HardeningCommandTest, StatusWithNoActiveMilestoneIsTheMilestoneError) {
  // The scripted answer stands in for the two milestones of the fixture. With no `--milestone` the
  // command must pick one from this list, and an empty list leaves nothing to pick, so this is an
  // error where a named milestone without a ledger is not.
  gitlab_.fault("GET", "/milestones", Reply{200, "[]"});
  Outcome outcome = run_issues({"hardening", "status"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_EQ(outcome.error().message, "no active milestone: name one");
}

TEST_F(HardeningCommandTest, CloseCheckRefusesForEachReason) {
  // A null `description` means that no ledger issue is added, and a null `head` that the answer
  // must carry no commit. The rows about the head use `block(0, kSha)`, which has no survivors and
  // a known run, so only the branch answer can cause the refusal. The first three rows have a
  // readable head and still report it beside their own reason.
  struct Case {
    std::string name;
    std::optional<std::string> description;
    Reply branch;
    std::string reason;
    std::string detail;
    json head;
  } cases[] = {
      {"no ledger", std::nullopt, Reply{200, json{{"commit", {{"id", kSha}}}}.dump()}, "no_ledger",
       "the milestone has no hardening ledger: run `tavrel issues hardening sync`", kSha},
      {"survivors", block(2, kSha), Reply{200, json{{"commit", {{"id", kSha}}}}.dump()}, "survivors",
       "2 surviving mutants remain", kSha},
      {"run unknown", block(0, std::nullopt), Reply{200, json{{"commit", {{"id", kSha}}}}.dump()}, "run_unknown",
       "the ledger does not record the main commit of its run", kSha},
      {"no head: 404", block(0, kSha), Reply{404, R"({"message":"404 Branch Not Found"})"}, "head_unknown", "main's head cannot be read", nullptr},
      {"no head: 204", block(0, kSha), Reply{204, ""}, "head_unknown", "main's head cannot be read", nullptr},
      {"no head: no commit id", block(0, kSha), Reply{200, R"({"commit":{"id":7}})"}, "head_unknown",
       "main's head cannot be read", nullptr},
      {"stale run", block(0, kSha), Reply{200, json{{"commit", {{"id", kOther}}}}.dump()}, "stale_run",
       "main moved since the run (" + kSha + " -> " + kOther + "): the merges since are not mutation-tested", kOther},
  };
  // Each case closes a milestone of its own, so that the ledgers of the others are not found.
  std::uint64_t iid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These titles are not among the fake's milestones, and the check still gives its verdict, so
    // a title named on the command line need not exist as a milestone here.
    const std::string milestone = "M01 " + c.name;
    ++iid;
    // The number moves on even when no issue is added: the "no ledger" row uses up 1, and the
    // "survivors" row gets issue 2, which is what the data must then name.
    if (c.description) add_ledger(iid, milestone, *c.description);
    gitlab_.fault("GET", "/repository/branches/main", c.branch);
    Outcome outcome = run_issues({"hardening", "close-check", "--milestone", milestone});
    ASSERT_FALSE(outcome);
    // Exit 11 is a verdict, reached after GitLab was read; a failure to read it is exit 7, as the
    // cases after the loop show.
    EXPECT_EQ(outcome.error().code, 11);
    EXPECT_EQ(outcome.error().message, "milestone " + milestone + " may not close: " + c.detail);
    EXPECT_EQ(outcome.error().next, "work the ledger, then `tavrel issues hardening sync` after the next nightly run");
    ASSERT_TRUE(outcome.error().data);
    const json& data = *outcome.error().data;
    EXPECT_EQ(data["reason"], c.reason);
    EXPECT_EQ(data["head"], c.head);
    EXPECT_EQ(data["issue"], c.description ? json(iid) : json(nullptr));
    // A refusal prints nothing as a result; its reason, head and issue travel in the error's data.
    EXPECT_EQ(out_text_.text(), "");
  }
  // A branch answer that is not JSON is GitLab failing, never a head: the close is refused so.
  add_ledger(++iid, "M01 no head: not JSON", block(0, kSha));
  gitlab_.fault("GET", "/repository/branches/main", Reply{200, "<html>", "text/html"});
  Outcome unread = run_issues({"hardening", "close-check", "--milestone", "M01 no head: not JSON"});
  ASSERT_FALSE(unread);
  // The 404, the empty 204 and the commit id of the wrong type all end in `head_unknown` with exit
  // 11. Text that does not parse gives no verdict at all, so a script can tell "may not close"
  // from "could not find out".
  EXPECT_EQ(unread.error().code, 7);
  EXPECT_EQ(unread.error().message,
            "GitLab's answer for /repository/branches/main cannot be read (expected value at line 1 column 1)");
}

TEST_F(HardeningCommandTest, CloseCheckPassesAtMainsHead) {
  add_ledger(5, "M01 intake", block(0, kSha));
  // The head equals the ledger's commit and the block has no survivors, so none of the five
  // reasons applies.
  gitlab_.set_branch("g/p", "main", {{"name", "main"}, {"commit", {{"id", kSha}}}});
  ASSERT_TRUE(run_issues({"hardening", "close-check", "--milestone", "M01 intake"}, "", false));
  EXPECT_EQ(out_text_.text(), "milestone M01 intake may close: no survivor at main's head\n");
  // Checks the whole traffic of the test, since the close check must only read, even when it
  // passes.
  for (const auto& r : gitlab_requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

TEST_F(HardeningCommandTest, AFailingBranchReadIsTheRoadsError) {
  add_ledger(5, "M01 intake", block(0, kSha));
  // Unlike a 404, a 502 says nothing about the branch, so it must not turn into `head_unknown`.
  gitlab_.fault("GET", "/repository/branches/main", Reply{502, "bad gateway"});
  Outcome outcome = run_issues({"hardening", "close-check", "--milestone", "M01 intake"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 7);
}

// Counts every request that is not a GET as a write, keeping their order. Callers pass either the
// whole list since the test began or a slice of it.
std::vector<testing::RecordedRequest> writes(const std::vector<testing::RecordedRequest>& requests) {
  std::vector<testing::RecordedRequest> found;
  for (const auto& r : requests)
    if (r.method != "GET") found.push_back(r);
  return found;
}

class HardeningSyncTest : public HardeningCommandTest {
 protected:
  // A scheduled pipeline of main with the two mutation jobs, each with its artifacts.
  void add_nightly(std::uint64_t pipeline, std::string sha, std::string web_summary = "done\n",
                   bool with_web_survivors = true) {
    // The pipeline must come from a schedule, as the sync looks for its runs among main's
    // scheduled pipelines.
    gitlab_.add_pipeline("g/p", {{"id", pipeline}, {"sha", sha}, {"source", "schedule"}, {"status", "success"}});
    // The ids follow from the pipeline, so expected values can be worked out by hand: pipeline 31
    // has jobs 311 and 312.
    const std::uint64_t cli_job = pipeline * 10 + 1, web_job = pipeline * 10 + 2;
    // A failed mutation job is still a finished one, and its artifacts count; only a job that has
    // not ended makes the run partial.
    gitlab_.add_job("g/p", pipeline, {{"id", cli_job}, {"name", "portal-mutants-hardening"}, {"status", "failed"}}, "");
    gitlab_.add_job("g/p", pipeline,
                    {{"id", web_job}, {"name", "portal-web-mutants-hardening"}, {"status", "success"}}, "");
    // The two mutants hold a pipe and backticks, characters that mean something in Markdown, so
    // the ledger has to bring them back unchanged after writing them into a description.
    gitlab_.add_artifact("g/p", cli_job, ".check/mutants/survivors.json",
                         R"([{"file":"portal/cli/a.rs","line":4,"mutant":"x | y","outcome":"MISSED"}])");
    gitlab_.add_artifact("g/p", cli_job, ".check/mutants/summary.txt", "12 caught, 1 missed\n");
    // Leaving this file out while the summary stays makes a finished job whose artifact is not
    // complete.
    if (with_web_survivors)
      gitlab_.add_artifact("g/p", web_job, ".check/web-mutants/survivors.json",
                           R"([{"file":"portal/web/b.ts","line":2,"mutant":"`a`","outcome":"TIMEOUT"}])");
    gitlab_.add_artifact("g/p", web_job, ".check/web-mutants/summary.txt", web_summary);
  }
};

TEST_F(HardeningSyncTest, FromFilesCreatesThenFindsNothingToWrite) {
  env_.temp().write("a.json", R"([{"file":"a.rs","line":10,"mutant":"m","outcome":"MISSED"},
                                  {"file":"a.rs","line":9,"mutant":"m","outcome":"CAUGHT"}])");
  env_.temp().write("b.json", R"([{"file":"a.rs","line":10,"mutant":"m","outcome":"TIMEOUT"},
                                  {"file":"a.rs","line":9,"mutant":"n","outcome":"MISSED"}])");
  // Kept in a variable because the same command runs twice. `sync[3]` and `sync[5]` are the two
  // file paths, which the result must list under "from" in the order given.
  const Args sync = {"hardening", "sync", "--from", env_.temp().file("a.json").string(), "--from",
                     env_.temp().file("b.json").string(), "--sha", kSha};
  ASSERT_TRUE(run_issues(sync));
  EXPECT_EQ(result(), json({{"dry_run", false},
                            {"project", "g/p"},
                            {"milestone", "M01 intake"},
                            {"issue", 1},
                            {"action", "created"},
                            {"count", 2},
                            {"sha", kSha},
                            {"run", {{"from", {sync[3], sync[5]}}}}}));
  const auto created = writes(gitlab_requests());
  // The ledger is made with a single request that already carries its title, labels, milestone and
  // text, so no half-made ledger can be left behind between two writes.
  ASSERT_EQ(created.size(), 1u);
  const json body = json::parse(created[0].body);
  EXPECT_EQ(body["title"], "Hardening M01 intake");
  EXPECT_EQ(body["labels"], "hardening,owner::portal,agent::ready");
  // This is the id of M01 intake, the default milestone, and not its title: GitLab takes the id
  // when an issue is created.
  EXPECT_EQ(body["milestone_id"], 41);
  const auto ledger = parse_hardening_block(body["description"].get<std::string>());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->survivors, (std::vector<Survivor>{{"a.rs", 9, "n"}, {"a.rs", 10, "m"}}));

  // The recorded requests pile up over the test, so this marks where the second run's begin; the
  // first run's create would otherwise count as a write.
  const std::size_t before = gitlab_requests().size();
  ASSERT_TRUE(run_issues(sync, "", false));
  EXPECT_EQ(out_text_.text(), "Hardening M01 intake #1: unchanged, 2 survivors, run " + kSha + "\n");
  const auto after = gitlab_requests();
  EXPECT_TRUE(writes({after.begin() + static_cast<std::ptrdiff_t>(before), after.end()}).empty());
  // The ledger was made in the signed-in person's session, and the check holds for that user's id,
  // 7. With the machine installed, the tests below pass 100 instead.
  EXPECT_TRUE(is_trusted_hardening_ledger(*read_issue_record(gitlab_.issue_now("g/p", 1)), 7));
}

TEST_F(HardeningSyncTest, ADryRunWithoutALedgerLooksUpNoMilestoneAndWritesNothing) {
  // An empty list is a valid result with 0 survivors, not a missing file, and without `--sha` the
  // run is reported as unknown.
  env_.temp().write("a.json", "[]");
  ASSERT_TRUE(run_issues({"hardening", "sync", "--from", env_.temp().file("a.json").string(), "--dry-run"}, "", false));
  EXPECT_EQ(out_text_.text(), "Hardening M01 intake: would create, 0 survivors, run unknown\n");
  for (const auto& r : gitlab_requests()) {
    EXPECT_EQ(r.method, "GET");
    // Listing the milestones to pick the default is allowed. A query with `title=` would look one
    // up by name, which a run that creates nothing has no use for.
    EXPECT_TRUE(r.path != "/api/v4/projects/g/p/milestones" || r.query.find("title=") == std::string::npos) << r.query;
  }
}

TEST_F(HardeningSyncTest, AWholeNightlyRunUpdatesALedgerAPersonEdited) {
  // Everything about this ledger is out of date at once: it is closed, lacks `agent::ready`, names
  // the older commit and has no survivors.
  add_ledger(4, "M01 intake", block(0, kOther), "closed");
  // A person's edit leaves the ledger untrusted until the sync rewrites it.
  gitlab_.add_issue("g/p", 4, [&] {
    // Starts from the issue as the fake holds it and changes only author and last editor, so the
    // text stays a readable ledger and the check below can fail only over who touched it.
    json issue = gitlab_.issue_now("g/p", 4);
    issue["author"] = {{"id", 100}};
    issue["last_edited_by"] = {{"id", 7}};
    return issue;
  }());
  EXPECT_FALSE(is_trusted_hardening_ledger(*read_issue_record(gitlab_.issue_now("g/p", 4)), 100));
  add_nightly(30, kOther);  // older
  // Both runs are whole, so a result naming pipeline 31 shows that the newest one is taken and not
  // the first usable one.
  add_nightly(31, kSha);
  ASSERT_TRUE(run_issues({"hardening", "sync"}));
  const json data = result();
  EXPECT_EQ(data["action"], "updated");
  // One survivor from each job: the sync joins both artifacts into one ledger.
  EXPECT_EQ(data["count"], 2);
  EXPECT_EQ(data["sha"], kSha);
  EXPECT_EQ(data["run"], json({{"pipeline", 31},
                               {"jobs", {{{"name", "portal-mutants-hardening"}, {"id", 311}},
                                         {{"name", "portal-web-mutants-hardening"}, {"id", 312}}}}}));
  const json now = gitlab_.issue_now("g/p", 4);
  // Updating also reopens the closed issue, so survivors found later do not stay hidden in a
  // closed ledger.
  EXPECT_EQ(now["state"], "opened");
  EXPECT_EQ(now["labels"], json({"hardening", "owner::portal", "agent::ready"}));
  const auto ledger = parse_hardening_block(now["description"].get<std::string>());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->survivors,
            (std::vector<Survivor>{{"portal/cli/a.rs", 4, "x | y"}, {"portal/web/b.ts", 2, "`a`"}}));
}

TEST_F(HardeningSyncTest, TheBotsSyncMakesAPersonsEditTrustedAgain) {
  // From here the syncs act as the machine, whose user id is 100.
  install_machine();
  env_.temp().write("a.json", R"([{"file":"a.rs","line":1,"mutant":"m","outcome":"MISSED"}])");
  const Args sync = {"hardening", "sync", "--from", env_.temp().file("a.json").string(), "--sha", kSha};
  ASSERT_TRUE(run_issues(sync));
  ASSERT_EQ(result()["action"], "created");
  EXPECT_TRUE(is_trusted_hardening_ledger(*read_issue_record(gitlab_.issue_now("g/p", 1)), 100));
  json edited = gitlab_.issue_now("g/p", 1);
  // The note leaves survivors and commit as they were, and the second sync brings the same ones.
  // If only those were compared, the outcome would be "unchanged" and the person's text would
  // stay.
  edited["description"] = edited["description"].get<std::string>() + "a person's note\n";
  edited["last_edited_by"] = {{"id", 7}};
  gitlab_.add_issue("g/p", 1, edited);
  EXPECT_FALSE(is_trusted_hardening_ledger(*read_issue_record(gitlab_.issue_now("g/p", 1)), 100));
  ASSERT_TRUE(run_issues(sync));
  EXPECT_EQ(result()["action"], "updated");
  EXPECT_TRUE(is_trusted_hardening_ledger(*read_issue_record(gitlab_.issue_now("g/p", 1)), 100));
}

TEST_F(HardeningSyncTest, AnUnfinishedRunWritesNothing) {
  struct Case {
    std::string name;
    // Each case adds its pipeline only when its turn comes. Added up front, pipeline 23 would be
    // the newest for all of them and every case would see its missing artifact.
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"partial", [this] {
         // A whole older run is there to fall back on, and the sync must still refuse: using
         // pipeline 20 would record old results as if they were the latest.
         add_nightly(20, kOther);
         gitlab_.add_pipeline("g/p", {{"id", 21}, {"sha", kSha}, {"source", "schedule"}});
         gitlab_.add_job("g/p", 21, {{"id", 211}, {"name", "portal-web-mutants-hardening"}, {"status", "failed"}}, "");
         gitlab_.add_job("g/p", 21, {{"id", 212}, {"name", "portal-mutants-hardening"}, {"status", "running"}}, "");
       },
       "pipeline #21 has no finished portal-mutants-hardening: a partial run would undercount"},
      {"incomplete summary", [this] { add_nightly(22, kSha, "FAIL  mutations: 3 shards\n"); },
       "portal-web-mutants-hardening (#222): incomplete run: summary.txt: FAIL  mutations: 3 shards"},
      {"missing artifact", [this] { add_nightly(23, kSha, "done\n", false); },
       "portal-web-mutants-hardening (#232): the artifact lacks survivors.json or summary.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's pipeline is the newest, so that the whole runs of the cases before it are never
    // used instead.
    c.arrange();
    Outcome outcome = run_issues({"hardening", "sync"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 7);
    EXPECT_EQ(outcome.error().message, c.message);
    // Looks at the requests since the test began, so a write by an earlier case would show here
    // too.
    EXPECT_TRUE(writes(gitlab_requests()).empty());
  }
  // This project has no pipelines and no milestone M01 either; the missing run is what gets
  // reported.
  Outcome none = run_issues({"hardening", "sync", "--project", "g/empty", "--milestone", "M01"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 7);
  EXPECT_EQ(none.error().message,
            "no finished portal-mutants-hardening or portal-web-mutants-hardening job in main's last 20 scheduled "
            "pipelines");
  EXPECT_TRUE(writes(gitlab_requests()).empty());
}

TEST_F(HardeningSyncTest, ALedgerSearchThatIsNoListCreatesNoSecondLedger) {
  // Ledger #1 exists: a search answer that lists nothing readable must not pass for "no ledger".
  add_ledger(1, "M01 intake", block(1, kSha));
  env_.temp().write("a.json", "[]");
  // The two answers fail in different ways: the first is valid JSON but not a list, the second
  // starts as a list and does not parse. Both come with status 200, so the status alone cannot
  // reveal them.
  struct Case {
    const char* what;
    Reply page;
  } cases[] = {
      {"an object", Reply{200, R"({"message":"moved"})"}},
      {"cut short", Reply{200, R"([{"iid": 1, )"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gitlab_.fault("GET", "/issues", c.page);
    Outcome outcome = run_issues({"hardening", "sync", "--from", env_.temp().file("a.json").string(), "--sha", kSha});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 7);
    EXPECT_TRUE(writes(gitlab_requests()).empty());
  }
}

TEST_F(HardeningSyncTest, RefusalsBeforeAnyWrite) {
  // The line is a string and not a number. Entries are counted from 0 in the message, so "entry 0"
  // is the first.
  env_.temp().write("bad.json", R"([{"file":"a.rs","line":"1","mutant":"m","outcome":"MISSED"}])");
  const std::string bad = env_.temp().file("bad.json").string();
  const std::string absent = env_.temp().file("absent.json").string();
  // The two `--sha` rows also name the bad file, yet the message is about the commit id, so that
  // is checked before the file's content is. In the second of them a dash and 39 digits make the
  // right length of 40, which shows that the characters are checked as well; the `=` keeps the
  // value attached to its option.
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"--from", bad}, bad + ": entry 0: needs a numeric line and an outcome"},
      {{"--from", absent}, absent + ": No such file or directory"},
      {{"--from", bad, "--sha", "abc`\nSurvivors: 0"}, "--sha must be a full commit id of main"},
      {{"--from", bad, "--sha=-" + kSha.substr(1)}, "--sha must be a full commit id of main"},
      {{"--milestone", "M09 nowhere", "--from", env_.temp().file("empty.json").string()}, "no milestone titled M09 nowhere"},
  };
  // The table above only needed the path; the file has to exist before the loop runs, or the last
  // row would fail on reading it and never reach the milestone.
  env_.temp().write("empty.json", "[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Args args = {"hardening", "sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = run_issues(args);
    ASSERT_FALSE(outcome);
    // Exit 2 marks input the caller has to correct, in contrast to the 7 for a run or an answer
    // from GitLab that cannot be used.
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
  }
  EXPECT_TRUE(writes(gitlab_requests()).empty());
}

}  // namespace
}  // namespace tavrel
