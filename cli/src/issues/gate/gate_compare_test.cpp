/*
 * Checks the carrying of verdicts at three levels: the parsing and comparing functions on
 * hand-built JSON, the carry step on canned GitLab answers, and the same step on commits that real
 * git has rebased. The fixtures build on each other: one supplies an API client and canned
 * answers, the next adds a clone whose pushed commits the fake GitLab compares. A rebase test
 * first commits the branch's change, then moves main and rebases, and then carries a verdict from
 * the first commit to the second. The last test runs the whole gate command on such a pair.
 */
#include "cli/src/issues/gate/gate_compare.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "cli/src/issues/gate/gate_changes.hpp"
#include "testing/issues_lab_fixture.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using testing::Reply;

// The defaults describe an ordinary modified file that parses, so a test names just the fields it
// is about. They are merged last and overwrite the defaults; the empty object matters because
// update() throws on anything but an object.
json file(std::string diff, json fields = json::object()) {
  json entry = {{"old_path", "a.cc"}, {"new_path", "a.cc"}, {"diff", std::move(diff)}, {"new_file", false},
                {"deleted_file", false}, {"renamed_file", false}, {"a_mode", "100644"}, {"b_mode", "100644"}};
  entry.update(fields);
  return entry;
}

TEST(GateCompare, OnlyWhatCanBeComparedHasAMainDiff) {
  // One text holds the things hunk_lines has to deal with: file headers before the hunk, a
  // heading, a carriage return and a "no newline" marker.
  const std::string hunk = "--- a/a.cc\n+++ b/a.cc\n@@ -1,3 +1,3 @@ ctx\n ctx\n-old\r\n+new\n\\ No newline\n";
  struct Case {
    std::string name;
    json answer;
    bool known;
  } cases[] = {
      {"a plain change", {{"diffs", {file(hunk)}}}, true},
      {"GitLab gave up", {{"compare_timeout", true}, {"diffs", {file(hunk)}}}, false},
      {"no diff at all", {{"diffs", json::array()}}, false},
      {"a binary file", {{"diffs", {file("Binary files a/x and b/x differ\n")}}}, false},
      {"withheld", {{"diffs", {file(hunk, {{"too_large", true}})}}}, false},
      {"a mode that is no mode", {{"diffs", {file(hunk, {{"a_mode", "10064"}})}}}, false},
      {"a new file with an old mode", {{"diffs", {file(hunk, {{"new_file", true}})}}}, false},
      {"a new file", {{"diffs", {file(hunk, {{"new_file", true}, {"a_mode", "0"}})}}}, true},
      {"a rename without changes", {{"diffs", {file("", {{"renamed_file", true}, {"old_path", "b.cc"}})}}}, true},
      {"a change of mode only", {{"diffs", {file("", {{"b_mode", "100755"}})}}}, true},
      {"an empty diff of nothing", {{"diffs", {file("")}}}, false},
      {"text without changed lines", {{"diffs", {file("@@ -1 +1 @@\n ctx\n")}}}, false},
      {"a flag that is no boolean", {{"diffs", {file(hunk, {{"new_file", "false"}})}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the presence of a result is checked here, so each false row differs from a row that
    // parses in the one thing its name tells.
    EXPECT_EQ(parse_compare_diffs(c.answer).has_value(), c.known);
  }
  // The two file headers are gone, "@@ -1,3 +1,3 @@ ctx" has lost its numbers, "-old\r" its
  // carriage return, and the final newline has added no empty entry.
  EXPECT_EQ(hunk_lines(hunk), (std::vector<std::string>{"@@ ctx", " ctx", "-old", "+new", "\\ No newline"}));
}

// Only line numbers are left out: the same change with other lines around it is another change.
TEST(GateCompare, OnlyAMovedHunkLeavesTheDiffEqual) {
  // "a.cc" is listed before "0.cc" here and after it in the first case below; sorting by new path
  // puts "0.cc" first in both, which lets them compare equal.
  const json judged = {{"diffs", {file("@@ -10,4 +10,3 @@ void admin()\n check()\n-  require_admin(user);\n   run();\n }\n"),
                                  file("@@ -0,0 +1 @@\n+x\n", {{"new_path", "0.cc"}})}}};
  struct Case {
    std::string name;
    json head;
    bool same;
  } cases[] = {
      {"the same hunks, moved down and listed in another order",
       {{"diffs", {file("@@ -1,0 +1,1 @@\n+x\n", {{"new_path", "0.cc"}}),
                   file("@@ -40,4 +40,3 @@ void admin()\n check()\n-  require_admin(user);\n   run();\n }\n")}}},
       true},
      {"the same removed line in another function",
       {{"diffs", {file("@@ -30,4 +30,3 @@ void report()\n check()\n-  require_admin(user);\n   run();\n }\n"),
                   file("@@ -0,0 +1 @@\n+x\n", {{"new_path", "0.cc"}})}}},
       false},
      {"the same removed line among other context",
       {{"diffs", {file("@@ -10,4 +10,3 @@ void admin()\n check()\n-  require_admin(user);\n   log();\n }\n"),
                   file("@@ -0,0 +1 @@\n+x\n", {{"new_path", "0.cc"}})}}},
       false},
      {"the same lines in another file",
       {{"diffs", {file("@@ -10,4 +10,3 @@ void admin()\n check()\n-  require_admin(user);\n   run();\n }\n",
                        {{"old_path", "b.cc"}, {"new_path", "b.cc"}}),
                   file("@@ -0,0 +1 @@\n+x\n", {{"new_path", "0.cc"}})}}},
       false},
      {"one hunk split in two",
       {{"diffs", {file("@@ -10,2 +10,1 @@ void admin()\n check()\n-  require_admin(user);\n@@ -12,2 +11,2 @@\n   run();\n }\n"),
                   file("@@ -0,0 +1 @@\n+x\n", {{"new_path", "0.cc"}})}}},
       false},
      {"a changed line lost to main",
       {{"diffs", {file("@@ -1 +1 @@\n+new\n"), file("@@ -0,0 +1 @@\n+x\n", {{"new_path", "0.cc"}})}}},
       false},
  };
  // Both sides must parse, or a "not the same" result could come from an unknown diff and not from
  // the difference the case describes.
  ASSERT_TRUE(parse_compare_diffs(judged));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parse_compare_diffs(c.head));
    EXPECT_EQ(same_main_diff(parse_compare_diffs(judged), parse_compare_diffs(c.head)), c.same);
  }
  // Plain comparison of two empty optionals would give true, so this pins the rule that unknown
  // never equals unknown.
  EXPECT_FALSE(same_main_diff(std::nullopt, std::nullopt));
}

// Supplies a signed-in person, an API client that talks to the test server, and helpers for canned
// comparisons and review notes. The tests below share project "g/p", target "main" and account
// 201.
class GateCarryTest : public issues_lab::IssuesLab {
 protected:
  GateCarryTest() {
    sign_in_person();
    api_ = *new_gitlab_api(server_.url(), "g/p", "glpat-person-7Yt",
                           *build_http_client(curl_client_factory(), ca_.ca_pem()));
  }
  // Sets up both requests that compare_with_main makes for one commit: the merge base of main and
  // `sha`, then the comparison from that base. The query keys stand in the order in which the code
  // sends them, and a test needs one call for the old commit and one for the head.
  void compare(const std::string& sha, const std::string& base, json answer) {
    gitlab_.set_project_answer("g/p", "/repository/merge_base", "refs[]=main&refs[]=" + sha, {{"id", base}});
    gitlab_.set_project_answer("g/p", "/repository/compare", "from=" + base + "&to=" + sha, std::move(answer));
  }
  // Author 201 is the account that the tests map to the vendor "openai"; under another id the note
  // would not be read as that reviewer's.
  static json review(std::uint64_t id, std::string line) {
    return {{"id", id}, {"body", std::move(line)}, {"author", {{"id", 201}}}, {"system", false}};
  }
  GitLabApi api_;
};

TEST_F(GateCarryTest, AVerdictOnARebasedCommitWithTheSameDiffIsCarried) {
  // Forty characters make a full SHA, the one form of commit name a verdict may use.
  const std::string old_head(40, 'a'), head(40, 'b');
  const json same = {{"diffs", {file("@@ -1 +1 @@\n-old\n+new\n")}}};
  compare(old_head, "base1", same);
  // The merge base differs from the old commit's while the diff is the same, which is what a
  // rebase onto a moved main looks like.
  compare(head, "base2", same);
  std::vector<ReviewVote> votes;
  const auto carried = carry_verdicts_across_rebase(
      api_, "main", {review(1, "REVIEW " + old_head + " APPROVE lens=general model=gpt-5")}, head, {{"openai", 201}}, votes);
  ASSERT_TRUE(carried) << carried.error().message;
  // The key joins vendor, model and lens, and the value is the commit the verdict was written for,
  // not the head.
  EXPECT_EQ(carried->carried, (std::map<std::string, std::string>{{"openai gpt-5 general", old_head}}));
  EXPECT_FALSE(carried->stale);
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0].vendor, "openai");
}

