#pragma once
// The merge gate's rules: from everything gathered about one merge request, every reason that
// stops an automatic merge in a fixed order, the tier with its evidence, the rule texts that
// explain a weaker or later merge, and the review evidence. Pure: the same evidence always gives
// the same evaluation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_changes.hpp"
#include "cli/src/issues/gate/gate_reasons.hpp"
#include "cli/src/issues/review/issues_review.hpp"

namespace tavrel {

/// A switch of the gate that a pass may not be able to read: automatic merging, incident intake.
enum class GateSwitch : std::uint8_t { kOn, kOff, kUnknown };

/// What the assessment gathered about one merge request, as the rules read it.
struct MergeRequestEvidence {
  std::optional<std::uint64_t> behind;
  std::optional<std::map<std::string, std::string>> head_jobs;
  std::optional<std::uint64_t> veto_start;
  std::vector<ChangedFile> changes;
  std::vector<ReviewVote> votes;
  std::optional<std::string> head_sha;
  std::optional<std::string> pipeline_status;
  std::optional<std::string> pipeline_sha;
  std::optional<std::string> verify_problem;
  std::optional<std::string> verify_evidence;
  std::optional<std::string> author_vendor;
  std::optional<std::string> author_model;
  std::optional<std::vector<std::string>> owner_prefixes;
  std::optional<std::string> kill_switch;
  std::uint64_t veto_hours = 2;
  std::uint64_t size_limit_low = 400;   ///< tiers 0 and 1
  std::uint64_t size_limit_high = 200;  ///< tiers 2 and 3
  std::uint64_t big_limit = 1000;
  std::uint64_t now = 0;
  std::optional<std::uint8_t> tier_label;
  bool manifest_changed = false;
  bool local_delivery = false;
  bool merges_with_merge_commits = false;
  bool same_vendor_admitted = false;
  bool no_review = false;
  bool closes_issue = false;
  bool held = false;
  GateSwitch automerge = GateSwitch::kUnknown;
  std::uint8_t max_tier = 0;
};

/// The tier's evidence: checks, mutation testing and scope.
struct TierEvidence {
  bool required = false;
  std::optional<std::string> check;
  std::optional<std::string> mutants;
  std::optional<std::string> web_mutants;
  std::string mutation = "not_applicable";
  std::vector<std::string> deferred;
  std::string scope = "ok";
  std::vector<std::string> no_mutation_files;
  bool operator==(const TierEvidence&) const = default;
};

/// The result of the rules.
struct GateEvaluation {
  std::vector<GateReason> reasons;
  std::vector<ReviewVote> counted;
  TierEvidence tier_evidence;
  std::vector<std::string> rules;
  std::string review_evidence = "other-vendor";
  bool eligible = false;
  std::uint8_t tier = 0;
};

/// The highest path tier of the changes, one more (up to 3) when a dependency manifest changed.
std::uint8_t path_tier(const std::vector<ChangedFile>& changes, bool manifest_changed);

/// `path_tier`, raised to the tier label (capped at 3) when there is one; a label never lowers it.
std::uint8_t merge_request_tier(const MergeRequestEvidence& evidence);

/// Portal core or web source outside the critical paths, and not tier 0.
bool is_deferred_mutation_path(std::string_view path);

/// A tier-1 file that is neither documentation, portal core source, web source nor a web test.
bool is_no_mutation_path(std::string_view path);

/// Adds too_large to `reasons`, or the size-extension text to `rules`, when the review lines of
/// the change pass the tier's limit; nothing at or under it.
void apply_size_rule(const MergeRequestEvidence& evidence, std::uint8_t tier, bool lenses_and_green,
                     std::vector<GateReason>& reasons, std::vector<std::string>& rules);

/// Every rule over `evidence`. Never fails.
GateEvaluation evaluate_gate_rules(const MergeRequestEvidence& evidence);

/// "vendor model lens" with "?" for what is not known.
std::string counted_reviewer_label(const ReviewVote& vote);

/// The reviewer key: `counted_reviewer_label`, or the vendor alone without model and lens.
std::string reviewer_key(const ReviewVote& vote);

/// [{vendor, model, lens}] in order; absent values as null.
nlohmann::json counted_reviewers_json(const std::vector<ReviewVote>& votes);

/// {required, check, mutants, web_mutants, mutation, deferred, scope}.
nlohmann::json tier_evidence_json(const TierEvidence& evidence);

/// {review_evidence, counted, tier, tier_evidence, no_mutation_files, rules}.
nlohmann::json review_evidence_json(const GateEvaluation& evaluation);

}  // namespace tavrel
