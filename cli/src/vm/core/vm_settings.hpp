#pragma once
// The settings of the VM commands read from the run's environment, and the two names that label
// a VM's logs: this computer's host name and the person's lab account.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_context.hpp"
#include "cli/src/vm/core/vm_records.hpp"

namespace tavrel {


/// The margin in MiB of a `TAVREL_VM_MARGIN_GB` value (none: unset or empty): a finite, not
/// negative decimal number of GiB, else 2 GiB; times 1024, halves away from zero, saturating.
std::uint64_t margin_mib_of(const std::optional<std::string_view>& value);
/// `margin_mib_of` the run's TAVREL_VM_MARGIN_GB.
std::uint64_t read_vm_margin_mib(const Env& env);

/// The `--cpus` option of `vm up` and `vm config set` with `help`: a whole number from 0 to
/// 4294967295, checked by the parser before any VM is looked for.
grammar::Arg cpus_option(std::string help);

/// The `--memory` GiB of a command line, none when it is not given; a value above kMaxVmMemoryGib
/// is the usage error "invalid value '<n>' for '--memory <GIB>': at most 16384 GiB" (exit 2).
std::expected<std::optional<std::uint64_t>, CommandError> memory_gib_option(const grammar::Matches& matches);

/// The settings of a long operation on the VM `name`.
VmRunSettings read_vm_timing(const VmContext& vm, std::string name, GuestCredential credential);

/// COMPUTERNAME, else HOSTNAME, else /etc/hostname, else the `hostname` program, trimmed; "pc"
/// when all are empty or fail.
std::string pc_host_name(const Env& env, CommandRunner& runner);

/// The user name of the stored session; fails "the VM's logs are labelled with your lab account:
/// log in first" (4, next "tavrel login") without one, or as the session store does.
std::expected<std::string, CommandError> lab_account_name(const std::filesystem::path& config_dir);

}  // namespace tavrel
