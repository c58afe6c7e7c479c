/*
 * Pins down the three outputs made from one assessed merge request: the JSON report entry, the
 * indented text block for people and the candidate handed to the merging step. The tests start
 * from assessed(), which returns a fresh value on each call, so a test can alter its own copy
 * without touching the others. The first two compare whole outputs, so a changed key or word fails
 * them. The later ones change one input at a time and look only at the fields that depend on it.
 */
#include "cli/src/issues/gate/gate_report.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {
using json = nlohmann::json;

// Serves as both head_sha and pipeline_sha in the fixture, so the pipeline there belongs to the
// current head.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

// The lens is optional because a vote without one must come out as a null "lens" in the entry. The
// fixed 7 shows up in none of the expected votes.
ReviewVote vote(std::string vendor, Verdict verdict, std::optional<Lens> lens = std::nullopt) {
  return {std::move(vendor), std::nullopt, std::nullopt, 7, verdict, lens};
}

// A tier-1 change held back by a red check, one vendor approving twice and once not.
AssessedMergeRequest assessed() {
  AssessedMergeRequest a;
  a.iid = 42;
  a.issue = 7;
  // Two owner labels, with the one the candidate must pick listed second: taking the first owner
  // label in list order would fail the candidate test.
  a.issue_labels = {"owner::miltrane", "owner::portal", "agent::review"};
  a.merge_request = {{"web_url", "https://gitlab/mr/42"}, {"title", "Fix it"}, {"updated_at", "2027-01-01T00:00:00Z"},
                     {"head_pipeline", {{"id", 9}}}, {"merge_when_pipeline_succeeds", nullptr}};
  auto& e = a.evidence;
  e.head_sha = kHead;
  e.pipeline_status = "success";
  e.pipeline_sha = kHead;
  e.behind = 0;
  e.author_vendor = "anthropic";
  // One file for each way of counting: production, protected docs, lockfile and tests. The total
  // is 12 + 1 + 500 + 3 = 516 lines, while the review size leaves out the lockfile's 500 and gives
  // 12 + (3 + 1) / 4 = 13.
  e.changes = {{"lab/tool.py", 10, 2, 0, false, false},
               {"CLAUDE.md", 1, 0, 0, false, false},
               {"lab/Cargo.lock", 300, 200, 0, false, false},
               {"tests/t.sh", 3, 0, 0, false, false}};
  // The first vendor votes twice with different verdicts, and the entry must list both votes but
  // show CHANGES as that vendor's single verdict.
  e.votes = {vote("openai", Verdict::kApprove, Lens::kGeneral), vote("openai", Verdict::kChanges),
             vote("google", Verdict::kApprove, Lens::kSecurityScope)};
  // The label asks for a lower tier than the evaluation gives; the entry reports both, and "tier"
  // stays 3.
  e.tier_label = 1;
  a.evaluation.tier = 3;
  // 61 seconds left checks both forms: the entry keeps the exact number, the text cuts it to "1m".
  a.evaluation.reasons = {GateReason::check_not_green("failed"), GateReason::veto_window(2, 61)};
  a.evaluation.counted = {e.votes[2]};
  a.evaluation.rules = {"a rule"};
  a.carried = {{"openai ? general", "abcdef0123456789"}};
  a.plan = GateAction{GateActionKind::kRebase, "", ""};
  return a;
}

TEST(GateReport, TheEntryCarriesEveryFactOfTheAssessment) {
  const json entry = gate_report_entry({false, false}, assessed());
  // Both sides are parsed JSON, so key order is free, but a missing, extra or changed key fails.
  // The raw string is closed and reopened around kHead to splice in the sha.
  const json expected = json::parse(R"J({
    "iid": 42, "issue": 7, "url": "https://gitlab/mr/42", "head": ")J" + kHead + R"J(",
    "decision": "needs_human", "eligible": false, "tier": 3, "tier_computed": 3, "tier_label": 1,
    "reasons": [{"code": "check_not_green", "status": "failed",
                 "text": "the `check` job of the head pipeline is not green (failed)"},
                {"code": "veto_window", "hours": 2, "left_seconds": 61,
                 "text": "waiting for the 2 h veto window (1m left); `agent::hold` on the issue or the merge request stops it"}],
    "lines": 13, "review": {"production": 12, "tests": 3, "docs": 1, "moved": 0, "deleted": 0},
    "total_lines": 516, "lockfile_lines": 500, "files": 4, "protected": ["CLAUDE.md"],
    "pipeline": {"status": "success", "sha": ")J" + kHead + R"J("},
    "delivery": "ci", "verify_stamp": null, "verify_evidence": null, "behind": 0,
    "author_vendor": "anthropic", "author_model": null,
    "verdicts": {"openai": "CHANGES", "google": "APPROVE"},
    "votes": [{"vendor": "openai", "decision": "APPROVE", "model": null, "lens": "general", "available": null},
              {"vendor": "openai", "decision": "CHANGES", "model": null, "lens": null, "available": null},
              {"vendor": "google", "decision": "APPROVE", "model": null, "lens": "security-scope", "available": null}],
    "carried": {"openai ? general": "abcdef0123456789"}, "plan": "rebase",
    "review_evidence": "other-vendor", "counted": [{"vendor": "google", "model": null, "lens": "security-scope"}],
    "rules": ["a rule"], "no_mutation_files": [],
    "tier_evidence": {"required": false, "check": null, "mutants": null, "web_mutants": null,
                      "mutation": "not_applicable", "deferred": [], "scope": "ok"}
  })J");
  EXPECT_EQ(entry, expected) << entry.dump(2);
}

