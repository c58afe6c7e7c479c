#pragma once
// What setup finds on the computer before it changes anything, read once before the one
// confirmation: the change list shown to the person and the administrator items planned from it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/setup/admin_batch.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/setup/lab_ca.hpp"
#include "cli/src/setup/machine_steps.hpp"
#include "cli/src/vm/host/vm_host.hpp"

namespace tavrel {

class Output;
struct SetupRun;

/// The survey.
struct SetupSurvey {
  TrustStore trust_store;
  NetbirdProbe netbird;
  bool lab_ca_pinned = false;
  /// The pin's PEM text as it was checked against the lab's fingerprint, when it matched.
  std::optional<std::string> lab_ca_pin;
  bool session_usable = false;
  bool vc_runtime_needed = false;
  OdbcDriverState odbc = OdbcDriverState::kNotApplicable;
  LongPathsState long_paths = LongPathsState::kNotWindows;
  DefenderPlan defender;
  DevForwardState dev_forward = DevForwardState::kNoFirewall;
  /// Setup was asked to prepare the VM host (`--vm` outside a workspace).
  bool with_vm = false;
  /// With `with_vm`: the VM host's reading, whose administrator work joins the one batch.
  std::optional<VmHostPlan> vm_host;
};

/// Netbird is not installed, by the survey.
bool netbird_missing(const SetupSurvey& survey);
/// Whether the VM preparation of this run is about to make the host-only network: Hyper-V runs
/// (Windows) or libvirt has its commands to run (Linux), and the network is neither ready nor in
/// conflict.
bool hostonly_network_pending(const VmHostPlan& plan);

/// Reads the machine; never changes it. With `with_vm` the VM host is part of the survey.
std::expected<SetupSurvey, CommandError> collect_admin_plan(Output& out, SetupRun& run, const Env& env,
                                                            const std::filesystem::path& config_dir, SetupHost& host,
                                                            const Facts& facts, bool with_vm);

/// The lines of what setup will change, in their fixed order.
std::vector<std::string> list_planned_changes(const SetupSurvey& survey, SetupHost& host,
                                              const std::filesystem::path& config_dir, const Facts& facts,
                                              bool in_workspace);

/// The VM host's administrator items: the hypervisor (the libvirt packages, or Hyper-V with its
/// group and network fragments) and the host-only network, each with the script the VM
/// preparation runs for it.
void plan_vm_items(const VmHostPlan& plan, AdminBatch& batch);

/// Records in `batch` the items the survey calls for (nothing but the VM items inside a
/// workspace). The lab CA's item carries root's script only with `lab_ca_file`, the pin as the
/// file that script checks and copies: setup's own run passes `pinned_ca_file` (the pin written
/// again in the canonical form first), setup's plan, which writes nothing, the pin as it is.
void plan_admin_items(const SetupSurvey& survey, AdminBatch& batch, SetupHost& host,
                      const std::filesystem::path& config_dir, const std::optional<PinnedCaFile>& lab_ca_file,
                      bool in_workspace);

}  // namespace tavrel
