// The signing key, the guest Administrator's password source and the VM's labels.

#include "cli/src/vm/up/vm_secrets.hpp"

#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/vault/dev_vault.hpp"

namespace tavrel {

namespace {

// Gathers the guest Administrator's credential and the labels, device key and error-tracking DSNs
// a VM is brought up with. For the credential, a file kept in the VM's folder wins, and otherwise
// Vault is read through the person's session. Failures there stop the command, as does a missing
// lab account for the labels, while an unreadable set of DSNs becomes a warning and an unavailable
// device key is simply left out.
CommandError vault_refused() {
  return with_next_hint(new_command_error(exit_code::kRefused, "Vault refused the VM's admin password (tavrel/devvm/admin)"),
                        "tavrel login again; otherwise ask corvexa: the tavrel-dev policy reads kv/tavrel/devvm/admin");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

std::expected<AdminCredential, CommandError> vault_vm_admin_password(const SecretsHost& host, Hypervisor& hypervisor) {
  // Checked before the session, so a hypervisor that needs no password works without a login.
  if (!hypervisor.guest_needs_admin_password()) return AdminCredential::none();
  auto client = TAVREL_TRY(require_session(host.config_dir, detect_calling_agent(host.env), host.portal));
  auto entry = TAVREL_TRY(connect_dev_vault(client, "tavrel/devvm", "admin", "the VM's admin password and PowerShell Direct"));
  auto* found = std::get_if<VaultEntryFound>(&entry);
  if (!found) return fail(vault_refused());
  auto password = found->data.find("password");
  // An entry without a `password` field gets the same refusal as an absent entry.
  if (password == found->data.end()) return fail(vault_refused());
  return AdminCredential::from_stdin(password->second);
}

std::filesystem::path admin_password_path(const std::filesystem::path& root, Hypervisor& hypervisor,
                                          std::string_view name) {
  return vm_dir(root, name) / std::string(hypervisor.admin_password_file());
}

std::expected<AdminCredential, CommandError> vm_admin_password(const SecretsHost& host, Hypervisor& hypervisor,
                                                               std::string_view name) {
  const auto kept = admin_password_path(host.root, hypervisor, name);
  std::error_code ec;
  // With the error_code form nothing is thrown: a file that cannot be examined counts as not kept,
  // and the fallback decides. The file is tested before the hypervisor's need for a password, so a
  // kept one is used on either kind.
  if (std::filesystem::exists(std::filesystem::status(kept, ec)) && !ec) return AdminCredential::from_file(kept);
  return vault_vm_admin_password(host, hypervisor);
}

// The reason for a failure is plain text because prepare_vm_observability() puts it at the end of
// a warning.
std::expected<std::map<std::string, std::string>, std::string> read_error_tracking_dsns(const SecretsHost& host) {
  auto client = require_session(host.config_dir, detect_calling_agent(host.env), host.portal);
  if (!client) return std::unexpected("not logged in (tavrel login)");
  if (!client->session.username || !is_lab_account(*client->session.username))
    return std::unexpected("the session names no lab account (tavrel login)");
  auto entry = connect_dev_vault(*client, "tavrel/dev", "errors", "error tracking");
  if (!entry) return std::unexpected(entry.error().message);
  if (auto* absent = std::get_if<VaultEntryAbsent>(&*entry))
    return std::unexpected("Vault answered " + std::to_string(absent->status) +
                           " for kv/tavrel/dev/errors: ask corvexa (the tavrel-dev policy reads it)");
  return std::get<VaultEntryFound>(*entry).data;
}

std::expected<VmObservability, CommandError> prepare_vm_observability(const SecretsHost& host, Output& out) {
  VmObservability observability;
  // The owner comes first, so without a lab account the function returns before it looks up the
  // host name, makes a key or asks Vault.
  observability.owner = TAVREL_TRY(lab_account_name(host.config_dir));
  // A host name of `DevBox` gives `local-devbox`.
  observability.environment = "local-" + lower(pc_host_name(host.env, host.runner));
  if (auto key = ensure_device_key(host.env, host.runner, true, host.windows)) observability.device_key = key->public_key;
  if (auto dsns = read_error_tracking_dsns(host)) {
    observability.dsns = std::move(*dsns);
  } else {
    out.emit_warning("the VM's applications keep their error tracking as it was: " + dsns.error());
  }
  return observability;
}

}  // namespace tavrel
