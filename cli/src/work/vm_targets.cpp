/*
 * Reports on recorded VMs by combining their records with the hypervisor's live status.
 * describe_vm_target builds one list entry and, for the requested VM alone, goes on to
 * probe_guest_tools, which runs a script in the guest and checks its JSON answer.
 * read_vm_readiness picks a VM and stops at status, without entering the guest. Failures become
 * states in the result rather than errors.
 */
#include "cli/src/work/vm_targets.hpp"

#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/vm/core/vm_core.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

// Limiting the lookup to applications keeps PowerShell aliases and functions from counting as
// installed tools. The names must match kTargetTools, because probe_guest_tools drops the whole
// answer if one of those is absent from it.
const char* const kGuestToolsProbe =
    "\n"
    "$ErrorActionPreference='Stop'\n"
    "$ProgressPreference='SilentlyContinue'\n"
    "$tools = @{}\n"
    "foreach ($name in @('git','tavrel','codex','claude','hermes','orca','opencode','pi','agy')) {\n"
    "    $tools[$name] = [bool](Get-Command -Name $name -CommandType Application -ErrorAction SilentlyContinue)\n"
    "}\n"
    "$tools | ConvertTo-Json -Compress\n";

namespace {

// The probe is one short command: a guest that has not answered within a minute counts as
// unavailable rather than holding up the default command.
constexpr std::uint32_t kProbeMinutes = 1;

// Which of the nine tools the guest's PATH holds; none when the probe cannot run or its answer
// does not read.
std::optional<json> probe_guest_tools(Hypervisor& hypervisor, const fs::path& root, const std::string& name) {
  GuestCredential credential = GuestCredential::none();
  if (hypervisor.guest_needs_admin_password()) {
    const fs::path password = vm_dir(root, name) / hypervisor.admin_password_file();
    std::error_code ec;
    // The link itself is examined, so a symbolic link in place of the password file ends the
    // probe.
    if (!fs::is_regular_file(link_status(password, ec))) return std::nullopt;
    credential = GuestCredential::from_file(password);  // kept-password-ok: a probe; no file reads as no tools
  }
  const auto out = hypervisor.run_in_guest(name, kGuestToolsProbe, credential, kProbeMinutes, StandardInput());
  if (!out) return std::nullopt;
  const auto answer = GuestReader::json(*out);
  if (!answer || !answer->is_object()) return std::nullopt;
  json tools = json::object();
  for (const char* tool : kTargetTools) {
    const auto found = answer->boolean(tool);
    // One missing or non-boolean entry voids the whole answer, so a partial result is never shown
    // as a complete one.
    if (!found) return std::nullopt;
    tools[tool] = *found;
  }
  return tools;
}

}  // namespace

json describe_vm_target(Hypervisor& hypervisor, const fs::path& root, const std::optional<std::string>& requested,
                        const VmRecord& record) {
  const std::string& name = record.name;
  const auto status = hypervisor.status(name);
  // True only when status holds a value, which is what lets the later branches dereference it.
  const bool running = status && status->running;
  json entry{{"name", name}, {"running", running}, {"state", status ? status->state : "missing"}};
  if (!running) {
    entry["inspection"] = "offline";
  } else if (status->responding == Tristate::kNo) {
    entry["inspection"] = "unreachable";
  } else if (requested != name) {
    // An empty request differs from every name, so without a requested VM no guest is probed.
    entry["inspection"] = "not_checked";
  } else if (auto tools = probe_guest_tools(hypervisor, root, name)) {
    entry["inspection"] = "checked";
    entry["system_tools"] = std::move(*tools);
  } else {
    entry["inspection"] = "unavailable";
  }
  return entry;
}

VmReadiness read_vm_readiness(Hypervisor& hypervisor, const fs::path& root, const std::optional<std::string>& name) {
  using State = VmReadiness::State;
  auto picked = pick_vm(root, name);
  if (!picked) {
    if (name) return {State::kUnknownVm, *name};
    // With no name given, a usage error from pick_vm is read as several VMs to choose from, and
    // other errors as none. Records "a" and "b" give the detail "a, b".
    if (picked.error().code != exit_code::kUsage) return {State::kNoVm, {}};
    std::string names;
    for (const VmRecord& vm : list_vm_records(root)) names += (names.empty() ? "" : ", ") + vm.name;
    return {State::kSeveralVms, names};
  }
  const auto status = hypervisor.status(*picked);
  // A status that cannot be read counts as not running.
  if (!status || !status->running) return {State::kNotRunning, *picked};
  if (status->responding == Tristate::kNo) return {State::kNotResponding, *picked};
  return {State::kReady, *picked};
}

}  // namespace tavrel
