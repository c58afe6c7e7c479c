#pragma once
// `setup --vm`: prepares this computer for local site VMs after setup's confirmation and its
// administrator batch. Each item is done, checked and reported as a setup step line in a fixed
// order; what the person must do by hand joins the run's list of commands, and a needed restart
// or sign-out is flagged on the run. Only a libvirt session that does not answer is an error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/vm/host/elevated_powershell.hpp"
#include "cli/src/vm/host/vm_host_plan.hpp"

namespace tavrel {

class Output;

/// Setup's administrator batch and its record, as the VM preparation uses them.
class VmAdminRunner {
 public:
  virtual ~VmAdminRunner() = default;
  /// Runs a root shell script for `step` (at once when the batch already holds the rights, else
  /// through sudo); whether it succeeded.
  virtual bool run_admin_steps_with_sudo(AdminStep step, std::string_view script) = 0;
  /// Runs a PowerShell script for `step` inside the approved Windows batch when it covers the
  /// step, else through `run_elevated_powershell`.
  virtual ElevatedOutcome run_admin_script(AdminStep step, std::string_view script) = 0;
  /// The batch is in its Windows-approval mode, was not declined, and lists `step` or no step.
  virtual bool covers(AdminStep step) = 0;
  /// The batch already carried `step` out in this run.
  virtual bool completed(AdminStep step) = 0;
  /// Sets the step's done flag when the batch lists it; nothing otherwise.
  virtual void mark(AdminStep step, bool done) = 0;
};

/// The parts of setup's run record the VM preparation reads and writes.
struct VmSetupRun {
  /// The step lines written so far.
  StepList& steps;
  /// The commands for the person, shown when setup ends.
  std::vector<std::string>& commands;
  /// Set when Windows must restart, or the person sign out and in, to finish.
  bool& reboot;
  bool& sign_out;
  VmAdminRunner& batch;
};

/// Does, checks and reports the VM items of `plan`; exit code 6 (with the commands and the steps
/// as data) when libvirt does not answer on qemu:///session.
std::expected<void, CommandError> prepare_vm_host(Output& out, VmSetupRun& run, SetupHost& host,
                                                  const VmHostPlan& plan);

}  // namespace tavrel
