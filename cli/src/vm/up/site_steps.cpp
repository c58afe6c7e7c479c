// Error tracking, the busy agent, the address and the site's services during `vm up`.

#include "cli/src/vm/up/site_steps.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/site/site_services.hpp"
#include "cli/src/vm/up/up_shared.hpp"
#include "devkit/src/powershell/observability.hpp"

namespace tavrel {

namespace {

// `settled` looks for this text inside a report's `site_message`, so it has to stay word for word
// what the HTTPS check writes there. If the two drift apart, a site that is down for this reason
// is watched for two more turns.
constexpr std::string_view kHttpsDown = "nothing answers HTTPS there";

// True when more waiting cannot improve the answer: a service is known to be stopped, the guest
// run itself failed, or the site check failed because HTTPS is down. A "fail" state with another
// message is not settled, so `settle_site_services` goes on watching.
bool settled(const SiteServicesReport& report) {
  return !report.stopped.empty() || report.guest_failure ||
         (report.site_state == "fail" && report.site_message.find(kHttpsDown) != std::string::npos);
}

}  // namespace

// The script walks all Windows services, keeps those whose command line runs from the base folder,
// and rebuilds each one's `Environment` registry value. It prints one
// "errors|state|app|service|outcome" line per service handled, and `setup_site_error_tracking`
// hands that output to `read_error_tracking_lines`, so the field order must match the reader.
std::string error_tracking_script() {
  std::string s;
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$in = \"$stdin\" | ConvertFrom-Json\n";
  s += "$base = 'C:\\Program Files\\Ovantis Labs'\n";
  s += "$servicesKey = 'HKLM:\\SYSTEM\\CurrentControlSet\\Services'\n";
  s += "$caFile = 'C:\\tavrel\\observability\\lab-ca.pem'\n";
  s += "$owned = @('SENTRY_DSN', 'SENTRY_ENVIRONMENT', 'TAVREL_OWNER', 'TAVREL_SENTRY_CA_CERTS')\n";
  s += "foreach ($svc in @(Get-CimInstance -ClassName Win32_Service)) {\n";
  s += "  $cmd = [Environment]::ExpandEnvironmentVariables([string]$svc.PathName)\n";
  // The search accepts any position because a command line may open with a quote. The added
  // backslash keeps a sibling folder that merely begins with the same name from matching.
  s += "  $at = $cmd.IndexOf($base + '\\', [StringComparison]::OrdinalIgnoreCase)\n";
  s += "  if ($at -lt 0) { continue }\n";
  s += "  $rest = $cmd.Substring($at + $base.Length + 1)\n";
  // Splits at a backslash, slash or quote and takes the first piece: a rest of
  // `Shop\bin\shop.exe"` gives `Shop`.
  s += "  $folder = ($rest -split '[\\\\/\"]')[0]\n";
  s += "  $app = $null\n";
  // Under the 'Stop' preference a missing or malformed values.json would end the whole script. The
  // catch turns it into "no app", and the next check skips just this service.
  s += "  try { $app = (Get-Content -Raw -LiteralPath (Join-Path (Join-Path $base $folder) 'values.json') | ConvertFrom-Json).app } "
       "catch { $app = $null }\n";
  s += "  if (-not ($app -is [string]) -or $app -eq '') { continue }\n";
  s += "  $dsn = $null\n";
  // An application without a DSN of its own leaves `$dsn` null. Its state is then 'off' and its
  // owned variables are removed, not left as they were.
  s += "  if ($in.dsns -and $in.dsns.PSObject.Properties[$app]) { $dsn = [string]$in.dsns.PSObject.Properties[$app].Value }\n";
  s += "  $state = if ($dsn) { 'on' } else { 'off' }\n";
  s += "  $key = Join-Path $servicesKey $svc.Name\n";
  // A service without the value pipes one $null here: kept, it would be written as an empty first
  // string, which ends the service's environment before anything this script adds.
  s += "  $old = @((Get-ItemProperty -LiteralPath $key -Name Environment -ErrorAction SilentlyContinue).Environment | "
       "Where-Object { -not [string]::IsNullOrEmpty($_) })\n";
  // Drops the owned variables by name and keeps the rest in order. The split stops after two
  // parts, so an entry like `A=b=c` is compared as `A` and kept whole.
  s += "  $new = @($old | Where-Object { $owned -notcontains ($_ -split '=', 2)[0] })\n";
  s += "  if ($dsn) {\n";
  s += "    $new += \"SENTRY_DSN=$dsn\"\n";
  s += "    $new += ('SENTRY_ENVIRONMENT=' + $in.environment)\n";
  s += "    if ($in.owner) { $new += ('TAVREL_OWNER=' + $in.owner) }\n";
  s += "    if (Test-Path -PathType Leaf $caFile) { $new += ('TAVREL_SENTRY_CA_CERTS=' + $caFile) }\n";
  s += "  }\n";
  // The comparison is case-sensitive, so a value that changed only in case is still written. An
  // equal list skips both the write and the restart, which makes a second run harmless to running
  // services.
  s += "  if ((($old -join \"`n\") -ceq ($new -join \"`n\"))) { Write-Output \"errors|$state|$app|$($svc.Name)|same\"; continue }\n";
  s += "  if ($new.Count -gt 0) { Set-ItemProperty -LiteralPath $key -Name Environment -Type MultiString -Value ([string[]]$new) }\n";
  s += "  else { Remove-ItemProperty -LiteralPath $key -Name Environment -ErrorAction SilentlyContinue }\n";
  s += "  $done = 'set'\n";
  // A running process keeps the environment it started with, so only a restart hands it the new
  // values. A service that is not running is left that way and reported as 'set'.
  s += "  if ($svc.State -eq 'Running') {\n";
  s += "    try { Restart-Service -Name $svc.Name -Force -ErrorAction Stop; $done = 'restarted' } catch { $done = 'not restarted' }\n";
  s += "  }\n";
  s += "  Write-Output \"errors|$state|$app|$($svc.Name)|$done\"\n";
  s += "}\n";
  return s;
}

nlohmann::json setup_site_error_tracking(Output& out, Hypervisor& hypervisor, std::string_view name,
                                         const VmObservability& observability, const AdminCredential& credential,
                                         std::uint32_t minutes) {
  // Without DSNs the guest is not touched at all, so variables set earlier stay. A list that is
  // there but lacks an application does run the script, which switches that application off.
  if (!observability.dsns) return nullptr;
  // The settings travel on standard input, so the script text is the same for every VM and no
  // value needs PowerShell quoting.
  const StandardInput input = StandardInput().data(
      powershell::error_tracking_settings_json(*observability.dsns, observability.owner, observability.environment));
  auto ran = hypervisor.run_in_guest(name, error_tracking_script(), credential, minutes, input);
  if (!ran) {
    out.emit_warning("the VM's applications were not given their error tracking: " + ran.error().message);
    return {{"failed", ran.error().message}};
  }
  nlohmann::json report = read_error_tracking_lines(*ran);
  const auto& failed = report["not_restarted"];
  // A report without this list gives null here, hence the type check before `empty()`.
  if (failed.is_array() && !failed.empty()) {
    std::string entries;
    // The services' names are the guest's: each stays within the warning's line.
    for (const auto& entry : failed)
      if (entry.is_string()) entries += (entries.empty() ? "" : ", ") + quote_guest_line(GuestReader::text_of(entry.get<std::string>()));
    out.emit_warning(entries + ": did not restart: they report errors from their next start");
  }
  return report;
}

void report_agent_busy(Output& out, Hypervisor& hypervisor, const VmUpSeams& seams, std::string_view name,
                       const AdminCredential& credential, std::uint32_t minutes) {
  // No reason means the agent is not busy, and then nothing is printed.
  auto reason = seams.agent_busy_reason(hypervisor, name, credential, minutes);
  if (!reason) return;
  out.emit_keyed_step("vm.agent_busy", {{"why", *reason}},
                      "the ov agent in " + std::string(name) + " is finishing pending work (" + *reason +
                          "): the site comes up once it is done, which can take a while");
}

// A service counts by name or by its path, so one with an unrelated name is still found when it
// runs from the product's folder. Only 'Auto' services are listed: a manual or disabled one may
// rightly be stopped.
std::string stopped_services_script() {
  return "$ErrorActionPreference = 'Continue'\n"
         "Get-CimInstance -ClassName Win32_Service | Where-Object { $_.StartMode -eq 'Auto' -and $_.State -eq 'Stopped' "
         "-and ($_.Name -like 'Ovantis*' -or $_.Name -like 'ZERozo*' -or $_.PathName -like '*\\Ovantis Labs\\*') } | "
         "ForEach-Object { Write-Output ('svc|stopped|' + $_.Name) }\n";
}

SiteServicesReport settle_site_services(Hypervisor& hypervisor, const VmUpSeams& seams, const std::filesystem::path& root,
                                        std::string_view name, const AdminCredential& credential,
                                        std::uint32_t minutes) {
  SiteServicesReport report = seams.start_stopped_services(hypervisor, root, name, credential, minutes);
  if (settled(report)) return report;
  for (int turn = 1; turn <= 2; ++turn) {
    hypervisor.sleep(std::chrono::seconds(40));
    // The listing has its own limit of 2 minutes, whatever `minutes` the caller gave for starting
    // services.
    auto listed = hypervisor.run_in_guest(name, stopped_services_script(), credential, 2, std::nullopt);
    // A listing that fails is no failure of the step: the last report stands.
    if (!listed) return report;
    const ServiceReport stopped = parse_service_report(*listed);
    // A clean first turn still waits through the second, because a service can stop again later
    // than 40 s after its start.
    if (stopped.stopped.empty()) continue;
    // Only the first turn starts services again. One found stopped in the second turn is reported
    // as stopped.
    if (turn == 1) {
      SiteServicesReport again = seams.start_stopped_services(hypervisor, root, name, credential, minutes);
      // The new report replaces the old one, so the earlier starts are saved first and put in
      // front: started A, then B, ends as A, B.
      std::vector<std::string> started = std::move(report.started);
      started.insert(started.end(), again.started.begin(), again.started.end());
      report = std::move(again);
      report.started = std::move(started);
      if (settled(report)) return report;
      continue;
    }
    // The fresh listing replaces the old stopped entries. It gives names only, so each detail is
    // left empty; the site's state and message stay those of the last start.
    report.stopped.clear();
    // The names are the guest's: one that is no plain word is kept, its odd characters made "_".
    for (const auto& [service, detail] : stopped.stopped)
      report.stopped.emplace_back(service.checked(GuestWord::kToken).value_or(GuestReader::plain_characters(service, 200)),
                                  std::string());
    return report;
  }
  return report;
}

VmDone check_site_services(const SiteServicesReport& report, std::string_view key, std::string_view name) {
  // Repacks the report for the overload of the same name that takes `SiteServices`, and turns the
  // failure it may return into this step's error.
  SiteServices services{report.started, report.stopped, SiteCheck{}, report.guest_failure};
  services.check.state = report.site_state;
  services.check.message = report.site_message;
  services.check.next = report.site_next;
  if (auto failed = tavrel::check_site_services(services, key, name)) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<std::optional<std::string>, CommandError> wait_vm_address_and_services(
    Output& out, Hypervisor& hypervisor, const VmUpSeams& seams, const std::filesystem::path& root,
    std::string_view name, const AdminCredential& credential, std::uint32_t minutes) {
  out.emit_progress(name, "vm.wait_address", 6, 6, std::nullopt, {{"max_min", 2}},
                    "waiting for the VM's address (up to 2 minutes)");
  // A missing address does not end the step: the services are still settled, and the caller gets
  // whatever the wait returned. When the services fail, their error is returned in place of the
  // address.
  auto address = wait_vm_address(hypervisor, name);
  auto report = settle_site_services(hypervisor, seams, root, name, credential, minutes);
  TAVREL_TRY_VOID(check_site_services(report, "vm.site_services", name));
  return address;
}

}  // namespace tavrel
