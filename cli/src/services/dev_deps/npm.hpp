#pragma once
// The pieces the dependency installation's files share among themselves.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"

namespace tavrel::dev_deps {

/// True when `path` is `root` or lies under it, compared component by component.
bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& path);

/// Feeds one field: its length (64-bit little-endian), then its bytes.
void put_field(Sha256Stream& digest, std::string_view bytes);

/// The digest as 64 lower-case hexadecimal characters; the stream is finished.
std::string digest_hex(Sha256Stream& digest);

/// A failure of the installation: exit code 6, no hint, no data.
CommandError incomplete(std::string message);

/// The identity of a tool: the record kept under the fingerprint of `seed` and `specs` when
/// mise's data folder is known and one is kept, else `probe`'s answer (then kept).
std::expected<std::string, CommandError> cached_identity(
    const std::filesystem::path& cache_root, const std::optional<std::filesystem::path>& mise_data,
    std::string_view seed, const std::vector<std::string>& specs,
    const std::function<std::expected<std::string, CommandError>()>& probe);

/// "tool@version" for the entries, through `cached_identity`.
std::expected<std::string, CommandError> cached_tool_version(const std::filesystem::path& cache_root,
                                                             const std::optional<std::filesystem::path>& mise_data,
                                                             const std::filesystem::path& repository_root,
                                                             const std::vector<std::string>& entries,
                                                             std::string_view tool, InstallerRunner& installers);

/// One npm dependency as the driver hands it on.
struct DependencyJob {
  /// The canonical repository root.
  std::filesystem::path root;
  /// The canonical dependency folder.
  std::filesystem::path dir;
  /// The catalogue entry.
  devkit::Dependency dependency;
  /// The run's toolchain (present) and npm proxy.
  DependencyInstallContext context;
  /// The dependency cache.
  std::filesystem::path cache_root;
  /// mise's data folder, when known.
  std::optional<std::filesystem::path> mise_data;
  /// `--reinstall-deps`.
  bool reinstall = false;
};

/// What the npm decision and `npm ci` work on.
struct NpmJob {
  std::filesystem::path root;
  std::filesystem::path dir;
  std::vector<SourceFile> key_files;
  std::filesystem::path marker;
  std::string key;
  std::string node_entry;
  std::string npm_entry;
  EnvPairs proxy_pairs;
  bool reinstall = false;
};

/// The name of the install lock beside a dependency folder's node_modules.
inline constexpr std::string_view kInstallLockName = ".tavrel-install.lock";

/// The install lock of one dependency folder, held while this run decides and installs there.
/// The file records the process that works in the folder (its id and start stamp): this run
/// at first, its installer once that started, so the folder stays taken while an installer
/// lives on after its run was killed. Letting go removes the file. The folder is held from the
/// lock to its removal (whoever works in the checkout can change it meanwhile).
class InstallLock {
 public:
  InstallLock(HeldFolder folder, LockFile lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();
  /// Records `pid` as the process that works in the folder.
  void record(std::uint32_t pid);

 private:
  std::optional<HeldFolder> folder_;
  std::optional<LockFile> lock_;
};

/// Takes the install lock of `dir`, a folder of the checkout `root` (shown as `shown`), reached
/// from `root` without following a link, and the lock file in it only as a regular file: a link
/// there (at the file, or on the way), another kind of file or a folder outside `root` is
/// refused (exit 6). Refused (exit 5) while another run holds it or the process it records still
/// lives; a record whose process is gone, or whose id now names another process, is taken over.
std::expected<InstallLock, CommandError> take_install_lock(const std::filesystem::path& root,
                                                           const std::filesystem::path& dir, std::string_view shown);

/// Installs one npm dependency unless it is current.
std::expected<void, CommandError> install_npm_dependency(Output& out, CommandRunner& runner,
                                                         InstallerRunner& installers, const DependencyJob& request);

}  // namespace tavrel::dev_deps
