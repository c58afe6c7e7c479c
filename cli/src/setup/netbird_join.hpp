#pragma once
// The network part of setup: Netbird installed, signed in and connected, a stale connection
// repaired, the lab's names answering, then the lab CA pinned and trusted.

#include <expected>
#include <string>
#include <vector>

#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/setup/setup_survey.hpp"

namespace tavrel {

/// Installs Netbird (winget on Windows); off Windows the install pipeline is handed to the person
/// (exit 12), since nothing here can check the script it downloads.
std::expected<void, CommandError> install_netbird(Output& out, SetupRun& run, SetupHost& host);

/// Claims Netbird's default profile with passwordless sudo under `--yes` at a terminal, else hands
/// the claim to the person (exit 12).
std::expected<void, CommandError> claim_netbird_profile(Output& out, SetupRun& run, SetupHost& host, bool yes);

/// Records the failed sign-in as left to the person (next: its first command, when it has one)
/// and gives the failure that ends setup, with the same next and the commands and the run's steps
/// in its data.
CommandError hand_off_netbird_login(Output& out, SetupRun& run, const std::string& message,
                                    const std::vector<std::string>& commands, int code);

/// Records a Netbird that a --json run cannot connect as left to the person and gives the exit-12
/// failure whose next is the up command and whose data holds it and the run's steps.
CommandError hand_off_netbird_connect(Output& out, SetupRun& run, const std::string& up);

/// The outcome of checking a connected Netbird.
struct NetbirdRepairOutcome {
  enum class Kind { kNotConnected, kHealthy, kReconnected, kBroken };
  Kind kind = Kind::kNotConnected;
  std::string message;
  std::vector<std::string> commands;
};
/// Checks the lab's path through a connected Netbird and reconnects it once when it is wrong
/// (never under --json).
NetbirdRepairOutcome repair_netbird_routes(const SetupContext& ctx, const Facts& facts);

/// The run's network stages, in order; the survey's Netbird state decides install and repair.
std::expected<void, CommandError> join_lab_network(const SetupContext& ctx, SetupRun& run, const Facts& facts,
                                                   bool in_workspace, bool yes, const SetupSurvey& survey);

}  // namespace tavrel
