#pragma once
// The person's choices for this computer, settings.json in the settings folder, shared by the
// tray, the panels and the wizard: read again whenever a current value is needed, changed by a
// read, a change and a whole-file write.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/records/json.hpp"
#include "desktop/src/core/files.hpp"

namespace tavrel::desktop {

/// One build of the desktop program recorded on this computer.
struct Install {
  std::string commit;
  std::string version;
  std::optional<std::uint64_t> build;
  std::uint64_t at = 0;
  bool operator==(const Install&) const = default;
};

/// The settings record; every field always holds a value (the defaults below).
struct Settings {
  std::string language = "system";
  bool notify_vpn_expiry = true;
  bool notify_vm_stopped = true;
  bool auto_check = true;
  std::uint64_t check_every_hours = 1;
  bool auto_update = true;
  bool start_vm_on_open = false;
  std::vector<Install> installs;
  std::optional<std::string> portal;
  bool start_at_login_set = false;
  bool wizard_done = false;
  std::vector<std::string> favourite_apps;
  bool operator==(const Settings&) const = default;
};

/// settings.json in `settings_dir`; touches no file.
std::filesystem::path settings_path(const Env& env);

/// Reads the record from `bytes`; none when the text is not an acceptable settings file (not
/// one JSON object, a byte-order mark, a value of the wrong type, a repeated key, an install
/// without its commit, version or time).
std::optional<Settings> read_settings(std::string_view bytes);

/// The settings in the file at `path`; the defaults as a whole when it is missing, unreadable or
/// not acceptable. Never fails.
Settings parse_settings(const std::filesystem::path& path);

/// The settings for the program's own bookkeeping (the wizard's flag, the recorded installs):
/// the file's record, the defaults when there is no file, and none when a file is there that
/// cannot be read or is not acceptable. Such a file is the person's, hand-edited perhaps, and is
/// left as it is until the person changes a setting.
std::optional<Settings> settings_to_keep(const std::filesystem::path& path);

/// The record's file form: the twelve keys in their order, indented by two, a final line feed.
std::string render_settings(const Settings& settings);

/// The record as JSON (the file form's value).
nlohmann::ordered_json settings_json(const Settings& settings);

/// Writes the record to `path` as a whole (folder made when missing), so that a reader sees the
/// old or the new file, never a mixture. The error is "cannot create FOLDER: REASON" or
/// "cannot write the settings: REASON".
std::expected<void, std::string> save_settings(const std::filesystem::path& path, const Settings& settings);

/// How `update_settings` takes a file that is there but cannot be read.
enum class UnreadableSettings {
  /// The program's own bookkeeping: the person's file is left alone ("the settings file cannot be
  /// read").
  kLeave,
  /// The person changes a setting: the defaults stand in for it and the file is replaced.
  kReplace,
};

/// A change of the record: an error leaves the file as it was and is given back; false says
/// nothing changed, so nothing is written.
using SettingsChange = std::function<std::expected<bool, std::string>(Settings&)>;

/// The one way to change the settings file: reads it, applies `change` and writes it whole,
/// all under an exclusive lock on settings.lock beside it, so that two processes (the tray and
/// a panel) changing settings at once never lose each other's change. Waits at most `wait` for
/// the lock, then fails with "the settings are busy; try again". Gives the record as it now
/// stands.
std::expected<Settings, std::string> update_settings(const std::filesystem::path& path, UnreadableSettings unreadable,
                                                     const SettingsChange& change,
                                                     std::chrono::milliseconds wait = std::chrono::seconds(2));

/// Takes the settings lock (settings.lock beside `path`, its folder made when missing), waiting
/// at most `wait`: the one lock under which the settings and the wizard's memory beside them
/// change. A second take by the same process on a new descriptor waits too, so an operation
/// takes it once and hands it on.
std::expected<SessionLock, std::string> lock_settings(const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait = std::chrono::seconds(2));

/// `update_settings` for a caller that holds the settings lock already.
std::expected<Settings, std::string> update_settings_held(const std::filesystem::path& path, const SessionLock& held,
                                                          UnreadableSettings unreadable, const SettingsChange& change);

/// Marks the setup wizard done in the file at `path` unless it already is or the file is not
/// acceptable (`settings_to_keep`); a failed save is ignored.
void set_settings_flag(const std::filesystem::path& path);

/// The same under the settings lock the caller holds.
void set_settings_flag(const std::filesystem::path& path, const SessionLock& held);

/// Keeps the portal address a context reports in the settings when it is an https address that
/// differs from the kept one; gives the kept address.
std::optional<std::string> remember_portal_address(const std::filesystem::path& settings,
                                                   const std::optional<std::string>& reported);

}  // namespace tavrel::desktop
