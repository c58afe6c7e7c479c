// The fleet agent in the guest for the update and its repairs.

#include "cli/src/vm/update/guest_agent.hpp"
#include "cli/src/vm/update/update.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/services/site/agent_activity.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/versions.hpp"
#include "cli/src/vm/update/rollback_record.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {

namespace {

using namespace std::chrono_literals;
using powershell::quote_powershell;

// Asks and changes the guest's ov agent by building PowerShell scripts, running them through the
// hypervisor and reading the text they print. read_agent_facts comes first, because the
// configuration path and baseline it finds are passed to the later calls. A repair grants consent,
// which swaps the host file and sets deployment records aside, and revoking it puts the former
// file back. The two share the ".repair" backup in the guest. Each script that changes something
// carries the agent activity last seen and does nothing but answer "agent|busy" if that has
// changed.
constexpr std::string_view kOvExe = R"(C:\Program Files\Ovantis Labs\OV\ov.exe)";
// The tool must not replace itself while a script runs it: its version is kept by the program.
constexpr std::string_view kNoAutoUpdate = "$env:OV_AUTO_UPDATE = '0'\n";
constexpr std::string_view kHostFile = R"(C:\ov\host.yaml)";
// The agent is asked at most 40 times, 15 seconds apart, before a consent changes its files.
constexpr int kIdleLooks = 40;

AgentTarget target_of(const VmUpdateTarget& vm) { return AgentTarget{vm.hypervisor, vm.name, vm.credential, vm.boot_minutes}; }

CommandError busy_refusal(const VmUpdateTarget& vm, const std::vector<std::string>& apps, const std::string& reason) {
  return agent_busy_refusal(vm.name, apps, reason);
}

// Waits until the agent is idle; the state it was last seen in, or the busy refusal.
std::expected<AgentState, CommandError> wait_for_agent_idle(const VmUpdateTarget& vm, const AgentFacts& facts,
                                                            const std::vector<std::string>& apps) {
  // Up to 40 checks with a sleep after each, then one more: about ten minutes at most.
  AgentState state = TAVREL_TRY(query_guest_applications(target_of(vm), facts.config_path, apps));
  for (int look = 0; look < kIdleLooks; ++look) {
    // No described problem means the agent is idle, so an agent that is idle at the first look
    // costs no sleep.
    if (!describe_service_problem(state.activity)) return state;
    vm.hypervisor.sleep(15s);
    state = TAVREL_TRY(query_guest_applications(target_of(vm), facts.config_path, apps));
  }
  // This judges the state read after the last sleep, which the loop itself did not look at.
  // Without it, an agent that became idle during the final 15 seconds would be refused.
  if (auto busy = describe_service_problem(state.activity)) return fail(busy_refusal(vm, apps, *busy));
  return state;
}

}  // namespace

std::string agent_host_status_script() {
  return std::string(kNoAutoUpdate) + "$ov = " + quote_powershell(kOvExe) + "\n& $ov host status -c " +
         quote_powershell(kHostFile) + " --format json\n";
}

// Text printed before the first brace is skipped. Output without a brace, JSON that does not parse
// and a value that is not an object all give none, so callers have one case to handle.
std::optional<GuestText> parse_host_status_root(const GuestAnswer& output) {
  const auto object = GuestReader::from_first(output, '{');
  const auto value = object ? GuestReader::json(*object) : std::nullopt;
  if (!value || !value->is_object()) return std::nullopt;
  return value->text("root");
}

GuestText agent_config_path(const GuestText& root) { return GuestReader::path_in(root, "config\\agent.yaml"); }

