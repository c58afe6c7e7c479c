#include "devkit/src/site_facts/site_facts.hpp"

#include <set>

#include "devkit/src/app_manifest/catalog_lookup.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::devkit {

using powershell::quote_powershell;

std::vector<std::uint16_t> dev_ports(std::span<const AppManifest> manifests) {
  std::set<std::uint16_t> ports;
  for (const AppManifest& m : manifests) {
    if (m.dev_mode != DevMode::kHostProxy || !m.dev) continue;
    for (const auto& [name, service] : m.dev->services) {
      if (!service.routes.empty()) ports.insert(service.port);
    }
  }
  return {ports.begin(), ports.end()};
}

std::vector<std::uint16_t> builtin_dev_ports() { return dev_ports(builtin_app_catalog()); }

std::vector<SiteAppServices> site_app_services(std::span<const AppManifest> manifests,
                                               const std::map<std::string, std::string>& vm_apps) {
  std::vector<SiteAppServices> out;
  for (const auto& [app, version] : vm_apps) {
    const AppManifest* m = find_app(manifests, app);
    if (m == nullptr) continue;
    if (m->runtime.windows_services.empty() && !m->runtime.health_url) continue;
    out.push_back({m->app, m->runtime.windows_services, m->runtime.health_url});
  }
  return out;
}

std::vector<SiteAppServices> site_app_services(const std::optional<std::map<std::string, std::string>>& vm_apps) {
  if (!vm_apps) return {};
  return site_app_services(builtin_app_catalog(), *vm_apps);
}

std::optional<std::string> parse_line_version(std::string_view version) {
  const std::size_t dash = version.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view rest = version.substr(dash + 1);
  for (std::string_view line : {"next", "release"}) {
    if (!rest.starts_with(line) || rest.size() <= line.size() + 1 || rest[line.size()] != '.') continue;
    const std::string_view number = rest.substr(line.size() + 1);
    if (number.find_first_not_of("0123456789") == std::string_view::npos) return std::string(line);
  }
  return std::nullopt;
}

std::expected<std::vector<UpdateApp>, CommandError> order_update_apps(
    std::span<const AppManifest> manifests, const std::map<std::string, std::string>& vm_apps,
    std::span<const std::string> chosen) {
  const std::set<std::string> wanted(chosen.begin(), chosen.end());
  std::vector<std::string> placed;
  std::set<std::string> seen;
  auto place = [&](const std::string& app) {
    if (seen.insert(app).second) placed.push_back(app);
  };
  for (const std::string& r : chosen) {
    for (const AppManifest* dep : dependency_closure(manifests, r)) {
      if (wanted.contains(dep->app)) place(dep->app);
    }
    place(r);
  }
  std::vector<UpdateApp> out;
  for (const std::string& app : placed) {
    auto it = vm_apps.find(app);
    if (it == vm_apps.end()) {
      CommandError error = new_command_error(exit_code::kUsage, app + " is not an application this VM runs");
      error.next = "tavrel vm lines";
      return fail(std::move(error));
    }
    out.push_back({app, it->second, it->second, parse_line_version(it->second), std::nullopt});
  }
  return out;
}

std::expected<std::vector<UpdateApp>, CommandError> order_update_apps(
    const std::map<std::string, std::string>& vm_apps, std::span<const std::string> chosen) {
  return order_update_apps(builtin_app_catalog(), vm_apps, chosen);
}

std::string join_app_names(std::span<const std::string> names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ",";
    out += quote_powershell(name);
  }
  return out;
}

std::string service_status_script(std::span<const AppManifest> manifests, std::string_view app) {
  const AppManifest* m = find_app(manifests, app);
  if (m != nullptr && !m->runtime.windows_services.empty()) {
    const std::string prefix = quote_powershell("service|" + std::string(app) + "|");
    std::string script;
    for (const std::string& service : m->runtime.windows_services) {
      script += "$s = Get-Service -Name " + quote_powershell(service) +
                " -ErrorAction SilentlyContinue; if ($s) { " + prefix + " + $s.Name + '|' + $s.Status }\n";
    }
    return script;
  }
  const std::string names[] = {std::string(app)};
  return "foreach ($a in @(" + join_app_names(names) +
         ")) { Get-Service -Name \"*$a*\" -ErrorAction SilentlyContinue | ForEach-Object { "
         "\"service|$a|$($_.Name)|$($_.Status)\" } }\n";
}

std::string service_status_script(std::string_view app) { return service_status_script(builtin_app_catalog(), app); }

}  // namespace tavrel::devkit
