// The rollback of a VM to the checkpoint that is its way back.

#include "cli/src/vm/update/rollback.hpp"

#include <algorithm>
#include <limits>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/services/site/site_services.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/vm/up/bring_up.hpp"
#include "cli/src/vm/up/up_shared.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/vm/core/vm_records.hpp"

namespace tavrel {

namespace {

using namespace std::chrono_literals;

// Goes with a failed fleet check in `rollback_vm`. That check runs before `restore_checkpoint`,
// which is what makes the statement true.
constexpr const char* kNoRestoreHint =
    "No restore was started. Check the fleet connection and VM enrollment before retrying.";
// The one answer to every mismatch in `confirm_local_rollback`, whether the record is gone, of
// another kind or names another checkpoint.
constexpr const char* kLocalChanged = "The local checkpoint changed. Review it again.";
constexpr const char* kPlanChanged = "The rollback plan changed. Review it again.";

CommandError refusal(std::string message) { return new_command_error(exit_code::kRefused, std::move(message)); }


// Only the upper end is guarded, and the test subtracts so that it cannot overflow itself: with
// `b` = 10, any `a` above max - 10 gives max. Both callers pass a positive constant as `b`.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The overlay's path depends on the disk format of the hypervisor. Restore and delete in
// `rollback_vm` share one result of this, so both act on the same disk.
std::filesystem::path overlay_of(const VmUpdateTarget& vm) {
  return overlay_path(vm.root, vm.name, vm.hypervisor.disk_is_qcow2());
}

// The rollback of a VM whose way back is a `vm checkpoint` that nothing has overtaken since.
bool is_local_rollback(const RollbackRecord& record, const std::filesystem::path& root, std::string_view name) {
  std::error_code ec;
  // `exists` returns false when it fails, so the error code is tested as well: an enrolment that
  // cannot be looked up counts as present, and the local path is refused.
  const bool enrolled = std::filesystem::exists(eph_enrolment_path(root, name), ec) || ec;
  return !record.unfinished && record.apps.empty() && !enrolled;
}

// A local rollback needs a running VM. An update rollback needs the enrolment but also accepts a
// VM that is off or paused, because a rollback whose fleet step failed leaves the VM off at its
// checkpoint and has to be repeatable from there. A status that cannot be read ends in the same
// refusal as a stopped VM.
std::expected<void, CommandError> check_rollback_vm_state(const VmUpdateTarget& vm, bool update_rollback) {
  if (update_rollback) TAVREL_TRY_VOID(require_vm_enrolled(vm.root, vm.name, vm.hypervisor));
  auto status = vm.hypervisor.status(vm.name);
  if (status && status->running) {
    // Only a definite no refuses. A heartbeat whose state is not known lets the rollback go on.
    if (status->responding == Tristate::kNo)
      return fail(refusal(vm.name + " runs, but its Windows does not answer (Hyper-V lost its heartbeat)"));
    return {};
  }
  if (update_rollback && status) {
    // The state is the hypervisor's own wording, so it is lowercased first and compared with more
    // than one spelling of off.
    const std::string state = ascii_lower(status->state);
    if (state == "shut off" || state == "paused" || state == "off") return {};
  }
  return fail(refusal(vm.name + " is not running"));
}

// Reads the record again just before the restore and compares it with the target chosen earlier.
// Name, kind and time must all match, because a checkpoint taken anew under the same name holds
// another state of the VM. A target with application changes never belongs on this path.
std::expected<void, CommandError> confirm_local_rollback(const VmUpdateTarget& vm, const RollbackTarget& target) {
  if (!target.apps.empty()) return fail(refusal(kLocalChanged));
  const RollbackRecord record = read_rollback_or_empty(vm.root, vm.name);
  if (!record.local_only || !record.checkpoint) return fail(refusal(kLocalChanged));
  const VmCheckpoint& now = *record.checkpoint;
  if (now.taken_at != target.checkpoint.taken_at || now.name != target.checkpoint.name ||
      now.kind != target.checkpoint.kind)
    return fail(refusal(kLocalChanged));
  return {};
}

// Rebuilds the whole target from the files and the hypervisor's list, then compares it with the
// first one. Between the two lie `make_fleet` and the identity request. A changed enrolment, a
// record turned local, a different recorded version or another checkpoint each stops the rollback
// while the VM is still untouched.
std::expected<void, CommandError> confirm_update_rollback(const VmUpdateTarget& vm, const RollbackTarget& target,
                                                          const std::optional<EphEnrolment>& enrolment) {
  auto now = read_eph_enrolment(vm.root, vm.name);
  if (!now || !enrolment || *now != *enrolment) return fail(refusal(kPlanChanged));
  if (read_rollback_or_empty(vm.root, vm.name).local_only) return fail(refusal(kPlanChanged));
  const AppVersions current = TAVREL_TRY(require_recorded_vm(vm.root, vm.name));
  const RollbackTarget again = TAVREL_TRY(find_rollback_checkpoint(vm.hypervisor, vm.root, vm.name, current));
  if (!(again == target)) return fail(refusal(kPlanChanged));
  return {};
}

// Step 1 of the fleet path: the enrolment and the fleet's identity still fit the reviewed plan.
std::expected<void, CommandError> check_fleet_way_back(const VmUpdateTarget& vm, FleetPort& fleet,
                                                       const RollbackTarget& target,
                                                       const std::optional<EphEnrolment>& reviewed, std::int64_t now) {
  // Read afresh, apart from `reviewed`: this copy is measured against what the fleet says, and
  // `confirm_update_rollback` then compares the file with the reviewed copy.
  auto enrolment = read_eph_enrolment(vm.root, vm.name);
  if (!enrolment || !enrolment->installed) return fail(refusal("The VM is no longer enrolled in the fleet"));
  auto identity = fleet.fetch_fleet_identity(vm);
  if (!identity) {
    // A fleet that answers that it does not know the VM is a refusal. Any other failure keeps its
    // own error, so that a connection problem is not reported as a lost enrolment.
    if (fleet_does_not_know(identity.error())) return fail(refusal("The fleet no longer recognizes this VM"));
    return fail(std::move(identity.error()));
  }
  if (identity->host != enrolment->host || identity->env != enrolment->env || identity->domain != enrolment->domain)
    return fail(refusal("The fleet identity does not match this VM"));
  // The enrolment must satisfy created_at + 7776000 > now + 86400. With created_at = 0 the last
  // accepted `now` is 7689599, and 7689600 is refused. The sums saturate, so a huge recorded time
  // cannot wrap round to a negative one. The identity itself must also still be valid at `now`.
  if (!(saturating_add(enrolment->created_at, 7776000) > saturating_add(now, 86400)) || !(identity->expires_at > now))
    return fail(refusal("The fleet identity has expired or cannot be renewed"));
  if (identity->state != "registered" && identity->state != "failed")
    return fail(refusal("The fleet identity is not ready for a rollback"));
  // Last on purpose: the fleet request above can take time, so the local files are compared after
  // it, as close to the restore as this function gets.
  return confirm_update_rollback(vm, target, reviewed);
}

std::expected<SiteCheckResult, CommandError> start_and_check_site(const VmUpdateTarget& vm, SitePort& site) {
  // A failure to start the VM or to run the address script returns an error, which `rollback_vm`
  // words as a failed startup. The wait for the address is different: its outcome is dropped, and
  // the site probe then shows whether the site can be reached.
  TAVREL_TRY_VOID(vm.hypervisor.start_vm(vm.name));
  // The checkpoint's guest may not have its host-only address yet: the site is reached there.
  TAVREL_TRY(vm.hypervisor.run_in_guest(vm.name, hostonly_mac_script(), vm.credential, vm.boot_minutes, std::nullopt));
  (void)wait_vm_address(vm.hypervisor, vm.name);
  return check_site_after_restart(vm, site);
}

// The restore has succeeded by now and the rollback record is already cleared, so the next step
// offered is `vm up` and not another rollback. The error keeps its exit code and any data object
// it carried; the restore's facts are added to that object.
CommandError explain_restart_failure(CommandError error, const VmUpdateTarget& vm, const VmCheckpoint& checkpoint) {
  error.message = vm.name + " was restored but startup failed: " + error.message;
  error.next = shown_command({"tavrel", "vm", "up", "--name", vm.name});
  if (!error.data || !error.data->is_object()) error.data = nlohmann::json::object();
  (*error.data)["restored"] = true;
  (*error.data)["checkpoint"] = checkpoint_to_json(checkpoint);
  (*error.data)["hint"] = "Do not roll back again. Check the VM's host-only connection to this PC and start the VM again.";
  return error;
}

// A checkpoint taken while a cut-off repair's consent was in force brings it back with the
// guest: it is withdrawn, and the marker goes only then. A failure leaves the marker for the
// next `vm update`, which withdraws it first, and says so; the rollback itself stands.
void withdraw_guest_consent(const VmLock& held, RollbackWorld& world, const VmUpdateTarget& vm,
                            const RollbackTarget& target) {
  std::vector<std::string> apps;
  std::vector<PlanEntry> entries;
  for (const auto& change : target.apps) {
    apps.push_back(change.app);
    // Both versions are `change.to`, because the restored guest already runs the earlier version
    // and nothing is to be installed.
    entries.push_back(PlanEntry{change.app, change.to, change.to, std::nullopt, std::nullopt});
  }
  // The lambda gathers three steps that can fail into one result. `clear_pending_repair` comes
  // last, so it is reached only when the facts were read and the consent was revoked.
  auto withdrawn = [&]() -> std::expected<void, CommandError> {
    const AgentFacts facts = TAVREL_TRY(world.agent.read_agent_facts(world.out, vm, entries));
    TAVREL_TRY_VOID(world.agent.revoke_local_repair_consent(vm, facts, apps));
    return clear_pending_repair(held, vm.root);
  }();
  if (!withdrawn)
    world.out.emit_warning("a repair's consent may still be in force in " + vm.name + " (" + withdrawn.error().message +
                           "): the next tavrel vm update " + vm.name + " withdraws it first");
}

// What the start learned, in the site family's terms.
SiteServices site_services_of(const SiteCheckResult& check) {
  return SiteServices{check.started, check.still_stopped, check.probe, check.script_error};
}

// The order of the steps carries the guarantees. Whatever can refuse, the plan check and the
// memory check, runs before the restore. The fleet is told before the guest can start and report
// in, and the record and checkpoint are given up only after that, so a failure up to there can be
// repeated. From the start on there is no way back left, and errors point forward. A null `fleet`
// selects the local path, which skips the fleet check and the fleet request.
std::expected<nlohmann::json, CommandError> rollback_vm(const VmLock& held, RollbackWorld& world, const VmUpdateTarget& vm,
                                                        const RollbackTarget& target, FleetPort* fleet,
                                                        const std::optional<EphEnrolment>& reviewed) {
  Output& out = world.out;
  // 1. The way back is still the one shown.
  if (fleet) {
    auto checked = check_fleet_way_back(vm, *fleet, target, reviewed, world.now);
    if (!checked) {
      // An error that already carries a data object keeps it; anything else is replaced by an
      // object, since the two keys below cannot be set on another JSON type.
      CommandError error = std::move(checked.error());
      if (!error.data || !error.data->is_object()) error.data = nlohmann::json::object();
      (*error.data)["restored"] = false;
      (*error.data)["hint"] = kNoRestoreHint;
      return fail(std::move(error));
    }
  } else {
    TAVREL_TRY_VOID(confirm_local_rollback(vm, target));
  }
  // 2. Memory for the start afterwards.
  TAVREL_TRY_VOID(check_memory_before_rollback_start(vm));
  // 3. Restore, the VM off.
  const VmCheckpoint& checkpoint = target.checkpoint;
  out.emit_progress(vm.name, "vm.rollback_restore", 1, 4, std::nullopt,
                    {{"checkpoint", checkpoint.name}, {"taken_at", checkpoint.taken_at}},
                    "bringing back the checkpoint of " + format_utc_time(checkpoint.taken_at));
  // Computed once and used for both the restore and the later delete.
  const auto overlay = overlay_of(vm);
  TAVREL_TRY_VOID(vm.hypervisor.restore_checkpoint(vm.name, overlay, checkpoint.name));
  // 4. The fleet told the previous versions while the VM is still off.
  if (fleet) {
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& change : target.apps) apps.push_back(change.app);
    out.emit_progress(vm.name, "vm.rollback_request", 2, 4, std::nullopt, {{"apps", apps}},
                      "telling the ov fleet the previous versions (the VM stays off meanwhile)");
    // The fleet gets the full set of versions and not just the changes. With A 2.0 and B 5.0
    // recorded and a change of A to 1.0, it is told A 1.0 and B 5.0. This relies on `vm.json`
    // still holding the versions from before the rollback, which step 5 overwrites.
    AppVersions versions = TAVREL_TRY(require_recorded_vm(vm.root, vm.name));
    for (const auto& change : target.apps) versions[change.app] = change.to;
    auto told = fleet->set_fleet_versions(out, vm, versions, {});
    // Returning here leaves the record, the checkpoint and `vm.json` as they were, with the VM
    // off. The same command can therefore run again from the top: `check_rollback_vm_state`
    // accepts the off state, and the target comes out the same.
    if (!told) {
      CommandError error = std::move(told.error());
      error.message =
          vm.name + " is off at its checkpoint, but the ov fleet was not told the previous versions: " + error.message;
      error.next = shown_command({"tavrel", "vm", "rollback", vm.name, "--yes"}) + " (again)";
      return fail(attach_hint(std::move(error),
                              "The site was brought back but is stopped: the update system could not be told yet. "
                              "Press Roll back again."));
    }
  }
  // 5. Clean up: one rollback per checkpoint. A repair's consent in the fleet went with the
  // versions just told; the one in the guest goes once the guest runs again.
  const bool consent_left = fleet && pending_repair_exists(vm.root, vm.name);
  // Without a fleet there is no agent step to come, so the marker is removed here.
  if (!fleet && pending_repair_exists(vm.root, vm.name)) TAVREL_TRY_VOID(clear_pending_repair(held, vm.root));
  // Precedes the delete: if the versions cannot be written, the function returns with the
  // checkpoint and its record still in place.
  TAVREL_TRY_VOID(record_rolled_back_versions(held, vm.root, target.apps));
  // A checkpoint that cannot be deleted costs disk space but does not undo the restore, so it is a
  // warning and the start goes on.
  if (auto deleted = vm.hypervisor.delete_checkpoint(vm.name, overlay, checkpoint.name); !deleted)
    out.emit_warning("the checkpoint " + checkpoint.name + " stays: " + deleted.error().message);
  (void)write_rollback_record(held, vm.root, std::nullopt);
  // 6. Start.
  out.emit_progress(vm.name, "vm.rollback_start", 3, 4, std::nullopt, {{"max_min", vm.boot_minutes}},
                    "starting " + vm.name + " and waiting for it (up to " + std::to_string(vm.boot_minutes) +
                        " minutes)");
  auto started = start_and_check_site(vm, world.site);
  if (!started) return fail(explain_restart_failure(std::move(started.error()), vm, checkpoint));
  if (consent_left) withdraw_guest_consent(held, world, vm, target);
  // 7. Check and result.
  out.emit_progress(vm.name, "vm.rollback_check", 4, 4, std::nullopt, nlohmann::json::object(), "checking the site");
  // `render_update_report` reads this list through the key `rolled_back`, and the absence of
  // `updated` is what makes it say "restored". On the local path the list stays empty.
  nlohmann::json rolled = nlohmann::json::array();
  for (const auto& change : target.apps)
    rolled.push_back({{"app", change.app},
                      {"from", change.from},
                      {"to", change.to},
                      {"line", nullable(change.line)},
                      {"outcome", "restored"}});
  // `ok` speaks for the rollback alone: a site that does not answer or services that stay stopped
  // show up in `site`, `services` and `site_problem`, not as a failed command. `lost_since` is the
  // checkpoint's time, because work done after it went with the restore.
  return nlohmann::json{{"name", vm.name},
                        {"rolled_back", std::move(rolled)},
                        {"checkpoint", checkpoint_to_json(checkpoint)},
                        {"lost_since", checkpoint.taken_at},
                        {"site", {{"state", started->probe.state},
                                  {"message", started->probe.message},
                                  {"hint", started->probe.hint}}},
                        {"services", site_services_data(site_services_of(*started))},
                        {"site_problem", nullable(site_services_problem(site_services_of(*started)))},
                        {"ok", true},
                        {"failed", nlohmann::json::array()},
                        {"next", shown_command({"tavrel", "vm", "lines", vm.name})}};
}

}  // namespace

