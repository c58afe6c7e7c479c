#include "cli/src/base/host/folders.hpp"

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
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (home) return std::filesystem::path(*home) / ".local" / "state" / "tavrel";
  return std::nullopt;
}

std::expected<std::filesystem::path, CommandError> cache_dir(const Env& env) {
  if (auto v = env.get_nonempty("XDG_CACHE_HOME")) return std::filesystem::path(*v) / "tavrel";
  if (auto v = env.get_nonempty("LOCALAPPDATA")) return std::filesystem::path(*v) / "tavrel";
  if (auto v = env.get_nonempty("HOME")) return std::filesystem::path(*v) / ".cache" / "tavrel";
  return fail(exit_code::kUnexpected, "no cache directory (HOME or LOCALAPPDATA)");
}

std::expected<std::filesystem::path, CommandError> agent_run_cache_dir(const Env& env,
                                                                       std::string_view run) {
  std::filesystem::path base;
  if (auto v = env.get_nonempty("XDG_CACHE_HOME")) {
    base = *v;
  } else if (auto h = env.get_nonempty("HOME")) {
    base = std::filesystem::path(*h) / ".cache";
  } else {
    return fail(exit_code::kUsage, "No private cache directory");
  }
  if (run.empty() || run == "." || run == ".." || run.find_first_of("/\\") != std::string_view::npos)
    return fail(exit_code::kUsage, "invalid agent run name");
  return base / "tavrel/agent-runs" / std::string(run);
}

}  // namespace tavrel
