/*
 * Tests when two GitLab compare answers show the same change against main, and how that lets a
 * verdict on an older commit count for a rebased head. The first tests pass hand-built answers to
 * parse_compare_diffs and same_main_diff. The fixture tests script a merge base and a compare for
 * each commit on the fake GitLab, then let carry_verdicts_across_rebase ask for them and check
 * what it carries or calls stale.
 */
#include "cli/src/issues/gate_compare.hpp"

#include <gtest/gtest.h>

#include "testing/issues_lab_fixture.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// Builds one file entry of a compare answer, by default a plain edit of a.cc. The given fields
// replace the defaults through update, so a case states only what differs.
json file(std::string diff, json fields = json::object()) {
  json entry = {{"old_path", "a.cc"}, {"new_path", "a.cc"}, {"diff", std::move(diff)}, {"new_file", false},
                {"deleted_file", false}, {"renamed_file", false}, {"a_mode", "100644"}, {"b_mode", "100644"}};
  entry.update(fields);
  return entry;
}

// Here known means that the answer parses into a diff at all. A new file needs a_mode 0, and an
// empty diff text passes only when a rename or a change of mode explains it.
TEST(GateCompare, OnlyWhatCanBeComparedHasAMainDiff) {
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
    EXPECT_EQ(parse_compare_diffs(c.answer).has_value(), c.known);
  }
  // The file headers, the context, the trailing carriage return and the no-newline marker are
  // dropped; the removed and added lines stay in their order.
  EXPECT_EQ(changed_diff_lines(hunk), (std::vector<std::string>{"-old", "+new"}));
}

TEST(GateCompare, ShiftedHunksAndContextLeaveTheDiffEqual) {
  const json before = {{"diffs", {file("@@ -10,3 +10,3 @@ f()\n a\n-old\n+new\n b\n"), file("@@ -0,0 +1 @@\n+x\n", {{"new_path", "0.cc"}})}}};
  const json after = {{"diffs", {file("@@ -1,0 +1,0 @@\n+x\n", {{"new_path", "0.cc"}}), file("@@ -30,3 +30,3 @@ g()\n c\n-old\n+new\n d\n")}}};
  EXPECT_TRUE(same_main_diff(parse_compare_diffs(before), parse_compare_diffs(after)));
  // Here a.cc lacks its -old line. The assertion further down shows that this answer does parse,
  // so the inequality comes from the content and not from a failed parse.
  const json lost_line = {{"diffs", {file("@@ -1 +1 @@\n+new\n"), file("@@ -0,0 +1 @@\n+x\n", {{"new_path", "0.cc"}})}}};
  EXPECT_FALSE(same_main_diff(parse_compare_diffs(before), parse_compare_diffs(lost_line)));
  ASSERT_TRUE(parse_compare_diffs(lost_line));
  // Two diffs that could not be read are not equal; otherwise a commit that can't be compared
  // would pass as unchanged.
  EXPECT_FALSE(same_main_diff(std::nullopt, std::nullopt));
}

class GateCarryTest : public issues_lab::IssuesLab {
 protected:
  GateCarryTest() {
    sign_in_person();
    api_ = *new_gitlab_api(server_.url(), "g/p", "glpat-person-7Yt",
                           *build_http_client(curl_client_factory(), ca_.ca_pem()));
  }
  // Scripts both answers behind one commit's diff against main: the merge base of main and sha,
  // then the compare from that base to sha.
  void compare(const std::string& sha, const std::string& base, json answer) {
    gitlab_.set_project_answer("g/p", "/repository/merge_base", "refs[]=main&refs[]=" + sha, {{"id", base}});
    gitlab_.set_project_answer("g/p", "/repository/compare", "from=" + base + "&to=" + sha, std::move(answer));
  }
  // A note by user 201, the id that the tests register as the openai reviewer, so its REVIEW line
  // counts as that vendor's verdict.
  static json review(std::uint64_t id, std::string line) {
    return {{"id", id}, {"body", std::move(line)}, {"author", {{"id", 201}}}, {"system", false}};
  }
  GitLabApi api_;
};

TEST_F(GateCarryTest, AVerdictOnARebasedCommitWithTheSameDiffIsCarried) {
  const std::string old_head(40, 'a'), head(40, 'b');
  const json same = {{"diffs", {file("@@ -1 +1 @@\n-old\n+new\n")}}};
  // The bases differ while the diff is the same, as after a rebase that changed nothing in the
  // work itself.
  compare(old_head, "base1", same);
  compare(head, "base2", same);
  std::vector<ReviewVote> votes;
  const auto carried = carry_verdicts_across_rebase(
      api_, "main", {review(1, "REVIEW " + old_head + " APPROVE lens=general model=gpt-5")}, head, {{"openai", 201}}, votes);
  ASSERT_TRUE(carried) << carried.error().message;
  // The key joins vendor, model and lens; the value is the commit that the verdict was given on,
  // not the new head.
  EXPECT_EQ(carried->carried, (std::map<std::string, std::string>{{"openai gpt-5 general", old_head}}));
  EXPECT_FALSE(carried->stale);
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0].vendor, "openai");
}

TEST_F(GateCarryTest, AChangedDiffOrAnUnknownCommitIsStale) {
  const std::string old_head(40, 'a'), head(40, 'b');
  // The old head adds a +more line that the new head lacks, so the reviewer judged a different
  // change.
  compare(old_head, "base1", {{"diffs", {file("@@ -1 +1 @@\n-old\n+new\n+more\n")}}});
  compare(head, "base2", {{"diffs", {file("@@ -1 +1 @@\n-old\n+new\n")}}});
  std::vector<ReviewVote> votes;
  auto carried = carry_verdicts_across_rebase(
      api_, "main", {review(1, "REVIEW " + old_head + " APPROVE lens=general model=gpt-5")}, head, {{"openai", 201}}, votes);
  ASSERT_TRUE(carried) << carried.error().message;
  // Stale, with nothing carried and no vote added: a verdict on another diff must not count for
  // this head.
  EXPECT_TRUE(carried->stale);
  EXPECT_TRUE(carried->carried.empty());
  EXPECT_TRUE(votes.empty());
  // A short SHA GitLab does not know: no commit, nothing compared for it.
  carried = carry_verdicts_across_rebase(api_, "main", {review(2, "REVIEW abcdef1 APPROVE lens=general model=o3")},
                                         head, {{"openai", 201}}, votes);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_TRUE(carried->stale);
}

// Two cases with nothing to compare: the verdict already names the head, or the reviewer map is
// empty and so no note's author counts. Neither makes the result stale.
TEST_F(GateCarryTest, AVerdictOnTheHeadOrNoReviewerSendsNothing) {
  const std::string head(40, 'b');
  std::vector<ReviewVote> votes;
  auto carried = carry_verdicts_across_rebase(api_, "main", {review(1, "REVIEW " + head + " APPROVE")}, head,
                                              {{"openai", 201}}, votes);
  ASSERT_TRUE(carried);
  EXPECT_FALSE(carried->stale);
  carried = carry_verdicts_across_rebase(api_, "main", {review(1, "REVIEW " + std::string(40, 'a') + " APPROVE")}, head,
                                         {}, votes);
  ASSERT_TRUE(carried);
  EXPECT_FALSE(carried->stale);
  // Covers both calls above: neither asked for a merge base or a compare.
  EXPECT_TRUE(gitlab_requests().empty());
}

}  // namespace
}  // namespace tavrel
