#pragma once
// The probes of `components`: each looks at one kind of component on this computer and answers
// its row; none fails and none changes anything. `collect_components` runs them in list order.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/components/components_model.hpp"
#include "cli/src/dbdelve/dbdelve.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/machine_checks/setup_probes.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/release/desktop_app.hpp"
#include "cli/src/services/release/published_release.hpp"
#include "cli/src/vm/images/vm_images.hpp"

namespace tavrel {

/// What the probes are given: the run's environment, folders and host, and the portal's door.
struct ComponentsHost {
  const Env& env;
  const std::filesystem::path& config_dir;
  SetupHost& host;
  PortalHost portal;
  const SetupProbes& probes;
};

/// The channel's release as the list reads it: the failure text (exit 8's as refused), or the
/// checked release.
struct CliLookup {
  enum class Kind { kError, kRefused, kPublished };
  Kind kind = Kind::kError;
  std::string text;
  /// An error because the channel publishes nothing (its checksums answered 404).
  bool nothing_published = false;
  std::optional<PublishedRelease> release;
  std::optional<ReleaseNotes> notes;
  /// The base it was read from, when one could be formed.
  std::optional<std::string> base;
};


/// The database browser's row, judged against `pin` (the build's own, `read_dbdelve_pin`): missing
/// without an installation, outdated unless the last install's record holds the pinned archive's
/// digest, broken while DBDelve's own updater is on, else ok.
Component dbdelve_component(const Env& env, const std::filesystem::path& config_dir, bool windows,
                            const DbdelvePin& pin);

/// The configured channel's base and its signed release, with its notes when they verify.
CliLookup fetch_cli_release(const ComponentsHost& h, HttpClient* client);

/// `PATH`'s regular files named tavrel-desktop (tavrel-desktop.exe on Windows), in order.
std::vector<std::filesystem::path> desktop_app_on_path(const Env& env, bool windows);
/// The package manager that owns `path` (rpm -qf, then dpkg -S); never on Windows.
std::optional<PackageKind> package_owning_file(CommandRunner& runner, const std::filesystem::path& path, bool windows);
/// How the desktop application is installed here; none when it is not.
std::optional<DesktopInstall> locate_installed_desktop_app(const Env& env, CommandRunner& runner, bool windows);
/// Where an absent application would go: the installer's copy on Windows, ~/.local/bin on Linux.
std::optional<std::pair<DesktopInstall::Kind, std::filesystem::path>> default_desktop_install_target(const Env& env,
                                                                                                    bool windows);

/// The pulled images checked against their signed tags in the lab registry (a one-day pull
/// login); the failure of the VM folder, the signing key or the login ends the command.
std::expected<ImageChecks, CommandError> registry_image_checks(const ComponentsHost& h);

/// Every row, in list order, with the notes of the outdated ones; the lookup it used. The images
/// are compared with `registry`'s answers when given, else with the tags the portal publishes.
std::vector<Component> collect_components(const ComponentsHost& h, HttpClient* client, CliLookup& lookup,
                                          const ImageChecks* registry);

}  // namespace tavrel
