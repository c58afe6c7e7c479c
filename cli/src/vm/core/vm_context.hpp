#pragma once
// What every `vm` handler is given beside its own arguments: the run, the VM cache root, the
// runner under the hypervisor's programs and the hypervisor of this computer. Built once per run
// by the `vm` front (cli/src/vm/front/); tests build it over a scripted runner for either host.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel {

/// The message of a command that needs the VM cache root when none can be found.
inline constexpr const char* kNoVmRoot = "no cache directory for the VMs: set LOCALAPPDATA or HOME, or TAVREL_VM_DIR";

struct VmContext {
  /// The run: output, environment snapshot, configuration folder, services.
  RunContext& run;
  /// The VM cache root (`vm_root_dir`); none when no folder can be found.
  std::optional<std::filesystem::path> root;
  /// The runner every hypervisor and guest program goes through.
  VmRunner& vm_runner;
  /// This computer's hypervisor (`select_hypervisor`).
  Hypervisor& hypervisor;
  /// How long a word that changes a VM waits for another run on it (`lock_vm`).
  std::chrono::milliseconds lock_wait = kVmLockWait;

  /// Whether the run answers in JSON lines.
  bool json() const { return run.out.is_json(); }
  const Env& env() const { return run.env; }
  Output& out() const { return run.out; }
  /// The VM cache root, or kNoVmRoot (exit 1).
  std::expected<std::filesystem::path, CommandError> require_root() const;
  /// The lock of the VM `name` under the root, waiting `lock_wait` (`lock_vm`); kNoVmRoot without one.
  std::expected<VmLock, CommandError> lock(std::string_view name) const;
};

/// The settings of one long VM operation (bring-up, update), made by `read_vm_timing`.
struct VmRunSettings {
  Hypervisor* hypervisor = nullptr;
  const VmContext* context = nullptr;
  std::string name;
  /// How the guest commands of the operation sign in as its Administrator.
  GuestCredential credential;
  /// How long the guest is waited for: TAVREL_VM_BOOT_MINUTES, default 20.
  std::uint64_t boot_minutes = 20;
  /// The memory that must stay free beside the VM: TAVREL_VM_MARGIN_GB times 1024, default 2048.
  std::uint64_t margin_mib = 2048;
};

}  // namespace tavrel
