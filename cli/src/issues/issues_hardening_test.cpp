// `issues hardening status` and `close-check` through the hub against a fake GitLab: status
// never refuses, close-check refuses for each of its five reasons with exit 11, and main's head
// is unknown in each form GitLab can leave it so.

#include "cli/src/issues/issues_hardening.hpp"

#include <gtest/gtest.h>

#include "cli/src/issues/issues_lab_fixture.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"

namespace tavrel {
namespace {
using namespace issues_lab;

// Two distinct ids of 40 hex digits: a case puts the ledger's run and main's head on the same
// commit with kSha twice, or apart with kSha and kOther.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kOther = "89abcdef0123456789abcdef0123456789abcdef";

// The fixture gives the commands a signed-in person, the project g/p and two milestones. Tests
// that pass no --milestone rely on M01 being the default; it has the earlier due date of the two.
class HardeningCommandTest : public IssuesLab {
 protected:
  HardeningCommandTest() {
    sign_in_person();
    env_.set("TAVREL_DISPATCH_PROJECT", "g/p");
    gitlab_.add_milestone("g/p", {{"id", 41}, {"title", "M01 intake"}, {"due_date", "2030-01-01"}});
    gitlab_.add_milestone("g/p", {{"id", 42}, {"title", "M02 later"}, {"due_date", "2030-06-01"}});
  }
  // The fake issue carries the `hardening` label and the milestone's title. The state is a
  // parameter because a ledger can be closed while its milestone is still being asked about.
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

// The M01 ledger is closed on purpose: status must still find it and count its survivors. The
// first run reads the plain text, the second the JSON result.
TEST_F(HardeningCommandTest, StatusOfTheDefaultMilestone) {
  add_ledger(7, "M01 intake", block(2, std::nullopt), "closed");
  add_ledger(3, "M02 later", block(1, kSha));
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

// Two different gaps: a milestone with no ledger issue at all, and a ledger issue whose text no
// longer holds a block. Both succeed.
TEST_F(HardeningCommandTest, StatusWithoutAReadableLedgerStillSucceeds) {
  add_ledger(4, "M02 later", "a person rewrote it all");
  ASSERT_TRUE(run_issues({"hardening", "status", "--milestone", "M09 unknown"}, "", false));
  EXPECT_EQ(out_text_.text(), "Hardening M09 unknown: no ledger\n");
  ASSERT_TRUE(run_issues({"hardening", "status", "--milestone", "M02 later"}));
  const json data = result();
  EXPECT_EQ(data["issue"], 4);
  EXPECT_EQ(data["state"], "opened");
  // The count must be null, not 0, because 0 would read as a ledger without survivors. The issue
  // and its state are still reported.
  EXPECT_EQ(data["count"], nullptr);
  EXPECT_EQ(data["sha"], nullptr);
}

// The milestone list is read successfully but is empty, so with no --milestone there is nothing to
// choose. That is a usage error with code 2, not a missing ledger.
TEST_F(HardeningCommandTest, StatusWithNoActiveMilestoneIsTheMilestoneError) {
  gitlab_.fault("GET", "/milestones", Reply{200, "[]"});
  Outcome outcome = run_issues({"hardening", "status"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_EQ(outcome.error().message, "no active milestone: name one");
}

TEST_F(HardeningCommandTest, CloseCheckRefusesForEachReason) {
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
      {"no head: not JSON", block(0, kSha), Reply{200, "<html>"}, "head_unknown", "main's head cannot be read",
       nullptr},
      {"no head: no commit id", block(0, kSha), Reply{200, R"({"commit":{"id":7}})"}, "head_unknown",
       "main's head cannot be read", nullptr},
      {"stale run", block(0, kSha), Reply{200, json{{"commit", {{"id", kOther}}}}.dump()}, "stale_run",
       "main moved since the run (" + kSha + " -> " + kOther + "): the merges since are not mutation-tested", kOther},
  };
  // Each case closes a milestone of its own, so that the ledgers of the others are not found.
  std::uint64_t iid = 0;
  // Each case gives one thing wrong and keeps the rest in order, so the reason is unambiguous. The
  // `survivors` case, for example, has a ledger run at main's head and still refuses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string milestone = "M01 " + c.name;
    // The number advances even when a case adds no issue: the first case uses up 1 and expects a
    // null issue, and the second case files its ledger as issue 2.
    ++iid;
    if (c.description) add_ledger(iid, milestone, *c.description);
    gitlab_.fault("GET", "/repository/branches/main", c.branch);
    Outcome outcome = run_issues({"hardening", "close-check", "--milestone", milestone});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 11);
    EXPECT_EQ(outcome.error().message, "milestone " + milestone + " may not close: " + c.detail);
    EXPECT_EQ(outcome.error().next, "work the ledger, then `tavrel issues hardening sync` after the next nightly run");
    ASSERT_TRUE(outcome.error().data);
    const json& data = *outcome.error().data;
    EXPECT_EQ(data["reason"], c.reason);
    // The head is reported whenever it could be read, even if the refusal is about the ledger; the
    // four `head_unknown` cases expect null.
    EXPECT_EQ(data["head"], c.head);
    EXPECT_EQ(data["issue"], c.description ? json(iid) : json(nullptr));
    // A refusal leaves the text output empty; the reason and its data travel in the error.
    EXPECT_EQ(out_text_.text(), "");
  }
}

TEST_F(HardeningCommandTest, CloseCheckPassesAtMainsHead) {
  add_ledger(5, "M01 intake", block(0, kSha));
  gitlab_.set_branch("g/p", "main", {{"name", "main"}, {"commit", {{"id", kSha}}}});
  ASSERT_TRUE(run_issues({"hardening", "close-check", "--milestone", "M01 intake"}, "", false));
  EXPECT_EQ(out_text_.text(), "milestone M01 intake may close: no survivor at main's head\n");
  // The check must not change anything on GitLab, so each recorded request has to be a GET.
  for (const auto& r : gitlab_requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

// A 404 for the branch is an answer and becomes refusal 11, but a 502 is a failed read and must
// surface as code 7, so that a broken connection is not mistaken for a verdict on the milestone.
TEST_F(HardeningCommandTest, AFailingBranchReadIsTheRoadsError) {
  add_ledger(5, "M01 intake", block(0, kSha));
  gitlab_.fault("GET", "/repository/branches/main", Reply{502, "bad gateway"});
  Outcome outcome = run_issues({"hardening", "close-check", "--milestone", "M01 intake"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 7);
}

}  // namespace
}  // namespace tavrel