// Only a system flag that is true makes a note GitLab's own; any other value leaves it the reviewer's.
TEST_F(GateCarryTest, OnlyASystemFlagOfTrueDropsAVerdict) {
  const std::string old_head(40, 'a'), head(40, 'b');
  const json same = {{"diffs", {file("@@ -1 +1 @@\n-old\n+new\n")}}};
  compare(old_head, "base1", same);
  compare(head, "base2", same);
  struct Case {
    json system;
    bool carried;
  } cases[] = {{true, false}, {nullptr, true}, {"true", true}, {1, true}, {json::object(), true}};
  // JSON null, the string "true", the number 1 and an empty object all differ from the boolean
  // true, so the note stays the reviewer's and its verdict is carried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system.dump());
    json note = review(1, "REVIEW " + old_head + " APPROVE lens=general model=gpt-5");
    note["system"] = c.system;
    // A fresh list for each case: a vote left from an earlier round has the same vendor, model and
    // lens, so the verdict would be skipped as already counted and nothing would be carried.
    std::vector<ReviewVote> votes;
    const auto carried = carry_verdicts_across_rebase(api_, "main", {note}, head, {{"openai", 201}}, votes);
    ASSERT_TRUE(carried) << carried.error().message;
    EXPECT_EQ(carried->carried.size(), c.carried ? 1u : 0u);
  }
}

