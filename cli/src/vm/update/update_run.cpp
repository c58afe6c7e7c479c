// The update behind its checkpoint: the fleet asked, the agent waited for, the services checked,
// the versions recorded; the repair's consents one application at a time; the command around it.

#include <algorithm>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/vm/core/vm_lifecycle.hpp"
#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/base/text/versions.hpp"
#include "cli/src/vm/update/update.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"
#include "devkit/src/powershell/powershell_text.hpp"
#include "devkit/src/site_facts/site_facts.hpp"

namespace tavrel {

namespace {

nlohmann::json app_names(const std::vector<PlanEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(e.app);
  return list;
}

// Shapes one result for the report, the VM record and the failure list, which all read "outcome"
// back by its text. Repairs pass with_digest as false and get no "digest" key at all, rather than
// a null one.
nlohmann::json updated_entry(const PlanEntry& entry, const AppJudgement& judgement, const AppOutcome& outcome,
                             bool with_digest) {
  nlohmann::json j = {{"app", entry.app},
                      {"from", entry.from},
                      {"to", entry.to},
                      {"line", nullable(parse_line_version(entry.to))},
                      {"outcome", outcome.outcome},
                      {"reason", nullable(outcome.reason)},
                      {"healthy", outcome.healthy ? nlohmann::json(*outcome.healthy) : nlohmann::json(nullptr)}};
  // The judgement's text is a digest only when the kind is kApplied; for a waiting or failed
  // judgement the same field holds the reason, so it must not be reported as a digest.
  if (with_digest)
    j["digest"] = judgement.kind == AppJudgement::Kind::kApplied && !judgement.text.empty()
                      ? nlohmann::json(judgement.text)
                      : nlohmann::json(nullptr);
  return j;
}

// Nullopt says the guest printed no service for the application. decide_app_outcome reads that as
// "not checked", whereas an empty list there means a failure.
std::optional<std::vector<GuestService>> listed_services(const std::map<std::string, std::vector<GuestService>>& all,
                                                         const std::string& app) {
  auto it = all.find(app);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// Withdraws the local and the fleet consent of a repair; the marker goes only when both went.
std::expected<void, CommandError> clean_repair_consent(const VmLock& held, UpdateWorld& world, const VmUpdateTarget& vm,
                                                       FleetPort& fleet, const AgentFacts& facts,
                                                       const std::vector<std::string>& apps,
                                                       const AppVersions& versions) {
  // Neither call returns early: the fleet's consent is withdrawn even when the local one could not
  // be, and the message below can then tell the state of both.
  auto local = world.agent.revoke_local_repair_consent(vm, facts, apps);
  // The empty last list is the withdrawal: the versions are sent again with no application allowed
  // to be repaired.
  auto remote = fleet.set_fleet_versions(world.out, vm, versions, {});
  if (local && remote) return clear_pending_repair(held, vm.root);
  return fail(with_next_hint(
      new_command_error(exit_code::kUnexpected, "repair consent cleanup is incomplete (local: " +
                                                    (local ? std::string("ok") : local.error().message) + "; fleet: " +
                                                    (remote ? std::string("ok") : remote.error().message) +
                                                    "); the recovery marker was kept"),
      shown_command({"tavrel", "vm", "update", vm.name, "--continue", "--yes"}) + ", or " +
          shown_command({"tavrel", "vm", "rollback", vm.name, "--yes"})));
}

// The consents a repair that was cut off left in force (its marker still there) are withdrawn,
// for the applications of this run's plan, by a confirmed run before it reads the agent or takes
// its checkpoint, so that no checkpoint keeps them.
std::expected<void, CommandError> withdraw_left_repair(const VmLock& held, UpdateWorld& world, const VmUpdateTarget& vm,
                                                       FleetPort& fleet, const std::vector<PlanEntry>& plan,
                                                       const AppVersions& recorded) {
  // Without a marker neither the agent nor the fleet is contacted.
  if (!pending_repair_exists(vm.root, vm.name)) return {};
  const AgentFacts facts = TAVREL_TRY(world.agent.read_agent_facts(world.out, vm, plan));
  std::vector<std::string> apps;
  for (const auto& entry : plan) apps.push_back(entry.app);
  // The recorded versions are sent, not the plan's targets; otherwise this cleanup would already
  // ask for the update, before its checkpoint exists.
  return clean_repair_consent(held, world, vm, fleet, facts, apps, recorded);
}

// Asks the fleet for all targets at once, waits for the agent, then checks the services. An error
// in any step returns before the versions are recorded, while a failed application is an ordinary
// result and is recorded with the others.
std::expected<nlohmann::json, CommandError> run_normal_update(const VmLock& held, UpdateWorld& world,
                                                              const VmUpdateTarget& vm, FleetPort& fleet, const std::vector<PlanEntry>& plan,
                                                              const AgentFacts& facts, const AppVersions& versions) {
  Output& out = world.out;
  const nlohmann::json apps = app_names(plan);
  out.emit_progress(vm.name, "vm.update_request", 2, 4, std::nullopt, {{"apps", apps}},
                    "asking the ov fleet for the new versions (" + join_plan_apps(plan) + ")");
  // The versions cover every recorded application, with the plan's targets laid over them, and the
  // empty list grants no repair.
  TAVREL_TRY(fleet.set_fleet_versions(out, vm, versions, {}));
  out.emit_progress(vm.name, "vm.update_agent", 3, 4, std::nullopt, {{"apps", apps}},
                    "waiting for the ov agent in the VM to apply (never restarted while it is busy)");
  const AgentWatch watch = TAVREL_TRY(world.agent.watch_guest_agent(out, vm, facts, plan));
  out.emit_progress(vm.name, "vm.update_check", 4, 4, std::nullopt, {{"apps", apps}},
                    "checking each application's services");
  std::vector<std::string> names;
  for (const auto& e : plan) names.push_back(e.app);
  const GuestAnswer output =
      TAVREL_TRY(vm.hypervisor.run_in_guest(vm.name, services_script(names), vm.credential, vm.boot_minutes, std::nullopt));
  const auto services = parse_service_lines(output);
  nlohmann::json updated = nlohmann::json::array();
  // Judgements are matched to plan entries by position, so the shorter length keeps the index
  // inside both lists.
  const std::size_t count = std::min(plan.size(), watch.judgements.size());
  for (std::size_t i = 0; i < count; ++i) {
    const PlanEntry& entry = plan[i];
    // An application missing from the listing is passed as nullopt and can still succeed, with its
    // health reported as null.
    const AppOutcome outcome = decide_app_outcome(watch.judgements[i], entry.from, entry.to,
                                                  listed_services(services, entry.app), watch.minutes);
    updated.push_back(updated_entry(entry, watch.judgements[i], outcome, true));
  }
  TAVREL_TRY_VOID(record_updated_versions(held, vm.root, updated));
  return updated;
}

// An agent that turned busy while one application's record was being set aside refuses the
// repair as it would have before the run: over every repair of the run, with the command as typed.
CommandError as_run_busy_refusal(CommandError error, const std::string& name, const std::vector<PlanEntry>& plan,
                                 const std::vector<std::string>& typed) {
  static constexpr std::string_view kHead = "the ov agent is busy (";
  // The last "): " is taken, because the reason itself may hold brackets. From "the ov agent is
  // busy (installing): web not installed again, nothing changed" the cut gives "installing".
  const auto tail = error.message.rfind("): ");
  // The size test keeps the unsigned length below from wrapping around.
  if (error.code != exit_code::kRefused || !error.message.starts_with(kHead) || tail == std::string::npos ||
      tail < kHead.size())
    return error;
  std::vector<std::string> apps;
  for (const auto& e : plan) apps.push_back(e.app);
  return agent_busy_refusal(name, apps, error.message.substr(kHead.size(), tail - kHead.size()), typed);
}

// One application repaired at a time, each behind its marker and its two consents.
std::expected<nlohmann::json, CommandError> run_repairs(const VmLock& held, UpdateWorld& world, const VmUpdateTarget& vm,
                                                        FleetPort& fleet, const std::vector<PlanEntry>& plan,
                                                        const AgentFacts& facts, const AppVersions& versions) {
  Output& out = world.out;
  out.emit_progress(vm.name, "vm.update_request", 2, 4, std::nullopt, {{"apps", app_names(plan)}},
                    "authorizing repairs one application at a time");
  nlohmann::json updated = nlohmann::json::array();
  for (const auto& entry : plan) {
    // The marker is written before any consent is given. If the run is cut off in between,
    // withdraw_left_repair finds the marker and knows there may be consents to take back.
    TAVREL_TRY_VOID(record_pending_repair(held, vm.root));
    const std::vector<std::string> one{entry.app};
    // The steps run inside a lambda so that an early return from any of them ends up in "repaired"
    // and not outside the function. The cleanup after it is therefore reached on every path once
    // the marker is written.
    auto repaired = [&]() -> std::expected<nlohmann::json, CommandError> {
      const FleetIdentity identity = TAVREL_TRY(fleet.set_fleet_versions(out, vm, versions, one));
      // The agent stays stopped until the watch starts it: it polls, and so repairs, at its start.
      auto granted = world.agent.grant_local_repair_consent(out, vm, facts, one, identity.host_yaml, false);
      if (!granted) return fail(as_run_busy_refusal(std::move(granted.error()), vm.name, plan, world.typed_apps));
      out.emit_progress(vm.name, "vm.update_agent", 3, 4, std::nullopt, {{"apps", one}},
                        "waiting for " + entry.app + " to be repaired");
      const AgentWatch watch = TAVREL_TRY(world.agent.watch_guest_agent(out, vm, facts, {entry}));
      // Guards the index 0 used below: the watch was given a single entry, but its list may be
      // empty.
      if (watch.judgements.empty())
        return fail(exit_code::kUnexpected, "the ov agent gave no answer for " + entry.app);
      const GuestAnswer output =
          TAVREL_TRY(vm.hypervisor.run_in_guest(vm.name, devkit::service_status_script(world.catalogue, entry.app),
                                                vm.credential, vm.boot_minutes, std::nullopt));
      // Unlike in a normal update, a missing listing becomes an empty list here, which
      // decide_app_outcome counts as a failure of an applied repair.
      const auto listed = listed_services(parse_service_lines(output), entry.app).value_or(std::vector<GuestService>{});
      const auto expected = expected_services(world.catalogue, entry.app);
      // decide_app_outcome is content with one running service, while a repair needs all the
      // expected ones. With "a" running and "b" stopped, both expected, the list is emptied here
      // and the repair is judged failed; passed as it is, "a" alone would have made it healthy.
      const std::vector<GuestService> judged = expected_services_running(expected, listed) ? listed
                                                                                          : std::vector<GuestService>{};
      const AppOutcome outcome = decide_app_outcome(watch.judgements[0], entry.from, entry.to, judged, watch.minutes);
      return updated_entry(entry, watch.judgements[0], outcome, false);
    }();
    // This comes before the result is looked at, since consents must go after a failure too. If
    // the cleanup fails, its error is the one returned, in place of any error from the repair.
    TAVREL_TRY_VOID(clean_repair_consent(held, world, vm, fleet, facts, one, versions));
    if (!repaired) return fail(std::move(repaired.error()));
    const bool failed = (*repaired)["outcome"] == "failed";
    updated.push_back(std::move(*repaired));
    // The plan has applications after the ones they depend on, so nothing is repaired on top of a
    // failed one. The applications left over get no entry in the result.
    if (failed) break;
  }
  out.emit_progress(vm.name, "vm.update_check", 4, 4, std::nullopt, {{"apps", app_names(plan)}},
                    "checked the repaired services");
  TAVREL_TRY_VOID(record_updated_versions(held, vm.root, updated));
  return updated;
}

// An interrupted reinstall is taken up over its own checkpoint; anything else unfinished blocks it.
std::expected<std::optional<RollbackRecord>, CommandError> resume_unfinished_reinstall(const VmUpdateTarget& vm,
                                                                                       const AppVersions& recorded) {
  const RollbackRecord record = read_rollback_or_empty(vm.root, vm.name);
  // all_of is true for an empty set, so a record without applications has to be ruled out
  // separately.
  const bool all_repairs = !record.apps.empty() && std::all_of(record.apps.begin(), record.apps.end(),
                                                               [](const auto& a) { return a.second.repair; });
  // The order of the tests matters: the checkpoint's name is read only once the checkpoint is
  // known to be set.
  if (record.unfinished && all_repairs && record.checkpoint &&
      checkpoint_exists(vm.hypervisor, vm.root, vm.name, record.checkpoint->name) == CheckpointPresence::kPresent)
    return std::optional<RollbackRecord>(record);
  return detect_unfinished_update(vm.hypervisor, vm.root, vm.name, false, recorded);
}

}  // namespace

// The hint repeats the names as typed, or the refused applications when none were typed.
// as_run_busy_refusal takes this message apart again, so its head and the "): " behind the reason
// cannot change here alone.
CommandError agent_busy_refusal(std::string_view name, const std::vector<std::string>& apps, const std::string& reason,
                                const std::vector<std::string>& named) {
  return with_next_hint(new_command_error(exit_code::kRefused, "the ov agent is busy (" + reason + "): " +
                                                                   join_texts(apps, ", ") +
                                                                   " not installed again, nothing changed"),
                        reinstall_next_hint(name, named.empty() ? apps : named) + ", in a few minutes");
}

// Prints one line "service|app|name|status" for each match, the form parse_service_lines reads.
// The name is matched anywhere in the service's name, so with applications "web" and "web-api" a
// service "web-api" is listed under both. An application without a match prints nothing.
std::string services_script(const std::vector<std::string>& apps) {
  std::vector<std::string> quoted;
  for (const auto& app : apps) quoted.push_back(powershell::quote_powershell(app));
  return "foreach ($a in @(" + join_texts(quoted, ",") +
         ")) { Get-Service -Name \"*$a*\" -ErrorAction SilentlyContinue | ForEach-Object { "
         "\"service|$a|$($_.Name)|$($_.Status)\" } }\n";
}

// Groups the guest's lines by application: "service|web|WebSvc|Running" becomes WebSvc with status
// Running under "web". Other output is skipped. An application gets a key only with its first
// valid line, which is why listed_services can tell "none listed" by the missing key.
std::map<std::string, std::vector<GuestService>> parse_service_lines(const GuestAnswer& text) {
  std::map<std::string, std::vector<GuestService>> out;
  for (const GuestText& line : GuestReader::printed_lines(text)) {
    const auto rest = GuestReader::after(line, "service|");
    const auto app = rest ? GuestReader::split(*rest, '|') : std::nullopt;
    const auto service = app ? GuestReader::split(app->second, '|') : std::nullopt;
    const auto key = app ? app->first.checked(GuestWord::kPlainName) : std::nullopt;
    // A line with too few fields or an application name that fails its check is dropped whole. An
    // odd service name or status is only replaced, so the service still counts; the status "?" is
    // not "Running".
    if (!service || !key) continue;
    // The guest's names and states: words of the rules, a name that is none its odd characters "_".
    out[*key].push_back({service->first.checked(GuestWord::kToken).value_or(GuestReader::plain_characters(service->first, 200)),
                         service->second.checked(GuestWord::kToken).value_or("?")});
  }
  return out;
}

// The agent's judgement comes first, then the services, and the versions only choose the word for
// a success. Nullopt services mean no check was possible and do not fail the application; an empty
// list does.
AppOutcome decide_app_outcome(const AppJudgement& judgement, std::string_view from, std::string_view to,
                              const std::optional<std::vector<GuestService>>& services, std::uint32_t minutes) {
  const bool checked = services.has_value();
  const bool healthy = checked && std::any_of(services->begin(), services->end(),
                                              [](const GuestService& s) { return s.status == "Running"; });
  switch (judgement.kind) {
    case AppJudgement::Kind::kWaiting:
      // The judgement's text is what the agent was last waiting for or why it failed, and it goes
      // to the user as the reason.
      return {"failed", "not applied within " + std::to_string(minutes) + " min (" + judgement.text + ")", false};
    case AppJudgement::Kind::kFailed:
      return {"failed", judgement.text, false};
    case AppJudgement::Kind::kApplied:
      break;
  }
  if (checked && !healthy) return {"failed", "applied, but its Windows service is not running", false};
  std::string outcome;
  if (from == to) {
    outcome = "reinstalled";
  } else {
    // The target comes first, as in plan_kind: 1.5.0 to 1.4.0 is "downgraded", and two different
    // texts of equal order are "replaced".
    const auto order = compare_dotted_versions(to, from);
    outcome = order < 0 ? "downgraded" : order == 0 ? "replaced" : "updated";
  }
  // A success carries true or null as its health; false comes only with "failed".
  return {outcome, std::nullopt, checked ? std::optional<bool>(true) : std::nullopt};
}

// An application missing from the catalogue and one that declares no Windows services both give
// nullopt, which expected_services_running takes as no demand.
std::optional<std::vector<std::string>> expected_services(std::span<const devkit::AppManifest> catalogue,
                                                          std::string_view app) {
  const devkit::AppManifest* manifest = devkit::find_app(catalogue, app);
  if (manifest == nullptr || manifest->runtime.windows_services.empty()) return std::nullopt;
  return manifest->runtime.windows_services;
}

// Every expected service must be listed and running; extra listed ones do not matter. True for
// nullopt does not yet mean healthy: run_repairs then hands the listed services on to be judged by
// decide_app_outcome.
bool expected_services_running(const std::optional<std::vector<std::string>>& expected,
                               const std::vector<GuestService>& listed) {
  if (!expected) return true;
  // all_of over an empty list would be true, so an empty expectation is turned into a failure
  // here.
  if (expected->empty() || listed.empty()) return false;
  return std::all_of(expected->begin(), expected->end(), [&](const std::string& name) {
    return std::any_of(listed.begin(), listed.end(), [&](const GuestService& s) {
      // Windows service names do not depend on case, so both sides are lowered; the status must
      // match exactly.
      return ascii_lower(s.name) == ascii_lower(name) && s.status == "Running";
    });
  });
}

// Writes what each application is now taken to run. Without a VM record there is nothing to
// update, and that counts as success. Applications outside the result keep their recorded version.
std::expected<void, CommandError> record_updated_versions(const VmLock& held, const std::filesystem::path& root,
                                                          const nlohmann::json& updated) {
  auto record = read_vm_record(root, held.name());
  if (!record) return {};
  for (const auto& entry : updated) {
    const bool failed = member_or(entry, "outcome", std::string()) == "failed";
    // A failed application goes back to its "from" version in the record, so a later plan still
    // sees the target as not reached. For a repair both versions are the same.
    record->apps[member_or(entry, "app", std::string())] = member_or(entry, failed ? "from" : "to", std::string());
  }
  auto written = write_vm_record(held, root, *record);
  if (!written) return fail(exit_code::kUnexpected, "cannot record the new versions: " + written.error().message);
  return {};
}

// An empty answer is the test of success for the caller, which then marks the update finished.
std::vector<std::string> failed_update_apps(const nlohmann::json& updated) {
  std::vector<std::string> failed;
  if (!updated.is_array()) return failed;
  for (const auto& entry : updated)
    if (is_failed_outcome(entry)) {
      // A failed entry without a usable name is added as an empty text and not skipped, because
      // leaving it out could make the whole run look successful.
      const auto app = entry.find("app");
      failed.push_back(app != entry.end() && app->is_string() ? app->get<std::string>() : std::string());
    }
  return failed;
}

// Adds "ok" and "failed" to the result. With a failure the result becomes an error that still
// carries the whole result as its data, so the report loses nothing.
std::expected<nlohmann::json, CommandError> finish_update_result(std::string_view name, nlohmann::json result) {
  const std::vector<std::string> failed = failed_update_apps(result.value("updated", nlohmann::json::array()));
  result["ok"] = failed.empty();
  result["failed"] = failed;
  if (failed.empty()) return result;
  result["hint"] = "The update of " + join_texts(failed, ", ") +
                   " did not finish. Roll back returns the whole site to how it was before the update (what was done "
                   "on it since is lost); the details say what went wrong.";
  // The texts are built before the result is moved into the error below.
  const std::vector<std::string> parts = list_failed_app_texts(result["updated"].get<std::vector<nlohmann::json>>());
  return fail(with_error_data(with_next_hint(new_command_error(exit_code::kUnexpected, "update failed: " + join_texts(parts, "; ")),
                                             shown_command({"tavrel", "vm", "rollback", name, "--yes"})),
                              std::move(result)));
}

// Sends the plan down one of two paths by comparing from and to in each entry: equal means repair.
// An empty plan would count as a normal update; the command returns before it comes to that.
std::expected<nlohmann::json, CommandError> run_vm_update(const VmLock& held, UpdateWorld& world,
                                                          const VmUpdateTarget& vm, FleetPort& fleet,
                                                          const std::vector<PlanEntry>& plan, const AgentFacts& facts) {
  const AppVersions recorded = TAVREL_TRY(require_recorded_vm(vm.root, vm.name));
  // The fleet is given the complete set of versions, so the plan's targets are laid over the
  // recorded ones. With web 1.0 and db 2.0 recorded and web going to 1.1, it gets web 1.1 and db
  // 2.0.
  AppVersions versions = recorded;
  for (const auto& e : plan) versions[e.app] = e.to;
  const auto repairs = std::count_if(plan.begin(), plan.end(), [](const PlanEntry& e) { return e.from == e.to; });
  if (repairs == 0) return run_normal_update(held, world, vm, fleet, plan, facts, versions);
  if (static_cast<std::size_t>(repairs) == plan.size()) return run_repairs(held, world, vm, fleet, plan, facts, versions);
  // The repair path needs consents and its own order, the normal one asks for everything at once,
  // so a mixed plan is refused before the fleet is asked.
  return fail(exit_code::kRefused, "updates and repairs must be run separately");
}

// No argument does not mean everything: updating all applications has to be asked for with --all,
// unless an earlier run is continued.
std::expected<void, CommandError> require_update_apps_named(std::string_view name, const UpdateArgs& args) {
  if (args.apps.empty() && !args.all && !args.resume)
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "name the applications (--app APP) or use --all"),
                               shown_command({"tavrel", "vm", "lines", name})));
  return {};
}

