/*
 * Turns settings.json into a `Settings` record and back, and guards changes to the file with a
 * lock file beside it. Reading goes from bytes to strict JSON to one member at a time, and a
 * single bad value discards the whole record. A change goes lock, read, callback, whole-file
 * write: `update_settings` takes the lock and passes it to `update_settings_held`, the path the
 * wizard flag and the portal address also take. No record is cached between calls, so the file is
 * the shared state. Code that already holds the lock must call the held variants, since a second
 * take would wait out its deadline and fail as busy.
 */
#include "desktop/src/core/settings.hpp"

#include <set>
#include <thread>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::ordered_json;

// Takes 6 whether the library holds it as signed or unsigned. -1 fails the sign test and 1.5 is no
// integer type, so both give none instead of wrapping or rounding.
std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Members may come in any order, so flags record which required ones were seen and are tested
// after the loop. Flags are used instead of the values because an `at` of 0 is acceptable and
// could not be told from a missing one. Unknown members are passed over.
std::optional<Install> read_install(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Install install;
  bool has_commit = false, has_version = false, has_at = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "commit") {
      if (!read_string(value, install.commit)) return std::nullopt;
      has_commit = true;
    } else if (key == "version") {
      if (!read_string(value, install.version)) return std::nullopt;
      has_version = true;
    } else if (key == "build") {
      // `settings_json` writes null for an install without a build, so null has to read back the
      // same as an absent member.
      if (value.is_null()) continue;
      auto n = as_u64(value);
      if (!n) return std::nullopt;
      install.build = n;
    } else if (key == "at") {
      auto n = as_u64(value);
      if (!n) return std::nullopt;
      install.at = *n;
      has_at = true;
    }
  }
  if (!has_commit || !has_version || !has_at) return std::nullopt;
  return install;
}

// False means a value of the wrong type and makes `read_settings` drop the record; true covers
// both a stored value and a skipped key. A key added to `settings_json` needs a branch here too,
// or it would be saved and then read back as its default.
bool read_member(Settings& s, const std::string& key, const Json& value) {
  if (key == "language") return read_string(value, s.language);
  if (key == "notify_vpn_expiry") return read_bool(value, s.notify_vpn_expiry);
  if (key == "notify_vm_stopped") return read_bool(value, s.notify_vm_stopped);
  if (key == "auto_check") return read_bool(value, s.auto_check);
  if (key == "auto_update") return read_bool(value, s.auto_update);
  if (key == "start_vm_on_open") return read_bool(value, s.start_vm_on_open);
  if (key == "start_at_login_set") return read_bool(value, s.start_at_login_set);
  if (key == "wizard_done") return read_bool(value, s.wizard_done);
  if (key == "check_every_hours") {
    auto n = as_u64(value);
    if (!n) return false;
    s.check_every_hours = *n;
    return true;
  }
  if (key == "portal") {
    // Null is the saved form of "no portal". Any text is accepted here; the https check comes
    // earlier, in `remember_portal_address`, before an address is stored.
    if (value.is_null()) {
      s.portal.reset();
      return true;
    }
    if (!value.is_string()) return false;
    s.portal = value.get<std::string>();
    return true;
  }
  if (key == "installs") {
    if (!value.is_array()) return false;
    s.installs.clear();
    for (const auto& element : value) {
      auto install = read_install(element);
      // One bad element refuses the whole file. The half-filled list does no harm, because
      // `read_settings` then gives up its local record.
      if (!install) return false;
      s.installs.push_back(std::move(*install));
    }
    return true;
  }
  if (key == "favourite_apps") {
    if (!value.is_array()) return false;
    s.favourite_apps.clear();
    for (const auto& element : value) {
      if (!element.is_string()) return false;
      s.favourite_apps.push_back(element.get<std::string>());
    }
    return true;
  }
  return true;  // an unknown key is skipped with its value
}

}  // namespace

std::filesystem::path settings_path(const Env& env) { return settings_dir(env) / "settings.json"; }

std::optional<Settings> read_settings(std::string_view bytes) {
  // nlohmann's parser skips a leading byte-order mark by itself, so the mark is refused before any
  // parsing.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto parsed = records::parse_json_strict_ordered(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Starts from the defaults, so a key that is absent keeps its default: {"language": "fr"}
  // changes the language alone, and {} gives the defaults throughout.
  Settings s;
  for (const auto& [key, value] : parsed->items()) {
    if (!read_member(s, key, value)) return std::nullopt;
  }
  return s;
}

// The result does not tell a missing file from a refused one. Code that means to write the record
// back starts from `settings_to_keep` instead, or it could replace a refused file with defaults.
Settings parse_settings(const std::filesystem::path& path) {
  // Only this person's file in this person's folder: another user's is no setting of theirs.
  auto bytes = read_own_file(path);
  if (!bytes) return {};
  return read_settings(*bytes).value_or(Settings{});
}

std::optional<Settings> settings_to_keep(const std::filesystem::path& path) {
  std::error_code ec;
  // `link_status` looks at the path itself without following a link, so a dangling link counts as
  // something present and goes on to the read. Other status errors do too; only a plain "not
  // found" yields the defaults.
  if (link_status(path, ec).type() == std::filesystem::file_type::not_found) return Settings{};
  auto bytes = read_own_file(path);
  if (!bytes) return std::nullopt;
  return read_settings(*bytes);
}

