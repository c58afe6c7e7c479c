#pragma once
// The VM copy of a Windows project: which tracked files of the checkout a Windows build needs,
// the pinned NuGet packages and the generated build script, the guest script that snapshots the
// project's sources, and the staged copy into a folder of its own at the root of the VM's C:.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/hypervisor/guest_channel.hpp"

#include <nlohmann/json.hpp>

namespace tavrel::dev_site {

/// A companion repository of a Windows app. On this PC it is cloned inside the app's checkout
/// (`<checkout>/<folder>`); in the VM copy it is a folder of its own beside the app's folder.
struct WindowsSibling {
  /// The app id whose checkout holds it.
  std::string_view app;
  /// The app's own repository path, whose clone brings the sibling along.
  std::string_view main_repository;
  /// The folder's name inside the checkout and in the VM copy.
  std::string_view folder;
  /// Its repository path in the maker's group.
  std::string_view repository;
  /// For the logging library: the one project folder whose tracked files count.
  std::optional<std::string_view> project_folder;
  /// The only paths cloned (a sparse checkout); empty for the whole repository.
  std::vector<std::string_view> sparse_paths;
};

/// Every companion repository, in clone order.
const std::vector<WindowsSibling>& windows_sibling_table();

/// The solution of a Windows app ("Back\Lexovin_dev.sln", "Valdrix.sln", "Quarlen.sln"); none
/// for other apps.
std::optional<std::string_view> windows_solution(std::string_view app);
/// The sibling repositories of an app, in table order; empty for apps without any.
std::vector<WindowsSibling> windows_siblings(std::string_view app);
/// The repository roots inside a VM checkout: the app's own folder, then its siblings.
std::vector<std::string> windows_repository_roots(std::string_view app);

/// Whether a relative "/"-separated path may be sent into the VM: `check_guest_relative_path`
/// (cli/src/base/text/guest_path.hpp), the one rule of such paths.
bool is_guest_safe_relative_path(std::string_view path);

/// Whether a tracked file (relative, "/"-separated) is a Windows build input: no component
/// beginning with "." or named node_modules/obj/bin; under a "packages" component only a .dll
/// with a "lib" component; otherwise one of the project's source and project extensions.
bool is_windows_build_input(std::string_view path);

/// Appends the build inputs of repository `repository` under `parent` ("<repository>/<path>",
/// in git's order) to `list`: tracked files only, the app's fixed extra inputs whatever their
/// kind, the logging sibling's project folder only. The folder must be a repository of its own
/// (git does not look past `parent` for one). Every path is checked safe for the VM and a plain
/// file on this PC reached from `parent` without links or differently cased folders.
std::expected<void, CommandError> list_repository_build_inputs(CommandRunner& runner,
                                                               const std::filesystem::path& parent,
                                                               std::string_view repository,
                                                               std::string_view app,
                                                               std::vector<std::string>& list);

/// The build inputs of a Windows checkout, each path as it lies in the VM copy ("<app>/…",
/// "<sibling>/…"), grouped by the folder on this PC it is relative to.
struct WindowsBuildInputs {
  /// The app's own files, relative to the checkout's parent.
  std::vector<std::string> own;
  /// The siblings' files, relative to the checkout itself, which holds them.
  std::vector<std::string> siblings;
};

/// The build inputs of a canonical checkout folder named after `app`: its own repository (under
/// the folder's parent), then each sibling inside it. The solution must be among them and no two
/// may differ only in case.
std::expected<WindowsBuildInputs, CommandError> collect_windows_build_inputs(
    CommandRunner& runner, const std::filesystem::path& checkout, std::string_view app,
    std::string_view solution);

/// What the VM copy draws the staging folder's random part from.
using DrawRandom = std::function<std::expected<std::uint64_t, CommandError>()>;
/// 8 bytes of the system's random source as one number.
std::expected<std::uint64_t, CommandError> draw_random_u64();

/// One NuGet package a Windows build needs: id, version, the file inside the unpacked package
/// (with "\" separators) that shows it is there, and the SHA-256 of the package file (lower-case
/// hex; empty while the digest is unknown, and such a row is never staged).
struct PinnedPackage {
  std::string id;
  std::string version;
  std::string required_file;
  std::string sha256;
};

/// The setting that gives the pinned packages' digests: "<id>@<version>=<sha256>" entries
/// separated by ",", the digest 64 lower-case hex characters.
inline constexpr std::string_view kNugetDigestsVariable = "TAVREL_NUGET_DIGESTS";
/// `rows` with the digests `setting` gives them; malformed entries and unknown rows are ignored.
std::vector<PinnedPackage> with_nuget_digests(std::vector<PinnedPackage> rows, std::string_view setting);

/// The app's pinned packages: its own row, then the three shared ones; empty for other apps.
std::vector<PinnedPackage> pinned_packages(std::string_view app);
/// One "    Restore-Package '<id>' '<version>' '<required file>'" line per pinned package.
std::string restore_package_lines(std::string_view app);

/// A Windows app's solution and its generated build script.
struct NugetRestoreScript {
  std::string solution;
  std::string script;
};

/// The build script `tavrel-build.ps1` of an app: it restores exactly the pinned packages (from
/// -Source, an offline feed when given) and builds the solution with MSBuild; with -Preview it
/// hands its MSBuild fragment to the given script block and rebuilds. None for an app without
/// a solution.
std::optional<NugetRestoreScript> write_nuget_restore_script(std::string_view app);

/// The rows of `rows` whose required file is missing in the packages folder of the VM checkout
/// "C:\<folder>" (its marker must name `app`). The guest answers "ready", then one index per
/// missing row; any other line is "Cannot check build dependencies in the VM".
std::expected<std::vector<PinnedPackage>, CommandError> find_missing_packages(GuestChannel& channel,
                                                                              std::string_view app,
                                                                              const std::vector<PinnedPackage>& rows,
                                                                              std::string_view folder);

/// The rows a missing-package answer names, in answer order; none when the answer cannot be read.
std::optional<std::vector<PinnedPackage>> parse_missing_packages(std::string_view answer,
                                                                 const std::vector<PinnedPackage>& rows);

/// The public NuGet feed's package files ("<base>/<id>/<version>/<id>.<version>.nupkg", all lower
/// case), unless the setting `kNugetFeedVariable` names another base.
inline constexpr std::string_view kNugetFlatContainer = "https://api.nuget.org/v3-flatcontainer";
/// The setting that points the package downloads at another feed (a mirror, a test).
inline constexpr std::string_view kNugetFeedVariable = "TAVREL_NUGET_FLAT_CONTAINER";
/// The largest package file taken: 40 MiB.
inline constexpr std::size_t kMaxNugetPackageBytes = 41943040;

/// The client of the package downloads: the shared settings and 30 s a request, trusting the
/// system's roots only (SSL_CERT_FILE and SSL_CERT_DIR of `env` name them); no option or setting
/// adds a root.
HttpClientSettings nuget_client_settings(const Env& env);

/// Downloads the missing packages on this PC (one after another, each at most 40 MiB and its
/// SHA-256 equal to the row's; a row without a known digest is never downloaded), keeps them in a
/// temporary folder inside `vm_folder` and sends them into a new feed folder
/// "C:\<folder>\.nuget-<16 hex>" of the VM, which it returns. Nothing reaches the VM before
/// every package is verified; the temporary folder is removed in every case.
std::expected<std::string, CommandError> stage_nuget_packages(GuestChannel& channel, HttpClient& http,
                                                              const std::filesystem::path& vm_folder,
                                                              std::string_view folder,
                                                              const std::vector<PinnedPackage>& missing,
                                                              std::string_view feed_base = kNugetFlatContainer,
                                                              const DrawRandom& draw = draw_random_u64);

/// The guest script that reads the app's sources under `$dir` (its repository roots, the
/// project's source extensions, no links, at most 16 MiB a file and 64 MiB in all) into
/// `$snapshot`: one "<base64 path>:<base64 bytes>" line per file. Prints nothing.
std::string export_script(std::string_view app);

/// Copies a Windows checkout into "C:\<folder>" of the VM and returns the guest project
/// "<folder>/<app>". A ready folder (its marker holds the app and its solution exists) is reused
/// untouched; any other existing folder is left alone ("C:\<folder> is occupied. Existing files
/// were kept."). A new copy is staged in "C:\<folder>-<16 hex>", prepared there (App.config
/// beside each project, the build script, the marker, the baseline snapshot) and moved into
/// place only at the end; a failed staging folder is removed.
std::expected<std::string, CommandError> prepare_vm_checkout(GuestChannel& channel, CommandRunner& runner,
                                                             const std::filesystem::path& checkout,
                                                             std::string_view app, std::string_view folder,
                                                             const DrawRandom& draw = draw_random_u64);

/// The person's home folder: on Windows `USERPROFILE`, else (or when that is unset or empty)
/// `HOME`; none when neither is set to something.
std::optional<std::filesystem::path> home_folder(const Env& env, bool windows);

/// Writes the files of a source snapshot under `export_folder`/<root>/<side>/<rest> and returns
/// how many. Every line must name one of `roots`, a path the VM may hold and a source file (no
/// .dll), with both halves valid base64; anything else is "invalid or incomplete VM source
/// export".
std::expected<std::size_t, CommandError> write_snapshot(const std::filesystem::path& export_folder,
                                                        std::string_view side, const std::vector<std::string>& roots,
                                                        std::string_view snapshot);

/// What an export made: the record's data ({directory, files, baseline, patches}) and its text.
struct ExportedChanges {
  nlohmann::json data;
  std::string message;
};

/// Reads the VM copy "C:\<folder>" of a Windows app into a new folder "Tavrel-<app>-<16 hex>"
/// of the home folder: the current files under each root's "after", the checkout's baseline
/// under "before" and, where they differ, git's binary diff as the root's "changes.patch".
/// Nothing is applied and nothing in the VM changes. The session is opened with `connect` once
/// the app and the home folder are known; its failure is the export's, as it is.
using GuestConnector = std::function<std::expected<GuestChannel*, CommandError>()>;
std::expected<ExportedChanges, CommandError> export_vm_changes(const Env& env, CommandRunner& runner,
                                                               const GuestConnector& connect, std::string_view app,
                                                               std::string_view folder, bool windows,
                                                               const DrawRandom& draw = draw_random_u64);

/// The outcome of an IIS preview or restore: {"app", "iis": the guest's answer} and its text.
struct IisOutcome {
  nlohmann::json data;
  std::string message;
};

/// Builds the VM copy "C:\<folder>" as Administrator and swaps its web DLL in place of the one
/// the installed site runs ("preview"), or puts the saved original back ("restore"). `source`
/// is the build script's -Source argument text. Every swap checks SHA-256 digests in the guest:
/// a DLL that changed under the program is never overwritten ("changed").
std::expected<IisOutcome, CommandError> preview_iis_dll(GuestChannel& channel, std::string_view app,
                                                        std::string_view action, std::string_view source,
                                                        std::string_view folder);

/// `--iis <action>`: for a preview of lexovin or quarlen the pinned packages the VM copy lacks
/// are staged first (`stage`, given the missing rows, returns the VM feed folder, removed
/// afterwards); every other case previews or restores at once.
std::expected<IisOutcome, CommandError> run_iis_action(
    GuestChannel& channel, std::string_view app, std::string_view action, std::string_view folder,
    const std::function<std::expected<std::string, CommandError>(const std::vector<PinnedPackage>&)>& stage);

}  // namespace tavrel::dev_site
