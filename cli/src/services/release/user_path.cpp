/*
 * Finds the two places where tavrel.exe can stand under `LOCALAPPDATA`, renames the stand-alone
 * copy out of the way and edits the user's Path so that it reaches the desktop application's
 * folder. Path entries are compared in a normalized form but written back as they were spelled.
 * The edit works on the Path stored in the registry, while the process's own Path only decides
 * whether looking there is worthwhile. Without the desktop application's program nothing is
 * renamed or rewritten, so a sole stand-alone copy stays usable.
 */
#include "cli/src/services/release/user_path.hpp"

#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Empty pieces are kept: "a;;b;" gives "a", "", "b" and "", and an empty list gives one empty
// piece. The pieces are views into `list`, which must outlive them.
std::vector<std::string_view> pieces(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = list.find(';', start);
    out.push_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Only the last extension is exchanged, so "tavrel.exe" with "exe.old" becomes "tavrel.exe.old".
fs::path replaced_extension(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

bool exists_no_error(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

std::optional<fs::path> standalone_cli_dir(const Env& env) {
  auto local = env.get_nonempty("LOCALAPPDATA");
  if (!local) return std::nullopt;
  return fs::path(std::string(*local)) / "Programs" / "tavrel";
}

std::optional<fs::path> desktop_app_dir(const Env& env) {
  auto local = env.get_nonempty("LOCALAPPDATA");
  if (!local) return std::nullopt;
  return fs::path(std::string(*local)) / "Tavrel";
}

// Both `add_cli_to_user_path` and `shadowed_desktop_cli` stop when this yields none, which is what
// keeps them idle outside Windows.
std::optional<fs::path> desktop_cli_path(const Env& env, bool windows) {
  auto dir = desktop_app_dir(env);
  if (!windows || !dir) return std::nullopt;
  fs::path exe = *dir / "tavrel.exe";
  std::error_code ec;
  if (!fs::is_regular_file(link_status(exe, ec))) return std::nullopt;
  return exe;
}

// The order matters: blanks go first so that a "\" before them counts as trailing, and slashes are
// turned after the expansion so that those in the variable's value are turned too.
std::string normalize_path_entry(std::string_view entry, const Env& env) {
  std::string text(trim_ascii_space(entry));
  if (auto local = env.get_nonempty("LOCALAPPDATA")) {
    const std::string_view name = "%LOCALAPPDATA%";
    // The search goes on behind the inserted value, so a value that itself holds "%LOCALAPPDATA%"
    // cannot make the loop endless.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + local->size()))
      text.replace(at, name.size(), *local);
  }
  for (char& c : text)
    if (c == '/') c = '\\';
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return unicode_lower(text);
}

bool path_list_contains(std::string_view list, const fs::path& folder, const Env& env) {
  const std::string wanted = normalize_path_entry(folder.string(), env);
  for (auto piece : pieces(list))
    if (normalize_path_entry(piece, env) == wanted) return true;
  return false;
}

// Separators are not unified here, unlike in `normalize_path_entry`: "C:\a" and "C:/a" differ.
bool same_path_ignoring_case(const fs::path& a, const fs::path& b) { return ascii_iequal(a.string(), b.string()); }

std::optional<std::string> rewrite_user_path(std::string_view current, const fs::path& remove, const fs::path& add,
                                             const Env& env) {
  std::vector<std::string_view> entries;
  for (auto piece : pieces(current))
    if (!trim_ascii_space(piece).empty()) entries.push_back(piece);
  const std::string removed = normalize_path_entry(remove.string(), env);
  const std::string added = normalize_path_entry(add.string(), env);
  std::vector<std::string> kept;
  bool has_add = false;
  for (auto entry : entries) {
    const std::string normal = normalize_path_entry(entry, env);
    if (normal == removed) continue;
    has_add = has_add || normal == added;
    kept.emplace_back(entry);
  }
  if (!has_add) kept.push_back(add.string());
  // Equal counts prove nothing: "C:\bin;<remove>" becomes "C:\bin;<add>", two entries each, so the
  // texts are compared as well. Blank pieces are missing from both lists and so never cause a
  // rewrite by themselves.
  bool same = kept.size() == entries.size();
  for (std::size_t i = 0; same && i < kept.size(); ++i) same = kept[i] == entries[i];
  if (same) return std::nullopt;
  std::string joined;
  for (const auto& entry : kept) joined += (joined.empty() ? "" : ";") + entry;
  return joined;
}

std::vector<std::string> add_cli_to_user_path(const Env& env, CommandRunner& runner, bool windows) {
  const auto desktop_cli = desktop_cli_path(env, windows);
  const auto standalone = standalone_cli_dir(env);
  const auto desktop = desktop_app_dir(env);
  if (!desktop_cli || !standalone || !desktop) return {};
  std::vector<std::string> texts;
  const fs::path target = *standalone / "tavrel.exe";
  std::error_code ec;
  if (fs::is_regular_file(fs::status(target, ec)) && !ec) {
    fs::path old = replaced_extension(target, "exe.old");
    // A failed removal is not looked at; if the leftover still blocks the name, the rename below
    // fails and the name with the process id is tried. Windows lets a running program be renamed
    // but not deleted, hence no plain deletion of the target.
    fs::remove(old, ec);
    std::error_code renamed;
    fs::rename(target, old, renamed);
    if (renamed) {
      old = replaced_extension(target, "exe." + std::to_string(current_process_id()) + ".old");
      renamed.clear();
      fs::rename(target, old, renamed);
    }
    if (!renamed) {
      texts.push_back("retired " + target.string() + ", which shadowed the desktop app's tavrel (" +
                      desktop_cli->string() + "): renamed to " + old.string());
    } else {
      texts.push_back("cannot retire " + target.string() + ", which shadows the desktop app's tavrel (" +
                      desktop_cli->string() + "): " + renamed.message() +
                      "; close the programs that run it, then run: tavrel doctor --fix");
    }
  }
  // When this process's Path is already right and no copy was found, `reg` is not started at all.
  // A text from the step above forces the look at the stored Path, even when the rename failed.
  const std::string search(env.get(path_variable_name(env)).value_or(""));
  if (!path_list_contains(search, *standalone, env) && path_list_contains(search, *desktop, env) &&
      !exists_no_error(target) && texts.empty())
    return texts;
  auto query = runner.run_program("reg", {"query", "HKCU\\Environment", "/v", "Path"});
  if (!query) return texts;
  // Without the present value nothing may be written: `reg add` replaces the whole value, and the
  // person's other entries would be lost.
  const auto current = parse_reg_path_value(query->stdout_text);
  if (!current) return texts;
  const auto rewritten = rewrite_user_path(*current, *standalone, *desktop, env);
  if (!rewritten) return texts;
  // REG_EXPAND_SZ keeps entries such as "%LOCALAPPDATA%\x" expanding, and "/f" overwrites without
  // a question that nobody would answer.
  auto set = runner.run_program(
      "reg", {"add", "HKCU\\Environment", "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", *rewritten, "/f"});
  if (!set || !set->success) return texts;
  // Clearing a user variable makes Windows tell running programs that the user's environment
  // changed, so new terminals see the new Path.
  runner.run_program("powershell", {"-NoProfile", "-NonInteractive", "-Command",
                                    "[Environment]::SetEnvironmentVariable('TAVREL_PATH_TOUCH', $null, 'User')"});
  // The new Path is stored by now, so this is said whatever powershell answered.
  texts.push_back("your user PATH now reaches the desktop app's tavrel (" + desktop->string() + ") and no longer " +
                  standalone->string());
  return texts;
}

// Judged by the folder alone: neither the file name of `exe` nor its existence is checked, and a
// bare name without a folder gives none.
std::optional<fs::path> shadowed_desktop_cli(const Env& env, const fs::path& exe, bool windows) {
  const auto desktop_cli = desktop_cli_path(env, windows);
  const auto standalone = standalone_cli_dir(env);
  if (!desktop_cli || !standalone || !exe.has_parent_path()) return std::nullopt;
  if (same_path_ignoring_case(exe.parent_path(), *standalone) && !same_path_ignoring_case(exe, *desktop_cli))
    return desktop_cli;
  return std::nullopt;
}

}  // namespace tavrel