// The order of the assignments is the order in the file, because the JSON type is the ordered one.
// Unknown keys have no place in `Settings`, so a save drops them.
nlohmann::ordered_json settings_json(const Settings& s) {
  Json installs = Json::array();
  for (const auto& i : s.installs) {
    Json entry;
    entry["commit"] = i.commit;
    entry["version"] = i.version;
    entry["build"] = i.build ? Json(*i.build) : Json(nullptr);
    entry["at"] = i.at;
    installs.push_back(std::move(entry));
  }
  Json out;
  out["language"] = s.language;
  out["notify_vpn_expiry"] = s.notify_vpn_expiry;
  out["notify_vm_stopped"] = s.notify_vm_stopped;
  out["auto_check"] = s.auto_check;
  out["check_every_hours"] = s.check_every_hours;
  out["auto_update"] = s.auto_update;
  out["start_vm_on_open"] = s.start_vm_on_open;
  out["installs"] = std::move(installs);
  out["portal"] = s.portal ? Json(*s.portal) : Json(nullptr);
  out["start_at_login_set"] = s.start_at_login_set;
  out["wizard_done"] = s.wizard_done;
  out["favourite_apps"] = s.favourite_apps;
  return out;
}

std::string render_settings(const Settings& settings) {
  // With the `replace` handler, invalid UTF-8 in a string becomes a replacement character; the
  // default handler would throw from `dump`.
  return settings_json(settings).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Takes no lock itself. A caller that read the record first must hold the settings lock across
// both steps, or it may overwrite another process's change.
std::expected<void, std::string> save_settings(const std::filesystem::path& path, const Settings& settings) {
  if (path.has_parent_path()) {
    if (auto made = make_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  }
  if (auto written = write_file_atomically(path, render_settings(settings), Durability::kSynced); !written) {
    return std::unexpected("cannot write the settings: " + written.error());
  }
  return {};
}

std::expected<SessionLock, std::string> lock_settings(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  if (path.has_parent_path()) {
    if (auto made = make_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  }
  // The lock is its own file: the settings file itself is replaced by a rename, so a lock on it
  // would be held on a file that is no longer there.
  const auto lock_path = path.parent_path() / "settings.lock";
  // A steady clock, so that setting the computer's time cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto taken = lock_file(lock_path);
    if (!taken) {
      // The lock file is ours, not the person's: the place they can mend is the folder.
      std::string why = taken.error();
      // The folder is named in the new message, so the lock's path is cut from the front:
      // "/d/settings.lock: REASON" becomes "cannot write in the settings folder /d: REASON". An
      // error with another beginning is kept whole.
      if (const std::string named = lock_path.string() + ": "; why.starts_with(named)) why.erase(0, named.size());
      return std::unexpected("cannot write in the settings folder " + path.parent_path().string() + ": " + why);
    }
    // The outer layer is failure or success, the inner one is empty while somebody else holds the
    // lock; the lock is moved out to the caller, who then owns it.
    if (*taken) return std::move(**taken);
    // Tested after an attempt, so even a wait of zero tries once.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("the settings are busy; try again"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The lock parameter is unnamed: it makes the caller show a lock, but nothing here compares it
// with `path`, so passing the right one is the caller's duty.
std::expected<Settings, std::string> update_settings_held(const std::filesystem::path& path, const SessionLock&,
                                                          UnreadableSettings unreadable, const SettingsChange& change) {
  std::optional<Settings> settings = settings_to_keep(path);
  if (!settings) {
    if (unreadable == UnreadableSettings::kLeave) return std::unexpected(std::string("the settings file cannot be read"));
    settings = Settings{};
  }
  auto changed = change(*settings);
  // The callback may have altered the record before failing, but that was a copy in memory and is
  // dropped.
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    if (auto saved = save_settings(path, *settings); !saved) return std::unexpected(saved.error());
  }
  // Also returned when nothing was written, so a change that answers false must leave the record
  // untouched.
  return *settings;
}

std::expected<Settings, std::string> update_settings(const std::filesystem::path& path, UnreadableSettings unreadable,
                                                     const SettingsChange& change, std::chrono::milliseconds wait) {
  // The lock lives in this local until the function returns, which keeps the read, the change and
  // the write under one hold.
  auto lock = lock_settings(path, wait);
  if (!lock) return std::unexpected(lock.error());
  return update_settings_held(path, *lock, unreadable, change);
}

namespace {

std::expected<bool, std::string> mark_done(Settings& s) {
  // False skips the write, so a file that already has the flag keeps its exact text and its
  // unknown keys.
  if (s.wizard_done) return false;
  s.wizard_done = true;
  return true;
}

}  // namespace

void set_settings_flag(const std::filesystem::path& path) {
  (void)update_settings(path, UnreadableSettings::kLeave, mark_done);
}

void set_settings_flag(const std::filesystem::path& path, const SessionLock& held) {
  (void)update_settings_held(path, held, UnreadableSettings::kLeave, mark_done);
}

std::optional<std::string> remember_portal_address(const std::filesystem::path& settings,
                                                   const std::optional<std::string>& reported) {
  // Without a usable report the kept address is read without the lock, which is enough because a
  // save replaces the file whole.
  if (!reported || !check_https_address(*reported)) return parse_settings(settings).portal;
  // The person's own unreadable file is left alone: the address is still answered.
  auto kept = update_settings(settings, UnreadableSettings::kLeave, [&](Settings& s) -> std::expected<bool, std::string> {
    if (s.portal == reported) return false;
    s.portal = reported;
    return true;
  });
  (void)kept;
  // Given back even when the save failed or the lock stayed busy.
  return reported;
}

}  // namespace tavrel::desktop