// The order protects the former configuration: the guard comes before the service is stopped, and
// the backup before the host file is overwritten. $copied tells the catch block whether there is a
// backup of this run to put back. If an older ".repair" file exists, the throw comes while $copied
// is still false, so both files stay untouched and the service is only started again. On success
// the backup stays in place, as revoke_consent_script needs it.
std::string grant_consent_script(const GuestText& activity_json, bool start_agent) {
  const std::string host = quote_powershell(kHostFile);
  const std::string ov = quote_powershell(kOvExe);
  // The 'Stop' preference turns cmdlet errors into exceptions; without it a failed copy or write
  // would not reach the catch block. The configuration comes in as base64 on standard input, so
  // its text needs no quoting in the script.
  return "$ErrorActionPreference = 'Stop'\n" + std::string(kNoAutoUpdate) +
         build_activity_guard(activity_json, "Write-Output 'agent|busy'; return") +
         "$hostFile = " + host + "\n"
         "$svc = Get-Service -Name VUZazaRoriv\n"
         "if ($svc.Status -ne 'Stopped') { Stop-Service -Name VUZazaRoriv -Force }\n"
         "$backup = $hostFile + '.repair'\n"
         "$copied = $false\n"
         "try {\n"
         "  if (Test-Path -LiteralPath $backup) { throw 'a previous repair configuration needs recovery' }\n"
         "  Copy-Item -LiteralPath $hostFile -Destination $backup\n"
         "  $copied = $true\n"
         "  [IO.File]::WriteAllBytes($hostFile, [Convert]::FromBase64String($stdin.Trim()))\n"
         "  Invoke-Native 'ov host render' { & " + ov + " host render -c $hostFile } | Out-Null\n"
         "} catch {\n"
         "  $failure = $_\n"
         "  if ($copied) {\n"
         "    Copy-Item -LiteralPath $backup -Destination $hostFile -Force\n"
         "    # The first failure is the one told; the agent is started again whatever this render says.\n"
         "    try { Invoke-Native 'restore ov host configuration' { & " + ov + " host render -c $hostFile } | Out-Null } catch { }\n"
         "    Remove-Item -LiteralPath $backup\n"
         "  }\n"
         "  Start-Service -Name VUZazaRoriv\n"
         "  throw $failure\n"
         "}\n" +
         std::string(start_agent ? "Start-Service -Name VUZazaRoriv\n" : "");
}

// The exact name test also keeps out records moved aside earlier: "PC1.json.reinstall.<guid>" is
// not equal to "PC1.json". An unreadable record is skipped by the catch, and an empty application
// list gives a loop that runs zero times.
std::string agent_deployment_loop(const std::vector<std::string>& apps, std::string_view body) {
  std::vector<std::string> quoted;
  for (const auto& app : apps) quoted.push_back(quote_powershell(app));
  std::string inner;
  std::size_t start = 0;
  // Indents the body line by line, with or without a final newline. For "a\nb" the first pass
  // takes "a" and sets start to 2; the second finds no newline, uses the size 3 as the end, takes
  // "b" and sets start to 4, which stops the loop. For "a\nb\n" start reaches the size 4 after
  // "b", so no empty line is added.
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    inner += "    ";
    inner += body.substr(start, end - start);
    inner += '\n';
    start = end + 1;
  }
  return "foreach ($a in @(" + join_texts(quoted, ",") + ")) {\n"
         "  $dir = Join-Path $data \"deployments\\agent-$a\"\n"
         "  if (-not (Test-Path -LiteralPath $dir -PathType Container)) { continue }\n"
         "  foreach ($f in @(Get-ChildItem -LiteralPath $dir -File | Where-Object { $_.Name -eq \"$($env:COMPUTERNAME).json\" })) {\n"
         "    try { $d = Get-Content -LiteralPath $f.FullName -Raw | ConvertFrom-Json } catch { continue }\n" +
         inner +
         "  }\n"
         "}\n";
}

// $data is set before the loop because the loop's text uses it. The new GUID in each name keeps
// repeated repairs of one application from colliding with a record set aside before.
std::string set_aside_script(const GuestText& activity_json, const std::vector<std::string>& apps) {
  // A record that cannot be moved ends the script before its "reinstall|" line.
  return "$ErrorActionPreference = 'Stop'\n" + build_activity_guard(activity_json, "Write-Output 'agent|busy'; return") +
         "$data = Join-Path $env:ProgramData 'Ovantis Labs\\OV'\n" +
         agent_deployment_loop(apps,
                               "Move-Item -LiteralPath $f.FullName -Destination ($f.FullName + '.reinstall.' + "
                               "[guid]::NewGuid().ToString('N'))\n"
                               "\"reinstall|$a\"");
}

// Without a backup the host file is left alone and only the last line can act, so a second run
// after a successful one does no harm. The backup is removed only after the restored file has been
// rendered; if rendering fails, it is still there for another attempt.
std::string revoke_consent_script(const GuestText& activity_json) {
  const std::string ov = quote_powershell(kOvExe);
  return "$ErrorActionPreference = 'Stop'\n" + std::string(kNoAutoUpdate) +
         build_activity_guard(activity_json, "Write-Output 'agent|busy'; return") +
         "$hostFile = " + quote_powershell(kHostFile) + "\n"
         "$backup = $hostFile + '.repair'\n"
         "if (Test-Path -LiteralPath $backup) {\n"
         "  if ((Get-Service -Name VUZazaRoriv).Status -ne 'Stopped') { Stop-Service -Name VUZazaRoriv -Force }\n"
         "  Copy-Item -LiteralPath $backup -Destination $hostFile -Force\n"
         "  Invoke-Native 'restore ov host configuration' { & " + ov + " host render -c $hostFile } | Out-Null\n"
         "  Remove-Item -LiteralPath $backup\n"
         "}\n"
         "if ((Get-Service -Name VUZazaRoriv).Status -eq 'Stopped') { Start-Service -Name VUZazaRoriv }\n";
}