TEST_F(GateCarryTest, AChangedDiffOrAnUnknownCommitIsStale) {
  const std::string old_head(40, 'a'), head(40, 'b');
  // The old commit adds one line more than the head does, which is enough to make the two diffs
  // unequal.
  compare(old_head, "base1", {{"diffs", {file("@@ -1 +1 @@\n-old\n+new\n+more\n")}}});
  compare(head, "base2", {{"diffs", {file("@@ -1 +1 @@\n-old\n+new\n")}}});
  std::vector<ReviewVote> votes;
  auto carried = carry_verdicts_across_rebase(
      api_, "main", {review(1, "REVIEW " + old_head + " APPROVE lens=general model=gpt-5")}, head, {{"openai", 201}}, votes);
  ASSERT_TRUE(carried) << carried.error().message;
  // Stale is a result and not an error: the call succeeds, reports the flag and leaves the votes
  // as they were.
  EXPECT_TRUE(carried->stale);
  EXPECT_TRUE(carried->carried.empty());
  EXPECT_TRUE(votes.empty());
}

// A commit whose first digits match a written prefix can be made at will: only the full sha names one.
TEST_F(GateCarryTest, AVerdictNamingItsCommitByAPrefixIsNoVerdict) {
  const std::string old_head(40, 'a'), head(40, 'b');
  const json same = {{"diffs", {file("@@ -1 +1 @@\n-old\n+new\n")}}};
  compare(old_head, "base1", same);
  compare(head, "base2", same);
  // Seven digits of the head, seven of the old commit, and 39 of 40, one digit short of a full
  // name.
  for (const std::string& written : {head.substr(0, 7), old_head.substr(0, 7), old_head.substr(0, 39)}) {
    SCOPED_TRACE(written);
    std::vector<ReviewVote> votes;
    const auto carried = carry_verdicts_across_rebase(
        api_, "main", {review(1, "REVIEW " + written + " APPROVE lens=general model=gpt-5")}, head, {{"openai", 201}}, votes);
    ASSERT_TRUE(carried) << carried.error().message;
    EXPECT_TRUE(carried->carried.empty());
    EXPECT_TRUE(votes.empty());
  }
  // None of the three rounds reached GitLab, because the verdict is refused while its note is
  // read, before a diff is needed.
  EXPECT_TRUE(gitlab_requests().empty());
}

