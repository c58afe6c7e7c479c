#pragma once
// A development run's dependencies: a service's npm dependencies installed into the checkout
// from a content-keyed cache, guarded so that nothing the installation did not make itself is
// replaced without the person's word. The lab run, the site run and `dev --doctor` share it.
//
// A dependency is current when the marker named by the first 12 characters of its content key
// holds the whole key and its result is intact; the key covers the repository, the folder, the
// command, the tool versions and the bytes of the files that decide the result.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::dev_deps {

/// Environment pairs, in the order they are set.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// Why an installer failed: one sentence ending with its exit, and at most 8 masked lines of
/// its standard error (oldest first).
struct InstallerFailure {
  /// The reason and the exit in parentheses.
  std::string message;
  /// The last lines of standard error, masked.
  std::vector<std::string> tail;
  /// It ended because the run was asked to stop.
  bool stopped = false;
};

/// A virtual environment's interpreter as it reports itself, and its canonical site-packages.
struct PythonIdentity {
  /// The executable the interpreter reports.
  std::string executable;
  /// Its pure-library folder, resolved.
  std::filesystem::path site_packages;
};

/// The process operations of a dependency installation, replaceable as a whole.
class InstallerRunner {
 public:
  virtual ~InstallerRunner() = default;
  /// Runs one installer to its end in `cwd`, with `state` as its temporary folder (download
  /// caches beside it) and `registry` set on its environment; nothing when it exited with 0.
  virtual std::optional<InstallerFailure> run_installer(std::string_view program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& cwd,
                                                        const std::filesystem::path& state,
                                                        const EnvPairs& registry) = 0;
  /// A tool's standard output, untrimmed, when it ran, exited with 0 and printed UTF-8.
  virtual std::optional<std::string> capture_tool_output(std::string_view program,
                                                         const std::vector<std::string>& args,
                                                         const std::filesystem::path& cwd) = 0;
  /// Guards a virtual environment's interpreter (run under the environment, for the pins).
  virtual std::expected<PythonIdentity, CommandError> guard_venv_python(
      const std::filesystem::path& venv, const std::filesystem::path& cwd,
      const std::optional<std::vector<std::string>>& pins) = 0;
  /// `started` learns the process group of each installer that starts in a group of its own,
  /// as soon as it runs (the install lock keeps it); an empty function lets go.
  void on_installer_started(std::function<void(std::uint32_t group)> started) { started_ = std::move(started); }

 protected:
  void installer_started(std::uint32_t group) const {
    if (started_) started_(group);
  }

 private:
  std::function<void(std::uint32_t)> started_;
};

/// How a run that can be stopped has its installers run: each a supervised child in its own
/// process group, asked to stop (then killed after the grace) once the run is.
struct SupervisedInstalls {
  /// The whole environment the installers start from (the runner's snapshot).
  Env::Vars env;
  /// True once the run was asked to stop.
  std::function<bool()> stop_requested;
  /// Shows a step on the run's own output at once (from the installing thread).
  std::function<void(const std::string&)> announce;
  /// The wait after the plain request before the installer's group is killed.
  std::chrono::milliseconds grace = kChildStopGrace;
};

/// The standard installer runner: real processes through `runner`, whose snapshot they inherit
/// but the program's own secrets (`ChildCode::kOutside`: a package's install script reads them).
class ProcessInstallerRunner final : public InstallerRunner {
 public:
  /// `runner` must outlive this object. With `supervised`, installers run as its children.
  explicit ProcessInstallerRunner(CommandRunner& runner, std::optional<SupervisedInstalls> supervised = std::nullopt)
      : runner_(runner), supervised_(std::move(supervised)) {}
  std::optional<InstallerFailure> run_installer(std::string_view program, const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd,
                                                const std::filesystem::path& state,
                                                const EnvPairs& registry) override;
  std::optional<std::string> capture_tool_output(std::string_view program, const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd) override;
  std::expected<PythonIdentity, CommandError> guard_venv_python(
      const std::filesystem::path& venv, const std::filesystem::path& cwd,
      const std::optional<std::vector<std::string>>& pins) override;

 private:
  std::optional<InstallerFailure> run_supervised(const SupervisedInstalls& supervised, const RunRequest& request);

  CommandRunner& runner_;
  std::optional<SupervisedInstalls> supervised_;
};

/// The lab's npm proxy as the run resolved it.
struct NpmProxy {
  /// The registry address npm installs from.
  std::string registry;
  /// The lab authority's certificate file npm trusts for it.
  std::optional<PinnedCaFile> ca_file;
};

