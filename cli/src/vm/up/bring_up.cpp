// The bring-up sequence of `vm up`, step by step in its fixed order.

#include "cli/src/vm/up/bring_up.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/hyperv_scripts.hpp"
#include "cli/src/vm/up/boot_watch.hpp"
#include "cli/src/vm/up/guest_access.hpp"
#include "cli/src/vm/up/site_steps.hpp"
#include "cli/src/vm/up/site_users.hpp"
#include "cli/src/vm/up/up_shared.hpp"
#include "devkit/src/powershell/observability.hpp"

namespace tavrel {

namespace {

constexpr std::uint64_t kTotal = 6;
constexpr std::string_view kLibvirtMac = "52:54:00:52:4e:10";

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// After a failed creation: what this run made goes (the hypervisor's VM, the record, the disk,
// the marker, a folder it made that is left empty); what the folder held before stays, such as
// the site users a remake keeps for the new VM.
void undo_creation(const VmLock& held, Hypervisor& hypervisor, const std::filesystem::path& root,
                   const VmRecord& record, bool had_folder) {
  (void)hypervisor.remove_vm(held.name());
  remove_quietly(vm_record_path(root, held.name()));
  remove_quietly(record.overlay);
  remove_quietly(creation_marker_path(root, held.name()));
  if (!had_folder) remove_quietly(vm_dir(root, held.name()));
}

std::string libvirt_mac_plain() {
  std::string out;
  for (char c : kLibvirtMac)
    if (c != ':' && c != '-') out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// The smallest guest script: it answers only when the credential signs in.
constexpr std::string_view kSignInProbe = "Write-Output 'tavrel-sign-in'\n";

// A rotation cut short between the guest and the password file leaves its ".new" twin, which may
// hold the only copy of the password the guest has now. It is tried first and becomes the
// password file when it signs in; it is left to a new rotation (which writes over it) only once
// `credential` signed in, which proves the guest never took it. True when the twin was taken.
std::expected<bool, CommandError> take_left_rotation(Hypervisor& hypervisor, std::string_view name,
                                                     const AdminCredential& credential,
                                                     const std::filesystem::path& password_file,
                                                     std::uint32_t minutes) {
  std::filesystem::path twin = password_file;
  twin += ".new";
  if (!hypervisor.guest_needs_admin_password() || !file_exists(twin)) return false;
  auto with_twin = hypervisor.run_in_guest(name, kSignInProbe, AdminCredential::from_file(twin), minutes, std::nullopt);
  if (with_twin) {
    std::error_code ec;
    std::filesystem::rename(twin, password_file, ec);
    if (ec) return fail(exit_code::kUnexpected, "cannot keep the VM's password: " + ec.message());
    return true;
  }
  if (hypervisor.run_in_guest(name, kSignInProbe, credential, minutes, std::nullopt)) return false;
  const std::string vm(name);
  return fail(with_next_hint(
      new_command_error(exit_code::kUnexpected,
                        "neither the Administrator password kept in " + twin.string() + " nor the image's signs in to " +
                            vm + " (" + with_twin.error().message + "); the file stays as it is"),
      shown_command({"tavrel", "vm", "up", "--name", vm}) + " again once the VM has booted; Hyper-V Manager shows its console"));
}

}  // namespace

std::string hostonly_mac_script() {
  const std::string hyperv(hyperv::kHostonlyMac);
  const std::string libvirt = libvirt_mac_plain();
  std::string s;
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$macs = @('" + hyperv + "', '" + libvirt + "')\n";
  s += "$deadline = (Get-Date).AddMinutes(2)\n";
  s += "$adapter = $null\n";
  s += "while ($true) {\n";
  s += "  $adapter = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $macs -contains "
       "(($_.MacAddress -replace '[-:]', '').ToUpper()) } | Select-Object -First 1\n";
  s += "  if ($adapter -and $adapter.Status -eq 'Up') { break }\n";
  s += "  if ((Get-Date) -gt $deadline) {\n";
  s += "    if ($adapter) { throw 'The host-only adapter is disconnected. Check its link to the private network on this PC.' }\n";
  s += "    throw 'no network adapter has the host-only MAC address (" + hyperv + " or " + libvirt + ")'\n";
  s += "  }\n";
  s += "  Start-Sleep -Seconds 5\n";
  s += "}\n";
  s += "$index = $adapter.ifIndex\n";
  s += "$present = $false\n";
  s += "foreach ($ip in @(Get-NetIPAddress -InterfaceIndex $index -AddressFamily IPv4 -ErrorAction SilentlyContinue)) {\n";
  s += "  if ($ip.IPAddress -eq '172.31.250.10') { $present = $true } else { Remove-NetIPAddress -InputObject $ip -Confirm:$false }\n";
  s += "}\n";
  s += "if (-not $present) {\n";
  s += "  Set-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4 -Dhcp Disabled\n";
  s += "  New-NetIPAddress -InterfaceIndex $index -AddressFamily IPv4 -IPAddress '172.31.250.10' -PrefixLength 24 | Out-Null\n";
  s += "}\n";
  s += "Set-DnsClient -InterfaceIndex $index -RegisterThisConnectionsAddress $false\n";
  s += "Set-DnsClientServerAddress -InterfaceIndex $index -ResetServerAddresses\n";
  s += "$deadline = (Get-Date).AddMinutes(1)\n";
  s += "while (-not (Get-NetConnectionProfile -InterfaceIndex $index -ErrorAction SilentlyContinue)) {\n";
  s += "  if ((Get-Date) -gt $deadline) { throw 'Windows gave the host-only adapter no network profile' }\n";
  s += "  Start-Sleep -Seconds 2\n";
  s += "}\n";
  s += "Set-NetConnectionProfile -InterfaceIndex $index -NetworkCategory Private\n";
  s += "Get-NetFirewallRule -Group 'Tavrel host-only network' -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n";
  s += "New-NetFirewallRule -Group 'Tavrel host-only network' -DisplayName 'The site from this PC (TCP 443 from "
       "172.31.250.1)' -Direction Inbound -Protocol TCP -LocalPort 443 -LocalAddress '172.31.250.10' -RemoteAddress "
       "'172.31.250.1' -Action Allow -Profile Any | Out-Null\n";
  return s;
}

std::expected<nlohmann::json, CommandError> bring_vm_up(const VmLock& held, Output& out, Hypervisor& hypervisor,
                                                        const VmUpSeams& seams, const std::filesystem::path& root,
                                                        const UpPlan& plan, const VmObservability& observability,
                                                        AdminCredential credential, std::uint32_t boot_minutes) {
  const VmRecord& record = plan.record;
  const std::string& name = record.name;
  if (held.name() != name)
    return std::unexpected(new_command_error(exit_code::kUnexpected, "cannot bring " + name + " up while holding " + held.name()));
  const std::string folder_text = vm_dir(root, name).string();

  // 1. The VM itself.
  if (!plan.created) {
    // A creation cut short after the hypervisor made the VM: it resumes as this VM, never
    // started with the computer.
    remove_quietly(creation_marker_path(root, name));
    TAVREL_TRY_VOID(hypervisor.disable_autostart(name));
    auto added = hypervisor.add_hostonly_adapter(name);
    if (!added) return std::unexpected(std::move(added.error()));
    if (*added)
      out.emit_progress(name, "vm.hostonly_adapter", 1, kTotal, std::nullopt, {{"name", name}, {"cidr", "172.31.250.0/24"}},
                        name + " got its host-only network adapter (172.31.250.0/24)");
    if (plan.start) {
      out.emit_progress(name, "vm.starting", 1, kTotal, std::nullopt, {{"name", name}}, "starting " + name);
      TAVREL_TRY_VOID(hypervisor.start_vm(name));
    }
  } else {
    out.emit_progress(name, "vm.creating", 1, kTotal, std::nullopt,
                      {{"name", name}, {"memory_mib", record.memory_mib}, {"cpus", record.cpus},
                       {"hypervisor", std::string(hypervisor.kind())}},
                      "creating " + name + " (" + std::to_string(record.memory_mib) + " MiB, " +
                          std::to_string(record.cpus) + " vCPUs) on " + std::string(hypervisor.kind()));
    // The marker goes first: a run killed from here on leaves a VM that is made again.
    const bool had_folder = file_exists(vm_dir(root, name));
    auto cannot_write = [&](const CommandError& error) {
      remove_quietly(creation_marker_path(root, name));
      if (!had_folder) remove_quietly(vm_dir(root, name));
      // The writers name the file inside the folder they failed on; the folder is named once.
      std::string reason = error.message;
      if (reason.starts_with(folder_text))
        if (auto colon = reason.find(": ", folder_text.size()); colon != std::string::npos) reason.erase(0, colon + 2);
      return std::unexpected(new_command_error(exit_code::kUnexpected, "cannot write " + folder_text + ": " + reason));
    };
    if (auto marked = mark_vm_creation(held, root); !marked) return cannot_write(marked.error());
    if (auto written = write_vm_record(held, root, record); !written) return cannot_write(written.error());
    // The record names the base disk now: a prune of the image keeps it from here on.
    if (plan.image_lock) plan.image_lock->release();
    if (plan.remake) remove_quietly(record.overlay);
    VmSpec spec;
    spec.name = name;
    spec.description = record.variant;
    spec.base = record.base;
    spec.overlay = record.overlay;
    spec.boot.hyperv_generation = plan.manifest.boot.hyperv_generation;
    spec.boot.secure_boot = plan.manifest.boot.secure_boot;
    spec.boot.secure_boot_template = plan.manifest.boot.secure_boot_template;
    spec.boot.qemu_disk_bus = plan.manifest.boot.qemu_disk_bus;
    spec.memory_mib = record.memory_mib;
    spec.cpus = record.cpus;
    if (auto made = hypervisor.create_vm(spec); !made) {
      undo_creation(held, hypervisor, root, record, had_folder);
      return std::unexpected(std::move(made.error()));
    }
    remove_quietly(creation_marker_path(root, name));
  }

  // 2. The guest: the boot watch.
  const bool unfinished = !plan.created && [&] {
    auto rollback = read_rollback_record(root, name);
    return rollback && rollback->unfinished;
  }();
  const std::string suffix =
      unfinished ? "; an update did not finish, so the ov agent may first finish its pending work, which can take a while"
                 : "";
  out.emit_progress(name, "vm.waiting_guest", 2, kTotal, std::nullopt, {{"name", name}, {"max_min", boot_minutes}},
                    "waiting for " + name + " to answer (up to " + std::to_string(boot_minutes) + " minutes" + suffix + ")");
  std::filesystem::path disk_folder = std::filesystem::path(record.overlay).parent_path();
  if (disk_folder.empty()) disk_folder = record.overlay;
  TAVREL_TRY_VOID(watch_vm_boot(hypervisor, name, disk_folder, boot_minutes));

  // 3. The Administrator password, once.
  bool admin_rotated = false;
  const auto password_file = admin_password_path(root, hypervisor, name);
  const bool rotate = plan.manifest.first_boot.rotate_admin_password && !file_exists(password_file);
  if (rotate && TAVREL_TRY(take_left_rotation(hypervisor, name, credential, password_file, boot_minutes))) {
    credential = AdminCredential::from_file(password_file);
    admin_rotated = true;
  } else if (rotate) {
    out.emit_progress(name, "vm.rotating_admin", 3, kTotal, std::nullopt, {{"name", name}},
                      "rotating " + name + "'s Administrator password (kept only on this PC)");
    const InputSecret password(make_admin_password());
    TAVREL_TRY_VOID(hypervisor.set_admin_password(name, credential, password, password_file, boot_minutes));
    credential = AdminCredential::from_file(password_file);
    admin_rotated = true;
  }

  // 4. Labels, every up.
  auto labelled = hypervisor.run_in_guest(
      name, powershell::write_labels_script(observability.owner, observability.environment, name), credential,
      boot_minutes, std::nullopt);
  if (!labelled) return std::unexpected(std::move(labelled.error()));

  // 5. Error tracking, never failing.
  nlohmann::json errors = setup_site_error_tracking(out, hypervisor, name, observability, credential, boot_minutes);

  // 6. The host-only address.
  out.emit_progress(name, "vm.hostonly_address", 4, kTotal, std::nullopt, {{"name", name}, {"address", "172.31.250.10"}},
                    "giving " + name + " the address 172.31.250.10 on its host-only network");
  auto addressed = hypervisor.run_in_guest(name, hostonly_mac_script(), credential, boot_minutes, std::nullopt);
  if (!addressed) return std::unexpected(std::move(addressed.error()));

  // 7. This PC's access.
  TAVREL_TRY_VOID(install_guest_ssh_access(held, root, hypervisor, credential, boot_minutes, observability.device_key));

  // 8. Site users, once.
  nlohmann::json site_users_set = nullptr;
  const auto users_file = site_users_path(hypervisor, root, name);
  if (!file_exists(users_file)) {
    out.emit_progress(name, "vm.site_users", 5, kTotal, std::nullopt, nlohmann::json::object(),
                      "giving the site's users passwords (kept only on this PC)");
    auto query = seams.try_users();
    if (!query) return std::unexpected(std::move(query.error()));
    // A VM made again after a failed remake: the users set aside then keep their passwords.
    std::vector<EnvUser> kept = plan.site_users;
    if (kept.empty()) kept = TAVREL_TRY(read_set_aside_site_users(hypervisor, root, name)).value_or(std::vector<EnvUser>{});
    auto count = set_site_users(held, hypervisor, root, credential, boot_minutes, kept, *query);
    if (!count) return std::unexpected(std::move(count.error()));
    drop_set_aside_site_users(held, hypervisor, root);
    site_users_set = *count;
  }

  // 9. The fleet agent of a VM that existed.
  if (!plan.created) report_agent_busy(out, hypervisor, seams, name, credential, boot_minutes);

  // 10. Address and services.
  auto address = wait_vm_address_and_services(out, hypervisor, seams, root, name, credential, boot_minutes);
  if (!address) return std::unexpected(std::move(address.error()));

  // 11. The site. Kept users that cannot be read are no users: the site is checked without them,
  // and the steps after it (the fleet tool, the enrolment, the certificate) still run.
  std::optional<std::vector<EnvUser>> users;
  if (auto kept = read_kept_site_users(hypervisor, root, name); kept && *kept) users = std::move(**kept);
  nlohmann::json site = seams.check_site_name(hypervisor, name, users);

  // 12. The answer.
  nlohmann::json data;
  data["name"] = name;
  data["variant"] = record.variant;
  data["hypervisor"] = record.hypervisor;
  data["memory_mib"] = record.memory_mib;
  data["cpus"] = record.cpus;
  data["created"] = plan.created;
  data["ipv4"] = *address ? nlohmann::json(**address) : nlohmann::json(nullptr);
  data["apps"] = plan.manifest.apps.empty() ? nlohmann::json::object() : nlohmann::json(plan.manifest.apps);
  data["windows"] = {{"release", plan.manifest.windows.release}, {"edition", plan.manifest.windows.edition}};
  data["admin_rotated"] = admin_rotated;
  data["site_users_set"] = site_users_set;
  data["site"] = std::move(site);
  data["labels"] = {{"owner", observability.owner}, {"environment", observability.environment}, {"host", name}};
  data["logs"] = shown_command({"tavrel", "logs", observability.environment});
  data["errors"] = std::move(errors);
  data["capacity"] = plan.memory ? memory_capacity_data(plan.memory->first, plan.memory->second, record.memory_mib, 0)
                                 : nlohmann::json(nullptr);
  return data;
}

}  // namespace tavrel
