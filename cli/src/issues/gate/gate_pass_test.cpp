// `tavrel issues gate` through the grammar and the hub against the fake GitLab on loopback
// HTTPS: a small board of the bot's merge requests judged in a dry pass by the dispatcher's
// machine identity, only GETs, and the failures that leave no result behind.

#include "cli/src/issues/gate/gate_pass.hpp"

#include <gtest/gtest.h>

#include "testing/gate_board_fixture.hpp"
#include "testing/program_driver.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using testing::Reply;

using gate_board::kProject;
using gate_board::sha_of;

// The tests reach the fake GitLab, the vault, the environment and the captured output through
// members inherited from the board fixture; this class adds a fixed start value and one reader.
// Read as Unix seconds, that value is 2027-01-15T08:00:00Z, the same instant the runner test gives
// as its job's `finished_at`.
class GatePassTest : public gate_board::GateBoardLab {
 protected:
  GatePassTest() : GateBoardLab(1'800'000'000) {}

  // Folds the last run's result into an object from iid to decision, so a test can compare all
  // verdicts at once without depending on their order. JSON object keys are strings, hence "16"
  // and not 16. It needs a run that printed a result record; a second entry with the same iid
  // would overwrite the first.
  json decisions() const {
    json out = json::object();
    const json data = result();
    for (const auto& mr : data["mrs"]) out[std::to_string(mr["iid"].get<int>())] = mr["decision"];
    return out;
  }
};

// Five issues share one pass so that a verdict leaking from one merge request into another would
// show. Issue 3 is the plain case; the others bring a hold label, a branch behind main, an unknown
// author and a failed pipeline. The hold gives `held`, while the other three give `needs_human`.
TEST_F(GatePassTest, ADryPassJudgesEachMergeRequestFromGitLabAlone) {
  add_review(3, 16, 'a');
  add_review(4, 17, 'b', json::object(), {"agent::review", "owner::miltrane", "agent::hold"});
  add_review(5, 18, 'c', {{"diverged_commits_count", 2}});
  // The branch is two commits behind main, so its plan depends on its commits. This one lists a
  // single parent and so is no merge commit, which is why the plan expected below is `rebase`.
  gitlab_.set_merge_request_part(kProject, 18, "/commits", json::array({{{"id", sha_of('c')}, {"parent_ids", {"x"}}}}));
  add_review(6, 19, 'd', json::object(), {"agent::review", "owner::miltrane"}, false);
  add_review(8, 21, 'e', {{"head_pipeline", {{"id", 210}, {"status", "failed"}, {"sha", sha_of('e')}}}});

  ASSERT_EQ(run_issues({"gate", "--project", kProject}), 0) << err_text_.text() << out_text_.text();
  EXPECT_EQ(decisions(), (json{{"16", "eligible"}, {"17", "held"}, {"18", "needs_human"}, {"19", "needs_human"},
                               {"21", "needs_human"}}));
  const json data = result();
  EXPECT_EQ(data["identity"], "machine");
  EXPECT_EQ(data["automerge"], "on");
  EXPECT_EQ(data["dry_run"], true);
  EXPECT_EQ(data["max_tier"], 1);
  EXPECT_EQ(data["merge_method"], "ff");
  EXPECT_EQ(data["not_evaluated"], json::array());
  // The indexes below rely on the report keeping the board's order: 0 is !16, 2 is !18, 3 is !19
  // and 4 is !21. Adding a review between them shifts the later ones.
  const json& mrs = data["mrs"];
  EXPECT_EQ(mrs[0]["votes"][0]["vendor"], "openai");
  EXPECT_EQ(mrs[0]["author_vendor"], "anthropic");
  EXPECT_EQ(mrs[2]["plan"], "rebase");
  EXPECT_EQ(mrs[2]["reasons"][0]["code"], "behind_main");
  EXPECT_EQ(mrs[3]["reasons"][0]["code"], "author_unknown");
  EXPECT_EQ(mrs[4]["reasons"][0], (json{{"code", "pipeline_not_green"}, {"status", "failed"},
                                        {"text", "the pipeline on the head commit is not green (failed)"}}));

  // Only reads, each one the pass asked for, and no token in a query.
  for (const auto& r : server_.requests()) {
    // The same server also answers paths outside the GitLab API, such as the portal's
    // `/api/workers/trusted` in a later test. The GET rule is about GitLab, so other paths are
    // left out of the check.
    if (!r.path.starts_with("/api/v4/")) continue;
    EXPECT_EQ(r.method, "GET") << r.path;
    EXPECT_EQ(r.query.find("glpat"), std::string::npos);
  }
  // Collects the calls about !16 and issue 3 in the order they were made, with the API and project
  // prefix cut off. The exact comparison catches a repeated or additional read as well as a
  // missing one. "/issues/3/" keeps its last slash so that an issue such as 30 would not match,
  // while "/merge_requests/16" has none because the merge request itself is also read.
  std::vector<std::string> first;
  for (const auto& r : gitlab_requests())
    if (r.path.find("/merge_requests/16") != std::string::npos || r.path.find("/issues/3/") != std::string::npos)
      first.push_back(r.path.substr(std::string_view("/api/v4/projects/g/p").size()));
  // The issue's label history, once: who gave it its owner labels.
  EXPECT_EQ(first, (std::vector<std::string>{"/merge_requests/16", "/merge_requests/16/changes",
                                             "/merge_requests/16/notes", "/issues/3/notes",
                                             "/issues/3/resource_label_events"}));
}

// The trailing `false` of `run_issues` asks for the human text, so this test reads the captured
// output directly and not the result record.
TEST_F(GatePassTest, TheHumanReportEndsWithTheBuildLine) {
  add_review(3, 16, 'a');
  ASSERT_EQ(run_issues({"gate", "--project", kProject}, "", false), 0) << err_text_.text();
  const std::string text(out_text_.text());
  // The one docs line counts a quarter, 0 + (0 + 1) / 4 = 0.25, yet the report shows 1 review
  // line: a small change is not shown as zero. The prefix stops after "gate tavrel " and the next
  // check resumes at "), project merge method", so the build details between them can change
  // without breaking the test.
  EXPECT_TRUE(text.starts_with("!16 (#3) tier 0 eligible\n"
                               "    - size: 1 review lines (0 production, 0 tests, 1 docs (the last two count a "
                               "quarter), 0 moved, 0 deleted); 0 generated lockfile lines\n"
                               "gate tavrel "))
      << text;
  EXPECT_NE(text.find("), project merge method ff, delivery ci\n"), std::string::npos) << text;
}

TEST_F(GatePassTest, ABotMergeRequestOfAClosedIssueIsReportedAndNotedNowhere) {
  gitlab_.add_issue(kProject, 57, {{"title", "done"}, {"state", "closed"}, {"labels", {"agent::review"}}});
  // The digits before the dash tie this branch to issue 57, which is closed, so the merge request
  // is reported although it has no open review issue to be judged with.
  gitlab_.add_merge_request(kProject, {{"iid", 30}, {"source_branch", "57-fix-login"},
                                       {"author", {{"id", 100}, {"username", "tavrel-agent"}}}});
  // "fix-57" contains the number but does not begin with it, so it names no issue. !31 must
  // therefore be missing from both reports, which the exact array below proves for the JSON one.
  gitlab_.add_merge_request(kProject, {{"iid", 31}, {"source_branch", "fix-57"},
                                       {"author", {{"id", 100}, {"username", "tavrel-agent"}}}});
  ASSERT_EQ(run_issues({"gate", "--project", kProject}, "", false), 0) << err_text_.text();
  EXPECT_TRUE(std::string(out_text_.text())
                  .starts_with("!30 (#57) its issue #57 is closed, so the gate never merges it: a person closes the "
                               "merge request or reopens the issue\ngate tavrel "))
      << out_text_.text();
  // The second run repeats the dry pass for the JSON form. `note` is false and !30 has no notes
  // after both runs, because telling the merge request is a write and needs `--merge`.
  ASSERT_EQ(run_issues({"gate", "--project", kProject}), 0);
  EXPECT_EQ(result()["closed_issue"],
            json::array({{{"iid", 30}, {"issue", 57}, {"note", false},
                          {"reasons", {{{"code", "issue_closed"}, {"issue", 57},
                                        {"text", "its issue #57 is closed, so the gate never merges it: a person closes "
                                                 "the merge request or reopens the issue"}}}}}}));
  EXPECT_TRUE(gitlab_.merge_request_notes(kProject, 30).empty());
}

// With local delivery a merge request can be proved by a verify stamp, a commit status or a
// `verify` job. None exists here, and the reason must explain all three, so that a person reading
// it knows what was looked for and what to run.
TEST_F(GatePassTest, LocalDeliveryNamesEveryProofThatFailed) {
  add_review(3, 16, 'a');
  env_.set("TAVREL_DELIVERY", "local").set("TAVREL_VERIFY_DIR", env_.temp().file("verify").string());
  ASSERT_EQ(run_issues({"gate", "--project", kProject}), 0) << err_text_.text();
  const json mr = result()["mrs"][0];
  EXPECT_EQ(mr["delivery"], "local");
  EXPECT_EQ(mr["verify_stamp"], false);
  EXPECT_TRUE(mr["verify_evidence"].is_null());
  // This check is fatal because the next line reads the text of the same entry; with another
  // reason in first place the long comparison below would only mislead.
  ASSERT_EQ(mr["reasons"][0]["code"], "no_verify_stamp");
  const std::string text = mr["reasons"][0]["text"];
  // Without the merge request's merge base neither the stamp nor a commit status can prove it.
  EXPECT_EQ(text,
            "no valid local verify stamp for aaaaaaaaaaaa: GitLab gave no merge base for the merge request; run `just "
            "verify` on that commit and push (no commit status counts either: GitLab gave no merge base for the merge "
            "request; no CI job either: no `verify` job on the head)");
}

TEST_F(GatePassTest, LocalDeliveryNamesTheVerifyJobOfWhicheverPipelineHadOne) {
  // The head's pipelines without a `verify` job say no more than "none": the one that ran it and
  // saw it fail is what the person is told, before or after them in GitLab's list.
  add_review(3, 16, 'a');
  env_.set("TAVREL_DELIVERY", "local").set("TAVREL_VERIFY_DIR", env_.temp().file("verify").string());
  const auto job = [](std::uint64_t id, std::string_view name, std::string_view status) {
    return json{{"id", id}, {"name", name}, {"status", status}, {"runner", {{"id", 7}}}};
  };
  // All three pipelines belong to the same head commit, and the one with the `verify` job sits in
  // the middle. A search that stopped at the first pipeline, or let the last one overwrite its
  // finding, would answer "no `verify` job" and fail the test.
  for (const std::uint64_t id : {500, 501, 502}) gitlab_.add_pipeline(kProject, {{"id", id}, {"sha", sha_of('a')}});
  gitlab_.add_job(kProject, 500, job(5001, "lint", "success"), "");
  gitlab_.add_job(kProject, 501, job(5011, "verify", "failed"), "");
  gitlab_.add_job(kProject, 502, job(5021, "lint", "success"), "");
  ASSERT_EQ(run_issues({"gate", "--project", kProject}), 0) << err_text_.text();
  const json reason = result()["mrs"][0]["reasons"][0];
  ASSERT_EQ(reason["code"], "no_verify_stamp") << reason.dump();
  // Only the end of the text is compared, since the parts about the stamp and the commit status
  // are covered by the test before. The successful `lint` jobs must not count as proof.
  EXPECT_TRUE(reason["text"].get<std::string>().ends_with("; no CI job either: the `verify` job is failed)"))
      << reason.dump();
}

TEST_F(GatePassTest, LocalDeliveryTakesAVerifyJobOnARunnerThePortalLends) {
  // No runner is configured here: only the portal, asked with the pass's machine identity,
  // can say that runner 7 is trusted.
  add_review(3, 16, 'a');
  env_.set("TAVREL_DELIVERY", "local").set("TAVREL_VERIFY_DIR", env_.temp().file("verify").string());
  gitlab_.add_pipeline(kProject, {{"id", 500}, {"sha", sha_of('a')}, {"status", "success"}});
  gitlab_.add_job(kProject, 500,
                  {{"id", 5001}, {"name", "verify"}, {"status", "success"}, {"runner", {{"id", 7}}},
                   {"finished_at", "2027-01-15T08:00:00Z"}},
                  "");
  // The reply lists runner 7, the runner of job 5001 above. The two ids have to agree, or the job
  // would no longer be accepted as evidence.
  server_.on("GET", "/api/workers/trusted", Reply{200, R"({"runner_ids":[7]})"});
  ASSERT_EQ(run_issues({"gate", "--project", kProject}), 0) << err_text_.text();
  const json mr = result()["mrs"][0];
  EXPECT_EQ(mr["verify_evidence"], "verify_job 5001 runner 7") << mr.dump();
  // Checks only that the missing-proof reason is absent. Other reasons may still be listed, so the
  // test does not claim that the merge request is eligible.
  for (const auto& reason : mr["reasons"]) EXPECT_NE(reason["code"], "no_verify_stamp") << reason.dump();
}

TEST_F(GatePassTest, AMergeRequestGoneSinceTheListingLeavesNoTrace) {
  add_review(3, 16, 'a');
  add_review(4, 17, 'b');
  gitlab_.fault("GET", "/merge_requests/16", Reply{404, R"({"message":"404 Not found"})"});
  // The three iids separate two kinds of absence. !16 was paired from the listing and then
  // answered 404, so it counts as evaluated and vanishes from the report; !99 was never on the
  // board, so it alone is returned in `not_evaluated`; !17 shows that the pass went on after the
  // 404.
  ASSERT_EQ(run_issues({"gate", "--project", kProject, "--mr", "16", "--mr", "17", "--mr", "99"}), 0)
      << err_text_.text();
  EXPECT_EQ(decisions(), (json{{"17", "eligible"}}));
  EXPECT_EQ(result()["not_evaluated"], json::array({99}));
}

// A merge request behind main whose commits GitLab answers with a success that is no list fails
// the pass, as GitLab away does: it is no list without a merge commit, planned for a rebase.
TEST_F(GatePassTest, CommitsThatAreNoListEndThePassWithoutAResult) {
  // Being behind main is what makes the pass read the commits; without the diverged count the
  // faulty replies below might never be requested.
  add_review(5, 18, 'c', {{"diverged_commits_count", 2}});
  // An object, a number and a string are all valid JSON sent with status 200, so neither the HTTP
  // status nor the parser rejects them. The check that the body is a list has to do it.
  for (const char* body : {R"({"message":"rate limited"})", "3", R"("commits")"}) {
    SCOPED_TRACE(body);
    gitlab_.fault("GET", "/merge_requests/18/commits", Reply{200, body});
    Outcome outcome = run_issues({"gate", "--project", kProject});
    ASSERT_FALSE(outcome) << out_text_.text();
    EXPECT_EQ(outcome.error().code, 7);
    EXPECT_EQ(outcome.error().message, "GitLab: /merge_requests/18/commits did not answer a list");
    EXPECT_EQ(out_text_.text().find("\"type\":\"result\""), std::string::npos);
  }
}

TEST_F(GatePassTest, ANoteHistoryPastThePageLimitEndsThePassWithoutAResult) {
  add_review(3, 16, 'a');
  // At GitLab's maximum of 100 entries a page, these 2000 notes alone fill 20 pages. Reading just
  // part of the history could miss a note that matters to the verdict, so the pass must fail and
  // not judge on what it has.
  for (int i = 0; i < 2000; ++i)
    gitlab_.add_merge_request_note(kProject, 16, {{"body", "note"}, {"author", {{"id", 5}}}, {"system", false}});
  Outcome outcome = run_issues({"gate", "--project", kProject});
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("exceeded the 20-page gate limit"), std::string::npos) << outcome.error().message;
  EXPECT_EQ(out_text_.text().find("\"type\":\"result\""), std::string::npos);
}

