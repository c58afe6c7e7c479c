/*
 * Takes a service from its manifest to a command that can be run: it settles the tool pins,
 * installs dependencies and gathers the environment, then builds the command line. Nothing is
 * stored between these steps, so the caller carries pins and environment pairs from one to the
 * next. The pin lookup, the installer and the Python probe are passed in as callables; the code
 * here decides whether and in what order they run.
 */
#include "cli/src/dev/site/site_prepare.hpp"

#include <fmt/format.h>

#include "cli/src/dev/run/service_command.hpp"

namespace tavrel::dev_site {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGuardedNames[] = {"PATH", "VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH"};

// A refusal to replace node_modules carries the service it is about, so that the proposal to
// reinstall can name it.
CommandError name_service_in_reinstall_error(CommandError error, std::string_view service) {
  // The is_object test has to come first, because value() throws on json that is not an object.
  if (error.data && error.data->is_object() && error.data->value("state", "") == "dependencies_reinstall_required")
    (*error.data)["service"] = service;
  return error;
}

}  // namespace

std::expected<ToolPins, CommandError> service_tool_pins(const std::optional<fs::path>& repository_folder,
                                                        const devkit::AppManifest* app, const devkit::Service& service,
                                                        const ToolPinLookup& lookup) {
  // Checked before the repository, so a forbidden key is refused even when nothing has been cloned
  // yet.
  if (service.python && service.config)
    for (std::string_view name : kGuardedNames)
      if (service.config->keys.contains(std::string(name)))
        return fail(exit_code::kUsage,
                    fmt::format("Python config cannot override {}; it would change the verified interpreter or guard",
                                name));
  if (!repository_folder) {
    if (app) return fail(exit_code::kIncomplete, "clone the application repository before starting it");
    return ToolPins{};
  }
  // The lookup needs both the folder and the manifest; without a manifest, the pins stay empty and
  // pinned_service falls back to the toolchain command.
  if (!app) return ToolPins{};
  return lookup(*repository_folder, app->repository);
}

std::expected<std::vector<devkit::EnvPair>, CommandError> prepare_service_environment(
    Output& out, const ServicePreparation& preparation, const devkit::Service& service,
    std::vector<devkit::EnvPair> pairs, const DependencyInstaller& install, const PythonProbe& probe) {
  bool has_venv = false;
  if (!service.deps.empty()) {
    if (!preparation.repository_folder)
      return fail(exit_code::kIncomplete, "dependency installation needs a repository");
    dev_deps::InstallRequest request;
    request.repository_root = *preparation.repository_folder;
    request.dependencies = service.deps;
    request.context.toolchain = preparation.pins;
    request.context.npm_proxy = preparation.npm_proxy;
    request.reinstall = preparation.reinstall;
    auto added = install(out, request);
    if (!added) return fail(name_service_in_reinstall_error(std::move(added.error()), preparation.service_name));
    // Installed values go after the pairs passed in. Only a VIRTUAL_ENV that comes from the
    // installer counts as an environment; one already in pairs does not.
    for (auto& [name, value] : *added) {
      if (name == "VIRTUAL_ENV") has_venv = true;
      pairs.push_back({std::move(name), std::move(value)});
    }
  }
  // A Python service without an installed environment is probed, in its own directory and with the
  // same variables and pins. The checkout can stand in for the repository here only because a
  // service with dependencies was refused above.
  if (!service.python || has_venv) return pairs;
  const fs::path base = preparation.repository_folder.value_or(preparation.checkout);
  dev_deps::EnvPairs probe_pairs;
  for (const auto& p : pairs) probe_pairs.emplace_back(p.name, p.value);
  TAVREL_TRY_VOID(probe(service.dir ? base / *service.dir : base, probe_pairs, preparation.pins));
  return pairs;
}

dev_run::ServiceCommand pinned_service(const fs::path& root, const fs::path& folder, const devkit::Service& service,
                                   const ToolPins& pins) {
  // Pins are appended after exec as arguments, and the run text stays separate.
  if (pins && !pins->empty()) {
    dev_run::ServiceCommand command{{"--no-hooks", "exec"}, service.run};
    command.mise.insert(command.mise.end(), pins->begin(), pins->end());
    return command;
  }
  return dev_run::toolchain_service_command(root, folder, service);
}

// Built through pinned_service, so the text shown cannot differ from the command that function
// returns.
std::string pinned_service_command(const fs::path& root, const fs::path& folder, const devkit::Service& service,
                                   const ToolPins& pins) {
  return pinned_service(root, folder, service, pins).text();
}

}  // namespace tavrel::dev_site
