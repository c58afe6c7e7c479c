// A dry gate pass over a board of ten merge requests, among them every decision word and every
// planned action but a re-review, and a closed issue's: the whole human report and JSON result
// against their golden texts, as the dispatcher's machine and as a person signed in through git,
// and the requests each made (reads only, in the pass's order).

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/gate_board_fixture.hpp"
#include "testing/build_dirs.hpp"
#include "testing/golden_text.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::gate_board {
namespace {

constexpr std::string_view kTestdata = "cli/src/issues/gate/testdata";

class GateBoardTest : public GateBoardLab {
 protected:
  GateBoardTest() : GateBoardLab(1'800'000'000) {
    vault_.set_secret("tavrel/agents/automerge",
                      {{"enabled", "true"}, {"reviewer_policy", "other-vendor"}, {"max_tier", "3"}});
    const json linear = json::array({{{"id", "x"}, {"parent_ids", {"p"}}}});
    const json merger = {{"id", 300}, {"username", "tavrel-merger"}};

    add_review(1, 11, 'a');
    add_review(2, 12, 'b', json::object(), {"agent::review", "owner::miltrane", "agent::hold"});
    add_review(3, 13, 'c', {{"diverged_commits_count", 2}});
    gitlab_.set_merge_request_part(kProject, 13, "/commits", linear);
    add_review(4, 14, 'd', {{"diverged_commits_count", 1}, {"rebase_in_progress", true}});
    gitlab_.set_merge_request_part(kProject, 14, "/commits", linear);
    // The gate asked for a rebase of this very head once already.
    add_review(5, 15, 'e', {{"diverged_commits_count", 3}});
    gitlab_.set_merge_request_part(kProject, 15, "/commits", linear);
    gitlab_.add_merge_request_note(kProject, 15, {{"body", "<!-- gate-rebase from=" + sha_of('e') + " -->\nGate: asking"},
                                                  {"author", merger}, {"created_at", ago(2 * 3600)}});
    add_review(6, 16, 'f', {{"diverged_commits_count", 2}});
    gitlab_.set_merge_request_part(kProject, 16, "/commits",
                                   json::array({{{"id", "m"}, {"parent_ids", {"p", "q"}}}}));
    // Rebased by the gate from an older head; its new pipeline still runs and nothing armed it.
    add_review(7, 17, '7', {{"head_pipeline", {{"id", 170}, {"status", "running"}, {"sha", sha_of('7')}}}});
    gitlab_.add_merge_request_note(kProject, 17, {{"body", "<!-- gate-rebase from=" + sha_of('0') + " -->\nGate: asking"},
                                                  {"author", merger}, {"created_at", ago(2 * 3600)}});
    add_review(8, 18, '8', json::object(), {"agent::review", "owner::portal"}, false);
    // A protected path at tier 3, approved by two other vendors on both lenses an hour ago.
    add_review(9, 19, '9', json::object(), {"agent::review", "owner::corvexa"});
    gitlab_.set_merge_request_changes(
        kProject, 19,
        {{"changes", {{{"old_path", "infra/check/run.sh"}, {"new_path", "infra/check/run.sh"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}}}});
    gitlab_.add_job(kProject, 190, {{"id", 1901}, {"name", "check"}, {"status", "success"}}, "");
    gitlab_.add_merge_request_note(kProject, 19,
                                   {{"body", "REVIEW " + sha_of('9') + " APPROVE lens=security-scope model=gemini-2.5"},
                                    {"author", {{"id", 202}, {"username", "tavrel-reviewer-google"}}},
                                    {"created_at", ago(3600)}});
    add_review(10, 20, '2', {{"head_pipeline", {{"id", 200}, {"status", "failed"}, {"sha", sha_of('2')}}}});
    gitlab_.add_issue(kProject, 57, {{"title", "done"}, {"state", "closed"}, {"labels", {"agent::review"}}});
    gitlab_.add_merge_request(kProject, {{"iid", 30}, {"source_branch", "57-fix-login"},
                                         {"author", {{"id", 100}, {"username", "tavrel-agent"}}}});
  }

  // The report with the build's own stamp taken out.
  static std::string unstamped(std::string text) {
    const auto at = text.find("gate tavrel ");
    const auto end = text.find("), project merge method", at);
    if (at != std::string::npos && end != std::string::npos) text.replace(at, end + 1 - at, "gate tavrel X (commit Y)");
    return text;
  }

  void expect_board(std::string_view name) {
    SCOPED_TRACE(name);
    const testing::GoldenText golden = testing::golden_text(kTestdata, name);
    ASSERT_EQ(run_issues({"gate", "--project", kProject}, "", false), 0) << err_text_.text();
    const std::string text = unstamped(std::string(out_text_.text()));
    const auto human_log = gitlab_log();
    ASSERT_EQ(run_issues({"gate", "--project", kProject}), 0) << err_text_.text();
    json data = result();
    data["version"] = "X";
    data["build_commit"] = "Y";
    EXPECT_EQ(text, golden.text);
    EXPECT_EQ(data, golden.answer);

    // Both runs read the same, and only read.
    const auto log = gitlab_log();
    ASSERT_EQ(log.size(), 2 * human_log.size());
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(human_log.size()), log.end()), human_log);
    std::string joined;
    for (const auto& line : human_log) joined += line + "\n";
    EXPECT_EQ(joined, testing::read_file(std::filesystem::path(testing::source_dir()) / kTestdata /
                                         (std::string(name) + ".requests")));
  }
};

