/*
 * Runs apply_refactor_share over a table of candidates, claim history and limit, and compares both
 * resulting lists. `ready` builds the issues and `iids` reduces the kept ones to their numbers, so
 * a case checks order as well as membership.
 */
#include <gtest/gtest.h>

#include "cli/src/services/loop_gitlab/refactor_share.hpp"

namespace tavrel {
namespace {

constexpr std::uint64_t kShareNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86400;

// Both kinds carry two labels, so just the label's name tells them apart.
IssueRecord ready(std::uint64_t iid, bool refactor) {
  IssueRecord issue;
  issue.iid = iid;
  issue.labels = refactor ? std::vector<std::string>{"agent::ready", "kind::refactor"}
                          : std::vector<std::string>{"agent::ready", "owner::portal"};
  return issue;
}

std::vector<std::uint64_t> iids(const std::vector<IssueRecord>& issues) {
  std::vector<std::uint64_t> out;
  for (const auto& issue : issues) out.push_back(issue.iid);
  return out;
}

// Held-back issues are compared with their reason, so this text must match the code's wording
// exactly.
const std::string kHeld = "share: a kind::refactor issue takes at most one claim in 5";

TEST(RefactorShare, OneClaimInFiveWithAWeeklySlot) {
  struct Case {
    const char* name;
    std::vector<IssueRecord> candidates;
    std::vector<ClaimLookback> history;
    std::size_t limit;
    std::vector<std::uint64_t> kept;
    std::vector<HeldBackIssue> held;
  };
  // Listed oldest first. The refactor claim is three days old, so the weekly slot is taken, but
  // the last four claims are clear. Issue 1 therefore passes, then counts as a recent claim itself
  // and holds issue 2 back.
  const std::vector<ClaimLookback> old_refactor_then_four = {
      {true, kNow - 3 * kDay}, {false, kNow - 2 * kDay}, {false, kNow - 2 * kDay}, {false, kNow - kDay},
      {false, kNow - kDay}};
  // The week is tested on both sides of its edge: an age of 604800 seconds is not below the window
  // and frees the slot, while 604799 is and keeps it taken. The claim 600 seconds ahead must count
  // as age 0, since an unsigned subtraction would wrap to a huge age and free the slot.
  const Case cases[] = {
      {"a free slot moves the first refactor to the front; the rest follow unchecked",
       {ready(1, false), ready(2, false), ready(3, true), ready(4, true)}, {}, 1, {3, 1, 2, 4}, {}},
      {"a refactor claimed three days ago: the second refactor waits behind the first",
       {ready(1, true), ready(2, true), ready(3, false)}, old_refactor_then_four, 3, {1, 3}, {{2, kHeld}}},
      {"a refactor among the last four claims holds the next one back",
       {ready(1, true), ready(2, false)},
       {{false, kNow - 5 * kDay}, {true, kNow - 4 * kDay}, {false, kNow - kDay}, {false, kNow - kDay}, {false, kNow}},
       5, {2}, {{1, kHeld}}},
      {"only refactoring is ready: nothing is held, whatever the history",
       {ready(1, true), ready(2, true)}, {{true, kNow - kDay}}, 5, {1, 2}, {}},
      {"a flagged claim stamped in the future is recent",
       {ready(1, false), ready(2, true)}, {{true, kNow + 600}}, 5, {1}, {{2, kHeld}}},
      {"a refactor claim exactly a week ago leaves the slot free",
       {ready(1, false), ready(2, true)}, {{true, kNow - 604800}, {false, kNow}}, 5, {2, 1}, {}},
      {"one second short of a week it is still taken",
       {ready(1, false), ready(2, true)}, {{true, kNow - 604799}, {false, kNow}}, 5, {1}, {{2, kHeld}}},
      {"limit 0 changes nothing", {ready(1, false), ready(2, true)}, {}, 0, {1, 2}, {}},
      {"no candidate", {}, {{true, kNow}}, 3, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RefactorShare share = apply_refactor_share(c.candidates, c.history, kNow, c.limit);
    EXPECT_EQ(iids(share.kept), c.kept);
    EXPECT_EQ(share.held_back, c.held);
  }
}

}  // namespace
}  // namespace tavrel
