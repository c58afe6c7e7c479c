#include "cli/src/issues/delivery/ci_rounds.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/agent_helpers/agent_helpers.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// How many earlier occurrences of one failure a class bears before it is escalated: a
// transient failure may pass by itself, a deterministic one will not, a too-big one never fits.
std::size_t escalation_threshold(AgentFailureClass cls) {
  switch (cls) {
    case AgentFailureClass::kTransient: return 5;
    case AgentFailureClass::kDeterministic: return 2;
    case AgentFailureClass::kBudgetExhausted: break;
  }
  return 0;
}

bool text_is(const json& event, const char* key, std::string_view text) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

bool is_round_issue_event(const json& event, std::string_view project, std::uint64_t iid) {
  if (!event.is_object() || !text_is(event, "project", project)) return false;
  auto it = event.find("iid");
  return it != event.end() && it->is_number_integer() && json_non_negative(*it) == iid;
}

bool is_round(const json& event, std::string_view project, std::uint64_t iid) {
  return is_round_issue_event(event, project, iid) && text_is(event, "event", "ci_fix_round");
}

std::optional<std::uint64_t> ts_of(const json& event) {
  auto it = event.find("ts");
  if (it == event.end() || !it->is_number_integer()) return std::nullopt;
  return json_non_negative(*it);
}

}  // namespace

std::string summarize_ci_failure(const std::vector<std::string>& failed_jobs, bool mutation) {
  return fmt::format("{} {}", mutation ? "mutation testing is not green in" : "pipeline failed in",
                     fmt::join(failed_jobs, ", "));
}

std::optional<std::string> ci_failure_escalation(const std::vector<json>& events, std::string_view project,
                                                 std::uint64_t iid, std::string_view step, std::string_view failure) {
  const AgentFailureClass cls = classify_agent_failure(failure);
  const std::string fingerprint = failure_fingerprint(step, cls, failure);
  const auto count = static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const json& event) {
    return is_round_issue_event(event, project, iid) && text_is(event, "fingerprint", fingerprint);
  }));
  if (count < escalation_threshold(cls)) return std::nullopt;
  return fmt::format("the same failure (fingerprint {}, step {}, class {}) happened {} times on this issue ({})",
                     markdown_code(fingerprint), step, failure_class_name(cls), count + 1, class_hint(cls));
}

bool ci_fix_round_logged(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                         std::string_view head) {
  return std::any_of(events.begin(), events.end(),
                     [&](const json& event) { return is_ci_fix_round_event(event, project, iid, head); });
}

std::size_t count_ci_fix_rounds_since(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                                      std::uint64_t since) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const json& event) {
    return is_round(event, project, iid) && ts_of(event).value_or(0) >= since;
  }));
}

std::optional<std::uint64_t> latest_ci_fix_round_ts(const std::vector<json>& events, std::string_view project,
                                                    std::uint64_t iid, std::string_view head) {
  std::optional<std::uint64_t> latest;
  for (const json& event : events) {
    if (!is_ci_fix_round_event(event, project, iid, head)) continue;
    if (auto ts = ts_of(event); ts && (!latest || *ts > *latest)) latest = ts;
  }
  return latest;
}

bool agent_idle_or_done(CommandRunner& runner, const Env& env, std::string_view agent) {
  const WorkspaceContext context = build_herdr_environment(env);
  if (!context.herdr) return false;
  const AgentTabStatus status = run_herdr(runner, *context.herdr, agent);
  switch (status.state) {
    case AgentTabStatus::State::kUnavailable: return false;
    case AgentTabStatus::State::kNotFound: return true;
    case AgentTabStatus::State::kFound: break;
  }
  return status.agent_status == "idle" || status.agent_status == "done";
}

}  // namespace tavrel