TEST_F(GateCarryTest, AVerdictOnTheHeadOrNoReviewerSendsNothing) {
  const std::string head(40, 'b');
  std::vector<ReviewVote> votes;
  // A verdict on the head already counts, so it is skipped before the head's diff is fetched, and
  // this step does not append a vote for it.
  auto carried = carry_verdicts_across_rebase(api_, "main", {review(1, "REVIEW " + head + " APPROVE")}, head,
                                              {{"openai", 201}}, votes);
  ASSERT_TRUE(carried);
  EXPECT_FALSE(carried->stale);
  // The verdict names an older commit, but without reviewers there is no account whose notes would
  // be read.
  carried = carry_verdicts_across_rebase(api_, "main", {review(1, "REVIEW " + std::string(40, 'a') + " APPROVE")}, head,
                                         {}, votes);
  ASSERT_TRUE(carried);
  EXPECT_FALSE(carried->stale);
  EXPECT_TRUE(gitlab_requests().empty());
}

const std::string kFile = "docs/runbooks/a.md";

// A branch reviewed at one commit and rebased with real git onto a main that moved since; the
// fake GitLab answers the merge base and the comparison by running git on the repository.
class GateRebaseTest : public GateCarryTest {
 protected:
  GateRebaseTest() {
    clone_ = testing::make_project_clone(env_, "p", env_.temp().file("clone"));
    gitlab_.serve_repository("g/p", env_.temp().file("p.git"));
    write(kFile, numbered(1, 30));
    commit_all("thirty lines");
    git({"push", "-q", "origin", "HEAD:main"});
  }

  // Both ends are included: numbered(1, 3) gives three lines. A range that ends before it starts
  // gives an empty text, which replace_line needs when it replaces the first or the last line.
  static std::string numbered(int from, int to, std::string_view word = "line") {
    std::string text;
    for (int i = from; i <= to; ++i) text += std::string(word) + " " + std::to_string(i) + "\n";
    return text;
  }
  std::string git(std::vector<std::string> args) { return testing::git_in(clone_, env_.build(), args); }
  void write(const std::string& name, const std::string& text) {
    // The helper takes a name relative to the temporary directory, so the path inside the clone is
    // converted first.
    env_.temp().write(std::filesystem::relative(clone_ / name, env_.temp().path()).string(), text);
  }
  // Stages new and deleted files as well as edits, and returns the full hash, which a verdict has
  // to name.
  std::string commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
    return git({"rev-parse", "HEAD"});
  }
  // The branch's change on its own branch, then main's change on main; returns the reviewed head.
  std::string branch(const std::function<void()>& change) {
    // The branch starts at main as it is now. Going back to main at the end matters, since
    // move_main_and_rebase applies its change to whatever is checked out.
    git({"checkout", "-q", "-b", "3-work"});
    change();
    const std::string reviewed = commit_all("the change");
    git({"push", "-q", "origin", "3-work"});
    git({"checkout", "-q", "main"});
    return reviewed;
  }
  // Main's change pushed, and the branch rebased onto it; returns the new head.
  std::string move_main_and_rebase(const std::function<void()>& change) {
    // The change must not conflict with the branch's, or the rebase stops halfway.
    change();
    commit_all("main moves");
    git({"push", "-q", "origin", "main"});
    git({"checkout", "-q", "3-work"});
    git({"rebase", "-q", "main"});
    // A rebase rewrites the branch, so the push has to be forced. Afterwards the branch no longer
    // leads to the reviewed commit, and the comparison finds it by its hash alone.
    git({"push", "-q", "-f", "origin", "3-work"});
    return git({"rev-parse", "HEAD"});
  }
  std::expected<CarriedVerdicts, CommandError> carry(const std::string& reviewed, const std::string& head) {
    // A vote kept from an earlier call would count for the same reviewer and hide the verdict from
    // the next one.
    votes_.clear();
    return carry_verdicts_across_rebase(api_, "main", {review(1, "REVIEW " + reviewed + " APPROVE lens=general model=gpt-5")},
                                        head, {{"openai", 201}}, votes_);
  }
  std::string replace_line(int n, const std::string& with, int last = 30) {
    return numbered(1, n - 1) + with + "\n" + numbered(n + 1, last);
  }

  // The branch changes lines 15 and 20; main then takes the change of line 20 on its own.
  // The reviewed commit and the rebased head.
  std::pair<std::string, std::string> rebase_onto_main_holding_line_20() {
    const std::string reviewed = branch([&] {
      std::string text = replace_line(15, "changed 15");
      text.replace(text.find("line 20\n"), 8, "changed 20\n");
      write(kFile, text);
    });
    return {reviewed, move_main_and_rebase([&] { write(kFile, replace_line(20, "changed 20")); })};
  }

  std::filesystem::path clone_;
  std::vector<ReviewVote> votes_;
};

