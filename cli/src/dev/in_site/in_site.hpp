#pragma once
// `dev <service> --target site --in-site`: the pieces of a run of a Node service inside the local
// site VM. The path rule that every file sent into the VM passes, the scan of the service's
// folder and the change detection of the mirror, the dependency stamp, and the readers of the
// marker lines that the guest scripts answer with.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <span>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/guest_path.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel::in_site {

/// The guest's tools folder (Node, npm's cache and the run's state folder live below it).
inline constexpr std::string_view kGuestTools = "C:\\src\\tools";
/// The longest relative path, in bytes, that may be sent into the VM.
inline constexpr std::size_t kMaxGuestPathBytes = 240;

/// A file's stamp: last-write time in nanoseconds since 1970 (0 before) and size in bytes.
struct FileStamp {
  unsigned __int128 mtime_ns = 0;
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

/// A scanned folder: relative path ("/"-separated) of every file to its stamp; folders are not entries.
using FolderSnapshot = std::map<std::string, FileStamp>;

/// The path rule of every file sent into the VM.
using ::tavrel::check_guest_relative_path;

/// Scans `folder` into its snapshot, leaving out what `check_guest_relative_path` refuses, names
/// that are not UTF-8, and links (not followed). The first listing error ends the scan.
std::expected<FolderSnapshot, std::error_code> scan_local_tree(const std::filesystem::path& folder);

/// The recursive step of `scan_local_tree`: entries of `folder` go into `out` as `prefix` + name.
std::expected<void, std::error_code> scan_local_folder(const std::filesystem::path& folder, const std::string& prefix,
                                                       FolderSnapshot& out);

/// Milliseconds since `start`: 0 when the clock shows `start` as later than now.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

/// What a push sends: changed (new or restamped) files and removed paths, each in path order.
struct SyncChanges {
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  /// True when nothing is to be sent.
  bool empty() const { return changed.empty() && removed.empty(); }
};

/// The changes from `older` to `newer`.
SyncChanges snapshot_changes(const FolderSnapshot& older, const FolderSnapshot& newer);

/// The first mirror: every local file is changed; every guest file the snapshot lacks is removed.
SyncChanges first_sync_plan(const FolderSnapshot& local, const std::vector<std::string>& guest_files);

/// True when relative path `a` equals `b` or lies below it.
bool path_within(std::string_view a, std::string_view b);

/// The service's folder in the VM: "C:\src\{repository folder}\{dir}" with "/" of `dir` as "\".
std::string guest_service_folder(std::string_view repo_folder, std::string_view dir);

/// The dependency stamp: SHA-256 over the lockfiles' SHA-256 digests (in order), as hex, then
/// "+node" and the Node version. A lockfile that can't be read fails "npm ci needs {path}" (6).
std::expected<std::string, CommandError> deps_stamp(const std::vector<std::filesystem::path>& lockfiles,
                                                    std::string_view node_version);

/// The npm configuration handed to the VM: the lab proxy's registry, and the public registry's
/// host replaced by it for the packages the lockfiles resolve there.
std::string in_site_npmrc(std::string_view registry);

/// The service's folder in the person's checkout, where a coding agent may change anything at any
/// moment: named by the checkout and the recipe's folder below it, so that every act there walks
/// from the checkout without following a link.
struct ServiceFolder {
  std::filesystem::path checkout;
  std::string dir;  ///< '/'-separated, checked by the guest path rule
  /// The folder's path, for messages.
  std::filesystem::path shown() const { return checkout / dir; }
};

/// The service folder's snapshot, or "cannot read {path}: {error}" (exit 1): a link on the way
/// from the checkout to it is refused. The snapshot names files only; what is sent of them is
/// read again, through the folders held, by the send.
std::expected<FolderSnapshot, CommandError> scan_service_folder(const ServiceFolder& folder);

/// The service's environment pairs (in name order) with `NODE_OPTIONS` made to hold "--use-system-ca".
std::vector<std::pair<std::string, std::string>> in_site_env(std::vector<std::pair<std::string, std::string>> pairs);

/// The prepare script's answer.
struct PrepareState {
  bool node_installed = false;
  /// The stamp of the guest's last install, compared with this run's.
  GuestText recorded_stamp;
  bool has_node_modules = false;
  /// The files the guest folder holds: they go back only into the guest's delete script.
  std::vector<std::string> files;
};

/// Reads the prepare script's marker lines; other lines are ignored.
PrepareState parse_prepare_output(const GuestAnswer& answer);

/// The poll script's answer.
struct PollReport {
  /// The service's new log lines, masked by the run's secrets.
  std::vector<GuestText> log_lines;
  bool alive = false;
  bool listening = false;
  std::uint64_t end_offset = 0;
};

/// Reads the poll script's answer, each log line masked by `mask`; nothing without a usable poll
/// line or with a bad offset.
std::optional<PollReport> parse_poll_output(const GuestAnswer& answer, const Redactor& mask);

/// The rest of the first line that, trimmed, begins "insite|{key}|"; nothing when none does.
std::optional<GuestText> find_in_site_marker(const GuestAnswer& answer, std::string_view key);

/// The text of every "insite|log|" line, in order, trailing carriage returns removed.
std::vector<GuestText> in_site_log_lines(const GuestAnswer& answer);

/// The batch file that starts the service in the VM, or the refusal text for an environment
/// pair or run line that a batch could not carry unchanged.
std::expected<std::string, std::string> in_site_start_batch(std::string_view node_folder, std::string_view guest_folder,
                                                            std::string_view log_path,
                                                            const std::vector<std::pair<std::string, std::string>>& env,
                                                            std::string_view run_line);

}  // namespace tavrel::in_site