/// Resolving the proxy failed earlier in the run; the error is passed on as it is.
struct NpmProxyFailed {
  /// What resolving the proxy answered.
  CommandError error;
};

/// The run's npm proxy: not resolved, failed, or resolved.
using NpmProxyState = std::variant<std::monostate, NpmProxyFailed, NpmProxy>;

/// What the run hands the installation beside the dependencies.
struct DependencyInstallContext {
  /// The toolchain step's install pins ("node@22.11.0"); absent when it pinned nothing.
  std::optional<std::vector<std::string>> toolchain;
  /// The run's npm proxy.
  NpmProxyState npm_proxy;
};

/// Everything `install_service_dependencies` works with.
struct InstallRequest {
  /// The repository that holds the service.
  std::filesystem::path repository_root;
  /// The service's dependencies in catalogue order.
  std::vector<devkit::Dependency> dependencies;
  /// The toolchain and the npm proxy.
  DependencyInstallContext context;
  /// The person asked to replace what is installed (`--reinstall-deps`).
  bool reinstall = false;
};

/// The kinds of install command this program runs.
enum class DependencyKind { kNpm, kPython, kUnsupported };

/// Installs every dependency of one service that is not current; gives the environment pairs
/// the service process needs (VIRTUAL_ENV and PATH per Python dependency, none for npm). The
/// first failure ends it.
std::expected<EnvPairs, CommandError> install_service_dependencies(Output& out, const Env& env,
                                                                   CommandRunner& runner,
                                                                   InstallerRunner& installers,
                                                                   const InstallRequest& request);

/// The kind of an install command, compared whole: "npm ci", or
/// "python -m pip install . uvicorn==X.Y.Z".
DependencyKind classify_dependency(const std::vector<std::string>& argv);

/// The dependency cache: tavrel/dd under XDG_CACHE_HOME, else LOCALAPPDATA, else
/// .cache/tavrel/dd under HOME or USERPROFILE. Not created here.
std::expected<std::filesystem::path, CommandError> dependency_cache_root(const Env& env);

/// Creates the cache root and its two parents, refusing any that is not a real directory.
std::expected<void, CommandError> make_dependency_cache(const std::filesystem::path& root);

/// The canonical dependency folder of `dir` under the canonical `repository_root`, every folder
/// on the way a real directory.
std::expected<std::filesystem::path, CommandError> check_dependency_folder(
    const std::filesystem::path& repository_root, std::string_view dir);

/// The content key: 64 lower-case hex digits of SHA-256 over length-prefixed fields (root,
/// dir, argv, the key inputs, then each key file's relative path and content).
std::expected<std::string, CommandError> dependency_cache_key(const std::filesystem::path& repository_root,
                                                              const devkit::Dependency& dependency,
                                                              const std::vector<std::filesystem::path>& key_files,
                                                              const std::vector<std::string>& key_inputs);

/// A file of a dependency's source and what the file system said of it when it was listed.
/// Its canonical path is kept as the system's own text: a `std::filesystem::path` splits into
/// its parts as it is made, which for a listing of thousands of files costs more than looking
/// at them, and a current rerun only compares and digests the text.
struct SourceFile {
  std::filesystem::path::string_type path;
  FileIdentity seen;
};

/// The paths of `files`, in their order.
std::vector<std::filesystem::path> source_paths(const std::vector<SourceFile>& files);

/// The content key as `dependency_cache_key` makes it, without reading the files when the
/// cache remembers the same files with the same size, times, inode and device under the same
/// inputs (as each file was seen when listed). A look at files changed within two seconds of
/// `looked_at_ns` (the file clock before the first look) is not remembered, so a later change
/// that keeps size and time stamp cannot pass for the earlier content.
std::expected<std::string, CommandError> remembered_dependency_cache_key(
    const std::filesystem::path& cache_root, const std::filesystem::path& repository_root,
    const devkit::Dependency& dependency, const std::vector<SourceFile>& key_files,
    const std::vector<std::string>& key_inputs, std::int64_t looked_at_ns);

/// The order of canonical paths component by component (as paths compare), without splitting
/// them into components.
bool dependency_file_order(const std::filesystem::path& a, const std::filesystem::path& b);
bool dependency_file_order(const std::filesystem::path::string_type& a, const std::filesystem::path::string_type& b);

/// Sorts canonical paths in that order and drops repeats.
void sort_dependency_files(std::vector<std::filesystem::path>& files);

