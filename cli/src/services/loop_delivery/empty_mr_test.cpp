/*
 * Runs the closing of an empty merge request against a fake GitLab and a journal, and checks its
 * text and JSON helpers on their own. The fixture seeds an issue and a merge request with no
 * changes; a test adds commits, swaps the changes or plants a fault, then passes in a merge
 * request JSON of a chosen age. That JSON is built in the test and not fetched, so its fields can
 * be spoiled one by one. Results are checked on three sides: the returned outcome, the requests
 * the server recorded and the journal.
 */
#include "cli/src/services/loop_delivery/empty_mr.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/time.hpp"
#include "testing/delivery_scene.hpp"

namespace tavrel {
namespace {

using namespace delivery_fixture;
using nlohmann::json;
using testing::Reply;

// The path as the server records it. The code under test writes only the part from
// "/merge_requests" on.
const std::string kMrPath = "/api/v4/projects/g/p/merge_requests/45";

// Issue 12 and its merge request !45 (changes, notes, close) and main's commits on the fake
// GitLab.
class EmptyMrTest : public LoopGitLabScene {
 public:
  // The changes start out empty, so the seeded merge request can be closed unless a test spoils
  // something.
  EmptyMrTest() {
    gitlab_.add_issue("g/p", 12, {{"title", "t"}, {"state", "opened"}, {"labels", {"agent::working"}}});
    gitlab_.add_merge_request("g/p", {{"iid", 45}, {"sha", kHead}});
    gitlab_.set_merge_request_changes("g/p", 45, {{"diffs", json::array()}});
  }
  // Order matters: the cases below count the first entry as the latest commit.
  void commits(const json& list) {
    for (const json& commit : list) gitlab_.add_commit("g/p", commit);
  }
  // The age is counted back from the same clock that `run` passes as `now`, so 600 lands exactly
  // on the limit. There is no "target_branch", so the summary falls back to "main".
  json merge_request(std::uint64_t age, std::string description = "Closes #12") {
    return {{"iid", 45},
            {"sha", kHead},
            {"changes_count", "0"},
            {"created_at", format_unix_time(clock_.unix_seconds() - age)},
            {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/45"},
            {"source_branch", "agent-12"},
            {"description", description}};
  }
  std::expected<std::optional<EmptyMrOutcome>, CommandError> run(const json& mr, bool apply) {
    return with_journal([&](JournalContext& journal, const Env&) {
      return close_empty_mr(journal, "g/p", api_, 12, mr, clock_.unix_seconds(), apply);
    });
  }
  std::vector<std::string> writes() const { return requests(true); }
};

// Dry runs over the ways main can show the work, with near misses beside them. Each case is
// closable as a merge request; only the fate of the issue differs.
TEST_F(EmptyMrTest, MainShowsTheWorkByClosingReferenceMentionOrBranch) {
  json filler = json::array();
  // These fill the page of 100 that the code asks for, so a commit appended after them is not
  // seen.
  for (int i = 0; i < 100; ++i) filler.push_back({{"message", "unrelated " + std::to_string(i)}});
  const auto with = [&filler](json commit) {
    json list = filler;
    list.push_back(commit);  // the 101st: not among the latest 100
    return list;
  };
  struct Case {
    const char* what;
    json commits;
    bool closes_issue;
    const char* answer = nullptr;  // GitLab's own answer to the commits, when it is no list
  } cases[] = {
      {"a closing reference", json::array({{{"message", "work\n\nCloses #12"}}}), true},
      {"the branch between single quotes", json::array({{{"message", "Merge branch 'agent-12' into 'main'"}}}), true},
      {"a mention in the title only", json::array({{{"title", "Fix it (!45)"}}}), true},
      {"a mention of another merge request", json::array({{{"message", "See !450"}}}), false},
      {"the branch without quotes", json::array({{{"message", "agent-12 landed"}}}), false},
      {"the work as the 101st commit", with({{"message", "Closes #12"}}), false},
      // A success that is no list proves nothing of main: the issue stays open, the run goes on.
      {"an answer that is no list", json::array(), false, R"({"message":"busy"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own scene, because commits and faults set for one would still be there
    // for the next.
    EmptyMrTest scene;
    scene.commits(c.commits);
    // The status is 200, so it is the shape of the body and not a failed request that is tested.
    if (c.answer) scene.gitlab_.fault("GET", "/repository/commits", Reply{200, c.answer});
    auto answer = scene.run(scene.merge_request(600), false);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(*answer);
    std::string reason = "!45 has no change against main: its commits are already there";
    // The reason already speaks of a closed issue in a dry run, while the flag checked below stays
    // false.
    if (c.closes_issue) reason += "; the issue is closed, main has its work";
    EXPECT_EQ((*answer)->outcome, (json{{"iid", 12}, {"mr", 45}, {"head", kHead}, {"action", "would_close_empty_mr"},
                                        {"applied", false}, {"reason", reason}}));
    EXPECT_FALSE((*answer)->issue_closed);
    const auto requests = scene.server_.requests();
    for (const auto& r : requests) EXPECT_EQ(r.method, "GET") << r.path;
    // Every case has a description that closes #12, so the commits query is always sent, and it is
    // the last request of a dry run.
    EXPECT_EQ(requests.back().query, "ref_name=main&per_page=100");
    EXPECT_TRUE(scene.journal().empty());
  }
}

// The whole applied path: both notes, both closes, then one journal line. The quoted branch name
// in the commit is the only proof that main has the work.
TEST_F(EmptyMrTest, AnAppliedCloseWritesInOrderAndJournalsLast) {
  commits(json::array({{{"message", "Merge branch 'agent-12' into 'main'"}}}));
  auto answer = run(merge_request(600), true);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(*answer);
  EXPECT_TRUE((*answer)->issue_closed);
  EXPECT_EQ((*answer)->outcome["action"], "empty_mr_closed");
  // The exact order is compared: each note comes before the close it announces, and the merge
  // request is dealt with before the issue.
  EXPECT_EQ(writes(), (std::vector<std::string>{"POST " + kMrPath + "/notes", "PUT " + kMrPath,
                                                "POST /api/v4/projects/g/p/issues/12/notes",
                                                "PUT /api/v4/projects/g/p/issues/12"}));
  const std::string note =
      "Dispatcher: closing the merge request https://gitlab.lab.test/g/p/-/merge_requests/45 (no change against "
      "`main`: its commits are already on main). It said `Closes #12` and main holds the work, so the issue is "
      "closed too.";
  // Both notes, on the merge request and on the issue, must carry the same text.
  for (const auto& r : server_.requests())
    if (r.method == "POST") {
      EXPECT_EQ(json::parse(r.body)["body"], note);
    }
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["state"], "closed");
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  // These two keys are dropped so that the rest of the line can be compared as a whole.
  for (const char* key : {"ts", "at"}) lines[0].erase(key);
  EXPECT_EQ(lines[0], (json{{"event", "empty_mr_closed"}, {"project", "g/p"}, {"iid", 12}, {"mr", 45}, {"head", kHead},
                            {"issue_closed", true}}));
}

// Each case spoils one condition and runs with `apply` on, so a wrong yes would show up as a
// write. The last part closes the merge request but leaves the issue open.
TEST_F(EmptyMrTest, WhatIsNotProvenEmptyOrCannotBeClosedIsLeft) {
  struct Case {
    const char* what;
    json mr;
    json changes;
  } cases[] = {
      {"599 seconds old", merge_request(599), json{{"diffs", json::array()}}},
      {"one change counted", [&] { auto m = merge_request(900); m["changes_count"] = "1"; return m; }(), json{{"diffs", json::array()}}},
      {"no created_at", [&] { auto m = merge_request(900); m.erase("created_at"); return m; }(), json{{"diffs", json::array()}}},
      {"no sha", [&] { auto m = merge_request(900); m.erase("sha"); return m; }(), json{{"diffs", json::array()}}},
      {"GitLab did not list every change", merge_request(900), json{{"diffs", json::array()}, {"overflow", true}}},
      {"a change is left", merge_request(900), json{{"diffs", {{{"new_path", "a"}}}}}},
      {"a change is left in GitLab's own changes list", merge_request(900),
       json{{"changes", {{{"new_path", "a"}, {"diff", "+x\n"}}}}}},
  };
  // The cases can share one scene because a refused merge request writes nothing; the changes are
  // set anew each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gitlab_.set_merge_request_changes("g/p", 45, c.changes);
    auto answer = run(c.mr, true);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(*answer);
  }
  EXPECT_TRUE(writes().empty());

