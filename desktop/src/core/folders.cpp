/*
 * Turns environment variables and system lookups into the paths the desktop processes share.
 * Resolution is layered: temp_folder is the last resort of xdg_folder and profile_folder_of, which
 * settings_dir and state_dir extend with kAppId, and logs_dir builds on state_dir. Those functions
 * only compute a path, while runtime_dir and person_dir may also create folders and report failure
 * as text. No state is kept here, so a changed environment shows at the next call.
 */
#include "desktop/src/core/folders.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <vector>

#include "cli/src/base/host/file_identity.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {
namespace {

#ifdef _WIN32
// A constant beside the macro lets ordinary `if (kWindows)` branches compile on both platforms;
// only code needing system headers sits under #ifdef.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::filesystem::path temp_folder(const Env& env) {
  if (kWindows) {
    if (auto t = env.get_nonempty("TEMP")) return std::filesystem::path(std::string(*t));
    if (auto t = env.get_nonempty("TMP")) return std::filesystem::path(std::string(*t));
    return "C:\\Windows\\Temp";
  }
  if (auto t = env.get_nonempty("TMPDIR")) return std::filesystem::path(std::string(*t));
  return "/tmp";
}

// An XDG base folder: the variable when it names an absolute path, else HOME joined with the
// default, else the temporary folder.
std::filesystem::path xdg_folder(const Env& env, std::string_view var, std::string_view home_default) {
  // A relative value is passed over, not joined to the working directory: XDG_STATE_HOME=state
  // with HOME=/home/u gives /home/u/.local/state.
  if (auto v = env.get_nonempty(var)) {
    std::filesystem::path p{std::string(*v)};
    if (p.is_absolute()) return p;
  }
  if (auto home = env.get_nonempty("HOME")) return std::filesystem::path(std::string(*home)) / home_default;
  return temp_folder(env);
}

// Windows: the variable, else the profile's own folder as the system knows it (never the shared
// temporary folder), else the temporary folder.
[[maybe_unused]] std::filesystem::path profile_folder_of(const Env& env, std::string_view var) {
  if (auto v = env.get_nonempty(var)) return std::filesystem::path(std::string(*v));
#ifdef _WIN32
  PWSTR known = nullptr;
  // Any name other than APPDATA selects the local folder, so a caller with a third variable would
  // need its own case here.
  const KNOWNFOLDERID& id = var == "APPDATA" ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
  // KF_FLAG_DONT_VERIFY asks for the path without checking that the folder exists, so a profile
  // folder not yet made still gets an answer.
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &known))) {
    std::filesystem::path dir(known);
    CoTaskMemFree(known);
    return dir;
  }
  CoTaskMemFree(known);
#endif
  return temp_folder(env);
}

}  // namespace

std::filesystem::path env_folder_or_temp(const Env& env, std::string_view name) {
  if (auto v = env.get_nonempty(name)) return std::filesystem::path(std::string(*v));
  return temp_folder(env);
}

std::filesystem::path settings_dir(const Env& env) {
  // The override is taken whole, without kAppId appended, unlike the two results below.
  if (auto v = env.get_nonempty("TAVREL_DESKTOP_CONFIG_DIR")) return std::filesystem::path(std::string(*v));
  if (kWindows) return profile_folder_of(env, "APPDATA") / kAppId;
  return xdg_folder(env, "XDG_CONFIG_HOME", ".config") / kAppId;
}

std::filesystem::path state_dir(const Env& env) {
  if (kWindows) return profile_folder_of(env, "LOCALAPPDATA") / kAppId;
  return xdg_folder(env, "XDG_STATE_HOME", ".local/state") / kAppId;
}

