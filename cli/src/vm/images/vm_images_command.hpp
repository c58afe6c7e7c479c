#pragma once
// The `vm` words that reach the image store and the lab's lines: `pull`, `prune` and `lines`,
// which the `vm` front (cli/src/vm/front/) routes here; and what other VM commands need of a VM's
// image: its applications and the enrolment gate.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/vm/images/transfer_progress.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_context.hpp"

namespace tavrel {

/// The arguments of `vm pull`: --windows VARIANT (default ws2025-core) and --set SET.
void add_pull_args(grammar::Command& pull);
/// `vm pull` and `vm prune` over the matches of their subcommand.
Outcome run_vm_pull(const grammar::Matches& m, VmContext& vm);
Outcome run_vm_prune(const grammar::Matches& m, VmContext& vm);
/// Brings the VM record's versions in line with what the VM really runs, best effort (never
/// fails: what cannot be read leaves the record as it is).
using RefreshRunningVersions = std::function<void(const std::filesystem::path& root, const std::string& name)>;
/// `vm lines`; for an enrolled VM the record's versions are refreshed first.
Outcome run_vm_lines(const grammar::Matches& m, VmContext& vm, const RefreshRunningVersions& refresh);

/// The image repository: TAVREL_VM_IMAGE, else devvm/devvm-image on the lab registry of the
/// signed-in portal.
std::expected<std::string, CommandError> vm_image_reference(RunContext& ctx, PortalHost host);
/// Where a pull's progress goes: JSON lines on standard output, else standard error.
ProgressTarget pull_progress_target(Output& out, Clock& clock);

/// Fills an empty application list of the VM's record from the pulled image whose disk (of this
/// hypervisor's kind, the same path) it was made from; any other case, and a failed write, leave
/// the record as it was.
void record_vm_apps_from_image(const std::filesystem::path& root, std::string_view name, Hypervisor& hypervisor);

/// Succeeds when the VM is enrolled in the fleet (its enrolment record says installed); else
/// "<name> is not enrolled in the ov fleet: its applications change only with a new VM" (5).
/// Fills the record's empty application list from its image first.
std::expected<void, CommandError> require_vm_enrolled(const std::filesystem::path& root, std::string_view name,
                                                      Hypervisor& hypervisor);

}  // namespace tavrel
