// The `issues` hub: routes every subcommand, checks the option combinations that involve more
// than one option, and picks the identity where that is the hub's decision.

#include <iostream>
#include <type_traits>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/issues/ci_runners.hpp"
#include "cli/src/issues/dispatch_pass.hpp"
#include "cli/src/issues/execution_commands.hpp"
#include "cli/src/issues/issues.hpp"
#include "cli/src/issues/issues_ground.hpp"
#include "cli/src/issues/issues_hardening.hpp"
#include "cli/src/issues/issues_new.hpp"
#include "cli/src/issues/gate_pass.hpp"
#include "cli/src/issues/issues_repair.hpp"
#include "cli/src/issues/issues_status.hpp"
#include "cli/src/issues/issues_watch.hpp"
#include "cli/src/issues/loop_identity.hpp"
#include "cli/src/issues/loop_telemetry.hpp"
#include "cli/src/issues/review_watch_events.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/units/units.hpp"
#include "cli/src/issues/tool_errors_run.hpp"

namespace tavrel {
namespace {

// A watch without the machine identity it reads the event stream with.
CommandError no_watch_credentials(std::string_view identity, std::string hint) {
  // The identity is passed in the possessive because it is set into the sentence: "dispatcher's"
  // gives "with the dispatcher's machine identity". The hint becomes the error's next step.
  return with_next_hint(new_command_error(exit_code::kRefused, "--watch reads the event stream with the " +
                                                                   std::string(identity) +
                                                                   " machine identity, and there are no credentials"),
                        std::move(hint));
}


Outcome run_dispatch_word(const DispatchArgs& args, RunContext& ctx) {
  const PortalHost host{ctx.services.clock, ctx.services.http};
  if (args.watch.watch) {
    // An unset variable compares unequal to the optional on the right, so just the exact value
    // `headless` is refused here.
    if (ctx.env.get("TAVREL_DISPATCH_BACKEND") == std::optional<std::string_view>("headless"))
      return fail(exit_code::kUsage, "headless S1 does not support --watch");
    if (args.dry_run) return fail(exit_code::kUsage, "--watch makes real passes: drop --dry-run");
    // One of the two lists is enough. With both empty a watch would have no stated selection, so
    // it is refused before any settings or credentials are loaded.
    if (args.issues.empty() && args.label.empty())
      return fail(exit_code::kUsage,
                  "selection is explicit: name the issues (--issue IID) or labels (--label agent::ready, repeatable)");
    // The settings are worked out before the credentials are loaded, so a bad watch option is
    // reported even on a machine that has no credentials.
    const WatchSettings settings = TAVREL_TRY(watch_settings_from_args(args.watch));
    auto credentials = TAVREL_TRY(load_dispatcher_credentials(ctx.env));
    // A failure to load has already returned through TAVREL_TRY. An empty result means that none
    // are set up, which gets the hint on where to put them.
    if (!credentials)
      return fail(no_watch_credentials(
          "dispatcher's", "put the dispatcher's credentials in ~/.config/tavrel/dispatcher.json (docs/runbooks/autonomy.md)"));
    return run_dispatch_watch(args, settings, *credentials, ctx);
  }
  // Reached without --watch. No label or one label passes; two or more are refused, since a single
  // pass takes one.
  if (args.label.size() > 1)
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "--label is repeatable only with --watch"),
                               "run once per label, or add --watch"));
  // The outcome is kept aside so that the relay runs after a failed pass too, and the relay does
  // not change what the caller gets back.
  Outcome result = run_dispatch(args, ctx);
  relay_loop_telemetry(ctx.out, ctx.env, ctx.config_dir, nullptr, false, host);
  return result;
}

