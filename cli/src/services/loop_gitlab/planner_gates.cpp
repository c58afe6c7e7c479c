/*
 * Decides whether an issue may get a planner, through two gates that share the alert and
 * protected-path checks. The run gate judges the issue first and turns to the journal's planner
 * starts only when the issue itself does not settle the answer; the refill gate judges the issue
 * alone. In both, the first rule that applies gives the reason, so the order of the checks decides
 * what a person reads.
 */
#include "cli/src/services/loop_gitlab/planner_gates.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

bool is_alert(const IssueRecord& issue) {
  return issue_has_label(issue, "alert") || ascii_lower(issue.title).find("[alert]") != std::string::npos;
}

std::string joined_protected_paths(const IssueRecord& issue) {
  std::string joined;
  // The newline keeps the title's last word and the description's first from joining into one
  // token.
  for (const auto& path : protected_paths_in_text(issue.title + "\n" + issue.description)) {
    if (!joined.empty()) joined += ", ";
    joined += path;
  }
  return joined;
}

}  // namespace

PlannerDecision decide_planner_run(const IssueRecord& issue, const std::vector<json>& events,
                                   std::string_view project, std::uint64_t now) {
  if (issue.state != "opened") return PlannerSkip{"not open (" + issue.state + ")"};
  if (issue_has_label(issue, "needs::human")) return PlannerSkip{"has needs::human"};
  // The reason names the first match in the list's order, whatever order the issue holds its
  // labels in.
  for (const auto label : kAgentStateLabels)
    if (issue_has_label(issue, label)) return PlannerSkip{std::string(label)};
  if (is_alert(issue)) return PlannerAlert{"an alert is not planned by an agent"};
  if (const auto paths = joined_protected_paths(issue); !paths.empty())
    return PlannerAlert{"it names protected paths (" + paths + "): a person plans it"};

  std::vector<std::uint64_t> starts;
  for (const json& event : events) {
    if (!is_issue_event(event, project, issue.iid) || event.value("event", json()) != "planner_start") continue;
    // A start without a whole-number time counts neither for the limit nor for the cooldown.
    if (const auto ts = event.find("ts"); ts != event.end() && is_whole_count(*ts))
      starts.push_back(ts->get<std::uint64_t>());
  }
  if (starts.empty()) return PlannerPlan{};
  // The limit comes before the cooldown, so with three starts the answer is the alert even when
  // the last was a minute ago.
  if (starts.size() >= kPlannerStartLimit)
    return PlannerAlert{std::to_string(starts.size()) + " planner runs did not split it or hand it to a person"};
  // The events need not be in time order. A latest start after `now` gives 0 elapsed, where the
  // unsigned subtraction would wrap.
  const std::uint64_t latest = *std::max_element(starts.begin(), starts.end());
  const std::uint64_t elapsed = now > latest ? now - latest : 0;
  if (elapsed < kPlannerCooldownSeconds)
    return PlannerSkip{"a planner started " + std::to_string(elapsed / 60) + " min ago (cooldown " +
                       std::to_string(kPlannerCooldownSeconds / 60) + " min)"};
  return PlannerPlan{};
}

std::optional<std::string> split_refill_blocker(const IssueRecord& issue) {
  if (issue.state != "opened") return "not open (" + issue.state + ")";
  // Any `agent::` label blocks here, `agent::ready` too, and the issue's own label order picks the
  // one named.
  const auto agent = std::find_if(issue.labels.begin(), issue.labels.end(),
                                  [](const std::string& label) { return label.starts_with("agent::"); });
  if (agent != issue.labels.end()) return "has " + *agent;
  for (const char* label : {"needs::human", "plan::split"})
    if (issue_has_label(issue, label)) return "has " + std::string(label);
  if (is_alert(issue)) return std::string("an alert");
  if (const auto paths = joined_protected_paths(issue); !paths.empty()) return "protected path: " + paths;
  return std::nullopt;
}

}  // namespace tavrel
