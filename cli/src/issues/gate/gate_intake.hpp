#pragma once
// Incident intake at the gate: which of the project's merge requests an operator's record in
// Vault lets through, what stops each one (every failing check, in a fixed order), how the
// report shows it, and the marker by which a merged record is never used twice.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_rules.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/vault/intake_records.hpp"

namespace tavrel {

/// The state of main's pipeline after the gate's previous intake merge.
enum class MainAfterIntake : std::uint8_t { kSuccess, kRunning, kFailed, kUnknown };

/// What the assessment gathered for one intake merge request.
struct IntakeFacts {
  GateSwitch intake = GateSwitch::kUnknown;
  std::uint64_t project_id = 0;
  std::uint64_t mr_iid = 0;
  std::uint64_t issue_iid = 0;
  std::uint64_t author_id = 0;
  std::vector<std::uint64_t> agent_ids;
  bool active_developer = false;
  bool targets_main = false;
  bool issue_open = false;
  bool issue_claimed = false;
  std::vector<std::string> changed_paths;  ///< both sides of renames, sorted, each once
  std::optional<std::vector<std::string>> recent_intake_ids;  ///< none: the history did not read
  MainAfterIntake main_after_last_intake = MainAfterIntake::kUnknown;
  std::uint64_t now = 0;
  std::uint64_t max_lifetime = 86400;
};

/// The refusal codes of one intake merge request, in their fixed order; empty when accepted.
std::vector<std::string> read_intake_refusals(const IntakeFacts& facts, const IntakeRead& read,
                                              const MergeRequestEvidence& evidence);

/// The report's intake object: the record's id, actor, head, issue, mr, expiry and incident
/// with the refusal codes; only the codes without a record.
nlohmann::json intake_report_json(const IntakeRead& read, const std::vector<std::string>& codes);

/// "intake=<id> actor=<username>(#<user id>) head=<sha>".
std::string intake_marker(const IntakeRecord& record);

/// The lower-case hexadecimal id after the first "intake=", none otherwise.
std::optional<std::string> parse_intake_marker(std::string_view text);

/// The ids of the markers in `user`'s notes (system notes left out), in note order.
std::vector<std::string> find_intake_markers(const std::vector<nlohmann::json>& notes, std::string_view user);

/// The intake candidates paired with their reads: none when every read was refused (the
/// intake is not provisioned), else each candidate with a record, or unreadable or malformed,
/// in candidate order; candidates without a record are no intake merge requests.
struct IntakePairing {
  bool not_provisioned = false;
  std::vector<IntakeRead> paired;
};
IntakePairing pair_intake_reads(const std::vector<std::uint64_t>& candidates, const std::vector<IntakeRead>& reads);

/// The pass's warning when Vault refused every intake read.
inline constexpr std::string_view kIntakeNotProvisioned =
    "intake_not_provisioned: Vault refused every incident intake read (the gate role's read policy for "
    "`incident-intake/*` is not provisioned yet); no intake merge request was evaluated";

/// True when a listed merge request is no intake candidate: no unsigned iid, already one of the
/// pass's review merge requests, or opened by the bot (an author without an id only when the
/// bot's id is not known).
bool skip_intake_candidate(const nlohmann::json& merge_request, const std::set<std::uint64_t>& taken,
                           std::optional<std::uint64_t> bot_user_id);

/// success, running, failed or unknown, by a pipeline's status.
MainAfterIntake pipeline_status_class(const std::optional<std::string>& status);

/// Every non-empty `new_path` and `old_path` of the changes, sorted by byte order, each once.
std::vector<std::string> changes_paths(const nlohmann::json& changes);

/// The record ids the gate's merges of the last 48 hours consumed (none when that history did
/// not read) and the state of main after the latest of them.
struct RecentIntakeMerges {
  std::optional<std::vector<std::string>> used_ids;
  MainAfterIntake main_after = MainAfterIntake::kUnknown;
};

/// Reads the merged merge requests of the window, the merger's notes on them and main's
/// pipeline after the latest intake merge. Never fails: what does not read is the cautious value.
RecentIntakeMerges read_recent_intake_merges(const GitLabApi& api, std::string_view merger_user, std::uint64_t now);

/// What every intake merge request of a pass shares; the merge history is read once, by the
/// first one that needs it.
struct PassIntake {
  std::vector<std::uint64_t> agent_ids;
  std::string merger_user;
  std::uint64_t project_id = 0;
  GateSwitch state = GateSwitch::kUnknown;
  std::uint64_t max_lifetime = 86400;
  bool not_provisioned = false;
  std::optional<RecentIntakeMerges> recent;
};

/// The facts of one intake merge request: the shared ones, the merge request's own, and the
/// author's standing (two reads, none without an author id). Never fails.
IntakeFacts gather_intake_facts(const GitLabApi& api, PassIntake& pass, const IssueRecord& issue,
                                const nlohmann::json& merge_request, const nlohmann::json& changes,
                                const MergeRequestEvidence& evidence);

}  // namespace tavrel
