#pragma once
// Where the desktop program keeps its files: the settings folder, the state folder with the
// logs, and the session's runtime folder for locks and requests between its processes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"

namespace tavrel::desktop {

/// The application's identifier, the name of its folders.
inline constexpr std::string_view kAppId = "ov.tavrel.desktop";

/// The variable's value when set and not empty, else the system's temporary folder.
std::filesystem::path env_folder_or_temp(const Env& env, std::string_view name);

/// The settings folder: TAVREL_DESKTOP_CONFIG_DIR as it stands when set and not empty, else
/// ov.tavrel.desktop in the person's configuration folder ($XDG_CONFIG_HOME, ~/.config; on
/// Windows %APPDATA%, else the profile's roaming folder); the temporary folder only when none is
/// known. A place, not yet a folder of this person: every read and write there judges it
/// (`check_private_dir`, through `read_own_file`, `make_private_dirs`, `write_file_atomically`).
std::filesystem::path settings_dir(const Env& env);

/// The state folder: ov.tavrel.desktop in the person's state folder ($XDG_STATE_HOME,
/// ~/.local/state; on Windows %LOCALAPPDATA%, else the profile's local folder), judged as the
/// settings folder is; it holds logs/ and activity.json.
std::filesystem::path state_dir(const Env& env);

/// The logs folder, "logs" in the state folder.
std::filesystem::path logs_dir(const Env& env);

/// Makes MODE.log in the logs folder this process's log (`open_log_file`), then names there each
/// of the settings and state folders that is there but not this person's (`check_private_dir`):
/// such a folder is not used, its settings read as the defaults and nothing is written into it.
void open_mode_log(const Env& env, std::string_view mode);

/// The session's runtime folder: XDG_RUNTIME_DIR when it is a real folder of this person that
/// nobody else may write; else ov.tavrel.desktop/run in the person's cache folder
/// ($XDG_CACHE_HOME, ~/.cache), made 0700 and checked the same way. Never the shared temporary
/// folder: when neither passes, the error says why, so that another user can neither see nor
/// steer this session's processes.
std::expected<std::filesystem::path, std::string> runtime_dir(const Env& env);

/// Where this person's desktop processes find each other whatever their environment says: a
/// folder computed from the user's id and the home folder of the system's entry for that user
/// (on Windows the profile's local application data, as the system knows it), never from the
/// environment, which one process may lack or have changed. Made 0700 and checked as the
/// runtime folder is; the error says why it cannot be had.
std::expected<std::filesystem::path, std::string> person_dir();

/// FOLDER/tavrel-tray-NAME.ask, a request to the tray.
std::filesystem::path ask_file_name(const std::filesystem::path& dir, std::string_view name);

/// FOLDER/tavrel-tray-ID.task, the record of a task the tray runs for another process.
std::filesystem::path task_file_name(const std::filesystem::path& dir, std::string_view id);

}  // namespace tavrel::desktop
