/*
 * Turns the facts gathered about one merge request into a tier, a list of blocking reasons and a
 * list of rule texts, and renders part of the result as JSON. evaluate_gate_rules fixes the tier
 * first, because it sets how many approvals are needed and which size limit applies, then hands
 * one shared reasons list to the helper rules, which append to it. Their order matters:
 * review_rule supplies the counted votes that the lens test reads, and the green-checks test reads
 * reasons already collected. The size and protected-path rules depend on both and so come later. A
 * merge request is eligible only if the list ends up empty.
 */
#include "cli/src/issues/gate/gate_rules.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cli/src/base/text/words.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"

namespace tavrel {
namespace {

using Kind = GateReasonKind;

// Linear search before the append, so a repeated reason keeps its first position. Used where
// several votes can lead to the same reason.
void add_once(std::vector<GateReason>& reasons, GateReason reason) {
  if (!reasons_contain(reason, reasons)) reasons.push_back(std::move(reason));
}

bool is_portal_core_source(std::string_view path) {
  if (!path.ends_with(".rs")) return false;
  if (path.size() > 10 && (path.starts_with("portal/api/") || path.starts_with("portal/cli/"))) return true;
  return path.size() > 13 && path.starts_with("portal/devkit/");
}

// Empty both when the job list is absent and when the list lacks this job. Callers compare the
// result with "success", which an empty optional never equals, so both cases count as not green.
std::optional<std::string> job_status(const MergeRequestEvidence& evidence, const std::string& name) {
  if (!evidence.head_jobs) return std::nullopt;
  const auto found = evidence.head_jobs->find(name);
  if (found == evidence.head_jobs->end()) return std::nullopt;
  return found->second;
}

// The changed paths in change order, each once.
std::vector<std::string> changed_paths(const std::vector<ChangedFile>& changes) {
  std::vector<std::string> paths;
  // The views point into `changes`, which outlives the set. Views of the strings in `paths` would
  // break when that vector grows and moves its elements.
  std::set<std::string_view> seen;
  for (const auto& file : changes)
    if (seen.insert(file.path).second) paths.push_back(file.path);
  return paths;
}

// Needs a successful pipeline on the head itself, which requires both shas to be known and equal.
// For local delivery the verify result takes that place: a missing, running or foreign pipeline is
// tolerated there, and only a failed one on the head still blocks.
void pipeline_rule(const MergeRequestEvidence& e, std::vector<GateReason>& reasons) {
  const bool is_head = e.head_sha && e.pipeline_sha && *e.head_sha == *e.pipeline_sha;
  if (e.local_delivery) {
    if (is_head && e.pipeline_status == "failed") reasons.push_back(GateReason::pipeline_not_green("failed"));
    if (e.verify_problem) reasons.push_back(GateReason::no_verify_stamp(*e.verify_problem));
    return;
  }
  if (is_head && e.pipeline_status == "success") return;
  // A status of another commit's pipeline says nothing about the head.
  reasons.push_back(
      GateReason::pipeline_not_green(!e.pipeline_sha || is_head ? e.pipeline_status : std::nullopt));
}

// kOtherVendorAvailable leaves the switch for the final return, since its reason names the other
// vendors instead of the voter's own.
GateReason uncounted_reason(const UncountedVote& uncounted) {
  switch (uncounted.reason) {
    case UncountedReason::kSameVendor: return GateReason::of_vendor(Kind::kSameVendor, uncounted.vote.vendor);
    case UncountedReason::kSameModel: return GateReason::of_vendor(Kind::kSameVendorSameModel, uncounted.vote.vendor);
    case UncountedReason::kNotAllowed: return GateReason::of_vendor(Kind::kSameVendorNotAllowed, uncounted.vote.vendor);
    case UncountedReason::kOtherVendorAvailable: break;
  }
  return GateReason::other_vendor_was_available(uncounted.other_vendors);
}

// Leaves `counted` empty on both early returns, so the caller then finds neither lens present.
// `need` comes from the tier.
void review_rule(const MergeRequestEvidence& e, std::uint64_t need, std::vector<GateReason>& reasons,
                 std::vector<ReviewVote>& counted) {
  // Without required reviews no approval is counted, yet a vote asking for changes still blocks.
  if (e.no_review) {
    for (const auto& vote : e.votes)
      if (vote.verdict == Verdict::kChanges) reasons.push_back(GateReason::of_vendor(Kind::kChangesRequested, vote.vendor));
    return;
  }
  // Votes are judged against the author's vendor, so without it none can be tallied and this one
  // reason stands for the whole review.
  if (!e.author_vendor) {
    reasons.push_back(GateReason::plain(Kind::kAuthorUnknown));
    return;
  }
  VoteTally tally = tally_votes(e.votes, e.author_vendor, e.author_model, e.same_vendor_admitted);
  const std::uint64_t have = tally.approvals.size();
  for (const auto& uncounted : tally.not_counted) {
    // Another model of the author's vendor is only worth naming while it could still matter.
    if (uncounted.reason == UncountedReason::kSameModel && have >= need) continue;
    add_once(reasons, uncounted_reason(uncounted));
  }
  for (const auto& vote : tally.changes) add_once(reasons, GateReason::of_vendor(Kind::kChangesRequested, vote.vendor));
  // With need 2 and one counted approval this reports 1 of 2. Change requests above block
  // independently, even when enough approvals exist.
  if (have < need) add_once(reasons, GateReason::missing_review(have, need));
  counted = std::move(tally.approvals);
}

// Runs for tier 1 and up only, so a tier 0 change is not tested for its check job, its owner area
// or closing the issue.
void tier_evidence_rule(const MergeRequestEvidence& e, const std::vector<std::string>& paths, TierEvidence& tier,
                        std::vector<GateReason>& reasons) {
  if (e.local_delivery) {
    // A verify problem leaves the check empty without a second reason here, as pipeline_rule has
    // already reported it.
    if (!e.verify_problem) tier.check = "local_verify";
  } else {
    tier.check = job_status(e, "check");
    if (tier.check != "success") reasons.push_back(GateReason::check_not_green(tier.check));
  }
  bool critical_core = false;
  bool critical_web = false;
  for (const auto& path : paths) {
    // A critical path that is neither portal core nor web source sets neither flag, and so asks
    // for no mutation job.
    if (is_critical_path(path)) {
      if (is_portal_core_source(path)) critical_core = true;
      if (is_web_source_path(path)) critical_web = true;
    }
    if (is_deferred_mutation_path(path)) tier.deferred.push_back(path);
    if (is_no_mutation_path(path)) tier.no_mutation_files.push_back(path);
  }
  // Without critical source a deferred file outweighs a no-mutation file: one of each gives
  // "deferred". With critical source, either kind lowers "tested" to "partial", and local delivery
  // gives "not_run" with no reason added.
  if (!critical_core && !critical_web)
    tier.mutation = !tier.deferred.empty() ? "deferred" : !tier.no_mutation_files.empty() ? "none" : "not_applicable";
  else if (e.local_delivery)
    tier.mutation = "not_run";
  else
    tier.mutation = tier.no_mutation_files.empty() && tier.deferred.empty() ? "tested" : "partial";
  // Both job statuses are recorded whenever known, but a job can block only if its own kind of
  // critical source changed.
  if (!e.local_delivery) {
    tier.mutants = job_status(e, "portal-mutants");
    tier.web_mutants = job_status(e, "portal-web-mutants");
    // Pointers to the tier's fields, in the same order as `names` below; the loop pairs the two
    // arrays by index.
    const std::pair<bool, const std::optional<std::string>*> jobs[] = {{critical_core, &tier.mutants},
                                                                       {critical_web, &tier.web_mutants}};
    const char* names[] = {"portal-mutants", "portal-web-mutants"};
    for (std::size_t i = 0; i < 2; ++i) {
      if (!jobs[i].first || *jobs[i].second == "success") continue;
      reasons.push_back(GateReason::mutants_not_green(names[i], *jobs[i].second));
      // Overrides the "tested" or "partial" chosen above, because a required job did not succeed.
      tier.mutation = "missing";
    }
  }
  // An absent prefix list means the area is unknown. A present but empty list matches no path, so
  // every changed path counts as outside.
  if (!e.owner_prefixes) {
    reasons.push_back(GateReason::out_of_scope("the issue has no owner:: label, so its area is unknown"));
  } else {
    std::vector<std::string> outside;
    for (const auto& path : paths) {
      const bool inside = std::any_of(e.owner_prefixes->begin(), e.owner_prefixes->end(),
                                      [&](const std::string& prefix) { return path.starts_with(prefix); });
      if (!inside) outside.push_back(path);
    }
    if (!outside.empty()) {
      // The text gives the full count but names at most three paths: five outside paths read as "5
      // changed path(s)" followed by the first three.
      const std::vector<std::string> first(outside.begin(), outside.begin() + std::min<std::size_t>(3, outside.size()));
      reasons.push_back(GateReason::out_of_scope(
          fmt::format("{} changed path(s) outside the owner area ({})", outside.size(), join_texts(first, ", "))));
    }
  }
  if (!e.closes_issue)
    reasons.push_back(GateReason::out_of_scope("the merge request's description does not close the issue"));
  // Derived from the reasons, so it covers an unknown area, outside paths and an issue left open
  // alike. It has to follow all three tests.
  tier.scope = std::any_of(reasons.begin(), reasons.end(),
                           [](const GateReason& r) { return r.kind == Kind::kOutOfScope; })
                   ? "out_of_scope"
                   : "ok";
  tier.required = true;
}

// Person-only paths block whatever the reviews say. Protected paths need both lenses unless
// reviews are waived, and while lenses are missing the function returns before the veto window is
// looked at.
void protected_rules(const MergeRequestEvidence& e, std::uint8_t tier, bool both_lenses,
                     const std::vector<std::string>& paths, std::vector<GateReason>& reasons,
                     std::vector<std::string>& rules) {
  std::vector<std::string> protected_paths;
  for (const auto& path : paths) {
    const auto risk = classify_repo_path(path);
    if (risk.path_class == PathClass::kPersonOnly) add_once(reasons, GateReason::of_path(Kind::kProtectedPath, path));
    if (risk.path_class == PathClass::kProtected) protected_paths.push_back(path);
  }
  if (!protected_paths.empty() && !both_lenses && !e.no_review) {
    for (const auto& path : protected_paths) add_once(reasons, GateReason::of_path(Kind::kProtectedNeedsLenses, path));
    return;
  }
  // Zero hours switches the window off. Otherwise it applies to tier 3 and to any protected path,
  // whatever its tier.
  if (e.veto_hours == 0 || (tier != 3 && protected_paths.empty())) return;
  if (!e.veto_start) {
    reasons.push_back(GateReason::veto_window(e.veto_hours, std::nullopt));
    return;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Both steps saturate at the maximum instead of wrapping, since a wrapped end would lie in the
  // past and open the window early. With 2 hours and a start of 1000, the span is 7200 and the end
  // 8200.
  const std::uint64_t span = e.veto_hours > kMax / 3600 ? kMax : e.veto_hours * 3600;
  const std::uint64_t end = *e.veto_start > kMax - span ? kMax : *e.veto_start + span;
  // At 8000 with an end of 8200 the reason carries 200 seconds left; at exactly 8200 the window
  // has passed.
  if (e.now < end) {
    reasons.push_back(GateReason::veto_window(e.veto_hours, end - e.now));
    return;
  }
  rules.push_back(fmt::format(
      "veto window passed: {}, {} h since {}, no `agent::hold`",
      protected_paths.empty() ? std::string("tier 3") : "protected path " + join_texts(protected_paths, ", "),
      e.veto_hours,
      e.no_review ? "the head pipeline ended (no-review)" : "the later of the last approval and the pipeline's end"));
}

}  // namespace

// No changes give tier 0. A changed manifest turns 0 into 1 and leaves 3 at 3.
std::uint8_t path_tier(const std::vector<ChangedFile>& changes, bool manifest_changed) {
  std::uint8_t tier = 0;
  for (const auto& file : changes) tier = std::max(tier, classify_repo_path(file.path).tier);
  if (manifest_changed) tier = static_cast<std::uint8_t>(std::min(3, tier + 1));
  return tier;
}

std::uint8_t merge_request_tier(const MergeRequestEvidence& evidence) {
  std::uint8_t tier = path_tier(evidence.changes, evidence.manifest_changed);
  // With a path tier of 2, a label of 1 leaves 2, and a label of 7 is capped and gives 3.
  if (evidence.tier_label) tier = std::max(tier, std::min<std::uint8_t>(*evidence.tier_label, 3));
  return tier;
}

// Critical paths are left out because tier_evidence_rule demands a mutation job for them instead
// of deferring it.
bool is_deferred_mutation_path(std::string_view path) {
  if (!is_portal_core_source(path) && !is_web_source_path(path)) return false;
  return !is_critical_path(path) && classify_repo_path(path).tier != 0;
}

// Cannot overlap with is_deferred_mutation_path, which accepts only the portal core and web
// sources rejected here, so no file lands in both lists.
bool is_no_mutation_path(std::string_view path) {
  if (classify_repo_path(path).tier != 1 || path.ends_with(".md")) return false;
  if (is_portal_core_source(path) || is_web_source_path(path)) return false;
  if (path.size() > 10 && path.starts_with("portal/web/") &&
      (path.ends_with(".test.ts") || path.ends_with(".test.tsx") || path.ends_with(".d.ts")))
    return false;
  return true;
}

// `lenses_and_green` must be worked out after the review, pipeline and job rules have run. At tier
// 2 with the default limits, 200 lines add nothing, 650 pass only with the extension, and 1001 are
// too large either way.
void apply_size_rule(const MergeRequestEvidence& evidence, std::uint8_t tier, bool lenses_and_green,
                     std::vector<GateReason>& reasons, std::vector<std::string>& rules) {
  const ReviewLineCounts counts = count_review_lines(evidence.changes);
  const std::uint64_t lines = review_lines(counts);
  const std::uint64_t limit = tier <= 1 ? evidence.size_limit_low : evidence.size_limit_high;
  // An extended limit below the limit extends nothing.
  const std::uint64_t up_to = std::max(limit, evidence.big_limit);
  if (lines <= limit) return;
  if (lenses_and_green && lines <= up_to) {
    rules.push_back(fmt::format(
        "size extension: {} review lines (limit {}, up to {}) with both review lenses approving the head, a green "
        "pipeline and green mutation jobs",
        lines, limit, up_to));
    return;
  }
  reasons.push_back(GateReason::too_large(lines, limit, up_to, counts));
}

GateEvaluation evaluate_gate_rules(const MergeRequestEvidence& e) {
  GateEvaluation out;
  out.tier = merge_request_tier(e);
  // Tier 0 needs one counted approval, every higher tier two.
  const std::uint64_t need = out.tier == 0 ? 1 : 2;
  const std::vector<std::string> paths = changed_paths(e.changes);
  auto& reasons = out.reasons;

  if (e.kill_switch) reasons.push_back(GateReason::kill_switch(*e.kill_switch));
  if (e.automerge == GateSwitch::kOff) reasons.push_back(GateReason::plain(Kind::kAutomergeOff));
  if (e.automerge == GateSwitch::kUnknown) reasons.push_back(GateReason::plain(Kind::kAutomergeUnknown));
  if (!e.head_sha || e.head_sha->empty()) reasons.push_back(GateReason::plain(Kind::kNoHead));
  if (e.changes.empty()) reasons.push_back(GateReason::plain(Kind::kNoChanges));
  pipeline_rule(e, reasons);
  // How far the branch is behind matters only when merges are not made with merge commits; an
  // unknown distance then blocks like a positive one.
  if (!e.merges_with_merge_commits) {
    if (!e.behind)
      reasons.push_back(GateReason::plain(Kind::kBehindUnknown));
    else if (*e.behind > 0)
      reasons.push_back(GateReason::behind_main(*e.behind));
  }
  review_rule(e, need, reasons, out.counted);
  if (out.tier >= 1) tier_evidence_rule(e, paths, out.tier_evidence, reasons);
  if (e.held) reasons.push_back(GateReason::plain(Kind::kHeld));

  // Only counted approvals can supply a lens, so a vote the tally rejected does not help here.
  const bool general = std::any_of(out.counted.begin(), out.counted.end(),
                                   [](const ReviewVote& v) { return v.lens == Lens::kGeneral; });
  const bool security = std::any_of(out.counted.begin(), out.counted.end(),
                                    [](const ReviewVote& v) { return v.lens == Lens::kSecurityScope; });
  const bool both_lenses = general && security;
  // Reads the reasons collected so far, so pipeline_rule and tier_evidence_rule must come before
  // it. A new kind of check failure has to be listed here too, or it would not stop the size
  // extension.
  const bool checks_green = std::none_of(reasons.begin(), reasons.end(), [](const GateReason& r) {
    return r.kind == Kind::kPipelineNotGreen || r.kind == Kind::kNoVerifyStamp || r.kind == Kind::kCheckNotGreen ||
           r.kind == Kind::kMutantsNotGreen;
  });
  if (e.no_review) out.rules.emplace_back("alpha-no-review: no agent review required");
  // Under no_review no vote is counted, so the lens condition is false and the plain size limit
  // holds without extension.
  apply_size_rule(e, out.tier, checks_green && both_lenses, reasons, out.rules);
  protected_rules(e, out.tier, both_lenses, paths, reasons, out.rules);
  if (out.tier > e.max_tier) reasons.push_back(GateReason::tier_not_enabled(out.tier));

  // A single counted vote from the author's own vendor is enough to mark the whole evidence
  // "same-vendor".
  if (e.no_review)
    out.review_evidence = "no-review";
  else if (std::any_of(out.counted.begin(), out.counted.end(),
                       [&](const ReviewVote& v) { return e.author_vendor && v.vendor == *e.author_vendor; }))
    out.review_evidence = "same-vendor";
  // Has to stay after the last rule, because a reason added later would not be reflected.
  out.eligible = reasons.empty();
  return out;
}

std::string counted_reviewer_label(const ReviewVote& vote) {
  const std::string_view lens = vote.lens ? lens_name(*vote.lens) : "?";
  return fmt::format("{} {} {}", vote.vendor, vote.model.value_or("?"), lens);
}

// The short form needs both model and lens to be absent. If just one is missing, the key keeps
// three parts with "?" in the gap.
std::string reviewer_key(const ReviewVote& vote) {
  if (!vote.model && !vote.lens) return vote.vendor;
  return counted_reviewer_label(vote);
}

namespace {
nlohmann::json lens_json(const std::optional<Lens>& lens) {
  return lens ? nlohmann::json(lens_name(*lens)) : nlohmann::json(nullptr);
}
nlohmann::json rules_text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json counted_reviewers_json(const std::vector<ReviewVote>& votes) {
  // Starts as an explicit array so that no votes yield [] and not null, which a
  // default-constructed value would be.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& vote : votes)
    out.push_back({{"vendor", vote.vendor}, {"model", rules_text_or_null(vote.model)}, {"lens", lens_json(vote.lens)}});
  return out;
}

// Leaves out no_mutation_files, which review_evidence_json places at its own top level.
nlohmann::json tier_evidence_json(const TierEvidence& t) {
  return {{"required", t.required},     {"check", rules_text_or_null(t.check)},
          {"mutants", rules_text_or_null(t.mutants)}, {"web_mutants", rules_text_or_null(t.web_mutants)},
          {"mutation", t.mutation},     {"deferred", t.deferred},
          {"scope", t.scope}};
}

// Carries neither the reasons nor the eligible flag; a caller that needs them must read them from
// the evaluation.
nlohmann::json review_evidence_json(const GateEvaluation& evaluation) {
  return {{"review_evidence", evaluation.review_evidence},
          {"counted", counted_reviewers_json(evaluation.counted)},
          {"tier", evaluation.tier},
          {"tier_evidence", tier_evidence_json(evaluation.tier_evidence)},
          {"no_mutation_files", evaluation.tier_evidence.no_mutation_files},
          {"rules", evaluation.rules}};
}

}  // namespace tavrel
