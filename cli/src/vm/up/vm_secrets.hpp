#pragma once
// What `vm up` needs from outside the VM before it starts one: the image-signing key as a file
// (`resolve_vm_cosign_key`, beside the pull it serves), the guest Administrator's password (the
// image's development password from the lab's Vault, or the VM's own kept file), and the labels
// of the VM's logs and errors with this device's key.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/vm/core/vm_settings.hpp"
#include "cli/src/vm/images/pull_credential.hpp"

namespace tavrel {

/// The guest Administrator's credential: none, the image's password (in memory), or the VM's
/// kept password file.
using AdminCredential = GuestCredential;

/// Labels, error tracking and the device key for bringing a VM up.
struct VmObservability {
  /// Application name to its error-tracking DSN; none when they could not be read.
  std::optional<std::map<std::string, std::string>> dsns;
  std::string owner;
  std::string environment;
  std::optional<std::string> device_key;
};

/// The outside services the secrets are read through.
struct SecretsHost {
  const Env& env;
  const std::filesystem::path& config_dir;
  const std::filesystem::path& root;
  PortalHost portal;
  CommandRunner& runner;
  bool windows = false;
};


/// None when the hypervisor reaches the guest without a password; else the image's password read
/// from the lab's Vault as the person.
std::expected<AdminCredential, CommandError> vault_vm_admin_password(const SecretsHost& host, Hypervisor& hypervisor);

/// <root>/vms/<name>/<admin_password_file>.
std::filesystem::path admin_password_path(const std::filesystem::path& root, Hypervisor& hypervisor,
                                          std::string_view name);

/// The VM's kept password file when it exists (Vault is not asked), else `vault_vm_admin_password`.
std::expected<AdminCredential, CommandError> vm_admin_password(const SecretsHost& host, Hypervisor& hypervisor,
                                                               std::string_view name);


/// The applications' error-tracking DSNs from the development Vault, or the reason they could
/// not be read.
std::expected<std::map<std::string, std::string>, std::string> read_error_tracking_dsns(const SecretsHost& host);

/// The labels (owner, "local-<host>"), the device key (made when missing) and the DSNs; a DSN
/// read that fails is one warning, not a failure.
std::expected<VmObservability, CommandError> prepare_vm_observability(const SecretsHost& host, Output& out);

}  // namespace tavrel