// The gate reads the approval from GitLab's label events alone: the bot's add of agent::ready
// (which every author's token can make) approves a merge only after a person's earlier add.
TEST_F(GatePassTest, TheBotsReadyApprovesAMergeOnlyAfterAPersonsReady) {
  install_merger();
  env_.set("TAVREL_TEST_EVENT_ISOLATION", "1").set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal").string());
  const json bot = {{"id", 100}, {"username", "tavrel-agent"}};
  // Adds the bot's `agent::ready` five hours before the lab's present. The time matters, since the
  // approval depends on which add came first; the helper takes the event id so that events on
  // different issues stay distinct.
  const auto bot_ready = [&](std::uint64_t issue, std::uint64_t id) {
    gitlab_.add_label_event(kProject, issue, {{"id", id}, {"action", "add"}, {"label", {{"name", "agent::ready"}}},
                                              {"user", bot}, {"created_at", ago(5 * 3600)}});
  };
  // The two issues carry different owner labels, so that neither merge can be refused because the
  // other one's area is in flight. What is left to decide between them is the approval.
  add_review(3, 16, 'a', {{"detailed_merge_status", "mergeable"}}, {"agent::review", "owner::miltrane"});
  bot_ready(3, 30);
  add_review(4, 17, 'b', {{"detailed_merge_status", "mergeable"}}, {"agent::review", "owner::corvexa"});
  // Issue 4 gets a person's approval as well as the bot's add, while issue 3 has the bot's alone.
  // That is the only approval difference between them, and it decides that !17 merges and !16 is
  // refused.
  approve_issue(4);
  bot_ready(4, 40);
  ASSERT_EQ(run_issues({"gate", "--merge", "--project", kProject}), 0) << err_text_.text() << out_text_.text();
  const json data = result();
  EXPECT_EQ(data["merged"], (json{{{"iid", 17}, {"sha", sha_of('b')}, {"merge_sha", "merge-" + sha_of('b')}}}));
  EXPECT_EQ(data["refused"],
            (json{{{"iid", 16},
                   {"reason", "ready_not_approved: agent::ready set by the bot tavrel-agent without a person's approval "
                              "before it"}}}));
}