TEST(GateReport, TheHumanBlockNamesSizeReasonsBlockersCarriedAndPlan) {
  AssessedMergeRequest a = assessed();
  a.merge_blockers = {{"draft", "the merge request is a draft"}};
  std::string dry;
  gate_report_text({false, false}, dry, a);
  // Blockers follow the reasons in the same "code: text" form, and the carried sha is cut to its
  // first ten characters.
  EXPECT_EQ(dry,
            "!42 (#7) tier 3 needs_human\n"
            "    - size: 13 review lines (12 production, 3 tests, 1 docs (the last two count a quarter), 0 moved, 0 "
            "deleted); 500 generated lockfile lines\n"
            "    - check_not_green: the `check` job of the head pipeline is not green (failed)\n"
            "    - veto_window: waiting for the 2 h veto window (1m left); `agent::hold` on the issue or the merge "
            "request stops it\n"
            "    - draft: the merge request is a draft\n"
            "    - the openai ? general verdict carries over from abcdef0123 (same diff)\n"
            "    - plan: would: rebase\n");
  // In the second mode, with no plan set, the block must have no plan line.
  std::string merging;
  a.plan.reset();
  gate_report_text({false, true}, merging, a);
  EXPECT_EQ(merging.find("plan:"), std::string::npos);
}

TEST(GateReport, OptionalKeysFollowTheModeAndTheMergeRequest) {
  AssessedMergeRequest a = assessed();
  // The second mode flag decides whether "merge_blockers" exists: absent without it, an empty
  // array with it when nothing blocks. Only the codes are listed, not their texts.
  EXPECT_FALSE(gate_report_entry({false, false}, a).contains("merge_blockers"));
  EXPECT_EQ(gate_report_entry({false, true}, a)["merge_blockers"], json::array());
  a.merge_blockers = {{"ready_not_approved", "no approval"}};
  EXPECT_EQ(gate_report_entry({false, true}, a)["merge_blockers"], json::array({"ready_not_approved"}));
  EXPECT_FALSE(gate_report_entry({false, false}, a).contains("intake"));
  a.intake = json{{"id", "abc"}};
  EXPECT_EQ(gate_report_entry({false, false}, a)["intake"], (json{{"id", "abc"}}));
  // With the first mode flag set, "verify_stamp" is true when no problem is recorded and false
  // when one is; the full entry above shows null without the flag.
  EXPECT_EQ(gate_report_entry({true, false}, a)["verify_stamp"], true);
  a.evidence.verify_problem = "no stamp";
  EXPECT_EQ(gate_report_entry({true, false}, a)["verify_stamp"], false);
  // A merge request that is not an object must give a null url instead of throwing.
  a.merge_request = json::array();
  EXPECT_TRUE(gate_report_entry({false, false}, a)["url"].is_null());
}

// The fixture's label stays 1 in each case while the expected tiers are 1, 3 and 0, so a computed
// tier copied from the label would fail two of them.
TEST(GateReport, TheComputedTierIgnoresTheLabelButNotTheManifest) {
  struct Case {
    std::vector<ChangedFile> changes;
    bool manifest;
    std::uint8_t computed;
  } cases[] = {
      {{{"docs/a.md", 1, 0, 0, false, false}}, true, 1},
      {{{"CLAUDE.md", 1, 0, 0, false, false}}, true, 3},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    AssessedMergeRequest a = assessed();
    a.evidence.changes = c.changes;
    a.evidence.manifest_changed = c.manifest;
    EXPECT_EQ(gate_report_entry({false, false}, a)["tier_computed"], c.computed);
  }
}

TEST(GateReport, TheCandidateCarriesWhatTheFinishingStepActsOn) {
  AssessedMergeRequest a = assessed();
  a.intake_summary = "intake=ab actor=ann(#5) head=" + kHead;
  auto candidate = build_merge_candidate(a);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->head_pipeline, 9u);
  EXPECT_EQ(candidate->head, kHead);
  EXPECT_EQ(candidate->title, "Fix it");
  EXPECT_EQ(candidate->area, "portal");  // the first owner area in the fixed order
  EXPECT_FALSE(candidate->merge_when_pipeline_succeeds);
  EXPECT_TRUE(candidate->veto_window);
  EXPECT_FALSE(candidate->rebase_conflict);
  EXPECT_EQ(candidate->tier, 3);
  EXPECT_EQ(candidate->intake_summary, a.intake_summary);
  EXPECT_EQ(candidate->evidence["review_evidence"], "other-vendor");

  // Flips the inputs behind the first candidate: a null auto-merge field read as false, now true
  // reads as true, and a negative pipeline id must give no id. Replacing the reasons shows that
  // rebase_conflict is taken from them.
  a.merge_request["merge_when_pipeline_succeeds"] = true;
  a.merge_request["head_pipeline"] = {{"id", -1}};
  a.evaluation.reasons = {GateReason::rebase_conflict("CONFLICT")};
  candidate = build_merge_candidate(a);
  EXPECT_TRUE(candidate->merge_when_pipeline_succeeds);
  EXPECT_FALSE(candidate->head_pipeline);
  EXPECT_TRUE(candidate->rebase_conflict);

  // Without a head sha there is no candidate at all.
  a.evidence.head_sha.reset();
  EXPECT_FALSE(build_merge_candidate(a));
}

}  // namespace
}  // namespace tavrel
