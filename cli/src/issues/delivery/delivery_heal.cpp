#include "cli/src/issues/delivery/delivery_heal.hpp"

#include <algorithm>
#include <string>

#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_delivery/empty_mr.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"

namespace tavrel {

using nlohmann::json;

MergeRequestEvidence new_change_reading(std::vector<ChangedFile> files) {
  MergeRequestEvidence reading;
  reading.changes = std::move(files);
  reading.verify_problem = "the local verify stamp was not read";
  reading.size_limit_low = 400;
  reading.size_limit_high = 200;
  reading.big_limit = 1000;
  return reading;
}

std::vector<GateReason> heal_change_refusals(const std::vector<ChangedFile>& files,
                                             std::optional<unsigned> tier_request,
                                             std::optional<std::uint64_t> size_limit) {
  MergeRequestEvidence reading = new_change_reading(files);
  if (size_limit) reading.size_limit_low = reading.size_limit_high = *size_limit;
  std::vector<GateReason> refusals;
  for (const auto& file : files)
    if (classify_repo_path(file.path).path_class == PathClass::kPersonOnly)
      refusals.push_back(GateReason::of_path(GateReasonKind::kProtectedPath, file.path));
  // Withheld lines count as a million: a size refusal would only restate that GitLab hid them.
  if (std::any_of(files.begin(), files.end(), [](const ChangedFile& f) { return f.added >= kUnknownLines; }))
    return refusals;
  const bool manifest =
      std::any_of(files.begin(), files.end(), [](const ChangedFile& f) { return is_dependency_manifest(f.path); });
  std::uint8_t tier = path_tier(files, manifest);
  if (tier_request && *tier_request > tier) tier = static_cast<std::uint8_t>(std::min(*tier_request, 3u));
  std::vector<std::string> dropped_notes;
  apply_size_rule(reading, tier, true, refusals, dropped_notes);
  return refusals;
}

namespace {

bool same_park(const json& event, std::string_view project, std::uint64_t issue_iid, std::string_view head,
               const json& codes) {
  if (!event.is_object() || event.value("event", json()) != "parked" || !is_issue_event(event, project, issue_iid))
    return false;
  const auto found_head = event.find("head");
  const auto found_reasons = event.find("reasons");
  return found_head != event.end() && found_head->is_string() && *found_head == head &&
         found_reasons != event.end() && *found_reasons == codes;
}

}  // namespace

bool heal_issue(std::vector<json>& events, std::string_view project, std::uint64_t issue_iid,
                JournalContext& journal, const GitLabApi& gitlab, const std::optional<AutomergePolicy>& automerge,
                const json& merge_request, bool record) {
  if (!merge_request.is_object()) return false;
  const json iid = merge_request.value("iid", json());
  const json sha = merge_request.value("sha", json());
  if (!is_whole_count(iid) || !sha.is_string()) return false;
  const std::uint64_t mr = iid.get<std::uint64_t>();
  const std::string head = sha.get<std::string>();

  auto changes = get_gitlab_project_list(gitlab, "/merge_requests/" + std::to_string(mr) + "/changes");
  if (!changes) return false;
  const std::vector<std::string> labels = issue_labels(merge_request).value_or(std::vector<std::string>{});
  const AutomergePolicy policy =
      automerge ? *automerge : check_automerge_policy(std::nullopt, std::nullopt, std::nullopt);
  const std::vector<ChangedFile> files = summarise_changes(*changes, std::nullopt);
  const std::vector<GateReason> reasons = heal_change_refusals(files, read_tier_label(labels), policy.max_lines);
  if (reasons.empty()) return false;

  const json codes = reason_code_texts(reasons);
  if (std::any_of(events.begin(), events.end(),
                  [&](const json& event) { return same_park(event, project, issue_iid, head, codes); }))
    return true;
  if (record) {
    json park{{"event", "parked"}, {"project", project}, {"iid", issue_iid},
              {"mr", mr},          {"head", head},       {"reasons", codes},
              {"reason", describe_gate_reasons(reasons.front())}};
    append_dispatch_event(journal, park);
    park["ts"] = journal.clock.unix_seconds();
    events.push_back(std::move(park));
  }
  return true;
}

}  // namespace tavrel