// The loop's "main is red" incident merges on the loop's own approval; a second one the bot's
// token filed while it is open is judged as any bot issue, so its merge needs a person's ready.
TEST_F(GatePassTest, OnlyTheOldestMainIsRedIncidentMergesWithoutAPersonsReady) {
  install_merger();
  env_.set("TAVREL_TEST_EVENT_ISOLATION", "1").set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal").string());
  const json bot = {{"id", 100}, {"username", "tavrel-agent"}};
  add_review(3, 16, 'a', {{"detailed_merge_status", "mergeable"}}, {"agent::review", "owner::miltrane"});
  add_review(4, 17, 'b', {{"detailed_merge_status", "mergeable"}}, {"agent::review", "owner::corvexa"});
  // Files both issues under their existing numbers with the incident's title, the bot as author
  // and the P0 label. They differ in number and owner only, so issue 3 is the older incident.
  // Nobody approves either one, so the merge of !16 can rest on no person's ready.
  for (const auto& [issue, owner] : {std::pair{3, "owner::miltrane"}, std::pair{4, "owner::corvexa"}})
    gitlab_.add_issue(kProject, issue,
                      {{"title", "main is red"}, {"author", bot}, {"labels", {"agent::review", "severity::P0", owner}}});
  ASSERT_EQ(run_issues({"gate", "--merge", "--project", kProject}), 0) << err_text_.text() << out_text_.text();
  const json data = result();
  EXPECT_EQ(data["merged"], (json{{{"iid", 16}, {"sha", sha_of('a')}, {"merge_sha", "merge-" + sha_of('a')}}}));
  ASSERT_EQ(data["refused"].size(), 1u) << data["refused"];
  EXPECT_EQ(data["refused"][0]["iid"], 17);
  EXPECT_TRUE(data["refused"][0]["reason"].get<std::string>().starts_with("ready_not_approved: ")) << data["refused"];
}

