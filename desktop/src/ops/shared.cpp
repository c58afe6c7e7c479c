/*
 * Small rules used in several places: reading counts from JSON, keeping the install history,
 * vetting kept answers and picking release lines. An install passes from `record_app_install`
 * through `record_install_in_file` to `record_install`, which runs inside the settings update.
 */
#include "desktop/src/ops/shared.hpp"

#include <algorithm>
#include <limits>

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/answer_lists.hpp"

namespace tavrel::desktop {

std::optional<std::int64_t> whole_from_zero(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get<std::uint64_t>();
    // The limit is 2^63 - 1; a larger value would turn negative in the cast below.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return std::nullopt;
}

bool is_login_expired_code(std::optional<std::string_view> code) {
  return code == "session_expired" || code == "login_ended" || code == "needs_login";
}

// None means nothing was recorded, false a first install, true an update. Only the newest entry is
// compared, so going from A to B and back to A records A again.
std::optional<bool> record_install(Settings& settings, const Install& install) {
  if (install.commit.empty()) return std::nullopt;
  if (!settings.installs.empty() && settings.installs.front().commit == install.commit) return std::nullopt;
  const bool updated = !settings.installs.empty();
  settings.installs.insert(settings.installs.begin(), install);
  // New entries go in at the front, so the cut drops the oldest.
  if (settings.installs.size() > 50) settings.installs.resize(50);
  return updated;
}

std::optional<bool> record_install_in_file(const std::filesystem::path& path, const Install& install) {
  std::optional<bool> recorded;
  auto updated = update_settings(path, UnreadableSettings::kLeave, [&](Settings& s) -> std::expected<bool, std::string> {
    recorded = record_install(s, install);
    return recorded.has_value();
  });
  // The callback may have set `recorded` before the update failed, so the failure has to be
  // checked first.
  if (!updated) return std::nullopt;
  return recorded;
}

std::optional<Install> record_app_install(const std::filesystem::path& path, const Install& install) {
  // A first install gives false and is therefore not reported, just like an unchanged one.
  if (record_install_in_file(path, install) != std::optional<bool>(true)) return std::nullopt;
  return install;
}

bool contains_password_key(const nlohmann::json& value) {
  if (!value.is_structured()) return false;
  // A list's items are keyed by their place, never a word.
  for (const auto& [key, member] : value.items()) {
    // "password" has 8 letters, so other lengths skip the lowercase copy.
    if (value.is_object() && key.size() == 8) {
      std::string lower = key;
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower == "password") return true;
    }
    if (contains_password_key(member)) return true;
  }
  return false;
}

bool check_kept_answer(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const auto data = value.find("data");
  const auto at = value.find("at");
  if (data == value.end() || !data->is_object() || at == value.end()) return false;
  if (!at->is_number_unsigned() && !(at->is_number_integer() && at->get<std::int64_t>() >= 0)) return false;
  // Only `data` is searched, at any depth; keys beside it are not looked at.
  return !contains_password_key(*data);
}

std::string_view frontend_route() { return "/ng"; }

std::vector<nlohmann::json> release_first_lines(const nlohmann::json& notes) {
  std::vector<nlohmann::json> lines;
  if (!notes.is_object()) return lines;
  const auto updates = read_list(records::member_or_null(notes, "updates"), Members::objects());
  if (!updates || updates->empty()) return lines;
  const auto found = read_list(records::member_or_null(updates->front(), "lines"), Members::values());
  if (!found) return lines;
  for (const nlohmann::json& line : *found) {
    // At most two lines are taken, and only from the first update.
    if (lines.size() == 2) break;
    lines.push_back(line);
  }
  return lines;
}

std::string site_busy_text(std::string_view kind) { return "the site is busy with another task: " + std::string(kind); }

}  // namespace tavrel::desktop
