#pragma once
// Whether the loop may put a planner on an issue: issues in the loop's or a person's hands,
// alerts and issues naming protected paths are refused, and one issue gets a planner at most
// every two hours and three times in all. Pure decisions over the issue and the journal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// Seconds between two planner starts on one issue.
inline constexpr std::uint64_t kPlannerCooldownSeconds = 7200;
/// Planner starts after which a person must take the issue.
inline constexpr std::size_t kPlannerStartLimit = 3;

struct PlannerPlan {
  bool operator==(const PlannerPlan&) const = default;
};
/// Leave the issue alone in this pass, for the reason given.
struct PlannerSkip {
  std::string reason;
  bool operator==(const PlannerSkip&) const = default;
};
/// No planner may handle it; a person must (the caller adds `needs::human`).
struct PlannerAlert {
  std::string reason;
  bool operator==(const PlannerAlert&) const = default;
};
using PlannerDecision = std::variant<PlannerPlan, PlannerSkip, PlannerAlert>;

/// The planner run's gate for `issue` at `now`: its state and labels, alerts, protected paths,
/// then the project's `planner_start` events of the issue (cooldown, then the start limit).
PlannerDecision decide_planner_run(const IssueRecord& issue, const std::vector<nlohmann::json>& events,
                                   std::string_view project, std::uint64_t now);

/// Why the split refill passes `issue` over; none when it may be labelled for a planner.
std::optional<std::string> split_refill_blocker(const IssueRecord& issue);

}  // namespace tavrel