TEST_F(GatePassTest, AMergingPassMergesOnePerAreaTellsAClosedIssueOnceAndLogsInOnce) {
  install_merger();
  // The second pass has to find the first pass's note on !30 in order to stay quiet, so the fake
  // must keep what is posted to it.
  gitlab_.keep_posted_notes();
  env_.set("TAVREL_TEST_EVENT_ISOLATION", "1").set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal").string());
  // Issues 3 and 4 approved by a listed maintainer, issue 5 by nobody.
  for (std::uint64_t issue : {3, 4, 5}) {
    // The issue number gives the rest: issue 3 gets !16 and commit letter 'a', 4 gets !17 and 'b',
    // 5 gets !18 and 'c'. All three use the default labels and so share an area, which lets just
    // one of them merge.
    add_review(issue, issue + 13, static_cast<char>('a' + issue - 3), {{"detailed_merge_status", "mergeable"}});
    if (issue != 5) approve_issue(issue);
  }
  gitlab_.add_issue(kProject, 57, {{"title", "done"}, {"state", "closed"}, {"labels", {"agent::review"}}});
  gitlab_.add_merge_request(kProject, {{"iid", 30}, {"source_branch", "57-fix-login"},
                                       {"author", {{"id", 100}, {"username", "tavrel-agent"}}}});
  ASSERT_EQ(run_issues({"gate", "--merge", "--project", kProject}), 0) << err_text_.text() << out_text_.text();
  json data = result();
  EXPECT_EQ(data["dry_run"], false);
  EXPECT_EQ(data["merged"], (json{{{"iid", 16}, {"sha", sha_of('a')}, {"merge_sha", "merge-" + sha_of('a')}}}));
  // !18 comes before !17 although its iid is higher: the missing approval is listed ahead of the
  // area refusal, which can only arise once !16 has merged. The indexes below depend on that
  // order.
  EXPECT_EQ(data["refused"][0]["iid"], 18);
  EXPECT_TRUE(data["refused"][0]["reason"].get<std::string>().starts_with("ready_not_approved: ")) << data["refused"];
  EXPECT_EQ(data["refused"][1], (json{{"iid", 17}, {"reason", "area_in_flight"}}));
  EXPECT_EQ(data["breakers"], json::object());
  EXPECT_EQ(data["watch"]["hold"], nullptr);
  EXPECT_EQ(data["vault_revoked"], true);
  EXPECT_EQ(data["closed_issue"][0]["note"], true);
  // The hidden HTML comment on the first line does not show in GitLab's rendered note, yet stays
  // in its body as a fixed marker. Changing the marker or the text changes what this test expects
  // on the merge request.
  EXPECT_EQ(gitlab_.merge_request_notes(kProject, 30),
            (std::vector<std::string>{"<!-- gate-issue-closed -->\nGate: its issue #57 is closed, so the gate never merges "
                                      "it: a person closes the merge request or reopens the issue (issue_closed). The "
                                      "gate leaves it open and does not say it again."}));
  // One login and one revocation cover the whole pass, with its merge, refusals and note, so the
  // merger's token is not fetched again for each step. The counts are read before the second pass,
  // which would add its own.
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  const std::string journal = env_.temp().read("journal");
  EXPECT_NE(journal.find(R"("actor":"tavrel-merger")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("kind":"gate_run")"), std::string::npos) << journal;

  // The next pass tells the closed issue nothing new.
  ASSERT_EQ(run_issues({"gate", "--merge", "--project", kProject}), 0) << err_text_.text();
  EXPECT_EQ(result()["closed_issue"][0]["note"], false);
  EXPECT_EQ(gitlab_.merge_request_notes(kProject, 30).size(), 1u);
}

