#pragma once
// Who reviews a round: the reviewer seats (kind, model, label, lens), the vendor-diversity rule
// with its same-vendor fallback, the reviewer's model, the wait while the other vendors are out of
// quota, and the check of `--reviewer`. The kind-to-vendor map is review_verdicts.hpp's.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/review/review_verdicts.hpp"

namespace tavrel {

/// One reviewer seat of a round.
struct ReviewerSlot {
  std::string kind;
  ModelChoice model;
  std::string label;                 ///< "review" or "review2"
  std::optional<std::string> route;  ///< the route whose model the seat runs
  Lens lens = Lens::kGeneral;
  bool operator==(const ReviewerSlot&) const = default;
};

/// The reviewer policy byte: bit 0 restricts reviewers to usable vendors and allows the
/// same-vendor fallback; 2 means only tier 0 can merge (one reviewer, a kept kind unchanged).
inline constexpr std::uint8_t kPolicyOtherVendor = 0;
inline constexpr std::uint8_t kPolicySameVendorOtherModel = 1;
inline constexpr std::uint8_t kPolicyTierZeroOnly = 2;

/// What one slot set is planned from.
struct SlotPlanInput {
  std::string author_kind;
  std::vector<std::string> manifest_kinds;
  std::vector<std::string> usable_vendors;
  std::optional<std::string> author_model;
  std::optional<std::string> requested_kind;
  std::uint32_t required_approvals = 1;
  std::optional<std::string> requested_model;
  std::uint8_t reviewer_policy = kPolicyOtherVendor;
};

/// Why no slots: the round cannot be planned (blocked), or it waits for quota.
struct PlanRefusal {
  enum class Kind { kBlocked, kWaiting };
  Kind kind = Kind::kBlocked;
  std::string text;
  bool operator==(const PlanRefusal&) const = default;
};

/// True when the reviewer kind has a vendor and the author's kind has none or another.
bool is_other_vendor(std::string_view author_kind, std::string_view reviewer_kind);
/// In vendor order, each vendor with a startable kind and an entry among `credential_vendors`.
std::vector<std::string> usable_review_vendors(const std::vector<std::string>& startable_kinds,
                                               const std::vector<std::string>& credential_vendors);
/// The Claude alias a reviewer runs: never the author's own model, and sonnet beside an opus author.
std::string claude_reviewer_alias(const std::optional<std::string>& requested,
                                  const std::optional<std::string>& author_model);
/// The reviewer's model: codex runs an explicitly requested Codex model, else its own; claude
/// `claude_reviewer_alias`; any other kind "default".
ModelChoice reviewer_model_choice(std::string_view kind, const std::optional<std::string>& requested,
                                  const std::optional<std::string>& author_model);
/// The model family a Claude session transcript names ("claude-opus-4-1" is "claude-opus"), else
/// the text when it is a safe name; none otherwise.
std::optional<std::string> normalize_claude_model(std::string_view text);
/// The reviewer kind: the requested one when it may review and can start here, else the first of
/// codex, gemini, claude, then of the candidates, of another vendor; else the refusal text.
std::expected<std::string, std::string> choose_reviewer_kind(std::string_view author_kind,
                                                             const std::optional<std::string>& requested,
                                                             const std::vector<std::string>& candidates);
/// One or two seats, or the refusal text.
std::expected<std::vector<ReviewerSlot>, std::string> plan_slot_set(const std::optional<std::string>& kept_kind,
                                                                    const SlotPlanInput& input);

/// One agent kind's quota in the pass.
struct KindQuota {
  bool out_of_quota = false;
  std::optional<std::uint64_t> resets_at;  ///< Unix seconds, when known
};

/// The pass's part in planning: the options, the routes, the policy, the quotas, and the usable
/// vendors cached for every issue of the pass (computed at most once, outside the lock).
struct ReviewPlanPass {
  std::optional<std::string> requested_kind;   ///< `--reviewer`; "auto" is none
  std::optional<std::string> requested_model;  ///< `--reviewer-model`
  const Policy* routes = nullptr;
  std::uint8_t reviewer_policy = kPolicyOtherVendor;
  std::map<std::string, KindQuota> quotas;
  std::function<std::vector<std::string>()> compute_usable_vendors;
  std::mutex vendor_lock;
  std::optional<std::vector<std::string>> vendor_cache;
};

/// The part in planning.
struct SlotRoundContext {
  const Env& env;
  std::string author_kind;
  std::optional<std::string> author_model;
  std::uint8_t tier = 0;
  std::vector<std::string> labels;
  std::uint32_t required_approvals = 1;
  std::optional<std::string> kept_kind;
  bool check_vendor_sessions = false;
};

/// The seats and the vendors the reviewers are told were available.
struct SlotPlan {
  std::vector<ReviewerSlot> slots;
  std::vector<std::string> vendors;
  bool operator==(const SlotPlan&) const = default;
};

/// The round's seats: the route's model when one applies, quota first (waiting when only
/// out-of-quota kinds could review), the route's model kept or the plan blocked.
std::expected<SlotPlan, PlanRefusal> plan_reviewer_slots(ReviewPlanPass& pass, const SlotRoundContext& round);

/// `--reviewer` naming a kind the manifest lacks: exit 2 with the hint "tavrel agents status".
std::optional<CommandError> validate_reviewer_option(const std::optional<std::string>& requested, const Env& env);

/// YYYY-MM-DDTHH:MM:SSZ in UTC; values below 1 count as 0.
std::string format_utc_timestamp(std::int64_t seconds);

}  // namespace tavrel
