#pragma once
// `worker`: lending this computer to GitLab projects' CI as a project runner (gitlab-runner under
// two systemd user services), the loan's state files and portal calls, and the guard that pauses
// the runner while the machine is on battery or busy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `worker on`.
struct WorkerOn {
  std::vector<std::string> projects;
  std::optional<std::uint32_t> cpus;
  std::optional<std::string> memory;
};
/// `worker off`.
struct WorkerOff {
  std::vector<std::string> projects;
};
/// `worker status`.
struct WorkerStatus {};
/// `worker pause`.
struct WorkerPause {};
/// `worker resume`.
struct WorkerResume {};
/// `worker guard` (hidden): the loop of the guard unit.
struct WorkerGuard {
  std::uint64_t interval = 15;
  std::optional<std::uint32_t> ticks;
};
/// The parsed subcommand, in the order of the grammar.
using WorkerCommand = std::variant<WorkerOn, WorkerOff, WorkerStatus, WorkerPause, WorkerResume, WorkerGuard>;

/// The words of `worker`.
void add_worker_grammar(grammar::Command& command);
/// The matches of `worker` as the parsed subcommand.
std::expected<WorkerCommand, CommandError> parse_worker_command(const grammar::Matches& matches);

/// Carries out one parsed subcommand.
Outcome run_worker(const WorkerCommand& command, RunContext& ctx);

/// `worker` as the command table calls it.
Outcome run_worker_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
