#pragma once
// The conflict handling's shared pieces: whether a merge request needs a conflict round, whether
// one was sent for this pair of heads, how many an issue had, and the prompt of one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// The most conflict rounds one issue gets.
inline constexpr std::uint32_t kMaxConflictRounds = 5;

/// True when GitLab reports conflicts, says "conflict", or says "need_rebase" while its merge
/// error names a rebase or the dispatcher's own rebase of this head was refused.
bool needs_conflict_round(const nlohmann::json& merge_request, const std::vector<nlohmann::json>& events,
                          std::string_view project, std::uint64_t iid, std::string_view head);
/// True when a "conflict_round" of the issue was sent at this head and this target head.
bool conflict_round_sent(const std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t iid,
                         std::string_view head, std::string_view target_head);
/// The "conflict_round" events, of every head.
std::size_t count_conflict_rounds(const std::vector<nlohmann::json>& events, std::string_view project,
                                  std::uint64_t iid);
/// What the author is told in conflict round `round`.
std::string conflict_round_prompt(std::string_view mr_url, std::string_view target, std::string_view source,
                                  std::uint32_t round, bool local_delivery);

}  // namespace tavrel
