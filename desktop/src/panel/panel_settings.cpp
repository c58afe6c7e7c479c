/*
 * Checks the changes sent by the settings page, stores them in two places and answers with what is
 * then stored. The start-at-login entry is handled first and taken out of a working copy of the
 * changes. What is left goes through update_settings, whose callback hands each member to
 * apply_change. The answer is built by reading both places again, so it does not depend on what
 * was asked for.
 */
#include "desktop/src/panel/panel_settings.hpp"

#include <set>

#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/platform/tray_shell.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::size_t kMostFavourites = 100;

// Accepts 1 to 64 characters from ASCII letters, digits, "-", "." and "_". The ranges are spelled
// out so that the result does not depend on the locale. The type is tested first because get_ref
// throws on anything but text.
bool product_id(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Changes the record in place and stops at a refusal. Members applied before it stay changed in
// the record, so the caller must pass the error on and not store the record.
std::expected<void, std::string> apply_change(Settings& s, const std::string& key, const nlohmann::json& value) {
  // Only a JSON boolean will do: 1 or "true" is refused and the target keeps its value.
  const auto flag = [&](bool& target) -> std::expected<void, std::string> {
    if (!value.is_boolean()) return std::unexpected(key + " is true or false");
    target = value.get<bool>();
    return {};
  };
  if (key == "language") {
    // A value that is not text becomes the empty string, which matches no language and is refused
    // below. The refusal replaces bytes that are not UTF-8, since dump would otherwise throw on
    // them.
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    if (text != "system" && text != "en" && text != "fr" && text != "es") {
      return std::unexpected("no language " + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    s.language = text;
    return {};
  }
  if (key == "notify_vpn_expiry") return flag(s.notify_vpn_expiry);
  if (key == "notify_vm_stopped") return flag(s.notify_vm_stopped);
  if (key == "auto_check") return flag(s.auto_check);
  if (key == "auto_update") return flag(s.auto_update);
  if (key == "start_vm_on_open") return flag(s.start_vm_on_open);
  if (key == "check_every_hours") {
    // Anything but a whole number turns into 0, which is not on the list, so 6.0 is refused like
    // 7. The later cast to unsigned only ever sees 1, 6 or 24.
    const bool whole = value.is_number_integer();
    const auto hours = whole ? value.get<std::int64_t>() : 0;
    if (hours != 1 && hours != 6 && hours != 24) return std::unexpected(std::string("check every 1, 6 or 24 hours"));
    s.check_every_hours = static_cast<std::uint64_t>(hours);
    return {};
  }
  if (key == "favourite_apps") {
    const std::string refused = "favourite_apps is a list of product ids";
    const auto listed = read_list(value, Members::values());
    if (!listed) return std::unexpected(refused);
    // Counted before repeats are dropped, so 101 copies of one id are too many.
    if (listed->size() > kMostFavourites) {
      return std::unexpected("at most " + std::to_string(kMostFavourites) + " favourite applications");
    }
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const auto& id : *listed) {
      if (!product_id(id)) return std::unexpected(refused);
      // Only the first of equal ids is kept, in the page's order: b, a, b becomes b, a.
      if (seen.insert(id.get<std::string>()).second) ids.push_back(id.get<std::string>());
    }
    s.favourite_apps = std::move(ids);
    return {};
  }
  return std::unexpected("no setting " + key);
}

}  // namespace

nlohmann::json settings_answer(const Env& env) {
  const Settings settings = parse_settings(settings_path(env));
  // A missing path or an entry that cannot be read counts as autostart off and does not fail the
  // answer.
  const auto entry = autostart_entry_file(env);
  const bool autostart = entry && autostart_entry_present(*entry).value_or(false);
  return nlohmann::json{{"settings", read_file_value(settings_json(settings).dump())},
                        {"autostart", autostart},
                        {"check_every", {1, 6, 24}}};
}

std::expected<nlohmann::json, std::string> apply_settings_changes(const Env& env, const nlohmann::json& changes) {
  if (!changes.is_object()) return std::unexpected(std::string("changes are an object"));
  nlohmann::json rest = changes;
  if (const auto autostart = rest.find("autostart"); autostart != rest.end()) {
    if (!autostart->is_boolean()) return std::unexpected(std::string("autostart is true or false"));
    // If the program cannot find its own path, the entry gets the bare name.
    const auto program = own_executable().value_or(std::filesystem::path("tavrel-desktop"));
    const auto entry = autostart_entry_file(env);
    if (!entry) return std::unexpected(entry.error());
    if (auto set = set_autostart_entry(*entry, program, autostart->get<bool>()); !set) {
      return std::unexpected(set.error());
    }
    rest.erase(autostart);
  }
  // When autostart was the only change, the settings file is not touched.
  if (!rest.empty()) {
    auto updated = update_settings(settings_path(env), UnreadableSettings::kReplace,
                                   [&](Settings& s) -> std::expected<bool, std::string> {
                                     // The object keeps its members in key order.
                                     for (const auto& [key, value] : rest.items()) {
                                       if (auto applied = apply_change(s, key, value); !applied) {
                                         return std::unexpected(applied.error());
                                       }
                                     }
                                     return true;
                                   });
    if (!updated) return std::unexpected(updated.error());
  }
  return settings_answer(env);
}

}  // namespace tavrel::desktop
