/*
 * Tests the gate's rules as a plain function from evidence to evaluation, with no server or
 * process involved. One builder makes evidence that merges; each table case gets a fresh copy,
 * changes a few fields and states the full expected outcome, so a case shows just what its own
 * change causes. The first table covers reasons, tier, decision word and applied rules, and the
 * second the tier evidence. The remaining tests cover which votes count, the exact JSON text and
 * the classes of paths for mutation testing.
 */
#include "cli/src/issues/gate/gate_rules.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using Kind = GateReasonKind;
using R = GateReason;

}  // namespace

// GoogleTest finds PrintTo through the namespace of the argument's type. Both overloads therefore
// stand in tavrel itself, between two unnamed namespaces; inside one of those the lookup would
// miss them and failures would print as raw bytes or not as JSON.
void PrintTo(const GateReason& reason, std::ostream* os) { *os << gate_reason_json(reason).dump(); }
// The tier evidence JSON has no member for no_mutation_files, which the review evidence carries
// one level higher. Printing it separately makes a mismatch in that field alone visible.
void PrintTo(const TierEvidence& evidence, std::ostream* os) {
  *os << tier_evidence_json(evidence).dump() << " no_mutation_files=" << nlohmann::json(evidence.no_mutation_files);
}

namespace {

// Used for both the head and its pipeline in the base evidence, so the pipeline counts as the
// head's own until a case sets another commit.
const std::string kRulesHead(40, 'a');
// A fixed time keeps the veto cases exact: they place the veto start at a set number of seconds
// before it.
constexpr std::uint64_t kNow = 1'800'000'000;

// Builds a vote whose note number differs from that of every other vote made here.
ReviewVote vote(std::string vendor, std::optional<std::string> model, Verdict verdict, std::optional<Lens> lens,
                std::optional<std::vector<std::string>> available = std::nullopt) {
  // The counter lives as long as the process, so the numbers depend on which cases ran before.
  // Compare them with the evidence they came from, not with literals.
  static std::uint64_t note = 100;
  return {std::move(vendor), std::move(model), std::move(available), ++note, verdict, lens};
}

// A tier-0 change that merges: everything in order, and two other vendors approving on both lenses.
MergeRequestEvidence green() {
  MergeRequestEvidence e;
  e.behind = 0;
  e.changes = {{"docs/guide.md", 10, 2, 0, false, false}};
  // Head and pipeline commit must stay equal: a successful pipeline of another commit is reported
  // as if there were no pipeline at all.
  e.head_sha = kRulesHead;
  e.pipeline_status = "success";
  e.pipeline_sha = kRulesHead;
  e.author_vendor = "anthropic";
  e.author_model = "opus";
  // These prefixes cover the top directories used by the cases below, so a scope reason appears
  // just where a case narrows or removes them.
  e.owner_prefixes = std::vector<std::string>{"docs/", "infra/", "lab/", "portal/"};
  e.now = kNow;
  // Both vendors differ from the author's and together they cover both lenses. Tier 0 needs one
  // approval, but tier 1 needs two vendors, and the size extension and protected paths need both
  // lenses.
  e.votes = {vote("openai", "gpt-5", Verdict::kApprove, Lens::kGeneral),
             vote("google", "gemini-2.5", Verdict::kApprove, Lens::kSecurityScope)};
  e.closes_issue = true;
  e.automerge = GateSwitch::kOn;
  // Admits the highest tier, so that a case which raises the tier is not refused for the tier
  // itself.
  e.max_tier = 3;
  return e;
}

// The pair type with a const key is the map's own value type, which lets the returned list convert
// straight into a map.
std::map<std::string, std::string> jobs(std::initializer_list<std::pair<const std::string, std::string>> list) {
  return list;
}

// Reasons are compared as an ordered list, so moving a rule within the evaluation breaks cases
// with more than one reason. An empty list also stands for "eligible", which is why the table has
// no separate field for it.
TEST(GateRules, DeltasFromAGreenChangeGiveTheirReasonsInOrder) {
  struct Case {
    std::string name;
    std::function<void(MergeRequestEvidence&)> change;
    std::vector<GateReason> reasons;
    std::uint8_t tier;
    std::string_view word;
    std::vector<std::string> rules = {};
  } cases[] = {
      {"green", [](auto&) {}, {}, 0, "eligible"},
      {"empty evidence",
       [](auto& e) {
         // Replacing the whole value also resets the automerge switch, so it is turned on again to
         // keep an automerge reason out of the list. An unknown author takes the place of a
         // missing-review reason, although there are no votes.
         e = MergeRequestEvidence{};
         e.automerge = GateSwitch::kOn;
       },
       {R::plain(Kind::kNoHead), R::plain(Kind::kNoChanges), R::pipeline_not_green(std::nullopt),
        R::plain(Kind::kBehindUnknown), R::plain(Kind::kAuthorUnknown)},
       0, "needs_human"},
      {"kill switch and automerge off, unknown",
       [](auto& e) {
         // Both switches are reported, the kill switch first; one does not hide the other.
         e.kill_switch = "dispatch.off";
         e.automerge = GateSwitch::kOff;
       },
       {R::kill_switch("dispatch.off"), R::plain(Kind::kAutomergeOff)}, 0, "needs_human"},
      {"automerge unknown", [](auto& e) { e.automerge = GateSwitch::kUnknown; },
       {R::plain(Kind::kAutomergeUnknown)}, 0, "needs_human"},
      {"empty head", [](auto& e) { e.head_sha = ""; }, {R::plain(Kind::kNoHead), R::pipeline_not_green(std::nullopt)},
       0, "needs_human"},
      {"a green pipeline of another commit", [](auto& e) { e.pipeline_sha = std::string(40, 'b'); },
       {R::pipeline_not_green(std::nullopt)}, 0, "needs_human"},
      {"a green pipeline without a commit", [](auto& e) { e.pipeline_sha.reset(); },
       {R::pipeline_not_green("success")}, 0, "needs_human"},
      {"a running head pipeline", [](auto& e) { e.pipeline_status = "running"; }, {R::pipeline_not_green("running")},
       0, "needs_human"},
      {"local delivery: only a failed head pipeline blocks, then the stamp",
       [](auto& e) {
         // Local delivery replaces the green pipeline with a verify stamp, yet a failed pipeline
         // of the head still blocks. Both problems are listed, the pipeline first.
         e.local_delivery = true;
         e.pipeline_status = "failed";
         e.verify_problem = "no valid local verify stamp";
       },
       {R::pipeline_not_green("failed"), R::no_verify_stamp("no valid local verify stamp")}, 0, "needs_human"},
      {"local delivery with a running pipeline and a stamp",
       [](auto& e) {
         // The counterpart without local delivery, a running pipeline, is refused above; here it
         // does not matter because no verify problem is set.
         e.local_delivery = true;
         e.pipeline_status = "running";
       },
       {}, 0, "eligible"},
      {"behind main", [](auto& e) { e.behind = 3; }, {R::behind_main(3)}, 0, "needs_human"},
      {"behind unknown under merge commits",
       [](auto& e) {
         // How far the branch is behind matters when main must be reached without a merge commit.
         // With merge commits the unknown value gives no reason, unlike in the empty evidence.
         e.behind.reset();
         e.merges_with_merge_commits = true;
       },
       {}, 0, "eligible"},
      {"no-review: one request for changes per vote",
       [](auto& e) {
         // Reasons are not merged per vendor: two requests from openai give two equal entries,
         // with or without a lens. Skipping reviews removes the need for approvals but not the
         // effect of a request for changes.
         e.no_review = true;
         e.votes = {{"openai", std::nullopt, std::nullopt, 1, Verdict::kChanges, std::nullopt},
                    {"openai", std::nullopt, std::nullopt, 2, Verdict::kChanges, Lens::kGeneral},
                    {"google", std::nullopt, std::nullopt, 3, Verdict::kApprove, std::nullopt}};
       },
       {R::of_vendor(Kind::kChangesRequested, "openai"), R::of_vendor(Kind::kChangesRequested, "openai")}, 0,
       "needs_human", {"alpha-no-review: no agent review required"}},
      {"tier 1 with two approvals of one vendor",
       [](auto& e) {
         // A lab/ file makes this tier 1, which needs a check job and approvals from two vendors.
         // Two models of openai on two lenses still count as one, hence 1 of 2.
         e.changes = {{"lab/tool.py", 5, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         e.votes = {vote("openai", "gpt-5", Verdict::kApprove, Lens::kGeneral),
                    vote("openai", "o3", Verdict::kApprove, Lens::kSecurityScope)};
       },
       {R::missing_review(1, 2)}, 1, "needs_human"},
      {"the author's own vendor does not count without the same-vendor policy",
       [](auto& e) { e.votes.push_back(vote("anthropic", "sonnet", Verdict::kApprove, Lens::kGeneral)); },
       {R::of_vendor(Kind::kSameVendor, "anthropic")}, 0, "needs_human"},
      {"same-vendor policy: the author's model is not named once two others approved",
       [](auto& e) {
         // The author's own model cannot count, but openai and google already give the 2 approvals
         // tier 1 needs, so the vote is passed over without a reason.
         e.same_vendor_admitted = true;
         e.changes = {{"lab/tool.py", 5, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         e.votes.push_back(vote("anthropic", "opus", Verdict::kApprove, Lens::kGeneral,
                                std::vector<std::string>{"anthropic"}));
       },
       {}, 1, "eligible"},
      {"same-vendor policy: with one other approval the author's model is named",
       [](auto& e) {
         // Now openai alone counts, 1 of 2, and the vote that could not fill the gap is named
         // before the shortage itself.
         e.same_vendor_admitted = true;
         e.changes = {{"lab/tool.py", 5, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         e.votes = {vote("openai", "gpt-5", Verdict::kApprove, Lens::kGeneral),
                    vote("anthropic", "opus", Verdict::kApprove, Lens::kGeneral, std::vector<std::string>{"anthropic"})};
       },
       {R::of_vendor(Kind::kSameVendorSameModel, "anthropic"), R::missing_review(1, 2)}, 1, "needs_human"},
      {"a request for changes beside approvals",
       [](auto& e) { e.votes.push_back(vote("google", "gemini-2.5", Verdict::kChanges, Lens::kGeneral)); },
       {R::of_vendor(Kind::kChangesRequested, "google")}, 0, "needs_human"},
      {"no approval at all", [](auto& e) { e.votes.clear(); }, {R::missing_review(0, 1)}, 0, "needs_human"},
      {"held", [](auto& e) { e.held = true; }, {R::plain(Kind::kHeld)}, 0, "held"},
      {"a tier label raises the tier, never lowers it",
       [](auto& e) {
         // The path alone gives tier 2, and the label of 1 leaves it there: the higher of the two
         // wins.
         e.changes = {{"infra/main.tf", 10, 0, 0, false, false}};
         e.tier_label = 1;
         e.head_jobs = jobs({{"check", "success"}});
       },
       {}, 2, "eligible"},
      {"a label above 3 reads 3",
       [](auto& e) {
         // Values above 3 are capped. The check job is needed because the label lifts the docs
         // change out of tier 0, and zero veto hours remove the wait that tier 3 would bring.
         e.tier_label = 9;
         e.veto_hours = 0;
         e.head_jobs = jobs({{"check", "success"}});
       },
       {}, 3, "eligible"},
      {"a manifest raises the tier; tier 3 without protected paths and no veto hours",
       [](auto& e) {
         // The changed manifest lifts the path's tier 2 to 3. With zero hours there is no window
         // to pass, so no rule about a passed window is recorded either.
         e.changes = {{"infra/main.tf", 10, 0, 0, false, false}};
         e.manifest_changed = true;
         e.veto_hours = 0;
         e.head_jobs = jobs({{"check", "success"}});
       },
       {}, 3, "eligible"},
      {"tier 3 waits for the veto window, its start unknown",
       [](auto& e) {
         // No veto start is set, so the remaining time is unknown and the reason carries no
         // number; an unknown start counts as still waiting.
         e.changes = {{"infra/main.tf", 10, 0, 0, false, false}};
         e.manifest_changed = true;
         e.head_jobs = jobs({{"check", "success"}});
       },
       {R::veto_window(2, std::nullopt)}, 3, "veto_window"},
      {"a protected path 7,199 s into the veto window",
       [](auto& e) {
         e.changes = {{"infra/check/run.sh", 10, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         // The window is 2 h, or 7,200 s, so one second is left: 7,200 - 7,199 = 1.
         e.veto_start = kNow - 7199;
       },
       {R::veto_window(2, 1)}, 3, "veto_window"},
      {"a protected path 7,200 s after the veto start",
       [](auto& e) {
         e.changes = {{"infra/check/run.sh", 10, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         // Exactly 7,200 s is enough, which fixes the boundary as inclusive. The passed window is
         // recorded as a rule that names the path.
         e.veto_start = kNow - 7200;
       },
       {}, 3, "eligible",
       {"veto window passed: protected path infra/check/run.sh, 2 h since the later of the last approval and the "
        "pipeline's end, no `agent::hold`"}},
      {"a protected path with one lens approving",
       [](auto& e) {
         e.changes = {{"infra/check/run.sh", 10, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         // Two vendors approve, but both on the general lens, so the security lens is missing.
         e.votes = {vote("openai", "gpt-5", Verdict::kApprove, Lens::kGeneral),
                    vote("google", "gemini-2.5", Verdict::kApprove, Lens::kGeneral)};
         // 9,000 s is past the 7,200 s window, which leaves the missing lens as the sole reason.
         e.veto_start = kNow - 9000;
       },
       {R::of_path(Kind::kProtectedNeedsLenses, "infra/check/run.sh")}, 3, "needs_human"},
      {"no-review: a protected path meets only the veto window",
       [](auto& e) {
         e.no_review = true;
         // Without reviews the lens requirement falls away and the window remains. Its rule text
         // then counts from the pipeline's end, as there is no approval to count from.
         e.votes.clear();
         e.changes = {{"infra/check/run.sh", 10, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         e.veto_start = kNow - 7200;
       },
       {}, 3, "eligible",
       {"alpha-no-review: no agent review required",
        "veto window passed: protected path infra/check/run.sh, 2 h since the head pipeline ended (no-review), no "
        "`agent::hold`"}},
      {"a veto start at the end of time does not wrap",
       [](auto& e) {
         e.changes = {{"infra/check/run.sh", 10, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         // Adding 7,200 s to this start would wrap to 7,189, a time long past, and the window
         // would look over. The expected remainder is measured to the largest value instead, so
         // the change keeps waiting.
         e.veto_start = UINT64_MAX - 10;
       },
       {R::veto_window(2, UINT64_MAX - kNow)}, 3, "veto_window"},
      {"a person-only path",
       [](auto& e) {
         // Approvals on both lenses and zero veto hours do not open this path; it is left to a
         // person, unlike the protected path above.
         e.changes = {{"infra/secrets/db.yaml", 1, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
         e.veto_hours = 0;
       },
       {R::of_path(Kind::kProtectedPath, "infra/secrets/db.yaml")}, 3, "needs_human"},
      {"six paths outside the owner area",
       [](auto& e) {
         e.owner_prefixes = std::vector<std::string>{"lab/"};
         e.changes.clear();
         // Makes infra/a to infra/f. The message counts all six but names the first three, which
         // keeps it short for large changes.
         for (char c = 'a'; c <= 'f'; ++c) e.changes.push_back({std::string("infra/") + c, 1, 0, 0, false, false});
         e.head_jobs = jobs({{"check", "success"}});
       },
       {R::out_of_scope("6 changed path(s) outside the owner area (infra/a, infra/b, infra/c)")}, 2, "needs_human"},
      {"no owner label and a description that does not close the issue",
       [](auto& e) {
         // A missing owner label and a description that does not close the issue are separate
         // findings, so two scope reasons are expected in this order.
         e.owner_prefixes.reset();
         e.closes_issue = false;
         e.changes = {{"lab/tool.py", 5, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
       },
       {R::out_of_scope("the issue has no owner:: label, so its area is unknown"),
        R::out_of_scope("the merge request's description does not close the issue")},
       1, "needs_human"},
      {"tier 1 without a check job result",
       [](auto& e) { e.changes = {{"lab/tool.py", 5, 0, 0, false, false}}; }, {R::check_not_green(std::nullopt)}, 1,
       "needs_human"},
      {"a critical core source without its mutants job",
       [](auto& e) {
         // The Rust source needs portal-mutants, which has no result. The failed
         // portal-web-mutants job gives no reason because no web source changed.
         e.changes = {{"portal/api/src/auth.rs", 5, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}, {"portal-web-mutants", "failed"}});
       },
       {R::mutants_not_green("portal-mutants", std::nullopt)}, 1, "needs_human"},
      {"local delivery with a critical core source runs no mutants",
       [](auto& e) {
         // No job results are set at all, so this also shows that local delivery asks for neither
         // the check job nor a mutants job.
         e.local_delivery = true;
         e.changes = {{"portal/api/src/auth.rs", 5, 0, 0, false, false}};
       },
       {}, 1, "eligible"},
      {"both lenses and green checks extend the size limit",
       [](auto& e) { e.changes = {{"lab/scenarios/big.yaml", 600, 0, 0, false, false}}; }, {}, 0, "eligible",
       {"size extension: 600 review lines (limit 400, up to 1000) with both review lenses approving the head, a green "
        "pipeline and green mutation jobs"}},
      {"over the big limit even with both lenses",
       [](auto& e) { e.changes = {{"lab/scenarios/big.yaml", 1200, 0, 0, false, false}}; },
       {R::too_large(1200, 400, 1000, {1200, 0, 0, 0, 0})}, 0, "needs_human"},
      {"an extended limit below the limit extends nothing and is not the refusal's ceiling",
       [](auto& e) {
         // The ceiling is the larger of the two limits, here 400 and not 300. The refusal reports
         // that value, since 600 lines would be refused under either.
         e.big_limit = 300;
         e.changes = {{"lab/scenarios/big.yaml", 600, 0, 0, false, false}};
       },
       {R::too_large(600, 400, 400, {600, 0, 0, 0, 0})}, 0, "needs_human"},
      {"a red pipeline takes the size extension away",
       [](auto& e) {
         // 600 lines lie between 400 and 1,000, where the extension depends on a green pipeline.
         // Losing it adds a second reason after the pipeline's own.
         e.changes = {{"lab/scenarios/big.yaml", 600, 0, 0, false, false}};
         e.pipeline_status = "failed";
       },
       {R::pipeline_not_green("failed"), R::too_large(600, 400, 1000, {600, 0, 0, 0, 0})}, 0, "needs_human"},
      {"no-review makes every change over the limit too large",
       [](auto& e) { e.no_review = true; e.votes.clear(); e.changes = {{"lab/scenarios/big.yaml", 600, 0, 0, false, false}}; },
       {R::too_large(600, 400, 1000, {600, 0, 0, 0, 0})}, 0, "needs_human", {"alpha-no-review: no agent review required"}},
      {"a tier above the policy's", [](auto& e) { e.max_tier = 0; e.changes = {{"lab/a.py", 1, 0, 0, false, false}};
         // The green check leaves the tier as the one obstacle: a lab/ file is tier 1 and the
         // policy stops at 0.
         e.head_jobs = jobs({{"check", "success"}}); },
       {R::tier_not_enabled(1)}, 1, "needs_human"},
      {"review mode without an author vendor",
       [](auto& e) {
         e.no_review = false;
         // Two approvals are present, but without the author's vendor it cannot be told whether
         // they come from someone else, so no shortage is reported, just the unknown author.
         e.author_vendor.reset();
       },
       {R::plain(Kind::kAuthorUnknown)}, 0, "needs_human"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one case's changes out of the next, so cases can be added or
    // reordered freely.
    MergeRequestEvidence evidence = green();
    c.change(evidence);
    const GateEvaluation evaluation = evaluate_gate_rules(evidence);
    // Comparing the code texts first gives a short, readable failure; the next check also compares
    // the values the reasons carry, such as seconds or line counts.
    EXPECT_EQ(reason_code_texts(evaluation.reasons), reason_code_texts(c.reasons));
    EXPECT_EQ(evaluation.reasons, c.reasons);
    EXPECT_EQ(evaluation.tier, c.tier);
    EXPECT_EQ(evaluation.eligible, c.reasons.empty());
    // The word depends on which reasons are present: a sole veto reason gives "veto_window", a
    // hold "held", and the other refusals here "needs_human".
    EXPECT_EQ(gate_decision_word(evaluation.eligible, evaluation.reasons), c.word);
    EXPECT_EQ(evaluation.rules, c.rules);
  }
}

TEST(GateRules, ReviewEvidenceSaysWhichReviewCounted) {
  MergeRequestEvidence evidence = green();
  EXPECT_EQ(evaluate_gate_rules(evidence).review_evidence, "other-vendor");
  evidence.same_vendor_admitted = true;
  // One approval by the author's vendor with another model, sonnet against opus, is enough for
  // this tier-0 change once the policy admits it.
  evidence.votes = {vote("anthropic", "sonnet", Verdict::kApprove, Lens::kGeneral, std::vector<std::string>{})};
  const auto same = evaluate_gate_rules(evidence);
  EXPECT_EQ(same.review_evidence, "same-vendor");
  // Whole votes are compared, note numbers included, so the vote must be passed through unchanged.
  EXPECT_EQ(same.counted, evidence.votes);
  // The vote stays in the evidence, yet it must no longer count: skipping reviews takes precedence
  // over the same-vendor policy.
  evidence.no_review = true;
  const auto none = evaluate_gate_rules(evidence);
  EXPECT_EQ(none.review_evidence, "no-review");
  EXPECT_TRUE(none.counted.empty());
}

TEST(GateRules, TierEvidenceNamesChecksMutationAndScope) {
  // The expected evidence is written by position: required, check, mutants, web mutants, mutation,
  // deferred files, scope, files without mutation coverage. Reordering the fields of TierEvidence
  // would silently shift these values where the types allow it.
  struct Case {
    std::string name;
    std::function<void(MergeRequestEvidence&)> change;
    TierEvidence evidence;
  } cases[] = {
      {"tier 0 keeps the defaults", [](auto&) {}, {}},
      {"a tier-1 file without mutation coverage",
       [](auto& e) {
         // Mutation reads "none" because no changed file has coverage, and the file is listed as
         // the last value.
         e.changes = {{"lab/tool.py", 5, 0, 0, false, false}};
         e.head_jobs = jobs({{"check", "success"}});
       },
       {true, "success", std::nullopt, std::nullopt, "none", {}, "ok", {"lab/tool.py"}}},
      {"portal source outside the critical paths is deferred",
       [](auto& e) {
         e.changes = {{"portal/api/src/other.rs", 5, 0, 0, false, false}, {"portal/web/src/app.ts", 1, 0, 0, false, false}};
         // The failed check is recorded as it stands; this evidence describes the state and does
         // not decide on it.
         e.head_jobs = jobs({{"check", "failed"}});
       },
       {true, "failed", std::nullopt, std::nullopt, "deferred", {"portal/api/src/other.rs", "portal/web/src/app.ts"},
        "ok", {}}},
      {"a critical source with green mutants and a deferred one",
       [](auto& e) {
         e.changes = {{"portal/api/src/auth.rs", 5, 0, 0, false, false},
                      {"portal/api/src/other.rs", 5, 0, 0, false, false}};
         // Green mutants cover auth.rs, while other.rs is put off, so the result is "partial" and
         // not a full pass.
         e.head_jobs = jobs({{"check", "success"}, {"portal-mutants", "success"}});
       },
       {true, "success", "success", std::nullopt, "partial", {"portal/api/src/other.rs"}, "ok", {}}},
      {"a critical source whose mutants failed",
       [](auto& e) {
         e.changes = {{"portal/api/src/auth.rs", 5, 0, 0, false, false}};
         // A failed job and an absent result differ in the mutants value, but failure still leaves
         // the mutation evidence "missing".
         e.head_jobs = jobs({{"check", "success"}, {"portal-mutants", "failed"}});
       },
       {true, "success", "failed", std::nullopt, "missing", {}, "ok", {}}},
      {"local delivery: the stamp is the check, mutation not run",
       [](auto& e) {
         // With no verify problem the stamp stands in for the check job. The critical source would
         // need mutants elsewhere; here mutation reads "not_run".
         e.local_delivery = true;
         e.changes = {{"portal/api/src/auth.rs", 5, 0, 0, false, false}};
       },
       {true, "local_verify", std::nullopt, std::nullopt, "not_run", {}, "ok", {}}},
      {"local delivery without a stamp has no check",
       [](auto& e) {
         e.local_delivery = true;
         // A verify problem leaves the check empty. Mutation is "none" rather than "not_run",
         // because the lab/ file has no coverage to run in the first place.
         e.verify_problem = "no stamp";
         e.owner_prefixes = std::vector<std::string>{"docs/"};
         e.changes = {{"lab/tool.py", 5, 0, 0, false, false}};
       },
       {true, std::nullopt, std::nullopt, std::nullopt, "none", {}, "out_of_scope", {"lab/tool.py"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeRequestEvidence evidence = green();
    c.change(evidence);
    EXPECT_EQ(evaluate_gate_rules(evidence).tier_evidence, c.evidence);
  }
}

TEST(GateRules, EvidenceRendersWithNullsAndSortedMembers) {
  GateEvaluation evaluation;
  // The first vote lacks both model and lens, which must appear as null members and not be left
  // out.
  evaluation.counted = {{"openai", std::nullopt, std::nullopt, 4, Verdict::kApprove, std::nullopt},
                        {"google", "gemini-2.5", std::nullopt, 5, Verdict::kApprove, Lens::kSecurityScope}};
  evaluation.tier = 1;
  evaluation.rules = {"a rule"};
  // Set inside the tier evidence but expected at the top level of the rendered object.
  evaluation.tier_evidence.no_mutation_files = {"lab/a.py"};
  const auto json = review_evidence_json(evaluation);
  // An exact text comparison works because nlohmann::json keeps object members sorted by name,
  // whatever order they were added in.
  EXPECT_EQ(json.dump(),
            R"({"counted":[{"lens":null,"model":null,"vendor":"openai"},{"lens":"security-scope","model":"gemini-2.5",)"
            R"("vendor":"google"}],"no_mutation_files":["lab/a.py"],"review_evidence":"other-vendor","rules":["a rule"],)"
            R"("tier":1,"tier_evidence":{"check":null,"deferred":[],"mutants":null,"mutation":"not_applicable",)"
            R"("required":false,"scope":"ok","web_mutants":null}})");
  // With neither model nor lens the key is the bare vendor, while the label fills both places with
  // "?".
  EXPECT_EQ(reviewer_key(evaluation.counted[0]), "openai");
  EXPECT_EQ(counted_reviewer_label(evaluation.counted[0]), "openai ? ?");
  const ReviewVote security{"openai", std::nullopt, std::nullopt, 6, Verdict::kApprove, Lens::kSecurityScope};
  // Once a lens is known, "?" holds the model's place, so a lens cannot be read as a model.
  EXPECT_EQ(reviewer_key(security), "openai ? security-scope");
  // No reviewers must give an empty array; a default JSON value would render as null.
  EXPECT_EQ(counted_reviewers_json({}), nlohmann::json::array());
}

// The two classes do not cover everything: auth.rs is in neither because its mutants job must run
// now, and tests, type declarations, the README and infra files are in neither because they need
// no mutation evidence.
TEST(GateRules, MutationPathClasses) {
  struct Case {
    std::string path;
    bool deferred;
    bool no_mutation;
  } cases[] = {
      {"portal/api/src/other.rs", true, false},  {"portal/api/src/auth.rs", false, false},
      {"portal/web/src/app.ts", true, false},    {"portal/web/src/app.test.ts", false, false},
      {"portal/web/x.test.ts", false, false},    {"portal/web/types.d.ts", false, false},
      {"portal/README.md", false, false},        {"lab/tool.py", false, true},
      {"infra/main.tf", false, false},           {"portal/devkit/src/a.rs", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_deferred_mutation_path(c.path), c.deferred);
    EXPECT_EQ(is_no_mutation_path(c.path), c.no_mutation);
  }
}

}  // namespace
}  // namespace tavrel