// Separates two refusals that need different next steps: no `vm.json` at all, and a `vm.json`
// whose application list is still empty. A success therefore never returns an empty map.
std::expected<AppVersions, CommandError> require_recorded_vm(const std::filesystem::path& root, std::string_view name) {
  const std::string vm(name);
  auto record = read_vm_record(root, name);
  if (!record)
    return fail(with_next_hint(refusal(vm + " is not a VM made by tavrel vm"), "tavrel vm list"));
  if (record->apps.empty())
    return fail(with_next_hint(refusal("what " + vm + " runs is not recorded yet"),
                               "tavrel vm config show (it records it from the pulled image), or tavrel vm up"));
  return record->apps;
}

// Finds the target without changing anything, which is why it serves both the plan shown without
// `--yes` and the second look in `confirm_update_rollback`. A record from `vm checkpoint` lists no
// applications, so its target has an empty `apps`, and that emptiness marks a local rollback
// further on.
std::expected<RollbackTarget, CommandError> find_rollback_checkpoint(Hypervisor& hypervisor,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view name,
                                                                     const AppVersions& current) {
  const std::string vm(name);
  const RollbackRecord record = read_rollback_or_empty(root, name);
  if (!record.checkpoint)
    return fail(attach_hint(
        with_next_hint(refusal(vm + " has no checkpoint to go back to"),
                       "tavrel vm update takes one before it changes anything"),
        "There is no restore point to go back to: one is made each time the site is updated."));
  // A checkpoint known to be gone and a list that cannot be read are kept apart: the first is
  // final and is refused, the second may pass and suggests another try.
  switch (checkpoint_exists(hypervisor, root, name, record.checkpoint->name)) {
    case CheckpointPresence::kAbsent:
      return fail(attach_hint(
          with_next_hint(refusal("the checkpoint " + record.checkpoint->name + " of " + vm + " is gone"),
                         shown_command({"tavrel", "vm", "lines", vm})),
          "The restore point made before the last update is gone, so the site cannot go back. Nothing was changed."));
    case CheckpointPresence::kUnlisted:
      return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "the checkpoints of " + vm + " cannot be read"),
                                 "tavrel vm list, then " + shown_command({"tavrel", "vm", "rollback", vm}) + " again"));
    case CheckpointPresence::kPresent:
      break;
  }
  RollbackTarget target{*record.checkpoint, {}};
  for (const auto& [app, saved] : record.apps) {
    // What runs now is taken from `current`, and the version the update was heading for stands in
    // when the application is not recorded. With a saved version 1.0 and `to` 2.0, an application
    // missing from `current` gives from 2.0 to 1.0.
    auto running = current.find(app);
    target.apps.push_back(
        {app, running != current.end() ? running->second : saved.to, saved.version, parse_line_version(saved.version)});
  }
  return target;
}