// The order is fixed by the data: the status gives the root, the root gives the configuration
// path, and the baseline is read through that path for the planned applications. The baseline
// later goes to watch_guest_agent as its point of comparison.
std::expected<AgentFacts, CommandError> GuestAgent::read_agent_facts(Output&, const VmUpdateTarget& vm,
                                                                     const std::vector<PlanEntry>& plan) {
  const GuestAnswer status = TAVREL_TRY(
      vm.hypervisor.run_in_guest(vm.name, agent_host_status_script(), vm.credential, vm.boot_minutes, std::nullopt));
  auto root = parse_host_status_root(status);
  if (!root)
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "ov host status in the VM printed no JSON"),
                               "tavrel vm up"));
  AgentFacts facts;
  facts.config_path = agent_config_path(*root);
  std::vector<std::string> apps;
  for (const auto& e : plan) apps.push_back(e.app);
  facts.baseline = TAVREL_TRY(read_guest_agent_baseline(target_of(vm), facts.config_path, apps));
  facts.allow_downgrade = facts.baseline.downgrades;
  return facts;
}

// Brings the recorded versions in line with what the agent reports as deployed. True means the
// record was rewritten; a VM without a record, or one with nothing to correct, gives false and
// nothing is written.
std::expected<bool, CommandError> GuestAgent::refresh_recorded_versions(const VmUpdateTarget& vm) {
  // Read, asked and written under the VM's lock: a run that changes the record meanwhile would
  // otherwise lose its change to this one's older copy.
  const VmLock held = TAVREL_TRY(lock_vm(vm.root, vm.name));
  auto record = read_vm_record(vm.root, vm.name);
  if (!record) return false;
  const GuestAnswer status = TAVREL_TRY(
      vm.hypervisor.run_in_guest(vm.name, agent_host_status_script(), vm.credential, vm.boot_minutes, std::nullopt));
  auto root = parse_host_status_root(status);
  if (!root) return fail(exit_code::kUnexpected, "ov host status in the VM printed no JSON");
  std::vector<std::string> apps;
  for (const auto& [app, version] : record->apps) apps.push_back(app);
  const AgentState state = TAVREL_TRY(query_guest_applications(target_of(vm), agent_config_path(*root), apps));
  // An empty rollback record is fine here: no asked version is found, and the agent's plain
  // version is used.
  const RollbackRecord asked = read_rollback_or_empty(vm.root, vm.name);
  bool changed = false;
  for (const auto& [app, deployed] : state.deployments) {
    auto recorded = record->apps.find(app);
    // A version goes into the record only as a word of its own.
    const auto version = deployed.version.checked(GuestWord::kToken);
    // Only applications already in the record are corrected, none are added, and a deployment in a
    // state other than "succeeded" leaves the recorded version as it was.
    if (recorded == record->apps.end() || !(deployed.state == "succeeded") || !version) continue;
    // Only the core of the recorded version is compared, so a record of 1.2.0 with a build suffix
    // counts as equal to a deployed 1.2.0 and keeps its suffix.
    if (*version == version_core(recorded->second)) continue;
    // The version the last update asked for keeps its build suffix when the agent deployed its release.
    auto saved = asked.apps.find(app);
    // With 1.2.0 recorded and 1.3.0 deployed, an update that asked for 1.3.0 with a build suffix
    // puts that full version in the record. Had it asked for 1.4.0, the cores would differ and
    // plain 1.3.0 would be written.
    recorded->second = saved != asked.apps.end() && version_core(saved->second.to) == *version ? saved->second.to : *version;
    changed = true;
  }
  if (!changed) return false;
  auto written = write_vm_record(held, vm.root, *record);
  if (!written) return fail(exit_code::kUnexpected, "cannot record the versions: " + written.error().message);
  return true;
}

// Takes one look and does not wait, unlike the consent calls. An empty optional inside a
// successful result means idle, while an error means the agent could not be asked.
std::expected<std::optional<std::string>, CommandError> GuestAgent::busy_reason(const VmUpdateTarget& vm,
                                                                                const AgentFacts& facts,
                                                                                const std::vector<std::string>& apps) {
  const AgentState state = TAVREL_TRY(query_guest_applications(target_of(vm), facts.config_path, apps));
  return describe_service_problem(state.activity);
}

