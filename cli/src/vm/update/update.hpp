#pragma once
// `vm update`: the plan of a normal update, of a continued one and of a repair, the refusals
// before anything changes, the run behind the checkpoint (the fleet asked, the agent waited for,
// the services checked, the versions recorded), the repair's consents one application at a time,
// and the result.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/vm/update/ports.hpp"
#include "cli/src/vm/update/rollback.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel {

/// {app, from, to, line, digest, kind} per entry; kind "same", "downgrade", "replace" or "update".
nlohmann::json plan_entries_json(const std::vector<PlanEntry>& entries);
/// The entries' applications joined by ", ".
std::string join_plan_apps(const std::vector<PlanEntry>& entries);
/// The digest of the application's build of exactly this version (lines first, then releases).
std::optional<std::string> find_build_digest(const LinesByApp& lines, std::string_view app, std::string_view version);
/// The targets of a normal update from the desired state and the lab's lines; `named` empty means
/// every application (`--all`).
std::expected<std::vector<PlanEntry>, CommandError> check_vm_update_targets(const AppVersions& running,
                                                                            const std::optional<DesiredState>& desired,
                                                                            const LinesByApp& lines,
                                                                            const std::vector<std::string>& named);
/// The item of one application of a continued update, or none when it is done (or gone).
std::optional<PlanEntry> continue_update_item(const AppVersions& installed, const LinesByApp& lines,
                                              std::string_view app, const SavedApp& saved);
/// The plan of `--continue`: the named targets as for a new update, else what the unfinished
/// update asked for and has not reached (dependencies first when it was a repair).
std::expected<std::vector<PlanEntry>, CommandError> plan_update_continuation(
    const RollbackRecord& unfinished, const AppVersions& running, const std::optional<DesiredState>& desired,
    const LinesByApp& lines, const std::vector<std::string>& named, bool all,
    std::span<const devkit::AppManifest> catalogue);
/// The repair plan: each named application once at the version it runs, after the named
/// applications it depends on in the catalogue (exit 2 for one it does not run).
std::expected<std::vector<PlanEntry>, CommandError> plan_reinstall(std::span<const devkit::AppManifest> catalogue,
                                                                   const AppVersions& running,
                                                                   const std::vector<std::string>& named);
/// The refusal without `--yes` (exit 5, data {name, plan}).
CommandError plan_vm_update(std::string_view name, const std::vector<PlanEntry>& entries, bool continuing);
/// "tavrel vm update <name> --app A ... --reinstall --yes".
std::string reinstall_next_hint(std::string_view name, const std::vector<std::string>& apps);
/// "the ov agent is busy (<reason>): <apps> not installed again, nothing changed" (exit 5); its next
/// names the applications as the person named them (`named`, when given), the message in repair order.
CommandError agent_busy_refusal(std::string_view name, const std::vector<std::string>& apps, const std::string& reason,
                                const std::vector<std::string>& named = {});
/// Planned downgrades the agent does not allow (exit 5).
std::expected<void, CommandError> refuse_downgrades(const std::vector<PlanEntry>& plan,
                                                    const std::set<std::string>& allowed);

/// A Windows service in the guest.
struct GuestService {
  std::string name;
  std::string status;
};
/// "service|<app>|<name>|<status>" lines, per application in line order.
std::map<std::string, std::vector<GuestService>> parse_service_lines(const GuestAnswer& text);
/// The services script of the applications (each a single-quoted literal).
std::string services_script(const std::vector<std::string>& apps);

struct AppOutcome {
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<bool> healthy;
};
/// An application's outcome from its judgement, its versions and its services (none: not listed).
AppOutcome decide_app_outcome(const AppJudgement& judgement, std::string_view from, std::string_view to,
                              const std::optional<std::vector<GuestService>>& services, std::uint32_t minutes);
/// The Windows services the application's manifest lists; none when the catalogue has no
/// manifest for it or the manifest lists none.
std::optional<std::vector<std::string>> expected_services(std::span<const devkit::AppManifest> catalogue,
                                                          std::string_view app);
/// With no expected services: true; otherwise every expected one listed (ASCII case ignored) and "Running".
bool expected_services_running(const std::optional<std::vector<std::string>>& expected,
                               const std::vector<GuestService>& listed);
/// Each entry's `to` (its `from` when it failed) into the held VM's `vm.json`; nothing without a
/// readable record.
std::expected<void, CommandError> record_updated_versions(const VmLock& held, const std::filesystem::path& root,
                                                          const nlohmann::json& updated);
/// The applications whose outcome is "failed", in order.
std::vector<std::string> failed_update_apps(const nlohmann::json& updated);
/// Adds `ok` and `failed`; when one failed, the failure (exit 1) with the result as its data.
std::expected<nlohmann::json, CommandError> finish_update_result(std::string_view name, nlohmann::json result);

/// `vm update`'s options.
struct UpdateArgs {
  std::vector<std::string> apps;
  bool all = false;
  bool resume = false;
  bool reinstall = false;
  bool yes = false;
};

/// What the update needs besides the VM.
struct UpdateWorld {
  Output& out;
  SitePort& site;
  AgentPort& agent;
  FleetMaker make_fleet;
  /// The lab's lines (`GET /api/devvm/lines`).
  std::function<std::expected<LinesByApp, CommandError>()> fetch_lines;
  /// The app catalogue: a repair's order, its services script and the services it expects.
  std::span<const devkit::AppManifest> catalogue;
  std::int64_t now = 0;
  /// The applications as the person typed them (`--app`, in that order): the command a busy
  /// agent's refusal tells them to run again.
  std::vector<std::string> typed_apps = {};
};

/// The run after the checkpoint, under the update's hold of the VM: the updated entries, in plan order.
std::expected<nlohmann::json, CommandError> run_vm_update(const VmLock& held, UpdateWorld& world,
                                                          const VmUpdateTarget& vm, FleetPort& fleet,
                                                          const std::vector<PlanEntry>& plan, const AgentFacts& facts);
/// Exit 2 unless the call names applications, `--all` or `--continue`.
std::expected<void, CommandError> require_update_apps_named(std::string_view name, const UpdateArgs& args);
/// The refusals that come before the Administrator password is sought: nothing named, a VM the
/// fleet does not know, a VM that does not run.
std::expected<void, CommandError> refuse_update_before_password(Hypervisor& hypervisor,
                                                                 const std::filesystem::path& root,
                                                                 const std::string& name, const UpdateArgs& args);
/// The rest of the command, once `refuse_update_before_password` let the VM through.
std::expected<CommandResult, CommandError> run_vm_update_command(UpdateWorld& world, const VmUpdateTarget& vm,
                                                                 const UpdateArgs& args);

}  // namespace tavrel
