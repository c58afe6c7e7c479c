#pragma once
// The merge gate's bounds from the automerge secret's text values: which reviews count, how high
// a tier may merge, how long protected changes wait. A value that does not fit is ignored with
// a warning that says what takes its place; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

struct AutomergePolicy {
  std::string reviewer_policy = "other-vendor";  ///< or "same-vendor-other-model", "alpha-no-review"
  std::uint8_t max_tier = 0;
  std::uint64_t tier3_veto_hours = 2;
  /// the one line limit of every tier in place of the command line's two; none: theirs apply
  std::optional<std::uint64_t> max_lines;
  std::vector<std::string> warnings;
};

/// The policy from the secret's `reviewer_policy`, `max_tier` and `tier3_veto_hours`; the
/// warnings in order: veto hours, reviewer policy, tier.
AutomergePolicy check_automerge_policy(const std::optional<std::string>& reviewer_policy,
                                              const std::optional<std::string>& max_tier,
                                              const std::optional<std::string>& tier3_veto_hours);

/// The secret's `max_lines` when it is a positive integer; otherwise none, with a warning when
/// a value was there.
AutomergePolicy apply_max_lines(AutomergePolicy policy, const std::optional<std::string>& max_lines);

/// Incident intake's switch and the longest lifetime of its records.
struct IntakeSettings {
  bool enabled = false;
  std::uint64_t ttl_seconds = 86400;
};

/// On exactly for "true"; the lifetime from a positive number of hours (at most 48), else 24 h.
IntakeSettings read_intake_settings(const std::optional<std::string>& enabled,
                                    const std::optional<std::string>& max_ttl_hours);

}  // namespace tavrel
