#pragma once
// The fleet agent's state in a site VM, for an update of its applications: one guest script
// reads its service, polling interval, activity, deployments, downgrade rights and reconcile
// messages; the baseline an update compares against; and the watch that waits, pass after
// pass, until the agent applied the update, nudging an idle agent once.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/site/agent_activity.hpp"

namespace tavrel {

class Output;

/// The guest an agent script runs in.
struct AgentTarget {
  Hypervisor& hypervisor;
  std::string name;
  GuestCredential credential;
  /// The guest's answer wait.
  std::uint32_t minutes = 20;
};

/// The agent's record of one deployed application.
struct AgentDeployment {
  GuestText state;
  GuestText version;
  GuestText digest;
  bool operator==(const AgentDeployment&) const = default;
};

/// The agent as a whole for the applications asked about.
struct AgentState {
  GuestText service;
  std::string interval;
  AgentActivity activity;
  std::map<std::string, AgentDeployment> deployments;
  std::string downgrades;
  std::map<std::string, GuestText> reconciled;
  /// The JSON text of the script's activity line; empty without one.
  GuestText activity_json;
};

/// What an update compares against.
struct AgentBaseline {
  GuestText run_id;
  std::map<std::string, AgentDeployment> deployments;
  std::set<std::string> downgrades;
};

/// The agent-state script for the configuration file and the applications.
std::string agent_state_script(const GuestText& config_path, const std::vector<std::string>& apps);

/// Reads the "agent-state|" line of the script's output (with the activity line's text).
std::expected<AgentState, CommandError> read_agent_state(const GuestAnswer& output, std::string_view vm);

/// Runs the script in the guest and reads its answer.
std::expected<AgentState, CommandError> query_guest_applications(const AgentTarget& target, const GuestText& config_path,
                                                                 const std::vector<std::string>& apps);

/// The query turned into the baseline (downgrades split at ",", trimmed, once each).
std::expected<AgentBaseline, CommandError> read_guest_agent_baseline(const AgentTarget& target,
                                                                     const GuestText& config_path,
                                                                     const std::vector<std::string>& apps);

/// One application of an update.
struct AgentUpdateItem {
  std::string app;
  std::string from;
  std::string to;
  std::optional<std::string> digest;
};

/// How one application of an update stands.
struct AppUpdateState {
  enum class Kind { kApplied, kWaiting, kFailed };
  Kind kind = Kind::kWaiting;
  /// Applied: the deployment's digest; else the message.
  std::string text;
  bool operator==(const AppUpdateState&) const = default;
};

AppUpdateState judge_app_update(const AgentState& state, const AgentUpdateItem& item, const AgentBaseline& baseline);

/// The seconds of an interval text ("1h30m", "300s"); 300 when empty, zero or malformed.
std::uint64_t parse_interval_secs(std::string_view text);

/// The script that starts a stopped agent service, or restarts an idle one (guarded).
std::string agent_nudge_script(const GuestText& activity_json);

struct AgentWatchResult {
  std::vector<AppUpdateState> states;
  std::uint64_t minutes = 0;
};

/// Waits until no item is waiting or the budget ends.
std::expected<AgentWatchResult, CommandError> watch_guest_agent(Output& out, const AgentTarget& target,
                                                                const GuestText& config_path,
                                                                const std::vector<AgentUpdateItem>& items,
                                                                const AgentBaseline& baseline);

}  // namespace tavrel
