#pragma once
// The merging half of a `--merge` gate pass: what the revert watch hands on, the per-hour count
// of the merger's merges, the merges themselves (oldest first, one per owner area, within the
// pass's budget) and the notes, loop events and change events every merge leaves behind.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/issues/gate/gate_rules.hpp"
#include "cli/src/issues/gate/gate_report.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// What the revert watch leaves for the rest of a merging pass.
struct WatchRecord {
  std::vector<std::string> lines;
  nlohmann::json value;               ///< its `waiting_main` lists the merges main still runs for
  std::optional<std::string> stop;    ///< why nothing merges in this pass
  std::map<std::string, std::uint64_t> breakers;  ///< open breakers: area → counted reverts
};

/// What the merging steps borrow from their pass.
struct GateMergeContext {
  const GitLabApi& api;
  const GateArgs& args;
  GateSwitch automerge = GateSwitch::kUnknown;
  std::string merger_user;
  const Env& env;
  Output& out;
  Clock& clock;
  CommandRunner& runner;
};

struct MergeOutcome {
  nlohmann::json merged = nlohmann::json::array();   ///< {iid, sha, merge_sha}
  nlohmann::json refused = nlohmann::json::array();  ///< {iid, reason}
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cap;  ///< (merged last hour, max)
};

/// The text at `key` of an object; none for anything else.
std::optional<std::string> gate_text_at(const nlohmann::json& object, const char* key);

/// The merger's user name: TAVREL_MERGER_USER when set and not empty, else "tavrel-merger".
std::string gate_merger_user(const Env& env);

/// `count` plus one when the merge request's `merged_by` is `merger`.
std::uint64_t count_merges_by(std::uint64_t count, const nlohmann::json& merge_request, std::string_view merger);
/// The merger's merges among the merged merge requests updated in the hour before `now` (one page).
std::expected<std::uint64_t, CommandError> list_recent_merges(const GitLabApi& api, std::string_view merger,
                                                              std::uint64_t now);

/// The checks a merge passed, in one sentence; the local form names the verify stamp.
std::string gate_rules_text(bool local_delivery_option);
/// The review and tier evidence of a decision, as the merged note and journal quote it.
std::string describe_merge_evidence(const nlohmann::json& evidence);

/// GitLab's own reason for a refusal: `message`, else `error` when a text, else "no reason given".
/// A token or a URL's query in it never comes through.
std::string gitlab_refusal_reason(const GitLabApi& api, const nlohmann::json& answer);
/// "GitLab answered <status> <phrase>: <reason>".
std::string gitlab_refusal_text(const GitLabApi& api, std::uint16_t status, const nlohmann::json& answer);

/// One note on the merge request; a failure is a warning.
void post_merge_request_note(Output& out, const GitLabApi& api, std::uint64_t iid, std::string_view text);
/// The note on the merge request (after `marker`) and "<text> (!<iid>)" on its issue; failures
/// are warnings, each note independent of the other.
void post_gate_note(Output& out, const GitLabApi& api, const MergeCandidate& candidate, std::string_view marker,
                    std::string_view text);

/// Keeps a copy of `event` for the relay (`_time` dropped, `_msg` as `msg`) unless the run's
/// list is full.
void record_run_event(Output& out, const nlohmann::json& event);
/// The event to the journal under "tavrel-gate", then to the run's list.
void journal_gate_event(const GateMergeContext& context, const nlohmann::json& event);
/// A change event of the gate: the common keys, `extra` over them.
nlohmann::json gate_change_event(const GateMergeContext& context, std::string msg, std::string type,
                                 nlohmann::json extra);

/// The label event's `created_at` in Unix seconds, when readable.
std::optional<std::uint64_t> label_event_time(const nlohmann::json& event);

/// Merges the eligible candidates the stop, the breakers, the blockers, the caps and the areas
/// let through. An error ends the pass.
std::expected<MergeOutcome, CommandError> merge_eligible(const GateMergeContext& context,
                                                         const std::vector<MergeCandidate>& candidates,
                                                         const WatchRecord& watch);

}  // namespace tavrel
