// The boot watch: heartbeat code 12 (no contact) with an idle disk and idle processors.

#include "cli/src/vm/up/boot_watch.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/restart_watch.hpp"

namespace tavrel {

namespace {

// Decides whether a silent guest is still booting or stuck, by comparing each activity sample with
// the one before it. The watch loop ends without error once a sample is missing or shows contact,
// and a busy or undecided pair sets its idle count back to zero. Only an unbroken idle stretch
// becomes the error, which is worded by whether this PC waits for a restart.
constexpr std::int64_t kNoContact = 12;
constexpr std::int64_t kBusyCpuMs = 500;
constexpr std::int64_t kBusyLoad = 2;
constexpr std::int64_t kBusyDiskBytes = 1048576;
// Idle time grows in steps of 30, so the limit is first passed at 300, after ten idle turns in a
// row.
constexpr int kIdleLimitS = 299;

// Only the first code counts: {12, 2} is silent. A stopped VM or an empty list is not, which ends
// the watch.
bool without_contact(const VmStats& sample) {
  return sample.running && !sample.heartbeat.empty() && sample.heartbeat.front() == kNoContact;
}

// Busy or undecided: either resets the idle count.
bool resets_idle(const VmStats& previous, const VmStats& current) {
  if (previous.cpu_ms && current.cpu_ms) {
    // A counter that fell, as after a restarted worker process, counts as no rise: 2000 to 100
    // gives 0.
    const std::int64_t rise = *current.cpu_ms > *previous.cpu_ms ? *current.cpu_ms - *previous.cpu_ms : 0;
    if (rise >= kBusyCpuMs) return true;
  }
  if (current.load && *current.load >= kBusyLoad) return true;
  if (previous.disk && current.disk) {
    const std::int64_t change = *current.disk > *previous.disk ? *current.disk - *previous.disk : *previous.disk - *current.disk;
    if (change >= kBusyDiskBytes) return true;
  }
  // Small disk change alone does not prove idleness; a processor rise or a load must be known too.
  const bool undecided = !(previous.cpu_ms && current.cpu_ms) && !current.load;
  return undecided;
}

}  // namespace

CommandError vm_not_booting_error(std::string_view name, const std::optional<std::vector<std::string>>& reasons) {
  const std::string vm(name);
  std::string message = vm + " does not boot: no heartbeat, its disk and processors idle for 5 minutes";
  const bool pending = reasons && !reasons->empty();
  std::string next;
  if (pending) {
    message += "; a restart of this PC is pending (" + join_restart_reasons(*reasons) +
               "), the likely cause: VMs may not start until then";
    next = "restart this PC when it suits you (the desktop's Restart this PC), then " +
           shown_command({"tavrel", "vm", "up", "--name", vm});
  } else {
    next = shown_command({"tavrel", "vm", "stop", vm}) + ", then " + shown_command({"tavrel", "vm", "up", "--name", vm}) +
           "; Hyper-V Manager shows its console";
  }
  nlohmann::json data{{"name", vm},
                      {"state", "vm_not_booting"},
                      {"reboot_pending", pending},
                      {"reboot_reasons", pending ? nlohmann::json(*reasons) : nlohmann::json::array()}};
  return with_error_data(with_next_hint(new_command_error(exit_code::kUnexpected, std::move(message)), std::move(next)),
                         std::move(data));
}

VmDone watch_vm_boot(Hypervisor& hypervisor, std::string_view name, const std::filesystem::path& disk_folder,
                     std::uint32_t boot_minutes) {
  const std::uint64_t seconds = static_cast<std::uint64_t>(boot_minutes) * 60;
  auto previous = hypervisor.vm_stats(name, disk_folder);
  if (!previous || !without_contact(*previous)) return {};
  if (seconds < 60) return {};
  int idle = 0;
  // 20 minutes give 1200 / 30 = 40, so 39 turns; running out of turns is no failure.
  for (std::uint64_t turn = 0; turn + 1 < seconds / 30; ++turn) {
    hypervisor.sleep(std::chrono::seconds(30));
    auto current = hypervisor.vm_stats(name, disk_folder);
    if (!current || !without_contact(*current)) return {};
    if (resets_idle(*previous, *current)) {
      idle = 0;
    } else {
      idle += 30;
      if (idle > kIdleLimitS) return std::unexpected(vm_not_booting_error(name, hypervisor.host_restart_pending()));
    }
    previous = std::move(current);
  }
  return {};
}

}  // namespace tavrel