TEST_F(GateBoardTest, TheMachinesDryPassJudgesTheWholeBoard) { expect_board("gate_board_machine"); }

TEST_F(GateBoardTest, APersonsDryPassJudgesTheWholeBoardWithoutThePolicy) {
  std::filesystem::remove(env_.temp().file("config/dispatcher.json"));
  sign_in_person();
  expect_board("gate_board_person");
  EXPECT_EQ(vault_.logins(), 0);
}

// The scope rule reads the owner labels a trusted person gave the issue, as the claim does: an
// owner label an outsider added widens no path the change may touch.
TEST_F(GateBoardTest, TheScopeRuleCountsOnlyTheOwnerLabelsATrustedPersonGave) {
  struct Case {
    const char* name;
    std::uint64_t added_by;  // who added owner::corvexa
    bool out_of_scope;
  } cases[] = {
      {"added by a non-member", 62, true},
      {"added by a listed maintainer", 7, false},
  };
  std::uint64_t issue = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++issue;
    const std::uint64_t iid = issue + 100;
    add_review(issue, iid, static_cast<char>('a' + issue - 41), json::object(),
               {"agent::review", "owner::miltrane", "owner::corvexa"});
    approve_issue(issue);
    gitlab_.add_label_event(kProject, issue, {{"id", 1000 + issue}, {"action", "add"},
                                              {"label", {{"name", "owner::corvexa"}}},
                                              {"user", {{"id", c.added_by}, {"username", "someone"}}},
                                              {"created_at", ago(3600)}});
    gitlab_.set_merge_request_changes(
        kProject, iid,
        {{"changes", {{{"old_path", "infra/check/run.sh"}, {"new_path", "infra/check/run.sh"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}}}});
    ASSERT_EQ(run_issues({"gate", "--project", kProject}), 0) << err_text_.text();
    const json data = result();
    json entry;
    for (const json& mr : data["mrs"])
      if (mr["iid"] == iid) entry = mr;
    ASSERT_TRUE(entry.is_object()) << data.dump();
    bool outside = false;
    for (const json& reason : entry["reasons"])
      outside = outside || (reason["code"] == "out_of_scope" &&
                            reason["text"].get<std::string>().find("infra/check/run.sh") != std::string::npos);
    EXPECT_EQ(outside, c.out_of_scope) << entry["reasons"].dump();
  }
}

}  // namespace
}  // namespace tavrel::gate_board
