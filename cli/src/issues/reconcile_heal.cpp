/*
 * Decides whether a merge request is parked because its size or paths alone rule out a merge.
 * heal_issue fetches the changes, brings them into one shape, has assess_scope_reasons apply the
 * gate's own rules, and compares the resulting codes with the parked events held by the pass. A
 * new park goes to both the journal and pass.events, so a later call in the same pass recognises
 * it.
 */
#include "cli/src/issues/reconcile_heal.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/issues/gate_rules.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"

namespace tavrel {
using json = nlohmann::json;

json merge_request_change_list(const json& answer) {
  if (answer.is_array()) return answer;
  // A key whose value is not an array is passed over, so "diffs" still gets its turn; with neither
  // usable the result is an empty list.
  for (const char* key : {"changes", "diffs"})
    if (answer.is_object() && answer.contains(key) && answer[key].is_array()) return answer[key];
  return json::array();
}

std::vector<GateReason> assess_scope_reasons(const std::vector<ChangedFile>& files, std::optional<unsigned> tier,
                                             const AutomergePolicy& policy) {
  MergeRequestEvidence evidence;
  evidence.changes = files;
  // Clamped before narrowing: a tier of 256 becomes 3, where a bare cast to eight bits would give
  // 0.
  if (tier) evidence.tier_label = static_cast<std::uint8_t>(std::min(*tier, 3u));
  // A configured limit replaces both ends of the size range, which leaves no room between them for
  // an extension.
  if (policy.max_lines) evidence.size_limit_low = evidence.size_limit_high = *policy.max_lines;
  std::vector<GateReason> reasons;
  std::vector<std::string> rules;
  // The size extension is granted as if both lenses approved a green head: what is still too
  // large then stays too large whatever the reviews say.
  apply_size_rule(evidence, merge_request_tier(evidence), true, reasons, rules);
  for (const ChangedFile& file : files)
    if (classify_repo_path(file.path).path_class == PathClass::kPersonOnly) {
      // Added after any size reason, in file order and without duplicates. The order matters to
      // heal_issue, which describes the first reason and compares the whole list.
      GateReason reason = GateReason::of_path(GateReasonKind::kProtectedPath, file.path);
      if (!reasons_contain(reason, reasons)) reasons.push_back(std::move(reason));
    }
  return reasons;
}

bool heal_issue(ReconcilePass& pass, std::uint64_t iid, const json& merge_request, bool record) {
  if (!merge_request.is_object()) return false;
  const auto mr = json_non_negative(merge_request.value("iid", json()));
  const json sha = merge_request.value("sha", json());
  // The number must be a JSON integer, and mr is tested first because indexing a const object
  // needs the key to exist.
  if (!mr || !merge_request["iid"].is_number_integer() || !sha.is_string()) return false;
  auto changes = call_gitlab_project(pass.gitlab, fmt::format("/merge_requests/{}/changes", *mr));
  if (!changes || !*changes) return false;
  std::vector<std::string> labels;
  if (const json list = merge_request.value("labels", json()); list.is_array())
    for (const json& label : list)
      if (label.is_string()) labels.push_back(label.get<std::string>());
  const AutomergePolicy policy = pass.automerge ? *pass.automerge : AutomergePolicy{};
  const std::vector<GateReason> reasons =
      assess_scope_reasons(summarise_changes(json{{"changes", merge_request_change_list(**changes)}}, std::nullopt), read_tier_label(labels), policy);
  if (reasons.empty()) return false;
  json codes = json::array();
  for (const std::string& code : reason_code_texts(reasons)) codes.push_back(code);
  // The same issue, head and ordered codes mean the park is already recorded. A push changes the
  // head, so it is journalled anew.
  for (const json& event : pass.events)
    if (event.is_object() && event.value("event", json()) == "parked" && event.value("project", json()) == pass.project &&
        json_non_negative(event.value("iid", json())) == iid && event.value("head", json()) == sha &&
        event.value("reasons", json()) == codes)
      return true;
  if (record) {
    json event{{"event", "parked"}, {"project", pass.project}, {"iid", iid},       {"mr", *mr},
               {"head", sha},       {"reasons", codes},       {"reason", describe_gate_reasons(reasons.front())}};
    append_dispatch_event(pass.journal, event);
    // The time is set after the append, so it is added just to the pass's own copy.
    event["ts"] = pass.now;
    pass.events.push_back(std::move(event));
  }
  return true;
}

}  // namespace tavrel
