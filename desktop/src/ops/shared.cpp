#include "desktop/src/ops/shared.hpp"

namespace tavrel::desktop {

bool started_by_tray(const Env& env) { return env.get(kStartedByTrayVar) == std::optional<std::string_view>("1"); }

bool is_login_expired_code(std::optional<std::string_view> code) {
  return code == "session_expired" || code == "login_ended" || code == "needs_login";
}

std::optional<bool> record_install(Settings& settings, const Install& install) {
  if (install.commit.empty()) return std::nullopt;
  if (!settings.installs.empty() && settings.installs.front().commit == install.commit) return std::nullopt;
  const bool updated = !settings.installs.empty();
  settings.installs.insert(settings.installs.begin(), install);
  if (settings.installs.size() > 50) settings.installs.resize(50);
  return updated;
}

std::optional<Install> record_app_install(const std::filesystem::path& path, const Install& install) {
  auto settings = settings_to_keep(path);
  if (!settings) return std::nullopt;
  const auto recorded = record_install(*settings, install);
  if (!recorded || !save_settings(path, *settings) || !*recorded) return std::nullopt;
  return install;
}

std::string_view frontend_route() { return "/ng"; }

std::vector<nlohmann::json> release_first_lines(const nlohmann::json& notes) {
  std::vector<nlohmann::json> lines;
  if (!notes.is_object()) return lines;
  const auto updates = notes.find("updates");
  if (updates == notes.end() || !updates->is_array() || updates->empty() || !updates->front().is_object()) return lines;
  const auto found = updates->front().find("lines");
  if (found == updates->front().end() || !found->is_array()) return lines;
  for (const nlohmann::json& line : *found) {
    if (lines.size() == 2) break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace tavrel::desktop