TEST_F(GateRebaseTest, AMainThatOnlyMovesTheHunkCarriesTheVerdict) {
  const std::string reviewed = branch([&] { write(kFile, replace_line(15, "changed 15")); });
  const std::string head = move_main_and_rebase([&] { write(kFile, numbered(1, 5, "top") + numbered(1, 30)); });
  // If the rebase had changed nothing, the verdict would be on the head itself and there would be
  // nothing to carry.
  ASSERT_NE(reviewed, head);
  auto carried = carry(reviewed, head);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_FALSE(carried->stale);
  EXPECT_EQ(carried->carried, (std::map<std::string, std::string>{{"openai gpt-5 general", reviewed}}));
}

TEST_F(GateRebaseTest, AMainThatChangedALineOfContextNeedsANewReview) {
  const std::string reviewed = branch([&] { write(kFile, replace_line(15, "changed 15")); });
  const std::string head = move_main_and_rebase([&] { write(kFile, replace_line(17, "main's 17")); });
  auto carried = carry(reviewed, head);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_TRUE(carried->stale);
  EXPECT_TRUE(carried->carried.empty());
  EXPECT_TRUE(votes_.empty());
}

TEST_F(GateRebaseTest, AMainThatAlreadyHoldsAChangedLineMakesTheVerdictStale) {
  const auto [reviewed, head] = rebase_onto_main_holding_line_20();
  auto carried = carry(reviewed, head);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_TRUE(carried->stale);
  EXPECT_TRUE(carried->carried.empty());
  EXPECT_TRUE(votes_.empty());
}

TEST_F(GateRebaseTest, ABinaryFileOrAComparisonGitLabGaveUpOnIsNeverCarried) {
  const std::string reviewed = branch([&] {
    write(kFile, replace_line(15, "changed 15"));
    // The length is given because the text holds zero bytes, at which a plain literal would end.
    // Those bytes also make git treat the file as binary and show no lines for it.
    write("logo.bin", std::string("\x89PNG\0\0\x01\x02", 8));
  });
  // The text hunk merely moves, as in the test that carries the verdict, so the binary file is
  // what makes this one stale.
  const std::string head = move_main_and_rebase([&] { write(kFile, numbered(1, 5, "top") + numbered(1, 30)); });
  auto carried = carry(reviewed, head);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_TRUE(carried->stale);
  EXPECT_TRUE(carried->carried.empty());

  // The entry is complete and would parse without the flag, so the time-out alone makes the
  // comparison unknown.
  const json timed_out = {{"compare_timeout", true},
                           {"diffs", json::array({{{"old_path", kFile}, {"new_path", kFile}, {"a_mode", "100644"},
                                                   {"b_mode", "100644"}, {"new_file", false}, {"deleted_file", false},
                                                   {"renamed_file", false}, {"diff", "@@ -1 +1 @@\n+x\n"}}})}};
  gitlab_.fault("GET", "/repository/compare", Reply{200, timed_out.dump()});
  carried = carry(reviewed, head);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_TRUE(carried->stale);
}

