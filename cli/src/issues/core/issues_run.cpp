// The `issues` hub: routes every subcommand to the ground's own command or to the entry point of
// the stage that runs it (issues_stages.hpp), and picks the identity where that is the hub's
// decision.

#include <iostream>
#include <optional>
#include <type_traits>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/issues/core/execution_commands.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "cli/src/issues/core/issues_ground.hpp"
#include "cli/src/issues/core/issues_hardening.hpp"
#include "cli/src/issues/core/issues_new.hpp"
#include "cli/src/issues/core/issues_stages.hpp"
#include "cli/src/issues/core/issues_status.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/issues/core/loop_telemetry.hpp"
#include "cli/src/issues/core/sandbox_run.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/units/units.hpp"
#include "cli/src/issues/core/tool_errors_run.hpp"

namespace tavrel {

Outcome run_issues_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_issues_command(matches));
  // An agent's sandbox is started in the agent's own places, and is its own confinement.
  if (auto* start = std::get_if<SandboxRunArgs>(&command)) return run_sandbox_run(*start, ctx);
  if (auto* relay = std::get_if<SandboxRelayArgs>(&command)) return run_sandbox_relay(*relay, ctx);
  // Every child the loop starts in an agent's checkout (its git, the secret scan) runs in a
  // sandbox where only that clone is writable: the agent wrote the clone, links and logs too.
  const AgentPlacesConfined confined;
  if (auto* helper = std::get_if<HelperArgs>(&command))
    return run_git_credential_helper(ctx.out.stdout_writer(), run_stdin(), helper->dir, helper->op,
                                     gitlab_url_protocol(gitlab_base_url(ctx.env, "")));
  if (auto* status = std::get_if<StatusArgs>(&command)) return run_issues_status(*status, ctx);
  if (auto* authority = std::get_if<AuthorityArgs>(&command)) return run_authority_command(*authority, ctx);
  if (auto* grants = std::get_if<GrantArgs>(&command)) return run_grants_command(*grants, ctx);
  // The unattended passes (the dispatcher with housekeeping, the gate, the watch, the repair of
  // stuck worktrees) bound each git transfer: one that drips above the stall limit must not hold
  // the pass and its run lock for ever.
  std::optional<UnattendedGitBound> bounded;
  if (std::holds_alternative<DispatchArgs>(command) || std::holds_alternative<GateArgs>(command) ||
      std::holds_alternative<WatchEventsArgs>(command) || std::holds_alternative<RepairArgs>(command))
    bounded.emplace(TAVREL_TRY(unattended_git_bound(ctx.env)));
  if (auto* dispatch = std::get_if<DispatchArgs>(&command)) return run_dispatch_word(*dispatch, ctx);
  if (auto* gate = std::get_if<GateArgs>(&command)) return run_gate_word(*gate, ctx);
  if (auto* filing = std::get_if<NewArgs>(&command)) return run_issues_new(*filing, ctx);
  if (auto* runners = std::get_if<CiRunnersArgs>(&command)) return run_issues_ci_runners(*runners, ctx);
  if (auto* watch = std::get_if<WatchEventsArgs>(&command)) return watch_coordinator_events(*watch, ctx);
  if (auto* repair = std::get_if<RepairArgs>(&command)) return run_issues_repair(*repair, ctx);
  if (auto* hardening = std::get_if<HardeningArgs>(&command)) {
    if (auto* status = std::get_if<LedgerArgs>(&hardening->command)) return run_hardening_status(*status, ctx);
    if (auto* close = std::get_if<CloseArgs>(&hardening->command)) return run_hardening_close_check(*close, ctx);
    return sync_hardening_ledger(std::get<HardeningSyncArgs>(hardening->command), ctx);
  }
  if (auto* errors = std::get_if<ToolErrorsArgs>(&command)) return run_issues_tool_errors(*errors, ctx);
  // The one word left.
  const UnitsArgs& units = std::get<UnitsArgs>(command);
  const auto* sync = units.action ? std::get_if<UnitsSyncArgs>(&*units.action) : nullptr;
  return run_units_command(UnitsRequest{.sync = sync != nullptr, .install = sync != nullptr && sync->install}, ctx);
}

}  // namespace tavrel
