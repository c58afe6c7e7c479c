/*
 * Picks the configuration and state folders from the Env snapshot by trying variables in a fixed
 * order, where the first non-empty one decides. Nothing is looked up on disk, so a returned path
 * may not exist.
 */
#include "cli/src/host/folders.hpp"

namespace tavrel {

std::optional<std::filesystem::path> config_dir(const Env& env) {
  if (auto v = env.get_nonempty("TAVREL_CONFIG_DIR")) return std::filesystem::path(*v);
  if (auto v = env.get_nonempty("APPDATA")) return std::filesystem::path(*v) / "tavrel";
  if (auto v = env.get_nonempty("XDG_CONFIG_HOME")) return std::filesystem::path(*v) / "tavrel";
  if (auto v = env.get_nonempty("HOME")) return std::filesystem::path(*v) / ".config" / "tavrel";
  if (auto v = env.get_nonempty("USERPROFILE"))
    return std::filesystem::path(*v) / ".config" / "tavrel";
  return std::nullopt;
}

std::optional<std::filesystem::path> state_dir(const Env& env) {
  if (auto v = env.get_nonempty("XDG_STATE_HOME")) return std::filesystem::path(*v) / "tavrel";
  auto home = env.get_nonempty("HOME");
  // An empty HOME counts as missing, so USERPROFILE gets its turn.
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (home) return std::filesystem::path(*home) / ".local" / "state" / "tavrel";
  return std::nullopt;
}

}  // namespace tavrel