TEST_F(GateRebaseTest, ABlockMovedBetweenFilesCountsItsLinesMovedInBoth) {
  // Lines long enough that a move, not chance, explains them.
  write(kFile, numbered(1, 30, "a longer line"));
  const std::string base = commit_all("longer lines");
  write(kFile, numbered(1, 10, "a longer line") + numbered(21, 30, "a longer line"));
  write("docs/runbooks/b.md", "start\n" + numbered(11, 20, "a longer line") + "end\n");
  const std::string moved = commit_all("move a block");
  git({"push", "-q", "origin", "main"});
  // Asks for the comparison directly, without a verdict, to feed the fake's real git diff to
  // summarise_changes.
  const auto answer = call_gitlab_project(api_, "/repository/compare", {{"from", base}, {"to", moved}});
  // The outer value is missing on an error, the inner one when GitLab answers 404; the message
  // tells them apart.
  ASSERT_TRUE(answer && *answer) << (answer ? "404" : answer.error().message);
  const auto files = summarise_changes({{"changes", (**answer)["diffs"]}}, std::nullopt);
  ASSERT_EQ(files.size(), 2u) << (**answer)["diffs"];
  EXPECT_EQ(files[0].path, kFile);
  EXPECT_EQ(files[0].moved, 10u);
  EXPECT_EQ(files[1].path, "docs/runbooks/b.md");
  // The new file has twelve added lines, but "start" and "end" came from nowhere else and do not
  // count as moved.
  EXPECT_EQ(files[1].moved, 10u);
  EXPECT_TRUE(files[1].new_file);
}

// Runs the gate command from end to end on a merge request whose single review is stale. The rest
// of the setup is there so that the missing review is the one reason the gate can report.
TEST_F(GateRebaseTest, AStaleVerdictAloneAsksTheGateForAnotherReview) {
  const auto [reviewed, head] = rebase_onto_main_holding_line_20();
  issues_lab::install_machine_identity(env_, server_, gitlab_, vault_);
  vault_.set_secret("tavrel/agents/automerge", {{"enabled", "true"}, {"reviewer_policy", "other-vendor"}});
  gitlab_.add_user({{"id", 201}, {"username", "tavrel-reviewer-openai"}});
  gitlab_.add_issue("g/p", 3, {{"title", "issue 3"}, {"labels", {"agent::review", "owner::miltrane"}}});
  gitlab_.add_note("g/p", 3, {{"body", "Dispatcher: claimed by the dispatcher with claude; model opus"},
                              {"author", {{"id", 100}, {"username", "tavrel-agent"}}},
                              {"created_at", "2027-01-15T06:00:00Z"}, {"updated_at", "2027-01-15T06:00:00Z"}});
  // The pipeline succeeded on the same commit as the merge request's head and the branch is not
  // behind main, so neither adds a reason of its own.
  gitlab_.add_merge_request("g/p", {{"iid", 16},
                                    {"source_branch", "3-work"},
                                    {"target_branch", "main"},
                                    {"author", {{"id", 100}, {"username", "tavrel-agent"}}},
                                    {"sha", head},
                                    {"description", "Closes #3"},
                                    {"diverged_commits_count", 0},
                                    {"head_pipeline", {{"id", 160}, {"status", "success"}, {"sha", head},
                                                       {"finished_at", "2027-01-15T07:00:00Z"}}}});
  gitlab_.set_merge_request_changes(
      "g/p", 16, {{"changes", {{{"old_path", kFile}, {"new_path", kFile}, {"diff", "@@ -15 +15 @@\n-line 15\n+changed 15\n"}}}}});
  // The approval names the commit from before the rebase, while the merge request stands at the
  // new head.
  gitlab_.add_merge_request_note("g/p", 16, review(1, "REVIEW " + reviewed + " APPROVE lens=general model=gpt-5"));
  // The clock stands one hour after the pipeline finished and two hours after the issue was
  // claimed.
  clock_.set_unix_seconds(1'800'000'000);
  ASSERT_EQ(run_issues({"gate", "--project", "g/p"}), 0) << err_text_.text() << out_text_.text();
  const json entry = result()["mrs"][0];
  EXPECT_EQ(entry["plan"], "re_review") << entry;
  // Exactly one reason is expected, so a second one caused by the setup would fail here and not go
  // unnoticed.
  ASSERT_EQ(entry["reasons"].size(), 1u) << entry;
  EXPECT_EQ(entry["reasons"][0]["code"], "missing_review");
}

}  // namespace
}  // namespace tavrel
