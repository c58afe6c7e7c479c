/*
 * Tests the reviewer texts against literal wording: the filled brief in both lenses and both kinds
 * of delivery, the verdict tail, and the prompt for a new head. One shared sample input is altered
 * by each check that needs something else. The tail is also handed to the verdict parser, which
 * ties what reviewers are asked to write to what is accepted from them. The last test ties the
 * pinned protocol constants to the fixture file by computing both hashes.
 */
#include "cli/src/issues/review/review_prompt.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// Moves on by one character, so overlapping matches count too: "{{{" holds "{{" twice. That makes
// the check for leftover braces stricter.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The values are chosen to show mistakes: two slashes in the project, so that encoding just the
// first would be noticed, a sha of the full 40 digits, and a placeholder in the issue body. Lens
// and delivery keep their defaults, general and by pipeline.
ReviewerPromptInput sample_input() {
  ReviewerPromptInput in;
  in.project = "a/b/c";
  in.iid = 42;
  in.title = "Fix the thing";
  in.url = "https://gl/a/b/c/-/issues/42";
  in.owner = "portal";
  in.paths = {"portal/", "docs/portal.md"};
  in.kind = "codex";
  in.author_kind = "claude";
  in.reviewer_user = "tavrel-reviewer-openai";
  in.mr_iid = 7;
  in.mr_url = "https://gl/a/b/c/-/merge_requests/7";
  in.sha = "0123456789abcdef0123456789abcdef01234567";
  in.body = "body {{sha}}";
  in.reviewer_model = "default";
  in.available = {"openai", "google"};
  in.round = 2;
  in.max_rounds = 3;
  return in;
}

TEST(ReviewPrompt, TheBriefFillsEveryPlaceholderInOrder) {
  ASSERT_EQ(reviewer_template().size(), 3213u);
  EXPECT_EQ(reviewer_contract_version(), "v11");
  // These counts back the checks on the filled brief below, where the sha has to turn up in as
  // many places.
  for (const char* placeholder : {"{{sha}}", "{{verdict_tail}}"}) EXPECT_EQ(count_of(reviewer_template(), placeholder), 4u);
  EXPECT_EQ(count_of(reviewer_template(), "{{mr_iid}}"), 2u);

  ReviewerPromptInput in = sample_input();
  in.owner = "portal {{kind}}";  // a value may bring in a later placeholder
  const std::string brief = compose_reviewer_prompt(in);
  // Only the issue, quoted last as data, still spells a placeholder: it reaches the reviewer as written.
  EXPECT_EQ(brief.find("{{"), brief.find("body {{sha}}") + 5) << brief;
  // Together with the check before it this leaves no unfilled placeholder: the one pair of opening
  // braces is the pair in the issue body.
  EXPECT_EQ(count_of(brief, "{{"), 1u) << brief;
  EXPECT_NE(brief.find("`projects/a%2Fb%2Fc/merge_requests/7/discussions`"), std::string::npos);
  EXPECT_NE(brief.find("Project `a/b/c`; issue #42"), std::string::npos);
  // The owner was given as "portal {{kind}}" and the kind is codex, so this also proves that the
  // owner is filled before the kind.
  EXPECT_NE(brief.find("owner `portal codex`; allowed paths: `portal/`, `docs/portal.md`."), std::string::npos);
  // A path holding a backtick or a line break stays in its own span, on the brief's line.
  ReviewerPromptInput odd = sample_input();
  // The backtick needs a longer fence with inner spaces, and the line break turns into a space, so
  // "/close" cannot begin a line of its own.
  odd.paths = {"a`b/", "c\n/close"};
  EXPECT_NE(compose_reviewer_prompt(odd).find("; allowed paths: `` a`b/ ``, `c /close`.\n"), std::string::npos);
  EXPECT_NE(brief.find("MR !7 (https://gl/a/b/c/-/merge_requests/7), round 2 of at most 3."), std::string::npos);
  // The closing backtick is part of the expected text, so nothing may follow the vendors inside
  // the code span.
  const std::string verdict = "REVIEW " + in.sha + " APPROVE model=default lens=general available=openai,google`";
  EXPECT_NE(brief.find(verdict), std::string::npos);
  // The same four places as in the template. A fifth would mean that the {{sha}} in the issue body
  // had been filled.
  EXPECT_EQ(count_of(brief, in.sha), 4u);
  EXPECT_NE(brief.find("Lens `general`: go through the whole checklist above, point by point.\n"), std::string::npos);
  EXPECT_NE(brief.find("Read pipeline results; do not rerun tests"), std::string::npos);
  // The template spells both hashes out, so this fails when the constants change and the template
  // does not.
  EXPECT_NE(brief.find("git cat-file blob " + std::string(kReviewProtocolBlobId) + "` has SHA-256 `" +
                       std::string(kReviewProtocolSha256) + "`"),
            std::string::npos);

  // Switches all three choices at once: the other lens, local delivery, and no available vendors.
  in.lens = Lens::kSecurityScope;
  in.local_delivery = true;
  in.available = {};
  const std::string second = compose_reviewer_prompt(in);
  // Exactly one blank line is expected between the two sections, which holds because the lens text
  // is trimmed. The space after the backtick is the tail's own first character.
  EXPECT_NE(second.find("A finding of either kind is blocking: use `CHANGES`.\n\n"
                        "Verdict metadata: ` model=default lens=security-scope available=none`"),
            std::string::npos);
  EXPECT_NE(second.find("Delivery is local: there is no MR pipeline;"), std::string::npos);
  EXPECT_EQ(second.find("Read pipeline results"), std::string::npos);
}

