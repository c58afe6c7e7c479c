#pragma once
// `setup --vm`: the VM host preparation run inside setup, over setup's run record and its one
// administrator batch, and what `setup plan --vm` says of it.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/vm/host/vm_host.hpp"

namespace tavrel {

/// Plans the VM items (a Windows Home edition, or an account whose SID cannot be read, ends setup
/// here), then prepares them (`prepare_vm_host`): exit code 6 when libvirt does not answer.
/// `plan` is the survey's reading of the VM host; without one the host is read here.
std::expected<void, CommandError> prepare_vm_host_step(const SetupContext& ctx, SetupRun& run,
                                                       const std::optional<VmHostPlan>& plan);

/// One step of `setup plan`: {"est_seconds" (0 when done), "name", "state"}.
nlohmann::json plan_step(std::string_view name, std::string_view state, std::uint32_t seconds);

/// The plan's VM host steps from the VM host reading: Hyper-V, its administrators group and the
/// host-only network on Windows; the libvirt programs and the host-only network elsewhere; then
/// the managed tools.
std::vector<nlohmann::json> vm_status_items(const VmHostPlan& plan);
/// One step per managed tool, in the tools' order: "todo" when missing or too old.
std::vector<nlohmann::json> vm_tool_status_items(const VmHostPlan& plan);

/// The step "vm_image" and the disk the default image still needs ({"bytes", "source"}): a
/// pending download's rest, nothing once the pulled disk is whole, the manifest's disk size, or
/// the 40 GB estimate without any of them.
std::pair<nlohmann::json, nlohmann::json> plan_vm_image_disk(const Env& env, bool windows);

}  // namespace tavrel
