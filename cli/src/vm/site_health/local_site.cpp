/*
 * Works out what the doctor says about the local site VM. check_site_in_vm picks one recorded VM,
 * returns early when it is off, not responding or failing the site check, and otherwise runs one
 * combined PowerShell script in the guest. The script answers in lines of fields split by "|",
 * which two readers turn into stopped services and application problems. Each report step takes
 * the previous SiteReport and returns it unchanged or rewritten, so their order counts: stopped
 * services, application problems appended to them, stale data, and last the development runs,
 * which may replace the next step and clear the fix.
 */
#include "cli/src/vm/site_health/local_site.hpp"

#include <charconv>
#include <set>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/site/site_data.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/powershell/powershell_text.hpp"
#include "devkit/src/site_facts/site_facts.hpp"

namespace tavrel {
namespace {

using powershell::quote_powershell;

// Gives a pointer into `apps`, valid only while that vector lives unchanged, or null for a name it
// does not hold.
const SiteApp* find_app(const std::vector<SiteApp>& apps, std::string_view name) {
  for (const auto& a : apps)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace

std::vector<SiteApp> site_apps_of(const std::map<std::string, std::string>& vm_apps) {
  std::vector<SiteApp> out;
  for (auto& s : devkit::site_app_services(vm_apps)) out.push_back({s.app, s.services, s.health_url});
  return out;
}

// Must come first in the combined script: 'Continue' keeps one failed cmdlet from ending the parts
// joined after it. The path test catches a service that carries neither name prefix, and the check
// before it skips services without a path.
std::string site_services_script_part() {
  return "$ErrorActionPreference = 'Continue'\n"
         "$all = @(Get-CimInstance Win32_Service -Filter \"StartMode='Auto' AND State='Stopped'\" | Where-Object {\n"
         "  $_.Name -like 'Ovantis*' -or $_.Name -like 'ZERozo*' -or ($_.PathName -and $_.PathName -like '*\\Ovantis Labs\\*')\n"
         "} | ForEach-Object { $_.Name })\n"
         "foreach ($svc in $all) { Write-Output \"svc|stopped|$svc\" }\n";
}

std::string app_health_script(const std::vector<SiteApp>& apps) {
  const std::string host(kLocalSiteHost);
  std::string s;
  for (const auto& app : apps) {
    // Get-Service also finds a service that is stopped, so this line appears only for one that is
    // not installed at all.
    for (const auto& svc : app.services)
      s += "if (-not (Get-Service -Name " + quote_powershell(svc) + " -ErrorAction SilentlyContinue)) { Write-Output " +
           quote_powershell("app|missing|" + app.name + "|" + svc) + " }\n";
    if (!app.path) continue;
    // Reset for each application; otherwise one that gives no status line would print the code of
    // the application before it. 000 reads as 0, which is no server error.
    s += "$code = '000'\n";
    // --resolve sends the site's real host name to the guest's own loopback, so the request does
    // not depend on name resolution in the VM. The 8 seconds bound one application's share of the
    // script's two-minute wait.
    s += "$h = & curl.exe --silent --insecure --output NUL --dump-header - --max-time 8 --resolve " +
         quote_powershell(host + ":443:127.0.0.1") + " " + quote_powershell("https://" + host + *app.path) + " 2>$null\n";
    // A header dump can hold several status lines, such as an interim 100 before the final 503;
    // the last one is the answer.
    s += "$m = @($h | Select-String -Pattern '^HTTP/\\S+ (\\d{3})' | Select-Object -Last 1)\n";
    s += "if ($m.Count -gt 0) { $code = $m[0].Matches[0].Groups[1].Value }\n";
    // The parentheses make the joined text one argument; without them "+" and the code would be
    // passed to Write-Output separately.
    s += "Write-Output (" + quote_powershell("app|status|" + app.name + "|") + " + $code)\n";
  }
  return s;
}

// Takes the third field and ignores further ones, so "svc|stopped|ZERozoLedger|failed" still gives
// ZERozoLedger. The names stay GuestText, for the report to quote or check before use.
std::vector<GuestText> read_stopped_services(const GuestAnswer& output) {
  std::vector<GuestText> out;
  for (const GuestText& line : GuestReader::lines(output)) {
    const auto f = GuestReader::fields(line, '|');
    if (f.size() >= 3 && f[0] == "svc" && f[1] == "stopped" && !f[2].empty()) out.push_back(f[2]);
  }
  return out;
}

// Collects missing services and server errors apart, then joins and filters them, so the result
// does not depend on the order in which the guest printed the lines.
std::vector<AppProblem> parse_app_lines(const GuestAnswer& output, const std::vector<SiteApp>& apps,
                                        const std::vector<GuestText>& stopped) {
  std::vector<AppProblem> missing, errors;
  for (const GuestText& line : GuestReader::lines(output)) {
    const auto f = GuestReader::fields(line, '|');
    // Exactly four fields, unlike the stopped-service lines: an "app" line with an extra field is
    // dropped whole.
    if (f.size() != 4 || !(f[0] == "app")) continue;
    // Only a known application counts, by its own name; the service the guest names is a word of
    // the rules or none of the guest's words.
    const auto app = f[2].checked(GuestWord::kPlainName);
    if (!app) continue;
    if (f[1] == "missing") {
      // The fallback words keep the problem when the service name is not a plain one. A set
      // missing_service is also what later marks the problem as a missing service and not a server
      // error.
      missing.push_back({*app, f[3].checked(GuestWord::kPlainName).value_or("a service"), {}, 0});
    } else if (f[1] == "status") {
      // Accepts the code with or without a leading "+", so "503" and "+503" read the same.
      const auto code = GuestReader::unsigned_number(GuestReader::after(f[3], "+").value_or(f[3]));
      if (!code || *code > 65535) continue;
      if (*code >= 500 && *code <= 599) errors.push_back({*app, std::nullopt, {}, static_cast<int>(*code)});
    }
  }
  // Missing services go in front because the loop below keeps the first problem of each
  // application: ledger with a 503 and a missing service is reported for the missing service.
  missing.insert(missing.end(), errors.begin(), errors.end());
  std::vector<AppProblem> kept;
  std::set<std::string> seen;
  for (auto& p : missing) {
    const SiteApp* app = find_app(apps, p.app);
    if (app == nullptr || seen.contains(p.app)) continue;
    // One stopped service drops all problems of its application: with ZERozoLedger stopped, a
    // missing ZERozoLedgerJobs is not reported, and ledger stays out of the reinstall command.
    bool covered = false;
    for (const auto& svc : app->services)
      covered = covered || std::any_of(stopped.begin(), stopped.end(), [&](const GuestText& s) { return s == svc; });
    if (covered) continue;
    seen.insert(p.app);
    // Only a server error gets a path, since only its sentence shows one. Both this and the insert
    // above must come before the move of `p`.
    if (!p.missing_service) p.path = app->path.value_or("");
    kept.push_back(std::move(p));
  }
  return kept;
}

// Cuts at most one prefix, matching case exactly. A name that is only the prefix stays whole, so a
// non-empty name never becomes empty.
std::string service_display_name(std::string_view name) {
  for (std::string_view prefix : {"Ovantis", "ZERozo"})
    if (name.starts_with(prefix) && name.size() > prefix.size()) return std::string(name.substr(prefix.size()));
  return std::string(name);
}

// A missing service is shown by its own name, a server error by the application's first service:
// ledger becomes "Ledger" from ZERozoLedger. An application without services keeps its own name.
std::string app_display_name(const AppProblem& problem, const std::vector<SiteApp>& apps) {
  if (problem.missing_service) return service_display_name(*problem.missing_service);
  const SiteApp* app = find_app(apps, problem.app);
  return service_display_name(app != nullptr && !app->services.empty() ? app->services.front() : problem.app);
}

// Starts a fresh report when something is stopped, so nothing of `base` survives in that case.
SiteReport report_stopped_services(SiteReport base, const std::vector<GuestText>& stopped) {
  if (stopped.empty()) return base;
  // The guest names the services: its words, quoted within the line, the program's own prefix cut.
  std::vector<std::string> names;
  for (const GuestText& s : stopped) {
    // Each prefix is tried on the untouched `s`, so at most one is cut, as in
    // service_display_name.
    GuestText shown = s;
    for (std::string_view prefix : {"Ovantis", "ZERozo"})
      if (auto rest = GuestReader::after(s, prefix); rest && !rest->empty()) shown = std::move(*rest);
    names.push_back(quote_guest_line(shown));
  }
  const std::size_t c = names.size();
  std::string list;
  // One name stands alone, two or three read "A and B" or "A, B and C", and four give "4 site
  // services". The hint lists all the names in every case.
  if (c == 1) list = names[0];
  else if (c <= 3) list = join_texts(std::vector<std::string>(names.begin(), names.end() - 1), ", ") + " and " + names.back();
  else list = std::to_string(c) + " site services";
  SiteReport r;
  r.state = "fail";
  r.message = list + (c == 1 ? " is" : " are") + " stopped";
  r.fix = {"tavrel vm up"};
  r.next = "tavrel vm up";
  r.hint = "Part of your site is stopped (" + join_texts(names, ", ") + "). Press Start again: it starts it.";
  // The services the program acts on: those the guest named by a word of the rules.
  for (const GuestText& s : stopped)
    if (auto name = s.checked(GuestWord::kPlainName)) r.services.push_back(*name);
  return r;
}

std::vector<std::string> dependency_problem_messages(const std::vector<AppProblem>& problems,
                                                     const std::vector<SiteApp>& apps) {
  std::vector<std::string> texts;
  for (const auto& p : problems) {
    const std::string name = app_display_name(p, apps);
    texts.push_back(p.missing_service ? name + " is installed but not running: its service is missing"
                                      : name + " is installed but does not work: " + p.path + " answers " +
                                            std::to_string(p.code));
  }
  return texts;
}

SiteReport report_app_problems(SiteReport report, const std::vector<AppProblem>& problems,
                               const std::vector<SiteApp>& apps, std::string_view vm) {
  if (problems.empty()) return report;
  // A failure without listed services came from another check; its message and next step are kept.
  if (report.state == "fail" && report.services.empty()) return report;
  const std::vector<std::string> texts = dependency_problem_messages(problems, apps);
  std::vector<std::string> names, reinstall;
  std::vector<std::string> words = {"tavrel", "vm", "update", std::string(vm)};
  for (const auto& p : problems) {
    names.push_back(app_display_name(p, apps));
    // Each application adds its own --app pair and the closing flags come once, as in "tavrel vm
    // update dev1 --app ledger --reinstall --yes".
    words.insert(words.end(), {"--app", p.app});
    reinstall.push_back(p.app);
  }
  words.insert(words.end(), {"--reinstall", "--yes"});
  const std::string command = shown_command(words);
  const std::string repair = "Part of your site is installed but does not run (" + join_texts(names, ", ") +
                             "). Press Repair: it installs it again at the same version (a few minutes; a checkpoint of "
                             "the VM is taken first).";
  const bool stopped = report.state == "fail" && !report.services.empty();
  SiteReport r;
  // With stopped services too, both repairs are kept in order, starting before reinstalling, and
  // the join below turns them into "tavrel vm up, then ...".
  if (stopped) {
    r.message = report.message + "; " + join_texts(texts, "; ");
    r.fix = {"tavrel vm up", command};
    r.hint = report.hint + " " + repair;
  } else {
    r.message = join_texts(texts, "; ");
    r.fix = {command};
    r.hint = repair;
  }
  r.next = join_texts(r.fix, ", then ");
  r.state = "fail";
  // Both lists steer account_for_dev_runs: it needs services to act and leaves a report with a
  // reinstall alone.
  r.services = report.services;
  r.reinstall = reinstall;
  return r;
}

SiteReport vm_not_responding_report(std::string_view vm) {
  SiteReport r = vm_not_responding_check(vm);
  // Doctor's line words the restart without the note about unsaved work, which its hint carries.
  r.next = "restart it: " + shown_command({"tavrel", "vm", "stop", vm}) + ", then " +
           shown_command({"tavrel", "vm", "up", "--name", vm});
  return r;
}

std::expected<GuestAnswer, std::string> run_site_script(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                                                        std::string_view vm, std::string_view script) {
  GuestCredential credential = GuestCredential::none();
  if (hypervisor.guest_needs_admin_password()) {
    const auto file = vm_dir(vm_root, vm) / std::string(hypervisor.admin_password_file());
    // With the error code, a file system error counts as no stored password and does not throw.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::unexpected(std::string(vm) + " has no stored Administrator password");
    credential = GuestCredential::from_file(file);  // kept-password-ok: the site check's own words, checked above
  }
  auto out = hypervisor.run_in_guest(vm, script, credential, 2, std::nullopt);
  if (!out) return std::unexpected(out.error().message);
  return *out;
}

SiteReport account_for_dev_runs(SiteReport report, const std::filesystem::path& config_dir, std::string_view vm) {
  if (report.services.empty() || !report.reinstall.empty()) return report;
  const std::string name(vm);
  // A run that serves the stopped services turns the failure into a warning. The fix is cleared so
  // that the report no longer offers to start the services that the run stands in for.
  if (auto serving = check_dev_runs(config_dir, name, report.services)) {
    report.state = "warn";
    report.message += " while " + serving->product + " is served from this PC";
    report.next = shown_dev_command(serving->product, {"--target", "site", "--vm", name, "--check"});
    report.fix.clear();
    report.hint = "Check the development session. Stopping it restores the installed services.";
    return report;
  }
  // Other live runs do not explain the stop, so state and message stay; only the next step, the
  // fix and the hint change, naming the first product.
  const auto products = live_run_products(config_dir, name);
  if (products.empty()) return report;
  report.next = shown_dev_command(products.front(), {"--target", "site", "--vm", name, "--check"});
  report.fix.clear();
  report.hint = "Check the active development session before repairing Windows services.";
  return report;
}

std::optional<SiteReport> check_site_in_vm(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                                           const std::optional<std::filesystem::path>& config_dir) {
  const auto records = list_vm_records(vm_root);
  if (records.empty()) return std::nullopt;
  const VmRecord* chosen = &records.front();
  for (const auto& r : records) {
    // Only a definite "no" selects a VM here; an undetermined answer does not. With dev1 complete
    // and dev2 lacking its adapter, dev2 is checked even if only dev1 runs.
    if (hypervisor.has_hostonly_adapter(r.name) == Tristate::kNo) {
      chosen = &r;
      break;
    }
  }
  const std::string vm = chosen->name;
  const auto status = hypervisor.status(vm);
  // A status that could not be read counts as not running.
  const bool running = status && status->running;
  if (running && status->responding == Tristate::kNo) return vm_not_responding_report(vm);
  if (!running) {
    // Asked before the site probe, so a live run on a VM that is off decides the report.
    if (config_dir) {
      if (auto refused = refuse_vm_off_with_runs(vm, live_run_products(*config_dir, vm))) {
        SiteReport r;
        r.state = "fail";
        r.message = refused->message;
        r.next = refused->next;
        r.hint = "Stop development on this PC before starting the VM again.";
        return r;
      }
    }
    return probe_site_https(hypervisor, vm_root, vm, Tristate::kNo);
  }
  SiteReport base = probe_site_https(hypervisor, vm_root, vm, Tristate::kYes);
  if (base.state == "fail") return base;
  const auto apps = site_apps_of(chosen->apps);
  auto out = run_site_script(hypervisor, vm_root, vm,
                             site_services_script_part() + app_health_script(apps) + site_data_stale_probe());
  if (!out) {
    // A failed script only lowers an "ok" to a warning; a report that already warns keeps its own
    // message.
    if (base.state != "ok") return base;
    base.state = "warn";
    base.message = std::string(kLocalSiteHost) + " answers, but its applications could not be checked in the VM: " + out.error();
    base.next = "run tavrel doctor again in a minute";
    base.hint = "Your site's applications could not be checked just now. Check again in a minute; if it stays so, press Repair.";
    return base;
  }
  const auto stopped = read_stopped_services(*out);
  SiteReport report = report_stopped_services(base, stopped);
  report = report_app_problems(report, parse_app_lines(*out, apps, stopped), apps, vm);
  report = mark_site_data_stale(report, stale_instance_names(*out));
  // Comes last because it overrides the next step and fix that the earlier steps put together.
  return config_dir ? account_for_dev_runs(std::move(report), *config_dir, vm) : report;
}

}  // namespace tavrel
