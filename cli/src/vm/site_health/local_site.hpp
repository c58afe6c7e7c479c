#pragma once
// Doctor's line about the local site VM: the chosen VM's run state, the site check, and one
// guest script that lists the site's stopped services and each application's missing services
// and server errors, turned into one report with the commands that repair it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/site/site_check.hpp"

namespace tavrel {

/// The doctor's site report has the site check's shape.
using SiteReport = SiteCheck;

/// One application of the VM: its Windows services and its health path ("/auth/health").
struct SiteApp {
  std::string name;
  std::vector<std::string> services;
  std::optional<std::string> path;
};

/// The applications of a VM's record (`apps`, app to version) that the built-in catalogue knows.
std::vector<SiteApp> site_apps_of(const std::map<std::string, std::string>& vm_apps);

/// The script part that prints "svc|stopped|<name>" for the maker's automatic services that stopped.
std::string site_services_script_part();

/// The script part that prints "app|missing|<app>|<service>" and "app|status|<app>|<code>".
std::string app_health_script(const std::vector<SiteApp>& apps);

/// The names of the "svc|stopped|..." lines, in output order.
std::vector<GuestText> read_stopped_services(const GuestAnswer& output);

/// One application that is installed but does not work.
struct AppProblem {
  std::string app;
  /// The missing service; none for a server error.
  std::optional<std::string> missing_service;
  std::string path;
  int code = 0;
  bool operator==(const AppProblem&) const = default;
};

/// The problems of the output's "app|" lines: missing services first, then server errors
/// (500 to 599); one per known application, none for an application whose service is stopped.
std::vector<AppProblem> parse_app_lines(const GuestAnswer& output, const std::vector<SiteApp>& apps,
                                        const std::vector<GuestText>& stopped);

/// A service's name without the maker's prefix ("Ovantis", "ZERozo") when more follows it.
std::string service_display_name(std::string_view name);
std::string app_display_name(const AppProblem& problem, const std::vector<SiteApp>& apps);

/// The base report turned into the stopped-services failure (unchanged without stopped services).
SiteReport report_stopped_services(SiteReport base, const std::vector<GuestText>& stopped);

/// The report with the applications' problems and the reinstall command.
/// One sentence per problem, in order: "<name> is installed but not running: its service is
/// missing", or "<name> is installed but does not work: <path> answers <status>".
std::vector<std::string> dependency_problem_messages(const std::vector<AppProblem>& problems,
                                                     const std::vector<SiteApp>& apps);

SiteReport report_app_problems(SiteReport report, const std::vector<AppProblem>& problems,
                               const std::vector<SiteApp>& apps, std::string_view vm);

/// The VM runs but its guest does not answer.
SiteReport vm_not_responding_report(std::string_view vm);

/// Runs a site script in the guest (2 minutes' answer wait), with the VM's kept Administrator
/// password where the hypervisor needs one.
std::expected<GuestAnswer, std::string> run_site_script(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                                                        std::string_view vm, std::string_view script);

/// The report of the VM the doctor checks (the first without its host-only adapter, else the
/// first); none when no VM is recorded under `vm_root`. With the configuration folder, the
/// development runs of this PC are taken into account: a VM that is off while a run uses it, and
/// stopped site services that a live run replaced.
std::optional<SiteReport> check_site_in_vm(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                                           const std::optional<std::filesystem::path>& config_dir = std::nullopt);

/// The report once the development runs of `vm` are known: stopped services that a live ready
/// run replaced make a warning that names it; other live runs of the VM point at their check.
SiteReport account_for_dev_runs(SiteReport report, const std::filesystem::path& config_dir, std::string_view vm);

}  // namespace tavrel
