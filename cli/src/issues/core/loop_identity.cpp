#include "cli/src/issues/core/loop_identity.hpp"

#include <system_error>

#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/ops/ops.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "cli/src/services/machine/machine_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/vault/vault_client.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string env_or(const Env& env, std::string_view name, std::string_view fallback) {
  auto value = env.get_nonempty(name);
  return std::string(value ? *value : fallback);
}

}  // namespace

std::optional<std::filesystem::path> resolve_dispatcher_credentials_path(const Env& env) {
  if (auto path = env.get_nonempty("TAVREL_DISPATCHER_CREDENTIALS")) return std::filesystem::path(std::string(*path));
  if (auto dir = config_dir(env)) return *dir / "dispatcher.json";
  return std::nullopt;
}

namespace {

MachineCredentials warned(MachineCredentials credentials, Output* out) {
  if (out && credentials.mode_warning) out->emit_warning(*credentials.mode_warning);
  return credentials;
}

}  // namespace

std::expected<std::optional<MachineCredentials>, CommandError> load_dispatcher_credentials(const Env& env,
                                                                                          Output* out) {
  auto path = resolve_dispatcher_credentials_path(env);
  if (!path) return std::optional<MachineCredentials>();
  // A file that cannot even be looked at means this host has no dispatcher identity.
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) return std::optional<MachineCredentials>();
  return std::optional<MachineCredentials>(warned(TAVREL_TRY(load_machine_credentials(*path, "dispatcher")), out));
}

std::expected<std::optional<MachineCredentials>, CommandError> load_gate_credentials(const Env& env, Output* out) {
  if (auto path = env.get_nonempty("TAVREL_GATE_CREDENTIALS"))
    return std::optional<MachineCredentials>(
        warned(TAVREL_TRY(load_machine_credentials(std::filesystem::path(std::string(*path)), "merge gate")), out));
  return load_dispatcher_credentials(env, out);
}

std::expected<PortalClient, CommandError> build_dispatch_portal_client(std::optional<std::string> agent,
                                                                       const Env& env,
                                                                       const std::filesystem::path& config_dir,
                                                                       const std::optional<MachineCredentials>& credentials,
                                                                       PortalHost host) {
  if (!credentials) {
    auto client = TAVREL_TRY(portal_client(config_dir, env, host));
    client.agent = std::move(agent);
    return client;
  }
  return portal_client_for_machine(env, config_dir, *credentials, std::move(agent), host);
}

std::string resolve_dispatch_project(const Env& env, const std::optional<std::string>& option) {
  if (option) return trim_slashes(*option);
  return trim_slashes(env_or(env, "TAVREL_DISPATCH_PROJECT", kLabMonorepoProject));
}

std::expected<VaultConfig, CommandError> resolve_dispatch_vault_address(const Env& env,
                                                                        const std::optional<VaultConfig>& portal) {
  if (portal) return *portal;
  if (auto addr = env.get_nonempty("TAVREL_DISPATCH_VAULT_ADDR")) {
    std::string_view trimmed = *addr;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return VaultConfig{std::string(trimmed), env_or(env, "TAVREL_DISPATCH_VAULT_MOUNT", "lab-portal"), "", "kv", ""};
  }
  return fail(with_next_hint(new_command_error(exit_code::kUnavailable, "this portal names no Vault"),
                             "ask corvexa (PORTAL_DEV_VAULT_ADDR), or set TAVREL_DISPATCH_VAULT_ADDR"));
}

namespace {

std::expected<BotIdentity, CommandError> read_identity(const VaultSession& session, VaultSecretCache& cache,
                                                       const std::string& name) {
  BotIdentity identity;
  identity.token = TAVREL_TRY(read_vault_secret(session, cache, name, "token"));
  identity.username = TAVREL_TRY(read_vault_secret(session, cache, name, "username"));
  identity.email = TAVREL_TRY(read_vault_secret(session, cache, name, "email"));
  return identity;
}

}  // namespace

