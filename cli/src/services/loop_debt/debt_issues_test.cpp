/*
 * Checks how refactoring issues are sized, assigned, selected and worded, on hand-built candidates
 * with no git or GitLab involved. Tables cover the move size and the owner prefixes, one mixed
 * list covers filtering and ranking together, and the text tests compare one whole body and then
 * only the parts that vary. Because of that full comparison, a reworded sentence in the issue text
 * has to be changed here as well.
 */
#include <gtest/gtest.h>

#include "cli/src/services/loop_debt/debt_issues.hpp"

namespace tavrel {
namespace {

// Members are filled by position, so reordering them in DebtCandidate affects this helper. Without
// coupling or an author the ranking weight is 1, and the score is simply lines × commits.
DebtCandidate candidate(std::string path, std::uint64_t lines, std::uint64_t commits = 3) {
  return DebtCandidate{std::move(path), {}, std::nullopt, lines, commits};
}

TEST(DebtIssues, MoveSizeFollowsTheFileSizeLimit) {
  struct Case {
    const char* path;
    std::uint64_t lines;
    std::uint64_t move;
  };
  // Each rule shows up at least once: 1600 is 100 over, 9000 is capped at 600, 1000 gives its
  // quarter, and 200 is raised from 50 to 100. For test paths 3400 is 400 over 3000, while exactly
  // 3000 is not over and its quarter of 750 is capped.
  const Case cases[] = {
      {"src/a.rs", 2000, 500},  {"src/a.rs", 1600, 100}, {"src/a.rs", 9000, 600},
      {"src/a.rs", 1000, 250},  {"src/a.rs", 200, 100},  {"tests/big.rs", 2000, 500},
      {"web/x.test.tsx", 2000, 500}, {"lab/tests/y.py", 3400, 400}, {"web/x.test.ts", 3000, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.lines));
    EXPECT_EQ(refactor_move_lines(candidate(c.path, c.lines)), c.move);
  }
}

TEST(DebtIssues, OwnerAreas) {
  struct Case {
    const char* path;
    std::optional<std::string_view> area;
  };
  // The last row shows that matching is case-sensitive.
  const Case cases[] = {
      {"infra/a.sh", "corvexa"},       {"docs/runbooks/x.md", "corvexa"}, {"portal/x.ts", "portal"},
      {"docs/index.fr.md", "portal"},  {"mkdocs.yml", "portal"},          {"lab/x.rs", "miltrane"},
      {"docs/other/x.md", std::nullopt}, {"cli/src/a.rs", std::nullopt},  {"Portal/x.ts", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(owner_area_of_path(c.path), c.area);
  }
}

TEST(DebtIssues, SelectionSkipsCoveredAndUnownedFilesAndRanksByWeightedScore) {
  DebtCandidate sole = candidate("portal/s.ts", 1000);
  sole.sole_author = "Bob";
  DebtCandidate plain = candidate("portal/p.ts", 1000);
  DebtCandidate coupled = candidate("lab/c.rs", 700);
  coupled.coupled = {"portal/p.ts"};
  coupled.sole_author = "Ann";  // 3 × 700 × 3 = 6300, above the sole author's 6000
  // With 3 commits each, the plain file scores 3000 and the sole author's 2 × 3000 = 6000. The
  // files of 9000 lines would lead the ranking, so one wrongly let through would show at the front
  // of the result.
  const std::vector<DebtCandidate> all = {
      plain, sole, coupled,
      candidate("b/x.rs", 5000), candidate("cli/src/big.rs", 9000),  // no owner area
      candidate("portal/quiet.ts", 9000, 0), candidate("portal/empty.ts", 0, 9),
      candidate("lab/covered.rs", 9000), candidate("lab/named.rs", 9000),
      candidate("lab/x.rs", 1000), candidate("infra/x.rs", 1000),
      candidate("lab/new`tick.rs", 9000), candidate("lab/old`tick.rs", 9000)};
  // The title covers lab/covered.rs, but the bare mention of lab/named.rs must not cover it.
  IssueRecord open;
  open.title = "Refactor `lab/covered.rs`: move";
  open.description = "mentions lab/named.rs without backticks";
  // A path holding a backtick is matched in the fenced form filed now and the bare form filed before.
  IssueRecord fenced;
  fenced.title = "Refactor `` lab/new`tick.rs ``: move";
  IssueRecord bare;
  bare.description = "- `lab/old`tick.rs`";
  const auto chosen = select_debt_candidates(all, {open, fenced, bare}, 10);
  std::vector<std::string> paths;
  for (const auto& c : chosen) paths.push_back(c.path);
  // Scores in order are 27000, 6300, 6000 and three times 3000; the three equal ones follow their
  // paths.
  EXPECT_EQ(paths, (std::vector<std::string>{"lab/named.rs", "lab/c.rs", "portal/s.ts", "infra/x.rs", "lab/x.rs",
                                             "portal/p.ts"}));
  // Without the other two issues both backtick paths qualify again, so there are more than two to
  // cut from.
  EXPECT_EQ(select_debt_candidates(all, {open}, 2).size(), 2u);
}

TEST(DebtIssues, TitleLabelsAndBody) {
  // 2000 lines are 500 over the limit, and 2000 × 4 gives the 8000 shown in the body. The Tier 3
  // text expected below depends on classify_repo_path not calling this path ordinary.
  const DebtCandidate c = candidate("portal/cli/src/issues/debt.rs", 2000, 4);
  EXPECT_EQ(refactor_issue_title(c),
            "Refactor `portal/cli/src/issues/debt.rs`: move about 500 lines out (2000 lines, 4 commits in 14 days)");
  EXPECT_EQ(refactor_issue_labels("portal"), "agent::ready,owner::portal,kind::refactor");

  // A path git allows to hold a backtick or a line break stays one code span on one line.
  const DebtCandidate odd = candidate("portal/a`b\n/close @all.rs", 2000, 4);
  // The inner backtick makes the span use a double fence padded with spaces, and the line break
  // turns into a space.
  EXPECT_EQ(refactor_issue_title(odd),
            "Refactor `` portal/a`b /close @all.rs ``: move about 500 lines out (2000 lines, 4 commits in 14 days)");
  const std::string odd_body = refactor_issue_body(odd);
  // GitLab reads a description line that starts with /close as a quick action, so the path's text
  // must never begin a line.
  EXPECT_EQ(odd_body.find("\n/close"), std::string::npos);
  // These are the three places where the path is combined with other text. The last slash comes
  // after the line break, so the stem is "close @all" and the directory ends in the break; quoting
  // the joined string as a whole still gives one span.
  for (const char* span : {"- `` portal/a`b /close @all.rs ``\n", "- `` portal/a`b /close @all/** `` (the new module)\n",
                           "- `` wc -l portal/a`b /close @all.rs `` is at least"})
    EXPECT_NE(odd_body.find(span), std::string::npos) << span;

  const std::string body = refactor_issue_body(c);
  EXPECT_EQ(body,
            "## Goal\n"
            "`portal/cli/src/issues/debt.rs` is a hotspot: 2000 lines and 4 commits to main in the last 14 days (size "
            "× churn 8000); the gate's limit for it is 1500 lines. Move about 500 lines (one cohesive group of "
            "definitions, with the tests that exercise only them) into a new module "
            "`portal/cli/src/issues/debt/<name>` so that the file shrinks and the next change to it is smaller. "
            "Behaviour-preserving: a pure move or extract, no logic edit, no rename of a public item, no new feature.\n"
            "\n"
            "## Non-goals\n"
            "No behaviour change, no new or changed test (the test list is only moved), no change to any file outside "
            "the allowed paths. No second extraction: when the file is still over its limit, the next weekly pass "
            "files another issue.\n"
            "\n"
            "## Allowed paths\n"
            "- `portal/cli/src/issues/debt.rs`\n"
            "- `portal/cli/src/issues/debt/**` (the new module)\n"
            "\n"
            "## Verification plan\n"
            "- The test list is unchanged: the names listed by the test runner before and after the move are the same "
            "set (report both counts).\n"
            "- `just verify` is green, with no surviving or uncovered mutant.\n"
            "- `wc -l portal/cli/src/issues/debt.rs` is at least 500 lines smaller than at main (2000).\n"
            "- `just check` (lizard, jscpd, file size) reports no new finding.\n"
            "\n"
            "## Tier hint\n"
            "Tier 3: `portal/cli/src/issues/debt.rs` is a protected path of the merge gate, so a person reviews and "
            "merges it. The change is a pure move.\n"
            "\n"
            "## Dependencies\n"
            "None\n");

}

TEST(DebtIssues, BodyParagraphsModulePathAndTier) {
  // A path without a slash exercises the "." directory, and filling both optional fields brings in
  // both extra paragraphs.
  DebtCandidate both = candidate("build.rs", 200, 1);
  both.coupled = {"lab/a.rs", "portal/b.ts"};
  both.sole_author = "Bob";
  const std::string body = refactor_issue_body(both);
  EXPECT_NE(body.find("into a new module `./build/<name>`"), std::string::npos);
  EXPECT_NE(body.find("- `./build/**` (the new module)\n"), std::string::npos);
  // One long search string reaching to the next heading fixes the order, coupling before
  // knowledge, and the blank lines around them.
  EXPECT_NE(body.find("no new feature.\n\nChange coupling: it changes together with lab/a.rs, portal/b.ts (each in "
                      "more than half of its commits, across module boundaries). Prefer the cut that removes this "
                      "coupling, and name the coupled files in the merge request.\n\nKnowledge: all its commits in the "
                      "last 90 days came from one author (Bob). Leave the new module with a doc comment saying what it "
                      "owns, so that someone else can pick it up.\n\n## Non-goals\n"),
            std::string::npos);
  EXPECT_NE(body.find("## Tier hint\nTier 1: a pure move or extract; behaviour does not change.\n"), std::string::npos);
  // The move is 500 under either limit, as 2000 − 1500 and 2000 / 4 agree, so it is the 3000 in
  // the text that proves the test limit was used.
  const std::string test_file = refactor_issue_body(candidate("tests/big.rs", 2000));
  EXPECT_NE(test_file.find("the gate's limit for it is 3000 lines. Move about 500 lines"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