std::expected<AgentWatch, CommandError> GuestAgent::watch_guest_agent(Output& out, const VmUpdateTarget& vm,
                                                                      const AgentFacts& facts,
                                                                      const std::vector<PlanEntry>& entries) {
  std::vector<AgentUpdateItem> items;
  for (const auto& e : entries) items.push_back({e.app, e.from, e.to, e.digest});
  // The namespace is needed: inside this class the bare name finds the member function and hides
  // the free one.
  const AgentWatchResult watched =
      TAVREL_TRY(tavrel::watch_guest_agent(out, target_of(vm), facts.config_path, items, facts.baseline));
  AgentWatch watch;
  watch.minutes = static_cast<std::uint32_t>(watched.minutes);
  for (const auto& state : watched.states) {
    // A kind that is neither applied nor failed is passed on as waiting, so an outcome that is not
    // settled is never reported as a success or a failure.
    const auto kind = state.kind == AppUpdateState::Kind::kApplied  ? AppJudgement::Kind::kApplied
                      : state.kind == AppUpdateState::Kind::kFailed ? AppJudgement::Kind::kFailed
                                                                    : AppJudgement::Kind::kWaiting;
    watch.judgements.push_back({kind, state.text});
  }
  return watch;
}

// Works in two guarded steps: the host file is swapped first, then the deployment records are set
// aside. Each step gets its own activity snapshot, because the first was taken before the script
// stopped the service and may no longer match.
std::expected<void, CommandError> GuestAgent::grant_local_repair_consent(Output& out, const VmUpdateTarget& vm,
                                                                         const AgentFacts& facts,
                                                                         const std::vector<std::string>& apps,
                                                                         const std::string& host_yaml,
                                                                         bool start_agent) {
  const AgentState idle = TAVREL_TRY(wait_for_agent_idle(vm, facts, apps));
  // The agent stops for the swap: only while it is still as idle as it was just seen.
  const GuestAnswer granted = TAVREL_TRY(vm.hypervisor.run_in_guest(
      vm.name, grant_consent_script(idle.activity_json, start_agent), vm.credential, vm.boot_minutes,
      StandardInput().data(base64_encode(host_yaml))));
  // The guard's answer ends the script before the service is stopped, so this refusal leaves the
  // guest's host file as it was.
  if (GuestReader::holds(granted, "agent|busy")) return fail(busy_refusal(vm, apps, "it started a run"));
  // From here on the new host file is in place. A failure below returns without undoing that;
  // revoke_local_repair_consent is the call that restores the former file from its backup.
  const AgentState state = TAVREL_TRY(query_guest_applications(target_of(vm), facts.config_path, apps));
  if (auto busy = describe_service_problem(state.activity)) return fail(busy_refusal(vm, apps, *busy));
  const GuestAnswer answer = TAVREL_TRY(vm.hypervisor.run_in_guest(
      vm.name, set_aside_script(state.activity_json, apps), vm.credential, vm.boot_minutes, std::nullopt));
  if (GuestReader::holds(answer, "agent|busy")) return fail(busy_refusal(vm, apps, "it started a run"));
  // Announced once the agent took it: a busy agent's refusal is not preceded by an ask.
  out.emit_keyed_step("vm.update_reinstall", {{"apps", apps}},
                      "asking the ov agent to install " + join_texts(apps, ", ") + " again at the same version");
  return {};
}

// Waits for an idle agent just as granting does, since the script may stop the service. It can
// also be called when no consent is in force: without a backup the script only makes sure that the
// service runs.
std::expected<void, CommandError> GuestAgent::revoke_local_repair_consent(const VmUpdateTarget& vm,
                                                                          const AgentFacts& facts,
                                                                          const std::vector<std::string>& apps) {
  const AgentState idle = TAVREL_TRY(wait_for_agent_idle(vm, facts, apps));
  const GuestAnswer revoked = TAVREL_TRY(vm.hypervisor.run_in_guest(vm.name, revoke_consent_script(idle.activity_json),
                                                                    vm.credential, vm.boot_minutes, std::nullopt));
  // A run that began between the last look and the script leaves the backup and the repair's host
  // file in place, so the call can be made again later.
  if (GuestReader::holds(revoked, "agent|busy")) return fail(busy_refusal(vm, apps, "it started a run"));
  return {};
}

}  // namespace tavrel
