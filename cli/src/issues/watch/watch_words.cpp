// The `dispatch` and `gate` words: the checks of their option combinations that involve more
// than one option, then one pass, or the watch that wakes passes from the event stream.

#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/dispatch/issues_dispatch.hpp"
#include "cli/src/issues/gate/issues_gate.hpp"
#include "cli/src/issues/watch/issues_watch.hpp"

namespace tavrel {
namespace {

// A watch without the machine identity it reads the event stream with.
CommandError no_watch_credentials(std::string_view identity, std::string hint) {
  // A refusal, not a usage error: the options are fine and only the credentials are absent.
  // `identity` comes as a possessive, so "dispatcher's" reads "with the dispatcher's machine
  // identity".
  return with_next_hint(new_command_error(exit_code::kRefused, "--watch reads the event stream with the " +
                                                                   std::string(identity) +
                                                                   " machine identity, and there are no credentials"),
                        std::move(hint));
}

}  // namespace

// Every path of the watch branch returns, so the checks and the single pass below it hold only
// without --watch.
Outcome run_dispatch_word(const DispatchArgs& args, RunContext& ctx) {
  const PortalHost host{ctx.services.clock, ctx.services.http};
  if (args.watch.watch) {
    // Only this exact value is refused, and before the other checks, so it is what gets reported
    // when --dry-run is given too.
    if (ctx.env.get("TAVREL_DISPATCH_BACKEND") == std::optional<std::string_view>("headless"))
      return fail(exit_code::kUsage, "headless S1 does not support --watch");
    if (args.dry_run) return fail(exit_code::kUsage, "--watch makes real passes: drop --dry-run");
    // One of the two is enough: --issue 12 without a label passes, and only both lists empty is
    // refused.
    if (args.issues.empty() && args.label.empty())
      return fail(exit_code::kUsage,
                  "selection is explicit: name the issues (--issue IID) or labels (--label agent::ready, repeatable)");
    const WatchSettings settings = TAVREL_TRY(watch_settings_from_args(args.watch));
    // The options are checked before any credentials are loaded. What is loaded may still be
    // empty, which gets its own refusal with a hint.
    auto credentials = TAVREL_TRY(load_dispatcher_credentials(ctx.env, &ctx.out));
    if (!credentials)
      return fail(no_watch_credentials(
          "dispatcher's", "put the dispatcher's credentials in ~/.config/tavrel/dispatcher.json (docs/runbooks/autonomy.md)"));
    return run_dispatch_watch(args, settings, *credentials, ctx);
  }
  // No label or one goes through to the pass; two are refused here, before it starts.
  if (args.label.size() > 1)
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "--label is repeatable only with --watch"),
                               "run once per label, or add --watch"));
  Outcome result = run_dispatch(args, ctx);
  // Runs after a failed pass as well; the pass's result is held meanwhile and returned unchanged.
  relay_loop_telemetry(ctx.out, ctx.env, ctx.config_dir, nullptr, false, host);
  return result;
}

// The breaker reset is looked at first, so --watch and --merge given beside it are not examined
// here.
Outcome run_gate_word(const GateArgs& args, RunContext& ctx) {
  const PortalHost host{ctx.services.clock, ctx.services.http};
  if (args.breaker_reset) {
    // No lock: a reset only writes notes and events. Its events leave as the merge gate's.
    Outcome result = run_gate_breaker_reset(args, ctx);
    // Unlike after a dispatch pass, nothing is relayed when the reset failed.
    if (result) relay_loop_telemetry(ctx.out, ctx.env, ctx.config_dir, nullptr, true, host);
    return result;
  }
  if (args.watch.watch) {
    if (!args.merge) return fail(exit_code::kUsage, "--watch is for the merging gate: add --merge");
    const WatchSettings settings = TAVREL_TRY(watch_settings_from_args(args.watch));
    auto credentials = TAVREL_TRY(load_gate_credentials(ctx.env, &ctx.out));
    if (!credentials)
      return fail(no_watch_credentials("merge gate's", "set TAVREL_GATE_CREDENTIALS (docs/runbooks/autonomy.md)"));
    return run_gate_watch(args, settings, *credentials, ctx, run_gate_pass);
  }
  // The pass goes in as a callback that takes its arguments from the caller, not from `args`. It
  // holds `ctx` by reference, so it must not outlive this call.
  return run_gate_locked(args, ctx.out, ctx.env, ctx.config_dir, host,
                         [&ctx](const GateArgs& pass_args) { return run_gate_pass(pass_args, ctx); });
}

}  // namespace tavrel