/// Sorts source files by path in that order and drops repeated paths.
void sort_dependency_files(std::vector<SourceFile>& files);

/// The process-wide lock of a path; equal paths share one lock for the life of the process.
std::mutex& path_lock(const std::filesystem::path& path);

/// The keyed step "dev.deps.<kind>" of a dependency ("npm", "python") with its args.
void emit_dependency_step(Output& out, std::string_view kind, std::string_view message, const nlohmann::json& args);

/// True when the marker is a plain file of at most 128 bytes whose content is the key.
bool marker_holds_key(const std::filesystem::path& marker, std::string_view key);

/// Creates the marker with the key; never overwrites a file already there.
std::expected<void, CommandError> write_dependency_marker(const std::filesystem::path& marker,
                                                          std::string_view key);

/// The failure of an installer under a context text, its tail as "installer_output".
CommandError installer_failure(std::string_view context, const InstallerFailure& failure);

/// A dependency's source files and the file clock's time before the first was looked at.
struct SourceListing {
  std::vector<SourceFile> files;
  std::int64_t looked_at_ns = 0;
};

/// The files git counts as the work tree under `dir` (tracked, and untracked but not ignored),
/// canonical and sorted, each as one look saw it; every one a plain file inside `dir`. Git's
/// answer is kept in `last_listing` (a cache file): the files it named last time are looked at
/// while git lists them again, and those looks serve when it names the same files.
std::expected<SourceListing, CommandError> list_dependency_source(
    CommandRunner& runner, const std::filesystem::path& repository_root, const std::filesystem::path& dir,
    const std::optional<std::filesystem::path>& last_listing = std::nullopt);

/// The cache file that keeps git's last listing of the dependency folder `dir`.
std::filesystem::path last_listing_file(const std::filesystem::path& cache_root, const std::filesystem::path& dir);

/// True for the files that decide a Python environment (pyproject.toml, requirements*.txt, ...).
bool is_packaging_file(const std::filesystem::path& path);

/// The first toolchain entry of `tool` ("tool@version"), its version checked.
std::expected<std::string, CommandError> select_toolchain_entry(const std::vector<std::string>& toolchain,
                                                                std::string_view tool);

/// "tool@version" as the tool itself prints it under the given entries (through mise).
std::expected<std::string, CommandError> probe_tool_version(InstallerRunner& installers,
                                                             const std::vector<std::string>& entries,
                                                             std::string_view tool,
                                                             const std::filesystem::path& repository_root);

/// The classified failure of an installer that exited with `exit_code` (none: by a signal).
InstallerFailure classify_installer_failure(std::optional<std::int32_t> exit_code, std::string_view stderr_bytes);

/// The path to start for a program: a bare name found on the live PATH, else the text itself.
std::filesystem::path program_path_or_name(std::string_view program);

/// VIRTUAL_ENV and PATH (the environment's bin folder before this process's own PATH).
std::expected<EnvPairs, CommandError> virtual_environment_variables(const std::filesystem::path& venv);

/// The lab's npm proxy for a run whose dependencies need it: none when no dependency asks for
/// it; else the registry the portal names, once it answers its ping, with the pinned lab
/// authority (a pin that cannot be handed on is warned of on `out`). Fails when nobody is
/// signed in, the portal names no acceptable registry or the proxy does not answer.
std::expected<std::optional<NpmProxy>, CommandError> fetch_npm_proxy_config(
    const std::vector<devkit::Dependency>& dependencies, const Env& env, const std::filesystem::path& config_dir,
    Clock& clock, HttpClientFactory& http, Output& out);

/// Writes npm-proxy.npmrc into the cache folder (only when its content changed) and gives the
/// one pair NPM_CONFIG_USERCONFIG that points npm at it.
std::expected<EnvPairs, CommandError> write_npm_proxy_config(const NpmProxy& proxy,
                                                             const std::filesystem::path& cache_root);

/// True for the folder and link names the npm workspace walk does not enter.
bool is_skipped_workspace_name(std::string_view name);

/// True when D/node_modules is a real directory holding a plain .package-lock.json.
bool node_modules_complete(const std::filesystem::path& dir);

/// The refusal to replace a node_modules this installation did not make (exit code 5).
CommandError npm_reinstall_refusal();

/// The node_modules folders under `dir`, refusing any link the walk meets.
std::expected<std::vector<std::filesystem::path>, CommandError> check_npm_workspace(const std::filesystem::path& dir);

}  // namespace tavrel::dev_deps
