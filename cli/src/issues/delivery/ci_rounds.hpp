#pragma once
// What the loop knows of a working issue's CI fix rounds from the journal alone: whether one
// was sent for a head, how many lately and when, when a failure that keeps coming back is
// escalated, the one-line summary the author gets, and whether the author's agent is idle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// "pipeline failed in <jobs>" (or "mutation testing is not green in <jobs>"), jobs joined by ", ".
std::string summarize_ci_failure(const std::vector<std::string>& failed_jobs, bool mutation);

/// The escalation text once the same failure (by fingerprint, any event of the issue) was
/// recorded often enough for its class: deterministic from the third occurrence, transient
/// from the sixth, too big at once; none below that.
std::optional<std::string> ci_failure_escalation(const std::vector<nlohmann::json>& events, std::string_view project,
                                                 std::uint64_t iid, std::string_view step,
                                                 std::string_view failure);

/// True when a CI fix round was recorded for this head.
bool ci_fix_round_logged(const std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t iid,
                         std::string_view head);
/// The CI fix rounds of the issue recorded at or after `since` (a round without a time is at 0).
std::size_t count_ci_fix_rounds_since(const std::vector<nlohmann::json>& events, std::string_view project,
                                      std::uint64_t iid, std::uint64_t since);
/// The latest time of a CI fix round for this head; none when no such round has a time.
std::optional<std::uint64_t> latest_ci_fix_round_ts(const std::vector<nlohmann::json>& events,
                                                    std::string_view project, std::uint64_t iid,
                                                    std::string_view head);

/// True when herdr lists the agent as idle or done, or no longer lists it; false when herdr
/// cannot be asked or answers unreadably.
bool agent_idle_or_done(CommandRunner& runner, const Env& env, std::string_view agent);

}  // namespace tavrel
