/*
 * Pins down the exact output of the gate's reasons, since both people and programs read it. The
 * main test is a table: each entry is built through a factory and checked as a sentence, as a
 * complete JSON object and as a code, so a slot filled in one place and read differently in
 * another shows up. Smaller tests cover the rounding of the remaining time, what counts as an
 * equal reason, and how a list of reasons becomes one decision word. No servers or fixtures are
 * involved.
 */
#include "cli/src/issues/gate/gate_reasons.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using Kind = GateReasonKind;
using nlohmann::json;

TEST(GateReasons, EachReasonHasItsCodeSentenceAndKeys) {
  // `keys` leaves out the sentence so that it is written once, in `text`, and added in the loop.
  // Kinds whose wording depends on an optional or on a bound appear once per branch, such as
  // too_large at 1200 and at 600 against a maximum of 1000.
  struct Case {
    GateReason reason;
    std::string text;
    json keys;  // without "text"
  } cases[] = {
      {GateReason::kill_switch("dispatch.off"), "the kill switch is on (dispatch.off)", {{"code", "kill_switch"}}},
      {GateReason::pipeline_not_green(std::nullopt), "no pipeline ran on the head commit",
       {{"code", "pipeline_not_green"}, {"status", nullptr}}},
      {GateReason::pipeline_not_green("failed"), "the pipeline on the head commit is not green (failed)",
       {{"code", "pipeline_not_green"}, {"status", "failed"}}},
      {GateReason::no_verify_stamp("no stamp for abc"), "no stamp for abc", {{"code", "no_verify_stamp"}}},
      {GateReason::behind_main(3), "the branch is 3 commit(s) behind main: rebase it",
       {{"code", "behind_main"}, {"behind", 3}}},
      {GateReason::missing_review(1, 2), "1 of 2 required approval(s) from reviewers of other vendors on the head commit",
       {{"code", "missing_review"}, {"have", 1}, {"need", 2}}},
      {GateReason::other_vendor_was_available({"openai", "google"}),
       "a reviewer of another vendor (openai, google) was available when the review was asked: verdicts of the "
       "author's own vendor do not count",
       {{"code", "other_vendor_was_available"}, {"vendors", {"openai", "google"}}}},
      {GateReason::of_vendor(Kind::kChangesRequested, "google"), "the google reviewer asked for changes on the head commit",
       {{"code", "changes_requested"}, {"vendor", "google"}}},
      {GateReason::check_not_green(std::nullopt), "the head pipeline has no `check` job result",
       {{"code", "check_not_green"}, {"status", nullptr}}},
      {GateReason::check_not_green(""), "the `check` job of the head pipeline is not green ()",
       {{"code", "check_not_green"}, {"status", ""}}},
      {GateReason::mutants_not_green("portal-mutants", std::nullopt),
       "the change has code covered by mutation testing and the head pipeline has no `portal-mutants` job result",
       {{"code", "mutants_not_green"}, {"job", "portal-mutants"}, {"status", nullptr}}},
      {GateReason::mutants_not_green("a`b\n/close", "failed"),
       "the `` a`b /close `` job of the head pipeline is not green (failed)",
       {{"code", "mutants_not_green"}, {"job", "a`b\n/close"}, {"status", "failed"}}},
      {GateReason::of_path(Kind::kProtectedNeedsLenses, "CLAUDE.md"),
       "CLAUDE.md is a protected path: it merges after the veto window only with both review lenses (general and "
       "security-scope) approving the head, otherwise a person merges it",
       {{"code", "protected_needs_lenses"}, {"path", "CLAUDE.md"}}},
      {GateReason::too_large(1200, 400, 1000, {1100, 200, 200, 5, 7}),
       "1200 review lines, over the maximum of 1000 (1100 production, 200 tests, 200 docs (the last two count a "
       "quarter), 5 moved, 7 deleted)",
       {{"code", "too_large"}, {"lines", 1200}, {"limit", 400}, {"max", 1000},
        {"review", {{"production", 1100}, {"tests", 200}, {"docs", 200}, {"moved", 5}, {"deleted", 7}}}}},
      {GateReason::too_large(600, 400, 1000, {600, 0, 0, 0, 0}),
       "600 review lines, over the limit of 400 (up to 1000 with both review lenses approving the head and green "
       "checks; 600 production, 0 tests, 0 docs (the last two count a quarter), 0 moved, 0 deleted)",
       {{"code", "too_large"}, {"lines", 600}, {"limit", 400}, {"max", 1000},
        {"review", {{"production", 600}, {"tests", 0}, {"docs", 0}, {"moved", 0}, {"deleted", 0}}}}},
      {GateReason::veto_window(2, std::nullopt),
       "waiting for the 2 h veto window: the head's last approval or pipeline end is not known yet",
       {{"code", "veto_window"}, {"hours", 2}, {"left_seconds", nullptr}}},
      {GateReason::veto_window(2, 3700),
       "waiting for the 2 h veto window (1h01m left); `agent::hold` on the issue or the merge request stops it",
       {{"code", "veto_window"}, {"hours", 2}, {"left_seconds", 3700}}},
      {GateReason::plain(Kind::kHeld), "`agent::hold` is on the issue or the merge request: a person stops it",
       {{"code", "held"}}},
      {GateReason::rebase_conflict("CONFLICT in a.txt"), "the rebase onto main conflicted (CONFLICT in a.txt)",
       {{"code", "rebase_conflict"}, {"error", "CONFLICT in a.txt"}}},
      {GateReason::issue_closed(12),
       "its issue #12 is closed, so the gate never merges it: a person closes the merge request or reopens the issue",
       {{"code", "issue_closed"}, {"issue", 12}}},
      {GateReason::tier_not_enabled(3), "tier 3 is not enabled for automatic merging yet",
       {{"code", "tier_not_enabled"}, {"tier", 3}}},
      {GateReason::intake("intake_busy"),
       "the previous intake merge's main pipeline or deployment has not finished healthy (or its status is unknown)",
       {{"code", "intake_busy"}}},
      {GateReason::intake("intake_from_the_future"), "the incident intake refused it",
       {{"code", "intake_from_the_future"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    EXPECT_EQ(describe_gate_reasons(c.reason), c.text);
    // The complete object is compared, so an extra key fails the test just as a missing or
    // misnamed one does. That also proves that an absent status is written as null, not dropped.
    json expected = c.keys;
    expected["text"] = c.text;
    EXPECT_EQ(gate_reason_json(c.reason), expected);
    // The code is checked on its own as well, because gate_reason_code is also used without the
    // JSON, as in reason_code_texts.
    EXPECT_EQ(gate_reason_code(c.reason), c.keys["code"].get<std::string>());
  }
}

// The values sit on both sides of each change of unit: 59 and 60 seconds, 3599 and 3600. Units are
// cut off, not rounded: 3599 s is 59 min 59 s and reads "59m", and 3700 s is 1 h 1 min 40 s and
// reads "1h01m".
TEST(GateReasons, VetoTimeLeftReadsInSecondsMinutesOrHours) {
  struct Case {
    std::uint64_t seconds;
    std::string left;
  } cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h00m"}, {3700, "1h01m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // The opening bracket anchors the match at the start of the time. Without it, "1m left" would
    // also be found inside "1h01m left".
    EXPECT_NE(describe_gate_reasons(GateReason::veto_window(1, c.seconds)).find("(" + c.left + " left)"),
              std::string::npos);
  }
}

// Each negative case changes one thing only: the number, the kind or the status.
TEST(GateReasons, EqualityIsKindAndPayload) {
  const std::vector<GateReason> reasons = {GateReason::behind_main(2), GateReason::plain(Kind::kHeld)};
  EXPECT_TRUE(reasons_contain(GateReason::behind_main(2), reasons));
  EXPECT_FALSE(reasons_contain(GateReason::behind_main(3), reasons));
  EXPECT_TRUE(reasons_contain(GateReason::plain(Kind::kHeld), reasons));
  // Both reasons carry the vendor "openai" in the same slot, so only the kind tells them apart.
  EXPECT_FALSE(reasons_contain(GateReason::of_vendor(Kind::kSameVendor, "openai"),
                               {GateReason::of_vendor(Kind::kSameVendorSameModel, "openai")}));
  // An absent status and an empty one stay different, which matches the null and "" they give in
  // JSON.
  EXPECT_FALSE(reasons_contain(GateReason::pipeline_not_green(std::nullopt), {GateReason::pipeline_not_green("")}));
  // Mixes an intake code, taken from the reason's text, with one from the fixed table, and shows
  // that the order of the list is kept.
  EXPECT_EQ(reason_code_texts({GateReason::intake("intake_tier"), GateReason::plain(Kind::kNoHead)}),
            (std::vector<std::string>{"intake_tier", "no_head"}));
}

// {veto, held} shows that a hold wins over the window even when it comes second, and {held,
// behind} that a hold seen first does not hide a later reason that needs a person. With no reasons
// and not eligible, the word is "veto_window"; callers should know this before reading it as a
// real wait.
TEST(GateReasons, TheDecisionWordFollowsTheReasons) {
  const auto veto = GateReason::veto_window(2, 10);
  const auto held = GateReason::plain(Kind::kHeld);
  const auto behind = GateReason::behind_main(1);
  struct Case {
    bool eligible;
    std::vector<GateReason> reasons;
    std::string_view word;
  } cases[] = {
      {true, {}, "eligible"},
      {false, {veto, held}, "held"},
      {false, {veto}, "veto_window"},
      {false, {veto, behind}, "needs_human"},
      {false, {held, behind}, "needs_human"},
      {false, {}, "veto_window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(gate_decision_word(c.eligible, c.reasons), c.word);
  }
}

}  // namespace
}  // namespace tavrel