// The checks go from the arguments alone to the VM's enrolment and then its running state. None of
// them takes a credential.
std::expected<void, CommandError> refuse_update_before_password(Hypervisor& hypervisor,
                                                                 const std::filesystem::path& root,
                                                                 const std::string& name, const UpdateArgs& args) {
  TAVREL_TRY_VOID(require_update_apps_named(name, args));
  TAVREL_TRY_VOID(require_vm_enrolled(root, name, hypervisor));
  // A VM that runs but whose Windows lost its heartbeat gets its own refusal, not "not running".
  if (!TAVREL_TRY(vm_is_up(hypervisor, name)))
    return fail(with_next_hint(new_command_error(exit_code::kRefused, name + " is not running"),
                               shown_command({"tavrel", "vm", "up", "--name", name})));
  return {};
}

// Plans, refuses, takes the checkpoint, runs and reports, in that order. What can be refused from
// the facts is refused before the checkpoint; after it, a failure leads to the rollback hint.
std::expected<CommandResult, CommandError> run_vm_update_command(UpdateWorld& world, const VmUpdateTarget& vm,
                                                                 const UpdateArgs& args) {
  const std::string& name = vm.name;
  // One act from the first read of the VM's records to the last write: the word's own hold, shared.
  const VmLock held = TAVREL_TRY(lock_vm(vm.root, name));
  (void)world.agent.refresh_recorded_versions(vm);
  const auto vm_record = read_vm_record(vm.root, name);
  const AppVersions recorded = vm_record ? vm_record->apps : AppVersions{};
  const std::optional<RollbackRecord> unfinished =
      args.reinstall ? TAVREL_TRY(resume_unfinished_reinstall(vm, recorded))
                     : TAVREL_TRY(detect_unfinished_update(vm.hypervisor, vm.root, name, args.resume, recorded));
  std::vector<PlanEntry> plan;
  // A reinstall keeps each version, so it needs neither the desired state nor the available lines
  // and does not fetch them.
  if (args.reinstall) {
    plan = TAVREL_TRY(plan_reinstall(world.catalogue, recorded, args.apps));
  } else {
    const auto desired = TAVREL_TRY(read_desired_state(vm.root, name));
    const LinesByApp lines = TAVREL_TRY(world.fetch_lines());
    // --all is passed on as an empty list, which check_vm_update_targets reads as every running
    // application.
    const std::vector<std::string> named = args.all ? std::vector<std::string>{} : args.apps;
    plan = unfinished ? TAVREL_TRY(plan_update_continuation(*unfinished, recorded, desired, lines, args.apps, args.all,
                                                                world.catalogue))
                      : TAVREL_TRY(check_vm_update_targets(recorded, desired, lines, named));
  }
  // Nothing to do is a success. With --yes it also clears the unfinished mark, while a run without
  // it leaves the mark alone.
  if (plan.empty()) {
    // Also a mark whose checkpoint is gone: nothing is left to finish behind it.
    if (args.yes) TAVREL_TRY_VOID(mark_update_finished(held, vm.root));
    nlohmann::json data = {{"name", name},
                           {"updated", nlohmann::json::array()},
                           {"ok", true},
                           {"failed", nlohmann::json::array()},
                           {"next", shown_command({"tavrel", "vm", "lines", name})}};
    return CommandResult{data, render_update_report(data)};
  }
  // A run without --yes ends here, before the fleet port is made, a consent is withdrawn or a
  // checkpoint is taken.
  if (!args.yes) {
    CommandError refusal = plan_vm_update(name, plan, args.resume);
    // The command from plan_vm_update lacks --reinstall and would ask for a normal update if it
    // were copied, so the hint is replaced.
    if (args.reinstall) refusal.next = reinstall_next_hint(name, args.apps);
    return fail(std::move(refusal));
  }
  FleetPort* fleet = TAVREL_TRY(world.make_fleet());
  TAVREL_TRY(require_recorded_vm(vm.root, name));
  TAVREL_TRY_VOID(withdraw_left_repair(held, world, vm, *fleet, plan, recorded));
  AgentFacts facts = TAVREL_TRY(world.agent.read_agent_facts(world.out, vm, plan));
  TAVREL_TRY_VOID(refuse_downgrades(plan, facts.allow_downgrade));
  std::vector<std::string> reinstalls;
  for (const auto& e : plan)
    if (e.from == e.to) reinstalls.push_back(e.app);
  // Only repairs ask whether the agent is busy. It can still turn busy later, which run_repairs
  // handles for each application.
  if (!reinstalls.empty())
    if (auto busy = TAVREL_TRY(world.agent.busy_reason(vm, facts, reinstalls)))
      return fail(agent_busy_refusal(name, reinstalls, *busy, args.apps));
  const VmCheckpoint checkpoint = TAVREL_TRY(take_update_checkpoint(held, world.out, vm, plan, unfinished, world.now));
  // After a "disk" checkpoint the facts are read again, so that the run does not work from those
  // taken before it.
  if (checkpoint.kind == "disk") facts = TAVREL_TRY(world.agent.read_agent_facts(world.out, vm, plan));
  // Must be set before the run: as_run_busy_refusal builds its hint from the names as typed.
  world.typed_apps = args.apps;
  nlohmann::json updated = TAVREL_TRY(run_vm_update(held, world, vm, *fleet, plan, facts));
  // With any failure the mark stays, so the update still counts as unfinished.
  if (failed_update_apps(updated).empty()) TAVREL_TRY_VOID(mark_update_finished(held, vm.root));
  nlohmann::json saved = nlohmann::json::array();
  // These are the versions from before the run, the ones a rollback leads back to.
  for (const auto& e : plan) saved.push_back({{"app", e.app}, {"version", e.from}});
  nlohmann::json result = {
      {"name", name},
      {"updated", std::move(updated)},
      {"checkpoint", checkpoint_to_json(checkpoint)},
      {"rollback", {{"apps", std::move(saved)}, {"file", rollback_record_path(vm.root, name).string()}}},
      {"next", shown_command({"tavrel", "vm", "rollback", name, "--yes"}) + " (the whole VM back to the checkpoint: what was done since is lost)"}};
  // A failed application leaves the function here, so the site step below runs only after a run
  // without failures.
  result = TAVREL_TRY(finish_update_result(name, std::move(result)));
  world.site.ensure_vm_site(world.out, vm, result);
  return CommandResult{result, render_update_report(result)};
}

}  // namespace tavrel
