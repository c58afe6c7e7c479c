#pragma once
// Who the issue loop acts as: the machine (a credentials file installed by a lab operator, the
// bot's token from one Vault login that is revoked at once) or the person who runs the
// command (the stored session and the person's GitLab token). Once the dispatcher's file
// exists the loop never falls back to the person.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/issues/core/issues_ground.hpp"
#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// TAVREL_DISPATCHER_CREDENTIALS, else "dispatcher.json" in the configuration folder.
std::optional<std::filesystem::path> resolve_dispatcher_credentials_path(const Env& env);
/// The dispatcher's identity: none when its file is not there; a file that is there but cannot
/// be read or has the wrong shape fails (exit 5). With `out`, a file others may read is warned
/// of there.
std::expected<std::optional<MachineCredentials>, CommandError> load_dispatcher_credentials(const Env& env,
                                                                                          Output* out = nullptr);
/// The merge gate's identity: the file TAVREL_GATE_CREDENTIALS names (which must exist), else the
/// dispatcher's; `out` as above.
std::expected<std::optional<MachineCredentials>, CommandError> load_gate_credentials(const Env& env,
                                                                                    Output* out = nullptr);

/// The loop's portal client: the person's without credentials, else the machine's.
std::expected<PortalClient, CommandError> build_dispatch_portal_client(std::optional<std::string> agent,
                                                                       const Env& env,
                                                                       const std::filesystem::path& config_dir,
                                                                       const std::optional<MachineCredentials>& credentials,
                                                                       PortalHost host);

/// The project option, else TAVREL_DISPATCH_PROJECT, else the lab's monorepo; without leading
/// and trailing "/".
std::string resolve_dispatch_project(const Env& env, const std::optional<std::string>& option);

/// The merge gate's merge policy, each value exactly as Vault holds it.
struct AutomergeSecret {
  std::optional<std::string> enabled;
  std::optional<std::string> reviewer_policy;
  std::optional<std::string> max_tier;
  std::optional<std::string> tier3_veto_hours;
};

/// What one Vault login of the loop read.
struct DispatchSecrets {
  BotIdentity bot;
  std::vector<std::pair<std::string, BotIdentity>> reviewers;
  std::vector<std::string> unreadable_reviewers;
  std::optional<std::string> revoke_error;
  AutomergeSecret automerge;
};

/// The portal's Vault when it names one, else TAVREL_DISPATCH_VAULT_ADDR (mount
/// TAVREL_DISPATCH_VAULT_MOUNT or "lab-portal", KV mount "kv"), else "this portal names no
/// Vault" (exit 7).
std::expected<VaultConfig, CommandError> resolve_dispatch_vault_address(const Env& env,
                                                                        const std::optional<VaultConfig>& portal);

/// One Vault login with the client's access token, the reads asked for, and the revocation
/// (after every successful login; its failure is `revoke_error`). The bot's secret must read
/// whole; reviewers and the policy are read as far as they go.
std::expected<DispatchSecrets, CommandError> load_dispatch_secrets(const Env& env, PortalClient& client,
                                                                   bool with_reviewers, bool with_automerge);

/// The warnings of a not revoked token and of unreadable reviewer secrets.
void emit_secret_warnings(Output& out, const DispatchSecrets& secrets);

/// The GitLab access the loop acts with, and as whom ("machine" or "person").
struct DispatchIdentity {
  GitLabApi api;
  std::string identity;
  std::string host;
  std::string gitlab_url;
};

/// Decides machine or person by the dispatcher's file alone and builds the GitLab access for
/// `project`: the machine reads the bot's token from Vault; the person uses TAVREL_GITLAB_TOKEN
/// or git's stored credential for the GitLab host, and never asks Vault.
std::expected<DispatchIdentity, CommandError> resolve_dispatch_identity(Output& out, const Env& env,
                                                                        const std::filesystem::path& config_dir,
                                                                        std::string_view project, PortalHost host,
                                                                        CommandRunner& runner);

/// The caller's portal client, made on first successful use and kept.
using PortalClientSlot = std::optional<PortalClient>;

/// The portal's capacity reading judged, or the failure of the client or of the request as it came
/// (not signed in, which leaves the slot empty for the next try; the portal unreachable or refusing).
std::expected<CapacityVerdict, CommandError> read_capacity(PortalClientSlot& slot,
                                                           const std::filesystem::path& config_dir, const Env& env,
                                                           PortalHost host);

/// The platform host's memory headroom from the portal's capacity reading; every failure (no
/// session yet, which leaves the slot empty for the next try, or a refused call) is the reason.
CapacityVerdict check_capacity(PortalClientSlot& slot, const std::filesystem::path& config_dir, const Env& env,
                               PortalHost host);

}  // namespace tavrel
