#include "cli/src/issues/delivery/ci_runners.hpp"

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_delivery/runner_trust.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The portal is reached only with the dispatcher's own credentials; a file that is there but
// cannot be read, or a portal that cannot be named, leaves the hook no way to trust a runner.
std::expected<std::optional<RunnerPortalAccess>, std::monostate> portal_access_for(RunContext& ctx) {
  auto credentials = load_dispatcher_credentials(ctx.env);
  if (!credentials) return std::unexpected(std::monostate{});
  auto pair = pair_if_both(std::move(*credentials), resolve_dispatcher_credentials_path(ctx.env));
  if (!pair) return std::optional<RunnerPortalAccess>();
  const auto pinned = read_pinned_ca(ctx.config_dir);
  auto client = build_http_client(ctx.services.http, pinned ? std::optional<std::string_view>(*pinned) : std::nullopt);
  if (!client) return std::unexpected(std::monostate{});
  auto portal = resolve_machine_portal_url(ctx.env, ctx.config_dir, pair->first);
  if (!portal) return std::unexpected(std::monostate{});
  return std::optional<RunnerPortalAccess>(RunnerPortalAccess{std::move(*portal), std::move(*client), pair->second});
}

// The portal's online ids as it listed them, then those GitLab reports online in the order they
// were asked, or none when any lookup failed: a runner half checked is no ground to skip the
// local verification.
std::optional<std::vector<std::uint64_t>> online_runners(RunContext& ctx, const std::string& project) {
  const PortalHost host{ctx.services.clock, ctx.services.http};
  auto identity = resolve_dispatch_identity(ctx.out, ctx.env, ctx.config_dir, project, host, ctx.services.runner);
  if (!identity) return std::nullopt;
  auto access = portal_access_for(ctx);
  if (!access) return std::nullopt;
  const RunnerIdList configured = read_configured_runner_ids(ctx.env);
  RunnerTrust trust = new_runner_trust(configured.ids, std::move(*access), project);
  const TrustedRunners& portal = check_trusted_runner(trust);
  std::vector<std::uint64_t> online = portal.online.value_or(std::vector<std::uint64_t>{});
  for (std::uint64_t id : runner_ids_to_look_up(trust.configured_ids, portal)) {
    auto runner = call_gitlab_api(identity->api, "/runners/" + std::to_string(id));
    if (!runner) return std::nullopt;
    auto status = runner->is_object() ? runner->find("status") : runner->end();
    if (runner->is_object() && status != runner->end() && status->is_string() && *status == "online")
      online.push_back(id);
  }
  return online;
}

}  // namespace

int run_issues_ci_runners(const CiRunnersArgs& args, RunContext& ctx) {
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  const std::vector<std::uint64_t> online = online_runners(ctx, project).value_or(std::vector<std::uint64_t>{});
  ctx.out.emit_result({{"project", project}, {"online", online}},
                      online.empty() ? "verify: local, no trusted runner online\n" : "verify: in CI on a trusted runner\n");
  return online.empty() ? 1 : 0;
}

}  // namespace tavrel
