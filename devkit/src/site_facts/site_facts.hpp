#pragma once
// Facts of the built-in app catalogue that the local site VM needs without asking the portal:
// the computer's ports its development runs use, the Windows services and health addresses of
// the VM's applications, the order in which applications are updated, and the script that asks
// the guest for an application's services. Each function has a form over given manifests (for
// tests and callers that hold a catalogue) and one over the built-in catalogue.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::devkit {

/// The ports of the routed services in the recipes of the host-proxy apps, ascending, once each.
std::vector<std::uint16_t> dev_ports(std::span<const AppManifest> manifests);
/// `dev_ports` of the built-in catalogue.
std::vector<std::uint16_t> builtin_dev_ports();

/// One application of the VM with its Windows services and health address.
struct SiteAppServices {
  std::string app;
  std::vector<std::string> services;
  std::optional<std::string> health_url;
  friend bool operator==(const SiteAppServices&, const SiteAppServices&) = default;
};

/// For each of the VM's apps (its record's `apps`, app to version), in name order, that the
/// catalogue knows and whose runtime has a Windows service or a health address: its entry.
std::vector<SiteAppServices> site_app_services(std::span<const AppManifest> manifests,
                                               const std::map<std::string, std::string>& vm_apps);
/// `site_app_services` over the built-in catalogue; no record gives no entry.
std::vector<SiteAppServices> site_app_services(const std::optional<std::map<std::string, std::string>>& vm_apps);

/// One application of an update.
struct UpdateApp {
  std::string app;
  /// The version the VM runs.
  std::string version;
  /// The version to reach; starts as `version`.
  std::string target;
  /// The line of `version` ("next" or "release"), when it is a line build.
  std::optional<std::string> line;
  /// A resolved build; absent at first.
  std::optional<std::string> build;
  friend bool operator==(const UpdateApp&, const UpdateApp&) = default;
};

/// The chosen apps in update order, each after those of its dependencies that were chosen too.
/// Fails (exit code 2, next "tavrel vm lines") with "{app} is not an application this VM runs".
std::expected<std::vector<UpdateApp>, CommandError> order_update_apps(
    std::span<const AppManifest> manifests, const std::map<std::string, std::string>& vm_apps,
    std::span<const std::string> chosen);
/// `order_update_apps` over the built-in catalogue.
std::expected<std::vector<UpdateApp>, CommandError> order_update_apps(
    const std::map<std::string, std::string>& vm_apps, std::span<const std::string> chosen);

/// The line of a line build "<X.Y.Z>-next.<n>" or "-release.<n>"; none for any other version.
std::optional<std::string> parse_line_version(std::string_view version);

/// The names as PowerShell single-quoted literals joined with "," ("" for none).
std::string join_app_names(std::span<const std::string> names);

/// The PowerShell that prints "service|{app}|{name}|{status}" for each Windows service of the
/// app (one line per service of its manifest), or, when the catalogue names none, for every
/// guest service whose name holds the app's name.
std::string service_status_script(std::span<const AppManifest> manifests, std::string_view app);
/// `service_status_script` over the built-in catalogue.
std::string service_status_script(std::string_view app);

}  // namespace tavrel::devkit