nlohmann::json rollback_plan_entries(const std::vector<RollbackChange>& changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : changes)
    list.push_back({{"app", c.app},
                    {"from", c.from},
                    {"to", c.to},
                    {"line", nullable(c.line)}});
  return list;
}

CommandError plan_vm_rollback(std::string_view name, const RollbackTarget& target) {
  const std::string vm(name);
  const std::string time = format_utc_time(target.checkpoint.taken_at);
  // Applications are listed only for a checkpoint an update took, so their presence decides
  // whether the loss is counted from the update or from the checkpoint.
  const bool from_update = !target.apps.empty();
  const std::string loss = from_update ? "what was done on the site since the update is lost"
                                       : "what was done on the site since the checkpoint is lost";
  const std::string suffix = from_update ? ", before the update" : "";
  std::string changes;
  if (from_update) {
    std::vector<std::string> parts;
    for (const auto& c : target.apps) parts.push_back(c.app + " " + recorded_version_line(c.from) + " -> " + recorded_version_line(c.to));
    changes = " (" + join_texts(parts, ", ") + ")";
  }
  // The message serves the terminal, while the data carries the same plan in parts for a caller
  // that shows its own dialog. Both use the one `loss` text, so they cannot disagree.
  return with_error_data(
      with_confirmation_hint(refusal(vm + " would go back to its checkpoint of " + time + changes + "; " + loss +
                                     ": not done without --yes")),
      {{"name", vm},
       {"plan", rollback_plan_entries(target.apps)},
       {"checkpoint", {{"name", target.checkpoint.name}, {"taken_at", target.checkpoint.taken_at}}},
       {"hint", "Going back restores the whole site as it was on " + time + suffix + ": " + loss + "."}});
}