namespace tavrel::in_site {

/// What every guest script of a run is given: Node version, guest folder (may be "" in a
/// release from names) and guest name.
struct InSiteTarget {
  std::string node_version;
  std::string guest_dir;
  std::string guest_name;
};

/// One install step: folder relative to the service's folder ("" for itself) and npm command line.
struct InstallStep {
  std::string folder;
  std::string command;
};

/// The common head of every guest script: action comment, UTF-8 console, stop on error and the
/// run's names (every value quoted).
std::string in_site_script_prelude(std::string_view action, const InSiteTarget& target);
/// Makes the folders, brings the catalogue's Node (checked against its published digests) and
/// lists the dependency stamp and the guest folder's files.
std::string in_site_prepare_script(const InSiteTarget& target);
/// Runs the install steps through the npm configuration on stdin (if any) and records `stamp`.
std::string in_site_deps_script(const InSiteTarget& target, const std::vector<InstallStep>& steps,
                                std::string_view stamp);
/// Stops what an earlier run left, waits for `port` to be free and starts the batch on stdin.
std::string in_site_start_script(const InSiteTarget& target, std::uint16_t port);
/// Says whether the process lives and `port` listens, and returns the log from the offset on stdin.
std::string in_site_poll_script(const InSiteTarget& target, std::uint16_t port);
/// Stops the run's process tree and the tools' Node serving the guest folder.
std::string in_site_stop_script(const InSiteTarget& target);
/// Deletes the files on stdin (one relative path a line), refusing any outside the guest folder.
std::string in_site_delete_script(const InSiteTarget& target);

}  // namespace tavrel::in_site

#include <deque>
#include <functional>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/hypervisor/guest_channel.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::in_site {

/// Consecutive failed syncs that end a watch.
inline constexpr int kMaxSyncFailures = 10;
/// How many masked log lines a watch keeps for its end report.
inline constexpr std::size_t kLogRing = 12;
/// Seconds a live process may take to listen before the run gives up.
inline constexpr std::uint64_t kListenTimeoutSeconds = 300;

/// The parts of the resolved service that the mirror and the watch use.
struct MirrorService {
  std::string name;
  ServiceFolder folder;
  InSiteTarget target;
  std::uint16_t port = 0;
  std::optional<std::string> browse;
};

/// Deletes the removed paths, copies the changed files and reports the push as "dev.in_site.sync".
std::expected<void, CommandError> push_changes(Output& out, GuestChannel& channel, const MirrorService& service,
                                               const SyncChanges& changes);

/// Rescans and pushes what changed since `last`; `last` becomes the new scan only once pushed.
/// True when something was pushed.
std::expected<bool, CommandError> sync_pass(Output& out, GuestChannel& channel, const MirrorService& service,
                                            FolderSnapshot& last);

/// Runs the stop script; only an answer carrying "insite|stop|done" confirms it.
std::expected<void, CommandError> stop_in_site_process(
    const std::expected<GuestChannel*, CommandError>& channel, const InSiteTarget& target);

