#pragma once
// The process of a development run's service, shared by every run that starts one: its folder in
// the checkout, its command line behind mise's pins when the checkout has a mise file, and the
// child's launch through the platform's shell.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::dev_run {

/// The checkout folder joined with the service's `dir`.
std::filesystem::path service_folder(const std::filesystem::path& root, const devkit::Service& service);

/// True when "mise.toml" or ".mise.toml" is a regular file in the checkout or service folder;
/// the pins a site run writes ("mise.local.toml") reach mise on its command line instead.
bool find_toolchain_files(const std::filesystem::path& root, const std::filesystem::path& folder);

/// A service's `run` line and, when mise pins its tools, mise's words before "--" ("exec" and
/// the pins): mise then starts the platform's shell with the line as one argument, so the pins
/// cover the whole line (`cd web && npm start`, `exec python3 app.py`).
struct ServiceCommand {
  std::vector<std::string> mise;
  std::string line;
  /// As messages show it: the line alone, or "mise <words> -- <line>".
  std::string text() const;
};

/// mise's "exec" and the service's `run` when a mise file is found, else the `run` alone.
ServiceCommand toolchain_service_command(const std::filesystem::path& root, const std::filesystem::path& folder,
                                         const devkit::Service& service);

/// `toolchain_service_command`'s text.
std::string toolchain_command(const std::filesystem::path& root, const std::filesystem::path& folder,
                              const devkit::Service& service);

/// The service folder and the service's command line behind its environment pairs.
struct WrappedCommand {
  std::filesystem::path folder;
  devkit::EnvCommandLines lines;
};
WrappedCommand wrap_in_mise_exec(const std::filesystem::path& root, const devkit::Service& service,
                                 const std::vector<devkit::EnvPair>& pairs);

/// The program and arguments of a service's command: its line through the platform's shell
/// (`sh -c`, `cmd /C`), behind `mise <words> --` when it has pins.
std::pair<std::string, std::vector<std::string>> service_argv(const ServiceCommand& command, bool windows);

/// The search path a service's shell gets so that the pins' `mise` is found first: the folder of
/// `mise` on the run's search path, then the value of the first pair named "path" in any letter
/// case, else the run's own search path. None when `mise` is not found or the folders cannot be
/// joined.
std::optional<std::string> mise_search_path(const Env& env, const std::vector<devkit::EnvPair>& pairs,
                                            bool windows);

/// The process of a service: `service_argv` in its folder, with the pairs in its environment,
/// PYTHONHOME removed and PATH set to `mise_search_path` when that gives one.
ChildSpec service_child(const Env& env, const ServiceCommand& command, const std::filesystem::path& folder,
                        const std::vector<devkit::EnvPair>& pairs);

/// The process of a guarded Python service: the verified `interpreter` itself, with no shell and
/// no mise between (the pins already chose it), given `leading` (a debugger's arguments), "-m",
/// the module and its arguments from `run`; a reloading run ("--reload", no "--reload-dir...")
/// then watches the service's folder (absolute) and each checkout folder that the
/// interpreter's `site_packages` lists in tavrel_dev_checkout.pth, each once. In its folder, with
/// the pairs applied over the environment and PYTHONHOME then removed. A `run` that is no plain
/// "python -m <module> ..." line is refused (exit code 2).
std::expected<ChildSpec, CommandError> python_service_child(const Env& env, const std::filesystem::path& interpreter,
                                                            const std::filesystem::path& site_packages,
                                                            std::string_view run,
                                                            const std::vector<std::string>& leading,
                                                            const std::filesystem::path& folder,
                                                            const std::vector<devkit::EnvPair>& pairs);

}  // namespace tavrel::dev_run