std::expected<void, CommandError> check_memory_before_rollback_start(const VmUpdateTarget& vm) {
  auto record = read_vm_record(vm.root, vm.name);
  // Without a record the need is 0.
  std::uint64_t need = record ? record->memory_mib : 0;
  // A status that cannot be read leaves the recorded need in place, so the check errs towards
  // asking for the memory.
  if (auto status = vm.hypervisor.status(vm.name); status && status->running) need = 0;
  auto available = vm.hypervisor.available_memory();
  // The first failed reading is the one reported.
  MemoryRead read = std::unexpected(available ? std::string() : available.error());
  // Growth is asked for only once the available memory is known, so `read` holds either both
  // numbers or a single error. `check_memory_for_vm` receives that error as it is and decides what
  // it means.
  if (available) {
    auto growth = vm.hypervisor.vm_memory_growth();
    read = growth ? MemoryRead(std::pair{*available, *growth}) : MemoryRead(std::unexpected(growth.error()));
  }
  TAVREL_TRY(check_memory_for_vm(read, need, vm.margin_mib, vm.name));
  return {};
}

// Changes only the applications named in `changes`; the others keep their recorded version. The
// name comes from the lock, so the record written is that of the VM being held.
std::expected<void, CommandError> record_rolled_back_versions(const VmLock& held, const std::filesystem::path& root,
                                                              const std::vector<RollbackChange>& changes) {
  auto record = read_vm_record(root, held.name());
  if (!record) return {};
  for (const auto& change : changes) record->apps[change.app] = change.to;
  auto written = write_vm_record(held, root, *record);
  if (!written) return fail(exit_code::kUnexpected, "cannot record the versions: " + written.error().message);
  return {};
}