Outcome run_gate_word(const GateArgs& args, RunContext& ctx) {
  const PortalHost host{ctx.services.clock, ctx.services.http};
  // A reset is decided first, so it wins over --watch and --merge when they are given together.
  if (args.breaker_reset) {
    // No lock: a reset only writes notes and events. Its events leave as the merge gate's.
    Outcome result = run_gate_breaker_reset(args, ctx);
    // Unlike the relay after a dispatch pass, this one is skipped when the reset failed.
    if (result) relay_loop_telemetry(ctx.out, ctx.env, ctx.config_dir, nullptr, true, host);
    return result;
  }
  if (args.watch.watch) {
    if (!args.merge) return fail(exit_code::kUsage, "--watch is for the merging gate: add --merge");
    const WatchSettings settings = TAVREL_TRY(watch_settings_from_args(args.watch));
    auto credentials = TAVREL_TRY(load_gate_credentials(ctx.env));
    if (!credentials)
      return fail(no_watch_credentials("merge gate's", "set TAVREL_GATE_CREDENTIALS (docs/runbooks/autonomy.md)"));
    // The pass itself is handed over as a function, so the watch can run it repeatedly without
    // this file knowing when.
    return run_gate_watch(args, settings, *credentials, ctx, run_gate_pass);
  }
  // The pass goes in as a callback, which lets run_gate_locked decide whether and when it runs.
  // The lambda holds ctx by reference and must not be kept beyond the life of that context.
  return run_gate_locked(args, ctx.out, ctx.env, ctx.config_dir, host,
                         [&ctx](const GateArgs& pass_args) { return run_gate_pass(pass_args, ctx); });
}

}  // namespace

// The parsed command is a variant, and each branch tests for one alternative. A parse error
// returns before any command starts. A new alternative needs its own branch above the final
// std::get, which throws for a type it does not hold.
Outcome run_issues_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_issues_command(matches));
  // The helper talks to git directly: it reads standard input and writes to the raw standard
  // output writer. It also gets the protocol of the configured GitLab address.
  if (auto* helper = std::get_if<HelperArgs>(&command))
    return run_git_credential_helper(ctx.out.stdout_writer(), run_stdin(), helper->dir, helper->op,
                                     gitlab_url_protocol(gitlab_base_url(ctx.env, "")));
  if (auto* status = std::get_if<StatusArgs>(&command)) return run_issues_status(*status, ctx);
  if (auto* authority = std::get_if<AuthorityArgs>(&command)) return run_authority_command(*authority, ctx);
  if (auto* grants = std::get_if<GrantArgs>(&command)) return run_grants_command(*grants, ctx);
  if (auto* dispatch = std::get_if<DispatchArgs>(&command)) return run_dispatch_word(*dispatch, ctx);
  if (auto* gate = std::get_if<GateArgs>(&command)) return run_gate_word(*gate, ctx);
  if (auto* filing = std::get_if<NewArgs>(&command)) return run_issues_new(*filing, ctx);
  if (auto* runners = std::get_if<CiRunnersArgs>(&command)) return run_issues_ci_runners(*runners, ctx);
  if (auto* watch = std::get_if<WatchEventsArgs>(&command)) return watch_coordinator_events(*watch, ctx);
  if (auto* repair = std::get_if<RepairArgs>(&command)) return run_issues_repair(*repair, ctx);
  // Hardening holds a second variant of its own. Status and close-check are tested for, and what
  // remains is taken as sync, so a fourth word would need a test before the std::get.
  if (auto* hardening = std::get_if<HardeningArgs>(&command)) {
    if (auto* status = std::get_if<LedgerArgs>(&hardening->command)) return run_hardening_status(*status, ctx);
    if (auto* close = std::get_if<CloseArgs>(&hardening->command)) return run_hardening_close_check(*close, ctx);
    return sync_hardening_ledger(std::get<HardeningSyncArgs>(hardening->command), ctx);
  }
  if (auto* errors = std::get_if<ToolErrorsArgs>(&command)) return run_issues_tool_errors(*errors, ctx);
  // The one word left.
  const UnitsArgs& units = std::get<UnitsArgs>(command);
  // The action is optional. Without one, or with one other than sync, the pointer is null and both
  // request flags are false. `install` can be true only together with `sync`, and the null test
  // before it keeps the pointer from being followed.
  const auto* sync = units.action ? std::get_if<UnitsSyncArgs>(&*units.action) : nullptr;
  return run_units_command(UnitsRequest{.sync = sync != nullptr, .install = sync != nullptr && sync->install}, ctx);
}

}  // namespace tavrel