std::expected<DispatchSecrets, CommandError> load_dispatch_secrets(const Env& env, PortalClient& client,
                                                                   bool with_reviewers, bool with_automerge) {
  auto config = TAVREL_TRY(get_portal_json(client, "/api/dev/cli", read_cli_config));
  auto settings = std::make_shared<VaultConfig>(TAVREL_TRY(resolve_dispatch_vault_address(env, config.vault)));
  const bool fixed_bearer = client.machine_token.has_value() || client.workspace;
  settings->role = fixed_bearer ? env_or(env, "TAVREL_DISPATCH_MACHINE_ROLE", "tavrel-dispatcher-machine")
                                : env_or(env, "TAVREL_DISPATCH_VAULT_ROLE", "tavrel-dispatcher");
  if (auto mount = env.get_nonempty("TAVREL_DISPATCH_VAULT_MOUNT")) settings->auth_mount = std::string(*mount);
  settings->prefix = "tavrel/agents";

  auto token = TAVREL_TRY(refresh_session(client, false));
  if (!token)
    return fail(exit_code::kIncomplete, "the bot's token needs a Keycloak login, and this portal has a development identity");
  auto session = TAVREL_TRY(login_vault_with_jwt(*token, client.http, settings));

  DispatchSecrets secrets;
  VaultSecretCache cache;
  auto bot = read_identity(session, cache, "tavrel-agent");
  if (bot) {
    secrets.bot = std::move(*bot);
    auto policy = [&](std::string_view key) -> std::optional<std::string> {
      auto value = read_vault_secret(session, cache, "automerge", key);
      return value ? std::optional(std::move(*value)) : std::nullopt;
    };
    if (with_automerge) secrets.automerge.enabled = policy("enabled");
    if (with_automerge || with_reviewers) {
      secrets.automerge.reviewer_policy = policy("reviewer_policy");
      secrets.automerge.max_tier = policy("max_tier");
      secrets.automerge.tier3_veto_hours = policy("tier3_veto_hours");
    }
    if (with_reviewers)
      for (const char* vendor : {"anthropic", "openai", "google"}) {
        auto reviewer = read_identity(session, cache, std::string("tavrel-reviewer-") + vendor);
        if (reviewer) secrets.reviewers.emplace_back(vendor, std::move(*reviewer));
        else secrets.unreadable_reviewers.emplace_back(vendor);
      }
  }
  // The login is given back on every road, also when the bot's secret did not read.
  if (auto revoked = revoke_vault_token(session); !revoked) secrets.revoke_error = revoked.error();
  session.client_token.clear();
  if (!bot) return fail(std::move(bot.error()));
  return secrets;
}

void emit_secret_warnings(Output& out, const DispatchSecrets& secrets) {
  if (secrets.revoke_error)
    out.emit_warning("Vault token not revoked: " + *secrets.revoke_error + "; it expires in its TTL");
  if (!secrets.unreadable_reviewers.empty()) {
    std::string vendors;
    for (const auto& vendor : secrets.unreadable_reviewers) vendors += (vendors.empty() ? "" : ", ") + vendor;
    out.emit_warning("reviewer secret not readable for " + vendors + ": that vendor cannot review in this run");
  }
}

std::expected<DispatchIdentity, CommandError> resolve_dispatch_identity(Output& out, const Env& env,
                                                                        const std::filesystem::path& config_dir,
                                                                        std::string_view project, PortalHost host,
                                                                        CommandRunner& runner) {
  const std::string gitlab_host = TAVREL_TRY(resolve_gitlab_host(env, config_dir));
  const auto pem = config_dir.empty() ? std::nullopt : read_pinned_ca(config_dir);
  auto http = build_http_client(host.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!http) return fail(exit_code::kUnexpected, http.error().text());
  auto credentials = TAVREL_TRY(load_dispatcher_credentials(env));
  std::string token;
  std::string identity;
  if (!credentials) {
    token = TAVREL_TRY(person_gitlab_token(runner, env, gitlab_host));
    identity = "person";
  } else {
    auto client = TAVREL_TRY(build_dispatch_portal_client(detect_calling_agent(env), env, config_dir, credentials, host));
    auto secrets = TAVREL_TRY(load_dispatch_secrets(env, client, false, false));
    emit_secret_warnings(out, secrets);
    token = std::move(secrets.bot.token);
    identity = "machine";
  }
  const std::string url = gitlab_base_url(env, gitlab_host);
  auto api = TAVREL_TRY(new_gitlab_api(url, project, std::move(token), std::move(*http)));
  return DispatchIdentity{std::move(api), std::move(identity), gitlab_host, url};
}

std::expected<CapacityVerdict, CommandError> read_capacity(PortalClientSlot& slot,
                                                           const std::filesystem::path& config_dir, const Env& env,
                                                           PortalHost host) {
  if (!slot) slot = TAVREL_TRY(portal_client(config_dir, env, host));
  const nlohmann::json reading = TAVREL_TRY(call_ops_api(*slot, "capacity"));
  return parse_capacity_reading(reading);
}

CapacityVerdict check_capacity(PortalClientSlot& slot, const std::filesystem::path& config_dir, const Env& env,
                               PortalHost host) {
  auto verdict = read_capacity(slot, config_dir, env, host);
  if (!verdict) return std::unexpected(verdict.error().message);
  return *verdict;
}

}  // namespace tavrel