TEST_F(GatePassTest, TheTelemetryRelaysWarningsAreInTheMergingPassesResult) {
  install_merger();
  testing::LoopbackServer collector;
  collector.on("GET", "/api/dev/cli", Reply{503, "{}"});
  // The collector answers 200 but rejects one event in the body, so the delivery succeeds at the
  // HTTP level and the loss is visible only by reading the reply. It must become a warning and not
  // fail the pass, whose merge is already done.
  collector.on("POST", "/api/observability/events", Reply{200, R"({"rejected":[{"index":0}]})"});
  env_.set("TAVREL_TEST_EVENT_ISOLATION", "1")
      .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal").string())
      .set("TAVREL_TEST_RELAY_URL", collector.url() + "/")
      .set("TAVREL_PORTAL", collector.url() + "/");
  add_review(3, 16, 'a', {{"detailed_merge_status", "mergeable"}});
  approve_issue(3);
  ASSERT_EQ(run_issues({"gate", "--merge", "--project", kProject}), 0) << err_text_.text() << out_text_.text();
  // The merge's change event went to the collector, and what it said is in the one result record.
  std::string_view text = out_text_.text();
  while (text.ends_with('\n')) text.remove_suffix(1);
  // The result is the last line of the output. When there is just one line, `rfind` gives `npos`,
  // and adding 1 wraps it to 0, so the whole text is parsed. The full record is needed because
  // `warnings` stands beside `data`, not inside it.
  const json last = json::parse(text.substr(text.rfind('\n') + 1));
  EXPECT_EQ(last["type"], "result") << text;
  EXPECT_EQ(last["data"]["merged"].size(), 1u);
  const json& warnings = last["warnings"];
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "the portal rejected 1 telemetry events"), warnings.end())
      << text;
}

