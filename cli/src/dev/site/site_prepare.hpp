#pragma once
// What a site run of one service readies before the service starts: the checkout's tool pins
// (after the guard on a Python service's configuration), the service's dependencies from the
// content cache, and the command line that runs it under those pins.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/dev/run/service_command.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::dev_site {

/// A checkout's tool pins ("node@22.11.0"), or none when it pins nothing.
using ToolPins = std::optional<std::vector<std::string>>;

/// Pins and installs the toolchain of an app repository's folder.
using ToolPinLookup =
    std::function<std::expected<ToolPins, CommandError>(const std::filesystem::path& folder, std::string_view repository)>;

/// Installs one service's dependencies; gives the environment pairs they add.
using DependencyInstaller =
    std::function<std::expected<dev_deps::EnvPairs, CommandError>(Output& out, const dev_deps::InstallRequest& request)>;

/// Checks (and guards) the interpreter a Python service will run with, in `folder`.
using PythonProbe = std::function<std::expected<void, CommandError>(
    const std::filesystem::path& folder, const dev_deps::EnvPairs& pairs, const ToolPins& pins)>;

/// The tool pins of a service: refuses a Python service whose configuration sets PATH,
/// VIRTUAL_ENV, PYTHONHOME or PYTHONPATH (exit 2) and a catalogue app whose repository is not
/// cloned (exit 6); none without a catalogue app; else what `lookup` answers.
std::expected<ToolPins, CommandError> service_tool_pins(const std::optional<std::filesystem::path>& repository_folder,
                                                        const devkit::AppManifest* app, const devkit::Service& service,
                                                        const ToolPinLookup& lookup);

/// What `prepare_service_environment` works with.
struct ServicePreparation {
  /// The folder of the app's repository in the checkout; none when it is not cloned.
  std::optional<std::filesystem::path> repository_folder;
  /// The current checkout folder (where a Python service without a repository is probed).
  std::filesystem::path checkout;
  std::string service_name;
  dev_deps::NpmProxyState npm_proxy;
  ToolPins pins;
  /// `--reinstall-deps`.
  bool reinstall = false;
};

/// The service's pairs with those its dependencies add; a Python service whose installation
/// gave no VIRTUAL_ENV has its interpreter probed. A refusal to replace node_modules names the
/// service in its data.
std::expected<std::vector<devkit::EnvPair>, CommandError> prepare_service_environment(
    Output& out, const ServicePreparation& preparation, const devkit::Service& service,
    std::vector<devkit::EnvPair> pairs, const DependencyInstaller& install, const PythonProbe& probe);

/// Verifies the interpreter a Python service starts with, in `folder`: who it is, with its
/// site-packages folder.
using PythonVerifier = std::function<std::expected<dev_deps::PythonIdentity, CommandError>(
    const std::filesystem::path& folder, const dev_deps::EnvPairs& pairs, const ToolPins& pins)>;

/// The service's command under its pins: mise's "--no-hooks exec <pins>" before its line;
/// without pins the command as `toolchain_service_command` gives it.
dev_run::ServiceCommand pinned_service(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   const devkit::Service& service, const ToolPins& pins);

/// `pinned_service`'s text: "mise --no-hooks exec <pins> -- <run>", or the unpinned form.
std::string pinned_service_command(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   const devkit::Service& service, const ToolPins& pins);

}  // namespace tavrel::dev_site
