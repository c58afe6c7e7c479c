#pragma once
// The select phase of a dispatcher pass: answers to authors' questions, unblocked and incident
// issues, the planner refill, the candidates in their order, the hardening brake and the
// owner-area pause, each candidate judged, the room of the pass and its caps, the platform
// host's capacity and the herdr session; then the claims and the planner runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/src/issues/dispatch/dispatch_claim.hpp"
#include "cli/src/issues/dispatch/main_red.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// The current milestone's ledger that holds the loop to hardening work.
struct HardeningBrake {
  std::string milestone;
  std::uint64_t ledger_iid = 0;
  std::uint64_t survivors = 0;
  std::uint64_t threshold = 0;
  bool operator==(const HardeningBrake&) const = default;
};

inline constexpr std::uint64_t kDefaultBrakeThreshold = 50;

/// The threshold of TAVREL_HARDENING_BRAKE's value (50 when unset), and the warning when the
/// value is not a number.
std::pair<std::uint64_t, std::optional<std::string>> parse_brake_threshold(std::optional<std::string_view> value);
/// Why the brake holds the issue back; none without a brake over its threshold or for hardening
/// and urgent issues.
std::optional<std::string> brake_hold_reason(const IssueRecord& issue, const std::optional<HardeningBrake>& brake);
/// True when one of the issue's owner areas is paused; never for the red-main incident itself.
bool in_paused_owner_area(const IssueRecord& issue, const OwnerAreaPause& pause);

/// Milestoned first, milestone title, severity rank (P1, P2, P3, then none; P0 has no rank), iid.
using CandidateSortKey = std::tuple<int, std::string, int, std::uint64_t>;
CandidateSortKey candidate_sort_key(const IssueRecord& issue);

/// How many claims the pass may make, and the cap reason of the entries past it.
struct ClaimRoom {
  std::uint64_t room = 0;
  std::string reason;
};
ClaimRoom claim_room(const DispatchArgs& args, std::uint64_t open_merge_requests, std::uint64_t working);

/// The phase, up to and with the claims and the planner runs; the caller ends the pass. What was
/// appended to the pass's lists before an error stays.
std::expected<void, CommandError> select_and_claim(DispatchPassContext& pass, std::uint64_t working,
                                                   const OwnerAreaPause& pause);

}  // namespace tavrel