TEST_F(GatePassTest, AMergeWhoseNotesNeverCameIsNotMergedAgainAndHoldsTheNextPass) {
  install_merger();
  gitlab_.keep_posted_notes();
  env_.set("TAVREL_TEST_EVENT_ISOLATION", "1").set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal").string());
  for (std::uint64_t issue : {3, 4}) {
    // The owners differ on purpose: a shared area would be a second ground for refusing !17 and
    // would hide whether the unfinished merge of !16 holds it back.
    add_review(issue, issue + 13, static_cast<char>('a' + issue - 3), {{"detailed_merge_status", "mergeable"}},
               {"agent::review", issue == 3 ? "owner::miltrane" : "owner::portal"});
    approve_issue(issue);
  }
  // The pass dies, as far as GitLab can tell, right after its merge: no note ever arrives.
  gitlab_.fault("POST", "/merge_requests/16/notes", Reply{503, "{}"});
  ASSERT_EQ(run_issues({"gate", "--merge", "--max-in-flight", "1", "--project", kProject}), 0) << err_text_.text();
  EXPECT_EQ(result()["merged"].size(), 1u);
  EXPECT_EQ(gitlab_.merge_puts(kProject, 16).size(), 1u);

  // The second pass can learn of the merge only from GitLab's own state, as no note was stored. It
  // must count !16 as waiting for main, and give that as the reason for !17 even though the hourly
  // limit of 1 is set as well.
  ASSERT_EQ(run_issues({"gate", "--merge", "--max-in-flight", "1", "--max-per-hour", "1", "--project", kProject}), 0)
      << err_text_.text();
  const json data = result();
  EXPECT_EQ(data["merged"], json::array());
  EXPECT_EQ(data["watch"]["hold"], "waiting_main");
  EXPECT_EQ(data["watch"]["waiting_main"][0]["id"], 16);
  EXPECT_EQ(data["refused"], (json{{{"iid", 17}, {"reason", "waiting_main"}}}));
  // The fake keeps its merge calls across both passes, so a count of 1 here means that the second
  // pass sent no further merge for !16.
  EXPECT_EQ(gitlab_.merge_puts(kProject, 16).size(), 1u);
  EXPECT_TRUE(gitlab_.merge_puts(kProject, 17).empty());
}