std::string service_start_script() {
  // The script asks only for services that are set to start automatically and are stopped, so a
  // repeated run takes up just what is left, and with nothing left it prints nothing. Ten services
  // go in three groups, indexes 0 to 3, 4 to 7 and 8 to 9, with 5 seconds before the second and
  // the third. `-ErrorAction Stop` is what makes a failed start reach the `catch`, and line breaks
  // and bars are taken out of the reason because both delimit the output.
  return "$ErrorActionPreference = 'Continue'\n"
         "$all = @(Get-CimInstance Win32_Service -Filter \"StartMode='Auto' AND State='Stopped'\" | Where-Object { "
         "$_.Name -like 'Ovantis*' -or $_.Name -like 'ZERozo*' -or ($_.PathName -and $_.PathName -like "
         "'*\\Ovantis Labs\\*') } | ForEach-Object { $_.Name })\n"
         "for ($i = 0; $i -lt $all.Count; $i += 4) {\n"
         "  if ($i -gt 0) { Start-Sleep -Seconds 5 }\n"
         "  foreach ($svc in $all[$i..([Math]::Min($i + 3, $all.Count - 1))]) {\n"
         "    try {\n"
         "      Start-Service -Name $svc -ErrorAction Stop\n"
         "      \"svc|started|$svc\"\n"
         "    } catch {\n"
         "      $why = ($_.Exception.Message -replace '[\\r\\n|]+', ' ')\n"
         "      \"svc|stopped|$svc|$why\"\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// Appends to both lists and clears neither. `check_site_after_restart` relies on this: it passes
// the same `started` in each run to collect the names, and a new `stopped` each time.
void parse_service_start_lines(const GuestAnswer& text, std::vector<std::string>& started,
                               std::vector<std::pair<std::string, std::string>>& stopped) {
  // The names are the guest's: one that is no plain word is kept, its odd characters made "_";
  // a reason is worded within its line.
  const auto word = [](const GuestText& name) {
    return name.checked(GuestWord::kToken).value_or(GuestReader::plain_characters(name, 200));
  };
  for (const GuestText& line : GuestReader::marked_lines(text, "svc|")) {
    if (auto name = GuestReader::after(line, "started|")) {
      started.push_back(word(*name));
    } else if (auto rest = GuestReader::after(line, "stopped|")) {
      // The reason is the rest of the line, bars and all.
      if (auto parts = GuestReader::split(*rest, '|')) stopped.emplace_back(word(parts->first), quote_guest_line(parts->second));
      else stopped.emplace_back(word(*rest), std::string());
    }
  }
}

SiteCheckResult check_site_after_restart(const VmUpdateTarget& vm, SitePort& site) {
  SiteCheckResult result;
  const std::string script = service_start_script();
  // The first run starts at once and up to nine more follow, each after 30 seconds, which makes at
  // most 270 seconds of waiting. The loop ends early as soon as a run leaves no service stopped.
  for (int run = 0; run < 10; ++run) {
    if (run > 0) {
      if (result.still_stopped.empty()) break;
      vm.hypervisor.sleep(30s);
    }
    auto output = vm.hypervisor.run_in_guest(vm.name, script, vm.credential, vm.boot_minutes, std::nullopt);
    // A script that cannot run ends the attempts, but the site is still probed. `still_stopped`
    // keeps what the run before it found.
    if (!output) {
      result.script_error = output.error().message;
      break;
    }
    std::vector<std::pair<std::string, std::string>> stopped;
    parse_service_start_lines(*output, result.started, stopped);
    // Replaced and not extended, so a service that failed at first and started later remains only
    // in `started`.
    result.still_stopped = std::move(stopped);
  }
  result.probe = site.probe_site(vm);
  // Waiting longer is worth it only when no service is left stopped and the site is merely silent.
  // Another failure, or any other answer, is final at once. Six retries 20 seconds apart add up to
  // 120 seconds at most.
  for (int retry = 0; retry < 6 && result.still_stopped.empty(); ++retry) {
    // This depends on the exact wording of the probe's message: if that text changes where it is
    // made, the retries stop happening.
    const bool silent =
        result.probe.state == "fail" && result.probe.message.find("nothing answers HTTPS there") != std::string::npos;
    if (!silent) break;
    vm.hypervisor.sleep(20s);
    result.probe = site.probe_site(vm);
  }
  return result;
}

std::expected<CommandResult, CommandError> run_vm_rollback(RollbackWorld& world, VmUpdateTarget vm, bool yes,
                                                           const FleetMaker& make_fleet, const GuestOpener& open_guest) {
  // One act from the read of the rollback record to its removal: the word's own hold, shared.
  const VmLock held = TAVREL_TRY(lock_vm(vm.root, vm.name));
  const RollbackRecord record = read_rollback_or_empty(vm.root, vm.name);
  // The record decides the path: `local_only` leads to the local rollback, anything else needs the
  // enrolment and the fleet.
  const bool update_rollback = !record.local_only;
  if (!update_rollback && !is_local_rollback(record, vm.root, vm.name))
    return fail(refusal("Cannot restore a local checkpoint after fleet enrollment or an update"));
  TAVREL_TRY_VOID(check_rollback_vm_state(vm, update_rollback));
  // `vm` is taken by value so that the credential can be set here without touching the caller's
  // copy. Showing the plan needs no guest access, so without `yes` nothing is opened.
  if (yes && open_guest) vm.credential = TAVREL_TRY(open_guest());
  AppVersions current;
  // An update rollback insists on recorded versions, as they are sent to the fleet later. The
  // local path uses them if they exist and otherwise goes on with an empty map.
  if (update_rollback) {
    current = TAVREL_TRY(require_recorded_vm(vm.root, vm.name));
  } else if (auto vm_record = read_vm_record(vm.root, vm.name)) {
    current = vm_record->apps;
  }
  const RollbackTarget target = TAVREL_TRY(find_rollback_checkpoint(vm.hypervisor, vm.root, vm.name, current));
  if (!yes) return fail(plan_vm_rollback(vm.name, target));
  // Read before the fleet is opened, so that an enrolment that changes from here on differs from
  // this copy and is caught in `confirm_update_rollback`.
  const auto reviewed = read_eph_enrolment(vm.root, vm.name);
  FleetPort* fleet = nullptr;
  if (update_rollback) fleet = TAVREL_TRY(make_fleet());
  nlohmann::json data = TAVREL_TRY(rollback_vm(held, world, vm, target, fleet, reviewed));
  world.site.ensure_vm_site(world.out, vm, data);
  return CommandResult{data, render_update_report(data)};
}

}  // namespace tavrel
