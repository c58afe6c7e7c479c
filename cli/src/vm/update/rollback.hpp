#pragma once
// `vm rollback`: the way back found and shown, the checks that the reviewed way back still
// holds, the restore with the VM off, the fleet told while it is still off, the clean-up, the
// start and the site check after it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/vm/images/vm_images_command.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/update/ports.hpp"
#include "cli/src/vm/update/rollback_record.hpp"

namespace tavrel {

/// One application of a rollback: from what the VM runs now to the version before the update.
struct RollbackChange {
  std::string app;
  std::string from;
  std::string to;
  std::optional<std::string> line;

  bool operator==(const RollbackChange&) const = default;
};

/// What a rollback goes back to.
struct RollbackTarget {
  VmCheckpoint checkpoint;
  std::vector<RollbackChange> apps;

  bool operator==(const RollbackTarget& other) const {
    return checkpoint.name == other.checkpoint.name && checkpoint.kind == other.checkpoint.kind &&
           checkpoint.taken_at == other.checkpoint.taken_at && apps == other.apps;
  }
};

/// The applications `vm.json` records; "<vm> is not a VM made by tavrel vm" or "what <vm> runs is
/// not recorded yet" (exit 5).
std::expected<AppVersions, CommandError> require_recorded_vm(const std::filesystem::path& root, std::string_view name);

/// The record's checkpoint, when the hypervisor still lists it, and the changes going back brings.
std::expected<RollbackTarget, CommandError> find_rollback_checkpoint(Hypervisor& hypervisor,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view name,
                                                                     const AppVersions& current);
/// The refusal without `--yes` (exit 5) that shows what comes back and what is lost.
CommandError plan_vm_rollback(std::string_view name, const RollbackTarget& target);
/// {app, from, to, line} per change.
nlohmann::json rollback_plan_entries(const std::vector<RollbackChange>& changes);

/// The memory rule before the VM starts again (a running VM already holds its memory).
std::expected<void, CommandError> check_memory_before_rollback_start(const VmUpdateTarget& vm);
/// Each change's `to` into the held VM's `vm.json` (nothing without a record).
std::expected<void, CommandError> record_rolled_back_versions(const VmLock& held, const std::filesystem::path& root,
                                                              const std::vector<RollbackChange>& changes);

/// What the site check after the start found.
struct SiteCheckResult {
  std::vector<std::string> started;
  std::vector<std::pair<std::string, std::string>> still_stopped;
  std::optional<std::string> script_error;
  SiteCheck probe;
};
/// The start script of the maker's automatic services that are still stopped, in groups of 4.
std::string service_start_script();
/// Starts the stopped services (again up to 9 times, 30 s apart), then probes the site (again up
/// to 6 times, 20 s apart, while nothing answers HTTPS). Never fails.
SiteCheckResult check_site_after_restart(const VmUpdateTarget& vm, SitePort& site);
/// "svc|started|<name>" and "svc|stopped|<name>|<why>" lines.
void parse_service_start_lines(const GuestAnswer& text, std::vector<std::string>& started,
                               std::vector<std::pair<std::string, std::string>>& stopped);

/// What the rollback needs besides the VM.
struct RollbackWorld {
  Output& out;
  SitePort& site;
  /// The fleet agent, which withdraws the local consent a cut-off repair left.
  AgentPort& agent;
  std::int64_t now = 0;
};

/// The whole command after the VM was chosen: guards, plan, and with `yes` the rollback itself
/// and the site steps. Returns the result data and text. With `yes`, `open_guest` (when given)
/// makes the guest's credential once the guard and the state check let the VM through, so a
/// refused rollback never asks for the administrator password.
using FleetMaker = std::function<std::expected<FleetPort*, CommandError>()>;
using GuestOpener = std::function<std::expected<GuestCredential, CommandError>()>;
std::expected<CommandResult, CommandError> run_vm_rollback(RollbackWorld& world, VmUpdateTarget vm, bool yes,
                                                           const FleetMaker& make_fleet,
                                                           const GuestOpener& open_guest = {});

/// The human text of an update's or a rollback's result.
std::string render_update_report(const nlohmann::json& data);

}  // namespace tavrel