  // Without a closing reference main's commits are not asked for and the issue stays open.
  gitlab_.set_merge_request_changes("g/p", 45, {{"diffs", json::array()}});
  // The loop has already sent requests, so only those after this count belong to the run below.
  const std::size_t before = server_.requests().size();
  auto open = run(merge_request(900, "Refs #12"), true);
  ASSERT_TRUE(open && *open);
  EXPECT_FALSE((*open)->issue_closed);
  for (std::size_t i = before; i < server_.requests().size(); ++i)
    EXPECT_NE(server_.requests()[i].path, "/api/v4/projects/g/p/repository/commits");
  // Exactly one note also shows that none of the refused cases above left one.
  ASSERT_EQ(gitlab_.merge_request_notes("g/p", 45).size(), 1u);
  EXPECT_TRUE(gitlab_.merge_request_notes("g/p", 45)[0].ends_with(
      " The issue stays open: main does not show the work of it."));
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["state"], "opened");
}

TEST_F(EmptyMrTest, ARefusedCloseAfterTheNoteIsAnErrorWithNothingJournaled) {
  commits(json::array({{{"message", "Closes #12"}}}));
  // The fault is for PUT only, so the note posted just before still gets through.
  gitlab_.fault("PUT", "/merge_requests/45", Reply{403, R"({"message":"403 Forbidden"})"});
  auto answer = run(merge_request(600), true);
  ASSERT_FALSE(answer);
  // Searching backwards from position 0 can match only there, which makes this a test of the
  // beginning of the message.
  EXPECT_EQ(answer.error().message.rfind("GitLab answered 403", 0), 0u) << answer.error().message;
  EXPECT_EQ(writes(), (std::vector<std::string>{"POST " + kMrPath + "/notes", "PUT " + kMrPath}));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["state"], "opened");
  // The issue's note would come after the refused close, so it must not exist.
  EXPECT_TRUE(gitlab_.notes("g/p", 12).empty());
}

