/*
 * Plays through the coming claims in order and takes out the refactoring issues that would exceed
 * the share. A free weekly slot first moves one such issue to the front; then each kept candidate
 * counts as a claim for those after it, through `recent`, `count` and `slot_free`.
 */
#include "cli/src/services/loop_gitlab/refactor_share.hpp"

#include <algorithm>

namespace tavrel {
namespace {

bool is_refactor(const IssueRecord& issue) {
  return std::find(issue.labels.begin(), issue.labels.end(), kRefactorLabel) != issue.labels.end();
}

}  // namespace

RefactorShare apply_refactor_share(std::vector<IssueRecord> candidates, const std::vector<ClaimLookback>& history,
                                   std::uint64_t now, std::size_t limit) {
  // A claim stamped in the future is as recent as one made now.
  bool slot_free = std::none_of(history.begin(), history.end(), [&](const ClaimLookback& claim) {
    return claim.refactor && (claim.ts >= now ? 0 : now - claim.ts) < kRefactorSlotWindow;
  });
  // The rotation keeps the order of the others: 1, 2, 3, 4 with 3 and 4 refactoring becomes 3, 1,
  // 2, 4.
  if (slot_free && limit > 0) {
    auto first = std::find_if(candidates.begin(), candidates.end(), is_refactor);
    if (first != candidates.end()) std::rotate(candidates.begin(), first, first + 1);
  }
  const bool share_on = !std::all_of(candidates.begin(), candidates.end(), is_refactor);

  std::vector<bool> recent;
  for (const ClaimLookback& claim : history) recent.push_back(claim.refactor);
  RefactorShare share;
  std::size_t count = 0;
  for (IssueRecord& candidate : candidates) {
    // Candidates past the limit stay unchecked, as this pass cannot claim them.
    if (count >= limit) {
      share.kept.push_back(std::move(candidate));
      continue;
    }
    const bool refactor = is_refactor(candidate);
    // The candidate itself is the fifth claim, so the four before it are searched, or fewer if
    // history is short.
    const std::size_t window = kRefactorShareClaims - 1;
    const bool recent_refactor =
        std::any_of(recent.end() - static_cast<std::ptrdiff_t>(std::min(window, recent.size())), recent.end(),
                    [](bool flag) { return flag; });
    if (refactor && share_on && !slot_free && recent_refactor) {
      share.held_back.push_back({candidate.iid, "share: a " + std::string(kRefactorLabel) +
                                                    " issue takes at most one claim in " +
                                                    std::to_string(kRefactorShareClaims)});
      continue;
    }
    // Reached by kept candidates alone; a held-back issue uses up no claim.
    recent.push_back(refactor);
    ++count;
    if (refactor) slot_free = false;
    share.kept.push_back(std::move(candidate));
  }
  return share;
}

}  // namespace tavrel