TEST(ReviewPrompt, TailAndRepromptText) {
  EXPECT_EQ(reviewer_verdict_tail("opus", Lens::kGeneral, {"openai", "google"}), " model=opus lens=general available=openai,google");
  EXPECT_EQ(reviewer_verdict_tail("m", Lens::kSecurityScope, {}), " model=m lens=security-scope available=none");
  const std::string tail = reviewer_verdict_tail("opus", Lens::kGeneral, {});
  const std::string text = reviewer_reprompt_text("abc1234", 2, 3, tail);
  // The text is typed into a running reviewer's tab as one prompt, so it must not contain a line
  // break.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with("The author pushed a new HEAD: `abc1234`. This worktree is now checked out at it (review round 2 "
                               "of at most 3)."));
  EXPECT_TRUE(text.ends_with("`REVIEW abc1234 APPROVE model=opus lens=general available=none` or `REVIEW abc1234 CHANGES "
                             "model=opus lens=general available=none` (copy the words after APPROVE or CHANGES as they are)."));
  // What the brief asks for is what the one verdict reader accepts.
  EXPECT_TRUE(parse_verdict_tail("REVIEW " + sample_input().sha + " CHANGES" + tail));
  EXPECT_FALSE(parse_verdict_tail("REVIEW abc1234 CHANGES" + tail)) << "a prefix names no commit";
}

TEST(ReviewPrompt, ThePinnedProtocolIsTheFixtureFilesBlob) {
  const auto git = testing::require_program("git");
  const std::filesystem::path file = std::filesystem::path(testing::source_dir()) / "testing/review_protocol/review-protocol.md";
  const auto text = read_file_text(file);
  ASSERT_TRUE(text);
  // Hashes the text as it was read, so one changed character in the fixture fails here until the
  // constant is updated.
  EXPECT_EQ(sha256_hex(*text), kReviewProtocolSha256);
  LocalRunner runner(Env::from_process());
  // Git computes the id because a blob id covers a header with the size besides the content.
  // Without -w the command writes no object.
  const auto result = runner.run_program(git.string(), {"hash-object", file.string()});
  ASSERT_TRUE(result);
  // The output is 40 hex digits and a line break; the cut drops the break. If git printed nothing,
  // the comparison fails.
  EXPECT_EQ(result->stdout_text.substr(0, 40), kReviewProtocolBlobId);
}

}  // namespace
}  // namespace tavrel