void open_mode_log(const Env& env, std::string_view mode) {
  // The log is opened before the checks so that their messages can reach the file as well as
  // standard error.
  open_log_file(logs_dir(env), mode);
  // A folder that is not this person's is not used: its settings read as the defaults, and
  // nothing is written there.
  for (const auto& [what, dir] : {std::pair<std::string_view, std::filesystem::path>{"settings", settings_dir(env)},
                                  {"state", state_dir(env)}}) {
    std::error_code ec;
    // A folder that does not exist yet is normal, for example on a first start, and is not
    // reported.
    if (link_status(dir, ec).type() == std::filesystem::file_type::not_found) continue;
    if (auto ok = check_private_dir(dir); !ok) log_line(std::string(what) + " folder not used: " + ok.error());
  }
}

std::filesystem::path logs_dir(const Env& env) { return state_dir(env) / "logs"; }

std::expected<std::filesystem::path, std::string> runtime_dir(const Env& env) {
  if (kWindows) return temp_folder(env);
  // Holds why XDG_RUNTIME_DIR was refused. It is reported only if no cache folder is found either;
  // when the cache folder serves, the refusal is dropped silently.
  std::string first_reason;
  if (auto v = env.get_nonempty("XDG_RUNTIME_DIR")) {
    std::filesystem::path dir{std::string(*v)};
    auto ok = check_private_dir(dir);
    if (ok) return dir;
    first_reason = ok.error();
  }
  std::filesystem::path cache = xdg_folder(env, "XDG_CACHE_HOME", ".cache");
  // xdg_folder gives no sign that it fell back, so its result is compared with the fallback
  // itself. With XDG_CACHE_HOME, HOME and TMPDIR unset, both sides are /tmp and the call fails
  // here. A cache folder set to that same path is refused too.
  if (cache == temp_folder(env)) {
    return std::unexpected("no private runtime folder: " +
                           (first_reason.empty() ? std::string("XDG_RUNTIME_DIR and HOME are unset") : first_reason));
  }
  const std::filesystem::path dir = cache / kAppId / "run";
  // Making comes before checking, since on a first run there is nothing to check.
  if (auto made = make_private_dirs(dir); !made) return std::unexpected("no private runtime folder: " + made.error());
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected("no private runtime folder: " + ok.error());
  return dir;
}

std::expected<std::filesystem::path, std::string> person_dir() {
#ifdef _WIN32
  PWSTR known = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known))) {
    // The shell API wants its buffer released after a failed call too; CoTaskMemFree accepts null.
    CoTaskMemFree(known);
    return std::unexpected(std::string("no folder of this person: the profile's local data cannot be found"));
  }
  // The path copies the text, so the buffer can be freed before the folder is made.
  const std::filesystem::path dir = std::filesystem::path(known) / kAppId / "person";
  CoTaskMemFree(known);
  if (auto made = make_private_dirs(dir); !made) return std::unexpected("no folder of this person: " + made.error());
  return dir;
#else
  const uid_t uid = ::geteuid();
  // The strings of the found entry point into this buffer, so it has to outlive the use of pw_dir
  // below.
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // first-character test refuses an empty home as well as a relative one.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr || found->pw_dir == nullptr ||
      found->pw_dir[0] != '/') {
    return std::unexpected("no folder of this person: the system has no home folder for user " + std::to_string(uid));
  }
  // For user 1000 with home /home/u this is /home/u/.cache/ov.tavrel.desktop/person-1000. The id
  // in the name keeps users who share one home folder apart.
  const std::filesystem::path dir =
      std::filesystem::path(found->pw_dir) / ".cache" / kAppId / ("person-" + std::to_string(uid));
  if (auto made = make_private_dirs(dir); !made) return std::unexpected("no folder of this person: " + made.error());
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected("no folder of this person: " + ok.error());
  return dir;
#endif
}

// Only joins the name and touches no disk: folder /run/x and name a give /run/x/tavrel-tray-a.ask.
// Processes must pass the same folder and name to meet at the same file.
std::filesystem::path ask_file_name(const std::filesystem::path& dir, std::string_view name) {
  return dir / ("tavrel-tray-" + std::string(name) + ".ask");
}

std::filesystem::path task_file_name(const std::filesystem::path& dir, std::string_view id) {
  return dir / ("tavrel-tray-" + std::string(id) + ".task");
}

}  // namespace tavrel::desktop
