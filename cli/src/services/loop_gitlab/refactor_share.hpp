#pragma once
// The refactor share of the dispatcher's claims: refactoring issues take at most one claim in five,
// with a free slot when none was claimed for a week, and hold nobody back when all ready work is
// refactoring.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// The label of a refactoring issue.
inline constexpr std::string_view kRefactorLabel = "kind::refactor";
/// The window of the weekly free slot, in seconds.
inline constexpr std::uint64_t kRefactorSlotWindow = 604800;
/// How many consecutive claims one refactoring claim may be among.
inline constexpr std::size_t kRefactorShareClaims = 5;

/// One ready issue the share held back, and why.
struct HeldBackIssue {
  std::uint64_t iid = 0;
  std::string reason;
  bool operator==(const HeldBackIssue&) const = default;
};

/// The candidates that stay, in their new order, and those held back, in walking order.
struct RefactorShare {
  std::vector<IssueRecord> kept;
  std::vector<HeldBackIssue> held_back;
};

/// Applies the share to one pass's ready candidates (in selection order) given the project's
/// earlier claims (oldest first), the time now and how many claims the pass may still make.
/// Pure; never fails.
RefactorShare apply_refactor_share(std::vector<IssueRecord> candidates, const std::vector<ClaimLookback>& history,
                                   std::uint64_t now, std::size_t limit);

}  // namespace tavrel
