#pragma once
// What the fleet agent in a site VM is doing, as guest scripts read it from the agent's files:
// the PowerShell snippet every agent script embeds, the records its "agent-activity|" line
// carries, and the one decision taken from them: is the agent busy, and in which words.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel {

/// An open installer transaction of the agent. What the agent wrote is the guest's text.
struct AgentPending {
  GuestText application;
  AgentPending() = default;
  explicit AgentPending(std::string app) : application(GuestReader::text_of(std::move(app))) {}
  bool operator==(const AgentPending&) const = default;
};

/// The agent's newest run, in the guest's words.
struct AgentRun {
  GuestText id;  // required; begins with yyyyMMddTHHmmssZ
  GuestText state;
  GuestText phase;
  GuestText application;
  GuestText error;
  bool live = false;
  AgentRun() = default;
  AgentRun(std::string id_text, std::string state_text, std::string phase_text, std::string application_text,
           std::string error_text, bool is_live)
      : id(GuestReader::text_of(std::move(id_text))),
        state(GuestReader::text_of(std::move(state_text))),
        phase(GuestReader::text_of(std::move(phase_text))),
        application(GuestReader::text_of(std::move(application_text))),
        error(GuestReader::text_of(std::move(error_text))),
        live(is_live) {}
  bool operator==(const AgentRun&) const = default;
};

/// What the agent is doing now.
struct AgentActivity {
  std::optional<AgentPending> pending;
  std::optional<AgentRun> run;
  bool operator==(const AgentActivity&) const = default;
};

/// Reads the records from JSON values (objects, or arrays of the values in field order); the
/// reader's error ("missing field `id`", "invalid type: ..., expected a boolean", ...).
std::expected<AgentActivity, std::string> read_agent_activity(const nlohmann::json& value);
std::expected<AgentRun, std::string> read_agent_run(const nlohmann::json& value);

/// The PowerShell snippet that leaves `$activity` (ordered pending and run) behind.
std::string agent_activity_snippet();

/// The PowerShell expression of the activity's compact JSON text.
inline constexpr std::string_view kActivityExpression = "($activity | ConvertTo-Json -Compress -Depth 3)";

/// The snippet followed by the line that prints "agent-activity|" and the activity's JSON.
std::string agent_activity_emitter();

/// The snippet, then a line that runs `statement` when the activity now differs from
/// `activity_json` (the text an earlier check read).
std::string build_activity_guard(const GuestText& activity_json, std::string_view statement);

/// The first "agent-activity|" line of a script's output (lines trimmed) read as an activity,
/// with the JSON text it came from; none without such a line or when it does not read.
std::optional<std::pair<AgentActivity, GuestText>> parse_agent_activity(const GuestAnswer& output);

/// Why the agent is busy ("an installer transaction of X is open", "its run R is in phase P
/// (A)"), or none when it is idle.
std::optional<std::string> describe_service_problem(const AgentActivity& activity);

}  // namespace tavrel
