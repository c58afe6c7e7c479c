#pragma once
// The merge gate's bounds from the automerge secret's text values: which reviews count, how high
// a tier may merge, how long protected changes wait. A value that does not fit is ignored with
// a warning that says what takes its place; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

struct CheckedAutomergePolicy {
  std::string reviewer_policy = "other-vendor";  ///< or "same-vendor-other-model", "alpha-no-review"
  std::uint8_t max_tier = 0;
  std::uint64_t tier3_veto_hours = 2;
  std::vector<std::string> warnings;
};

/// The policy from the secret's `reviewer_policy`, `max_tier` and `tier3_veto_hours`; the
/// warnings in order: veto hours, reviewer policy, tier.
CheckedAutomergePolicy check_automerge_policy(const std::optional<std::string>& reviewer_policy,
                                              const std::optional<std::string>& max_tier,
                                              const std::optional<std::string>& tier3_veto_hours);

}  // namespace tavrel