TEST_F(GatePassTest, AnotherMergingRunsLockSkipsAMergingPassWithoutAWordButNotAReset) {
  install_merger();
  // Moves the runtime directory into the test's own folder, so that the gate and the holder below
  // meet at the same lock file and a real gate run on the machine is not disturbed.
  env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string());
  add_review(3, 16, 'a', {{"detailed_merge_status", "mergeable"}});
  const auto lock = env_.temp().file("run/tavrel/gate.lock");
  std::filesystem::create_directories(lock.parent_path());
  // `flock` takes the lock and then runs the shell; `-o` closes the lock's descriptor in the
  // child, so `flock` itself holds it. "ready" is printed only once the lock is taken, and waiting
  // for that line avoids a race with the gate. `cat` then blocks until its input closes.
  testing::BackgroundProgram holder(testing::require_program("flock"),
                                    {"-o", lock.string(), "-c", "echo ready; exec cat >/dev/null"},
                                    Env({{"PATH", "/usr/bin:/bin"}}, "."));
  ASSERT_EQ(holder.read_line(), "ready");
  ASSERT_EQ(run_issues({"gate", "--merge", "--project", kProject}, "", false), 0) << err_text_.text();
  EXPECT_TRUE(std::string(out_text_.text()).starts_with("skipped: another gate run is merging")) << out_text_.text();
  // The skip comes before any GitLab request and any vault login, so a pass that finds the lock
  // taken costs nothing and leaves no token to revoke.
  EXPECT_TRUE(gitlab_requests().empty());
  EXPECT_EQ(vault_.logins(), 0);
  // A reset writes notes only: it does not wait for the merging run.
  ASSERT_EQ(run_issues({"gate", "--breaker-reset", "--note", "n", "--project", kProject}), 0) << err_text_.text();
  EXPECT_EQ(result()["breaker_reset"], json::array());
  // Closing the input ends `cat`, and with it the shell and the lock. This comes after the reset,
  // which has to run while the lock is still held.
  holder.close_stdin();
  holder.wait();
}