TEST(EmptyMrPieces, MentionsLabelsAndSummaries) {
  struct Case {
    const char* text;
    std::uint64_t mr;
    bool mentioned;
  } cases[] = {{"Merge !42", 42, true}, {"Merge !42", 4, false}, {"!450 and !45.", 45, true},
               {"!450", 45, false},     {"45", 45, false},        {"!!45x", 45, true}};
  // A mention ends where the digits end: "!42" does not mention 4, while "!!45x" mentions 45,
  // since its second mark starts the match and a letter follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mentions_merge_request(c.text, c.mr), c.mentioned);
  }
  // The number between the texts is skipped without spoiling the list, whereas "labels" as a plain
  // text gives none.
  EXPECT_EQ(issue_labels(json{{"labels", {"a", 1, "b"}}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(issue_labels(json{{"labels", "a"}}));
  const auto summary = read_merge_request_summary(json{{"iid", 3}, {"sha", "x"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->target_branch, "main");
  EXPECT_EQ(summary->web_url, "");
  EXPECT_FALSE(read_merge_request_summary(json{{"iid", -3}, {"sha", "x"}}));
  EXPECT_FALSE(read_merge_request_summary(json{{"iid", 3}}));
  // The creation time is second 600, so `now` at 1200 makes the age exactly 600 and 1199 makes it
  // 599.
  EXPECT_TRUE(is_stale_empty_mr(json{{"changes_count", 0}, {"created_at", "1970-01-01T00:10:00Z"}}, 1200));
  EXPECT_FALSE(is_stale_empty_mr(json{{"changes_count", 0}, {"created_at", "1970-01-01T00:10:00Z"}}, 1199));
}

// Line breaks are folded into spaces, so "/close" cannot start a line, where GitLab would read it
// as a quick action. The odd address is shown as code, and the backtick inside the branch name
// needs a fence of two.
TEST(EmptyMrPieces, TheCloseNoteKeepsGitLabsBranchAndAddressInert) {
  MergeRequestSummary odd;
  odd.web_url = "https://gl.test/mr/4 @all\n/close";
  odd.target_branch = "ma`in\n/close @all";
  EXPECT_EQ(empty_mr_close_note(odd, 12, false),
            "Dispatcher: closing the merge request `https://gl.test/mr/4 @all /close` (no change against "
            "`` ma`in /close @all ``: its commits are already on main). The issue stays open: main does not show the "
            "work of it.");
}

}  // namespace
}  // namespace tavrel
