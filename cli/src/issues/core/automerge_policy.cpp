/*
 * Turns optional text settings into typed automerge and intake settings. Numbers go through one
 * strict reader, and a value that is refused leaves the field as the struct initialised it or
 * picks a fallback, so bad input never aborts the caller. The automerge functions also record a
 * warning for most refused values, while the intake reader drops them silently.
 */
#include "cli/src/issues/core/automerge_policy.hpp"

#include <algorithm>
#include <limits>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

// Trimmed; one leading "+" allowed; only digits; within `max`.
std::optional<std::uint64_t> read_number(const std::string& text, std::uint64_t max) {
  std::string_view digits = trim_ascii_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value can neither wrap nor pass max. With max 255 and value
    // 25, a next digit 5 gives 25 > 25 and is accepted as 255, while 6 gives 25 > 24 and is
    // refused.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

AutomergePolicy check_automerge_policy(const std::optional<std::string>& reviewer_policy,
                                              const std::optional<std::string>& max_tier,
                                              const std::optional<std::string>& tier3_veto_hours) {
  AutomergePolicy policy;
  if (tier3_veto_hours) {
    if (auto hours = read_number(*tier3_veto_hours, std::numeric_limits<std::uint64_t>::max()))
      policy.tier3_veto_hours = *hours;
    else
      policy.warnings.emplace_back("tier3_veto_hours of the automerge secret is not a non-negative integer: ignored (2 h)");
  }
  // Stays empty both when max_tier is absent and when it is refused, such as "4"; the warning
  // below tells them apart by looking at max_tier again.
  std::optional<std::uint64_t> tier;
  if (max_tier)
    if (auto n = read_number(*max_tier, std::numeric_limits<std::uint8_t>::max()); n && *n < 4) tier = n;
  bool valid_policy = false;
  if (reviewer_policy) {
    const std::string word(trim_ascii_space(*reviewer_policy));
    if (word == "alpha-no-review" || word == "same-vendor-other-model" || word == "other-vendor") {
      policy.reviewer_policy = word;
      valid_policy = true;
    } else {
      policy.warnings.emplace_back(
          "reviewer_policy of the automerge secret is neither other-vendor nor same-vendor-other-model: ignored "
          "(other-vendor, tier 0 only)");
    }
  }
  if (valid_policy) {
    // A tier counts only beside a valid reviewer policy; without one, policy.max_tier is left
    // untouched and a nonzero tier only earns a warning.
    policy.max_tier = static_cast<std::uint8_t>(tier.value_or(1));
    if (max_tier && !tier)
      policy.warnings.emplace_back("max_tier of the automerge secret is not an integer from 0 to 3: ignored (tier 1)");
  } else if (tier && *tier != 0) {
    policy.warnings.emplace_back(
        "max_tier of the automerge secret is set but there is no valid reviewer_policy: ignored (tier 0 only)");
  }
  return policy;
}

AutomergePolicy apply_max_lines(AutomergePolicy policy, const std::optional<std::string>& max_lines) {
  if (!max_lines) return policy;
  if (auto lines = read_number(*max_lines, std::numeric_limits<std::uint64_t>::max()); lines && *lines >= 1)
    policy.max_lines = *lines;
  else
    policy.warnings.emplace_back(
        "max_lines of the automerge secret is not a positive integer: ignored (the command-line limits apply)");
  return policy;
}

IntakeSettings read_intake_settings(const std::optional<std::string>& enabled,
                                    const std::optional<std::string>& max_ttl_hours) {
  IntakeSettings settings;
  // Exact match without trimming: absent, "TRUE" or " true" all leave intake off.
  settings.enabled = enabled == "true";
  // The cap comes before the multiplication, so a huge hour count cannot overflow: 72 becomes 48 *
  // 3600 = 172800 seconds. Zero keeps the default.
  if (max_ttl_hours)
    if (auto hours = read_number(*max_ttl_hours, std::numeric_limits<std::uint64_t>::max()); hours && *hours >= 1)
      settings.ttl_seconds = std::min<std::uint64_t>(*hours, 48) * 3600;
  return settings;
}

}  // namespace tavrel