/// The watch's log follower: offset in the guest log, the last masked lines, readiness.
struct WatchState {
  std::uint64_t offset = 0;
  std::deque<GuestText> last_lines;
  bool announced = false;
  std::chrono::steady_clock::time_point started;
  /// The clock `started` was read from.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

/// Polls the process: streams its new log lines masked, announces readiness once; whether it lives.
std::expected<bool, CommandError> poll_in_site_process(WatchState& state, Output& out, GuestChannel& channel,
                                                       const MirrorService& service, const Redactor& mask);

/// The watch's pause between two looks at the folder; for a while after a push, while a person is
/// saving again and again, a shorter one.
inline constexpr std::chrono::milliseconds kWatchCycle{200};
inline constexpr std::chrono::milliseconds kBusyWatchCycle{50};
inline constexpr std::chrono::seconds kBusyAfterPush{2};
/// The process is polled once a second, but not within a second of a push (the next save is not
/// held behind a poll) unless the last poll is this old.
inline constexpr std::chrono::seconds kPollAtMost{5};

/// What the watch loop waits with and asks: the stop signal, a pause of the length given and the
/// clock.
struct WatchHooks {
  std::function<bool()> stop_requested;
  std::function<void(std::chrono::milliseconds)> wait_cycle;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

/// How a watch ended when it did not fail.
struct WatchEnd {
  bool stopped = false;  // by the person; else the process ended by itself
  std::vector<GuestText> last_lines;
  int syncs = 0;
};

/// The watch loop: each cycle checks the stop signal, syncs (ten failures in a row end it with
/// the last failure), and polls at most once a second (see `kPollAtMost`), pausing `kWatchCycle`
/// (`kBusyWatchCycle` within `kBusyAfterPush` of a push).
std::expected<WatchEnd, CommandError> watch_in_site(Output& out, GuestChannel& channel, const MirrorService& service,
                                                    FolderSnapshot& last, const Redactor& mask, const WatchHooks& hooks);

}  // namespace tavrel::in_site

namespace tavrel::in_site {

/// One dependency entry as the VM installs it: its step and its lockfile on this PC.
struct PlannedInstall {
  InstallStep step;
  std::filesystem::path lockfile;
};

/// The VM's install steps of the recipe's dependency entries: each entry's folder relative to
/// `dir` with its npm command line and " --prefix .", and its "package-lock.json". An entry
/// whose folder is missing or outside `dir`, or that is no npm command, is refused (exit 2).
std::expected<std::vector<PlannedInstall>, CommandError> plan_in_site_deps(
    const std::filesystem::path& checkout, const std::vector<devkit::Dependency>& deps, std::string_view dir);

/// The recipe's `dir` with its trailing "/" removed; none when absent or refused by the path rule.
std::optional<std::string> in_site_recipe_dir(const devkit::Service& recipe);

/// The repository folder in the VM: the last "/"-separated segment of the app's `clone`; none
/// when the app has none or the segment is refused by the path rule.
std::optional<std::string> in_site_repo_folder(const devkit::AppManifest& app);

/// The guest folder from names alone; "" when the app is unknown or its names give none.
std::string in_site_guest_dir(const devkit::Service& recipe, const std::optional<devkit::AppManifest>& app);

/// The resolved service of an in-site run.
struct InSiteService {
  std::string name;
  devkit::Service recipe;
  ServiceFolder folder;
  std::string guest_folder;
  std::string node_version;
  std::string guest_name;
  std::vector<PlannedInstall> installs;
  /// What the mirror and the watch use of it, with `browse` the service's site address.
  MirrorService mirror(std::optional<std::string> browse) const;
};

/// Checks the recipe, the checkout and the catalogue in order and resolves the service.
std::expected<InSiteService, CommandError> resolve_in_site_service(
    const std::optional<std::filesystem::path>& checkout, std::string_view name, const devkit::Service& recipe,
    const std::optional<devkit::AppManifest>& app, std::span<const devkit::AppManifest> catalogue);

/// How the guest answered the dependency step: installed, or the log lines of its failure.
std::expected<void, CommandError> check_deps_answer(const GuestAnswer& answer);

/// The end of a watch that did not fail: the result (stopped by the person) or exit 8 with the
/// last lines (the process ended by itself); `data` gets "syncs".
Outcome finish_in_site_run(Output& out, const InSiteService& service, std::string_view vm, const WatchEnd& end,
                           nlohmann::json data);

}  // namespace tavrel::in_site
