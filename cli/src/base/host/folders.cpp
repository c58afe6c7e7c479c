/*
 * Works out folder paths from an Env, mostly by taking the first non-empty variable in a fixed
 * order and appending a fixed tail. No folder is created or checked for existence. Only
 * home_folder insists on an absolute value, and absolute_user_path relies on it for "~"; the
 * others join what they are given, so a relative variable yields a relative folder.
 */
#include "cli/src/base/host/folders.hpp"

#include <string>

#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace fs = std::filesystem;

std::optional<std::filesystem::path> config_dir(const Env& env) {
  if (auto v = env.get_nonempty("TAVREL_CONFIG_DIR")) return std::filesystem::path(*v);
  // APPDATA is asked before HOME, so with both set the folder is under APPDATA; reordering these
  // lines would make existing settings seem lost.
  if (auto v = env.get_nonempty("APPDATA")) return std::filesystem::path(*v) / "tavrel";
  if (auto v = env.get_nonempty("XDG_CONFIG_HOME")) return std::filesystem::path(*v) / "tavrel";
  if (auto v = env.get_nonempty("HOME")) return std::filesystem::path(*v) / ".config" / "tavrel";
  if (auto v = env.get_nonempty("USERPROFILE"))
    return std::filesystem::path(*v) / ".config" / "tavrel";
  return std::nullopt;
}

std::expected<fs::path, CommandError> home_folder(const Env& env) {
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return fail(exit_code::kUsage, "HOME is not set");
  fs::path path{std::string(*home)};
  // On Windows a path without a drive, such as "/h", is not absolute and is refused.
  if (!path.is_absolute())
    return fail(exit_code::kUsage, "HOME must be an absolute path, not " + tavrel::quoted(*home));
  return path;
}

fs::path device_ssh_folder(const fs::path& home) { return home / ".ssh" / "tavrel"; }

std::expected<fs::path, CommandError> absolute_user_path(const Env& env, std::string_view text) {
  if (text == "~") return home_folder(env);
  // With HOME=/h, "~/a" gives "/h/a". "~bob" matches neither form and is treated as an ordinary
  // relative name.
  if (text.starts_with("~/")) {
    fs::path home = TAVREL_TRY(home_folder(env));
    const std::string_view rest = text.substr(2);
    return rest.empty() ? home : home / std::string(rest);
  }
  fs::path path{std::string(text)};
  // Tested before the current folder, so a full path works even when that folder is unknown.
  if (path.is_absolute()) return path;
  const fs::path cwd{env.cwd()};
  if (!cwd.is_absolute())
    return fail(exit_code::kUsage,
                tavrel::quoted(text) + " is relative and the current folder is not known: give a full path");
  // Joining an empty path would add a trailing separator, so empty text gives the folder itself.
  // Nothing is normalized: "../x" from "/w" gives "/w/../x".
  return path.empty() ? cwd : cwd / path;
}

std::optional<std::filesystem::path> state_dir(const Env& env) {
  if (auto v = env.get_nonempty("XDG_STATE_HOME")) return std::filesystem::path(*v) / "tavrel";
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (home) return std::filesystem::path(*home) / ".local" / "state" / "tavrel";
  return std::nullopt;
}

std::expected<std::filesystem::path, CommandError> cache_dir(const Env& env) {
  // XDG_CACHE_HOME comes before LOCALAPPDATA here, whereas config_dir asks APPDATA before
  // XDG_CONFIG_HOME.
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
  // The name must stay a single path component. "." and ".." are compared whole, so a name like
  // "a..b" passes.
  if (run.empty() || run == "." || run == ".." || run.find_first_of("/\\") != std::string_view::npos)
    return fail(exit_code::kUsage, "invalid agent run name");
  return base / "tavrel/agent-runs" / std::string(run);
}

}  // namespace tavrel
