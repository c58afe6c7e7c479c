#pragma once
// What several VM commands ask of a VM's life: whether it runs with a guest that answers, and
// the removal of the VM with its folder and of its local enrolment record.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel {

/// "restart it: tavrel vm stop <name>, then tavrel vm up --name <name> (what was not saved in the
/// VM is lost)".
std::string restart_hint(std::string_view name);

/// "<name> runs, but its Windows does not answer (Hyper-V lost its heartbeat)" (5, data
/// {"name", "state": "vm_not_responding"}, next `restart_hint`).
CommandError vm_not_responding(std::string_view name);

/// Whether the VM runs; the `vm_not_responding` refusal when it runs but its guest lost contact.
std::expected<bool, CommandError> vm_is_up(Hypervisor& hypervisor, std::string_view name);

/// What guest calls run as: no credential where the hypervisor needs none, else the password
/// file kept in the VM's folder; "<name> has no stored Administrator password on this PC" (6,
/// next "tavrel vm up --name <name>") when it is not there, before any guest call.
std::expected<GuestCredential, CommandError> kept_admin_credential(Hypervisor& hypervisor,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view name);

/// Turns a running VM off (the keyed step "vm.turning_off" first), has the hypervisor remove it,
/// then deletes its folder. Fails as the hypervisor's removal does, or "<name> is gone from
/// <hypervisor> but its directory stays: <error>" (1, next "remove <folder> by hand").
std::expected<void, CommandError> remove_vm_and_dir(const VmLock& held, Output& out, Hypervisor& hypervisor,
                                                    const std::filesystem::path& root);

/// Deletes the held VM's `eph/<name>.json`; every failure (a missing file included) is ignored.
void delete_eph_enrolment(const VmLock& held, const std::filesystem::path& root);

}  // namespace tavrel
