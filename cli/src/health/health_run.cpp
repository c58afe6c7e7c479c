// `tavrel health` without a subcommand: the checks before any reading, the identity and the
// clients, one reading, its warnings, the push and the result.

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/health/health.hpp"
#include "cli/src/health/health_gauges.hpp"
#include "cli/src/health/health_reading.hpp"
#include "cli/src/health/health_text.hpp"
#include "cli/src/health/supply.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/metrics_push/metrics_push.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {
namespace {

// The push's address, judged before anything is read: a user and password in it are its
// credential, refused where the secrets rule would not let them go.
std::expected<GivenUrl, CommandError> health_push_url(const Env& env) {
  // Order counts: the health setting is looked at first, and an OFF there turns pushing off even
  // when the loop's address is set.
  const std::vector<std::string_view> names{"TAVREL_HEALTH_METRICS_PUSH", "TAVREL_LOOP_METRICS_PUSH"};
  if (auto url = resolve_metrics_push_url(env, names)) {
    auto given = GivenUrl::read(*url, metrics_push_setting(env, names));
    // An address that cannot be read is a wrong setting, so it ends as a usage error rather than
    // as a failed push.
    if (!given) return std::unexpected(new_command_error(exit_code::kUsage, std::move(given.error())));
    return std::move(*given);
  }
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kUsage,
                        "--push has no metrics import URL (none set, pushing is off, or no GitLab host)"),
      "set TAVREL_HEALTH_METRICS_PUSH (" + metrics_import_url_form() + ")"));
}

}  // namespace

// Puts the run's inputs into a ReadingSetup and lets read_repository do the reading. It prints no
// warnings and pushes nothing: the warnings travel back in the report's notes, and the caller
// decides when to show them.
std::expected<health::HealthReport, CommandError> run_health(const HealthRun& run) {
  health::ReadingSetup setup{.api = run.api,
                             .runner = run.runner,
                             .checkout = run.env.cwd(),
                             .git_ref = run.args.git_ref,
                             .now = run.now,
                             .days = run.args.days};
  // An empty TAVREL_BOT_USER counts as unset and leaves the setup's own default in place.
  if (const auto bot = run.env.get_nonempty("TAVREL_BOT_USER")) setup.bot_user = std::string(*bot);
  const health::SupplyNet net =
      health::supply_net(run.env, run.http, lab_client_settings(HttpClientKind::kStandard, run.pem));
  // The supply reading is a callback because it needs the gate's OSV text, which is known only
  // once the reading is under way. The lambda holds `run` and `net` by reference, so it must not
  // be called after this function returns.
  setup.read_supply = [&](const std::optional<std::string>& gate_osv_text, health::ReadingNotes& notes) {
    health::SupplySetup supply{.env = run.env,
                               .api = run.api,
                               .runner = run.runner,
                               .checkout = run.env.cwd(),
                               .git_ref = run.args.git_ref,
                               .now = run.now,
                               .gate_osv_text = gate_osv_text,
                               .net = net};
    return health::read_supply_chain(supply, notes);
  };
  return health::read_repository(setup, run.out);
}

// Cheap refusals come first: days, ref and push address are judged before the identity is
// resolved, so a wrong argument costs no request to GitLab.
Outcome run_health_reading(const HealthArgs& args, RunContext& ctx) {
  if (auto checked = check_health_days(args.days); !checked) return std::unexpected(checked.error());
  if (auto checked = check_health_ref(args.git_ref); !checked) return std::unexpected(checked.error());
  std::optional<GivenUrl> push_url;
  // Without --push the address is not even looked at, so a broken setting cannot fail a plain
  // reading.
  if (args.push) push_url = TAVREL_TRY(health_push_url(ctx.env));
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  const PortalHost host{ctx.services.clock, ctx.services.http};
  const DispatchIdentity identity =
      TAVREL_TRY(resolve_dispatch_identity(ctx.out, ctx.env, ctx.config_dir, project, host, ctx.services.runner));
  // One instant serves both the reading and the report, so windows and ages are counted from the
  // same moment.
  const std::int64_t now = static_cast<std::int64_t>(now_unix(ctx.env));
  const auto pem = ctx.config_dir.empty() ? std::nullopt : read_pinned_ca(ctx.config_dir);

  const health::HealthReport report = TAVREL_TRY(run_health(HealthRun{.args = args,
                                                                      .out = ctx.out,
                                                                      .env = ctx.env,
                                                                      .api = identity.api,
                                                                      .runner = ctx.services.runner,
                                                                      .http = ctx.services.http,
                                                                      .pem = pem,
                                                                      .now = now}));
  // Warnings go out before the push, so a failed push still shows them. A fatal read has already
  // returned above, and its warnings are dropped.
  for (const auto& warning : report.notes.warnings) ctx.out.emit_warning(warning);
  bool pushed = false;
  if (push_url) {
    auto sent = push_metrics_text(ctx.services.http, *push_url, health::health_gauges_text(report),
                                  pem ? std::optional<std::string_view>(*pem) : std::nullopt);
    // Returning here skips emit_result: a failed push leaves no report, only the error.
    if (!sent) return std::unexpected(new_command_error(exit_code::kUnavailable, "the metrics push failed: " + sent.error()));
    pushed = true;
  }
  // `pushed` is false only when no push was asked for. The text is rendered from this same JSON,
  // so both forms show the same values.
  const nlohmann::json data = health::health_report_json(report, now, args.days, pushed);
  return ctx.out.emit_result(data, health::render_health_text(data));
}

}  // namespace tavrel
