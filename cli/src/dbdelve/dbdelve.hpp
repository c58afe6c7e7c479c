#pragma once
// DBDelve, the database browser the lab mirrors: whether it already runs on this computer, its
// per-user layout, the pinned release, the install record, the install from the tools mirror
// (digest checked before anything is unpacked), its settings file with the self-updater off,
// and its detached start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/zip/zip_reader.hpp"

namespace tavrel {

/// One item of a folder listing: an entry's path, or the listing's error at that point.
using ListingItem = std::expected<std::filesystem::path, std::error_code>;

/// A folder listing read one item at a time.
class FolderListing {
 public:
  virtual ~FolderListing() = default;
  /// The next item; none once the listing is exhausted.
  virtual std::optional<ListingItem> next() = 0;
};

/// True when an entry of `listing` holds a `comm` file that reads exactly "dbdelve" (white
/// space around it aside). Reads the listing only up to the first match; never fails: an error
/// item, a missing or unreadable `comm` or one that is not UTF-8 is not the browser.
bool is_dbdelve_running(FolderListing& listing);

/// The launcher's question on this computer: false when `proc_folder` cannot be listed, else
/// `is_dbdelve_running` over its listing.
bool dbdelve_running_here(const std::filesystem::path& proc_folder = "/proc");

/// The launcher's question on Windows: `tasklist` asked for "dbdelve.exe" among the processes of
/// the account USERNAME names (a neighbour's browser on a shared host is not this person's), its
/// CSV form holding the quoted image name; false when it cannot be run, or when the account is
/// not known or not a name `tasklist`'s filter can take.
bool dbdelve_in_task_list(CommandRunner& runner, const Env& env);

/// Where DBDelve lives for this user.
struct DbdelvePaths {
  std::filesystem::path exe;
  std::filesystem::path dir;
  std::filesystem::path settings_dir;
  bool windows = false;
};

/// The layout from the run's variables; none without the home folder's variables.
std::optional<DbdelvePaths> dbdelve_install_dir(bool windows, const Env& env);
/// `settings_dir` joined with "profiles.toml".
std::filesystem::path dbdelve_profiles_path(const DbdelvePaths& paths);

/// The pinned release: its version and the digest of each platform's archive.
struct DbdelvePin {
  std::string version;
  std::string linux_x86_64_sha256;
  std::string windows_x86_64_sha256;
};

/// The pin text built into the program (shell assignments the mirror's script sources too).
std::string_view dbdelve_pin_text();
/// The value of `key` in a pin text (first "KEY=value" line, trimmed), or "".
std::string read_pin_value(std::string_view text, std::string_view key);
/// The built-in pin.
DbdelvePin read_dbdelve_pin();

/// What was installed last ("dbdelve.json" in the configuration folder).
struct DbdelveReceipt {
  std::optional<std::string> version;
  std::optional<std::string> sha256;
};
/// The receipt, or none when missing or unreadable.
std::optional<DbdelveReceipt> read_dbdelve_receipt(const std::filesystem::path& config_dir);
/// The receipt's text: pretty JSON, "version" then "sha256", no final line end.
std::string dbdelve_receipt_text(const DbdelveReceipt& receipt);

/// The archive of one platform and its pinned digest.
struct DbdelveArchive {
  std::string name;
  std::string sha256;
};
/// "dbdelve-windows-x86_64.zip" or "dbdelve-linux-x86_64.tar.gz" with the pin's digest for it.
DbdelveArchive dbdelve_archive(const DbdelvePin& pin, bool windows);
/// The tools mirror: the program's download base without its trailing "/stable"s, then "/tools";
/// the same on every channel.
std::expected<std::string, CommandError> dbdelve_download_base(const std::filesystem::path& config_dir, const Env& env);
/// The cache folder's "dbdelve", emptied of an earlier run's leftovers and made anew; fails
/// "<folder>: <error>".
std::expected<std::filesystem::path, CommandError> prepare_dbdelve_download_dir(const Env& env);
/// Writes "dbdelve.json" in the configuration folder (a temporary file renamed over it).
std::expected<void, CommandError> write_dbdelve_receipt(const DbdelveReceipt& receipt,
                                                        const std::filesystem::path& config_dir);
/// "DBDelve: <reason>: nothing installed", exit 8.
CommandError install_refused_error(std::string_view reason);
/// "unpacking DBDelve into <dir>: <error>", exit 1.
CommandError unpack_error(const std::filesystem::path& dir, std::string_view error);
/// The Linux install: `tar` unpacks the tarball into `unpack`, then the upstream "install.sh" one
/// level down runs under bash with HOME and XDG_DATA_HOME of the layout. No script: refused (exit 8).
std::expected<void, CommandError> install_dbdelve_tarball(CommandRunner& runner, const std::filesystem::path& tarball,
                                                          const std::filesystem::path& unpack,
                                                          const DbdelvePaths& paths);

/// The settings file's text with `settings.check_for_updates` set to false, every other table
/// and key kept in the file's order (new ones last); "" for a missing file. Fails "cannot read
/// <path>: <error>" (exit 1) or "<path> is not valid TOML: <error>" (exit 6).
std::expected<std::string, CommandError> dbdelve_settings_without_updates(const std::filesystem::path& path);

/// Whether DBDelve's own updater is off: "profiles.toml" in `settings_dir` parses as TOML and its
/// table "settings" holds `check_for_updates = false`. Anything else (no file, a parse error, no
/// such table or key, a value that is no boolean) is false.
bool dbdelve_updater_off(const std::filesystem::path& settings_dir);

/// The folder moves of the zip install; tests put a failing one in (they run as root, so a file
/// mode cannot make a folder stick as an open program does on Windows).
class ZipInstallFiles {
 public:
  virtual ~ZipInstallFiles() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual std::error_code remove_folder(const std::filesystem::path& path);
};

/// Unpacks the zip archive `zip` into `dir` (the Windows install): every safely named file entry
/// in the archive's order goes into a staging folder beside `dir` ("<dir>.new"), at most
/// `max_unpacked` bytes in all. Then `dir` moves aside ("<dir>.old"), the staging folder takes its
/// place and the old folder goes; when the staging folder cannot move in, the old one moves back.
/// Entries with unsafe names and folder entries are skipped. Fails "unpacking DBDelve into
/// <dir>: <error>" (exit 1) with `dir` as it was and no staging folder left; a folder that cannot
/// move adds "(close DBDelve first)". An old folder that cannot be removed stays beside the new
/// one until the next install.
std::expected<void, CommandError> install_dbdelve_zip(const std::filesystem::path& zip, const std::filesystem::path& dir,
                                                      ZipInstallFiles& files,
                                                      std::uint64_t max_unpacked = kZipMaxUnpackedBytes);
std::expected<void, CommandError> install_dbdelve_zip(const std::filesystem::path& zip, const std::filesystem::path& dir);

/// The files of the Visual C++ 2015-2022 x64 runtime that are neither in the system folder
/// (`SystemRoot`, else `windir`, else C:\Windows, then System32) nor beside the executable, in a
/// fixed order; none for the Linux layout.
std::vector<std::string> check_vc_runtime(const Env& env, const DbdelvePaths& paths);
/// "DBDelve needs the Microsoft Visual C++ 2015-2022 x64 runtime, which this computer lacks (<names>)".
std::string vc_runtime_missing_message(const std::vector<std::string>& missing);
/// The message, ": " and how to install the runtime, as one line (a warning, a components row).
std::string vc_runtime_missing_line(const std::vector<std::string>& missing);
/// The message as a failure: the install hint next, code "dbdelve_runtime_missing" and the names.
CommandError vc_runtime_missing_error(const std::vector<std::string>& missing);

/// The largest archive taken from the mirror.
inline constexpr std::uint64_t kMaxDbdelveArchiveBytes = 268435456;

/// How DBDelve is asked about and started on this computer.
class DbdelveLauncher {
 public:
  virtual ~DbdelveLauncher() = default;
  /// Whether a DBDelve process runs here.
  virtual bool is_running() = 0;
  /// Starts `exe` detached with its output in `log` (emptied) and watches it for a moment.
  virtual std::expected<void, CommandError> launch(const std::filesystem::path& exe,
                                                   const std::filesystem::path& log) = 0;
};

/// Why a DBDelve that ended within its watch did not start, from its log: the graphics
/// driver's failure when the log names one, else the log's last five lines.
CommandError dbdelve_start_failure(std::string_view log);

/// The system's launcher: the process folder's scan, the runner's detached start, and a watch of
/// `watch` on `ctx`'s clock; a browser gone within it is diagnosed from its log.
std::unique_ptr<DbdelveLauncher> system_dbdelve_launcher(RunContext& ctx, std::chrono::milliseconds watch);

/// True on Windows; elsewhere when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool has_graphical_session(bool windows, const Env& env);
/// The checks before a start, in order: installed ("dbdelve_missing"), the Visual C++ runtime
/// ("dbdelve_runtime_missing"), a graphical session ("dbdelve_no_display"); then whether DBDelve
/// already runs, as `host` says.
std::expected<bool, CommandError> check_dbdelve_can_open(const Env& env, DbdelveLauncher& host, const DbdelvePaths& paths);

/// `db dbdelve`: installs the pinned release when the record does not match it, then turns the
/// self-updater off; the result names the executable.
Outcome run_dbdelve_install(RunContext& ctx, const DbdelvePin& pin);
/// `db open`: checks the install and the session, then starts DBDelve unless it runs.
Outcome run_dbdelve_open(RunContext& ctx, DbdelveLauncher& launcher);

}  // namespace tavrel
