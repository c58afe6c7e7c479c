#pragma once
// The revert watch of a merging gate pass, run before anything is merged: which of the gate's
// merges main still builds, the pipeline that turned main red and what to do about it (retry
// its infrastructure failures once, leave it to a person, or revert the gate's merge through
// GitLab), and the circuit breakers of the owner areas whose merges were reverted too often.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_merge.hpp"
#include "cli/src/issues/gate/gate_revert_rules.hpp"

namespace tavrel {

/// The gate's merges of the window, main's commits of it and the merger's revert merge requests.
struct GateMergeWindow {
  std::uint64_t now = 0;
  std::vector<GateMerge> merges;
  MainHistory main;
};

/// "GitLab answered <status>: <GitLab's reason>".
std::string describe_gitlab_refusal(const GitLabApi& api, std::uint16_t status, const nlohmann::json& answer);

std::expected<GateMergeWindow, CommandError> list_gate_merges(const GateMergeContext& context, std::uint64_t days,
                                                              bool at_least_one_day);
/// The reverted merges of an owner area that no "Breaker-reset:" note of `merger_user` took out
/// of the count.
std::vector<const GateMerge*> count_breaker_reverts(const GitLabApi& api, const std::vector<GateMerge>& merges,
                                                    const MainHistory& main, std::string_view merger_user);

/// The decision on main's red pipeline.
struct RevertOutcome {
  nlohmann::json details = nlohmann::json::array();
  std::string message;
  nlohmann::json entry;
  std::optional<std::string> hold;
};

/// Reverts the merge on main, else proposes the revert in a "revert-<iid>" merge request; tells
/// its merge request and issue. Never fails: the record says what became of it.
nlohmann::json revert_gate_merge(const GateMergeContext& context, std::optional<std::uint64_t> pipeline,
                                 const GateMerge& merge);
/// Retries the red pipeline's failed jobs once when every one failed for infrastructure.
std::optional<RevertOutcome> retry_infra_jobs(const GateMergeContext& context, const PipelineRecord& pipeline,
                                              const GateMergeWindow& window);

/// One pass of the revert watch; its lines, report (the value), hold and open breakers.
std::expected<WatchRecord, CommandError> revert_failed_merges(const GateMergeContext& context);

/// `--breaker-reset`: a "Breaker-reset:" note on each counted merge of `area` (every area when
/// none) and a change event naming the person; the [{iid, area}] it noted.
std::expected<nlohmann::json, CommandError> reset_breaker(const GateMergeContext& context,
                                                          const std::optional<std::string>& area,
                                                          const std::string& note, const std::string& person);

}  // namespace tavrel