TEST_F(GatePassTest, ABreakerResetRunsAsTheMergerAndNamesThePerson) {
  install_merger();
  // The name comes from `USER`, then `LOGNAME`, then "unknown". The middle case shows that an
  // empty `USER` counts as absent: with "" and "ann" the reset is recorded as by ann.
  struct Case {
    std::optional<std::string> user, logname;
    std::string by;
  } cases[] = {{"bob", "ann", "bob"}, {"", "ann", "ann"}, {std::nullopt, std::nullopt, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    c.user ? env_.set("USER", *c.user) : env_.unset("USER");
    c.logname ? env_.set("LOGNAME", *c.logname) : env_.unset("LOGNAME");
    ASSERT_EQ(run_issues({"gate", "--breaker-reset", "--note", "flaky runner", "--project", kProject}), 0)
        << err_text_.text();
    EXPECT_EQ(result(), (json{{"area", nullptr}, {"breaker_reset", json::array()}, {"by", c.by}, {"note", "flaky runner"}}));
  }
  env_.set("USER", "").set("LOGNAME", "ann");
  ASSERT_EQ(run_issues({"gate", "--breaker-reset", "--area", "portal", "--note", "x", "--project", kProject}, "", false), 0);
  EXPECT_TRUE(std::string(out_text_.text()).starts_with("breaker reset (portal): 0 merge request(s) no longer counted, by ann: x\n"))
      << out_text_.text();
  // Three runs in the loop and one with `--area` make four. Each reset logs in and revokes once,
  // even though it found no reverts to note.
  EXPECT_EQ(vault_.logins(), 4);
  EXPECT_EQ(vault_.revocations(), 4);
}

// A branch names its issue by the digits before its first dash, leading zeros and all.
TEST(GateBranchIssue, TheDigitsBeforeTheFirstDashNameTheIssue) {
  // The last rows pin the number's range. 18446744073709551615 is the largest 64-bit value and is
  // kept; one more must give no issue and not wrap to 0. The zeros case has more than the 20
  // digits of that maximum and still means 57, so a limit on length would be wrong.
  struct Case {
    std::string branch;
    std::optional<std::uint64_t> issue;
  } cases[] = {{"123-fix-login", 123},
               {"123", 123},
               {"fix-123", std::nullopt},
               {"-123", std::nullopt},
               {"", std::nullopt},
               {"12a-x", std::nullopt},
               {"18446744073709551615-max", UINT64_MAX},
               {"18446744073709551616-past", std::nullopt},
               {"000000000000000000000057-zeros", 57}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    EXPECT_EQ(branch_issue_number(c.branch), c.issue);
  }
}

TEST_F(GatePassTest, BadInputFailsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {"a merger token with an inner space", {}, {"gate", "--merge", "--project", kProject}, 6,
       "the merger's secret has an unexpected shape (empty, or with spaces)"},
      {"a bad delivery", {{"TAVREL_DELIVERY", "bogus"}}, {"gate", "--project", kProject}, 2,
       "TAVREL_DELIVERY is `bogus`: it must be `ci` or `local`"},
      {"merging without the merger's credentials", {{"TAVREL_GATE_CREDENTIALS", ""}}, {"gate", "--merge", "--project", kProject},
       5, "--merge needs the merger's credentials: TAVREL_GATE_CREDENTIALS is not set"},
  };
  // The malformed token stays installed for all the cases. The delivery case fails without getting
  // as far as the token, and the last one blanks the credentials setting, so it fails on that
  // before the token's shape is looked at.
  install_merger({{"token", "glpat merger"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.env) env_.set(name, value);
    Outcome outcome = run_issues(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_TRUE(gitlab_requests().empty());
    // Unsetting does not bring back an earlier value. After the last case
    // `TAVREL_GATE_CREDENTIALS` is gone altogether, so a new case that needs the merger's
    // credentials has to stand before it.
    for (const auto& [name, value] : c.env) env_.unset(name);
  }
}

}  // namespace
}  // namespace tavrel
