#pragma once
// Who one pass of the merge gate is and what bounds it: the merger (its own machine credentials,
// one Vault login revoked at once, the merger's GitLab token), the dispatcher's machine identity,
// or the person at the keyboard, who never reads Vault. The pass loads this once, before it
// lists anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/gate/gate_rules.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/vault/intake_records.hpp"

namespace tavrel {

/// What later steps need to ask the portal as a machine.
struct MachinePortalAccess {
  SecretDestination portal;
  std::filesystem::path credentials_path;
  std::shared_ptr<HttpClient> client;
};

/// The identity and bounds of one gate pass.
struct GatePolicy {
  std::string identity;  ///< "merger", "machine" or "person"
  std::string bot_user;
  std::optional<std::uint64_t> bot_user_id;
  GitLabApi gitlab;
  GateSwitch automerge = GateSwitch::kUnknown;
  AutomergePolicy policy;
  GateSwitch intake = GateSwitch::kUnknown;
  std::uint64_t intake_ttl_seconds = 86400;
  std::optional<bool> vault_token_revoked;  ///< none unless the merger logged in
  std::optional<MachinePortalAccess> machine_access;
  std::shared_ptr<IntakeRecordReader> intake_reader;
};

/// "on", "off" or "unknown".
std::string_view gate_switch_word(GateSwitch value);

/// The id of the first entry of a user search whose username is exactly `name` and whose id is
/// a non-negative integer.
std::optional<std::uint64_t> find_user_id(const nlohmann::json& answer, std::string_view name);

/// The credentials file's portal, else TAVREL_PORTAL; the stored session is not asked. One the
/// secrets rule refuses fails as `checked_machine_portal` does.
std::expected<std::optional<SecretDestination>, CommandError> gate_portal_url(
    const std::optional<std::string>& credentials_portal, const Env& env);

/// None exactly when there is no portal URL.
std::optional<MachinePortalAccess> new_machine_portal_access(const std::optional<SecretDestination>& portal,
                                                             std::shared_ptr<HttpClient> client,
                                                             const std::filesystem::path& credentials_path);

/// TAVREL_GATE_CREDENTIALS; unset or empty fails (exit 5) with where to point it.
std::expected<std::filesystem::path, CommandError> require_gate_credentials(const Env& env);

/// The user ids whose verification commit status counts, read in local delivery only: the bot's
/// first when it is known, then TAVREL_VERIFY_STATUS_AUTHORS; a warning names what is no id.
std::vector<std::uint64_t> read_verify_status_authors(Output& out, const Env& env,
                                                      std::optional<std::uint64_t> bot_user_id, bool local_delivery);

/// The runner ids of TAVREL_GATE_TRUSTED_RUNNERS, read in local delivery only; a warning names
/// what is no id.
std::vector<std::uint64_t> read_trusted_runners(Output& out, const Env& env, bool local_delivery);

/// Loads the pass's identity and policy for `project`: the merger with `merge`, else the
/// dispatcher's machine when its file exists, else the person. Warnings (a token not revoked,
/// ignored policy values) are emitted at once. Fails with the step that failed.
std::expected<GatePolicy, CommandError> load_gate_policy(Output& out, const Env& env,
                                                         const std::filesystem::path& config_dir,
                                                         std::string_view project, bool merge, PortalHost host,
                                                         CommandRunner& runner);

}  // namespace tavrel
