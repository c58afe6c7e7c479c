/*
 * Finds programs by name in the folders of the search path, and reads, splits, joins and expands
 * search-path text. A lookup gathers folders first from the process's PATH or a given list, then
 * on Windows from the Path stored in the registry, read directly or through a child `reg` process.
 * It then forms candidate file names per folder and takes the first that resolves to a program
 * file. Failures come back as an empty optional or an error code. The folder functions at the end
 * follow environment variables in a fixed order of precedence.
 */
#include "cli/src/base/host/program_search.hpp"

#include <algorithm>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/registry_value.hpp"

namespace tavrel {
namespace fs = std::filesystem;

// Returns the spelling already in use, such as "Path", so that a caller setting the variable under
// this name does not add a second one differing in case.
std::string search_path_name(const Env::Vars& vars) {
  for (const auto& [name, value] : vars)
    if (ascii_iequal(name, "path")) return name;
  return "PATH";
}

// On Windows empty entries are kept: "a;;b" gives "a", "" and "b", and an empty value gives one
// empty entry. A quote left open makes the rest of the text one entry, any ';' included.
std::vector<std::string> split_search_path(std::string_view value, bool windows) {
  std::vector<std::string> out;
  if (!windows) {
    for (const std::string_view part : split_at(value, ':')) out.emplace_back(part);
    return out;
  }
  std::string current;
  // Windows keeps a quoted stretch whole (it may hold ';') and drops the quotes themselves.
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  out.push_back(std::move(current));
  return out;
}

// The result carries no quoting, so a folder holding the separator, or on Windows a quote, could
// not be split back into the same entry. The whole join is then refused rather than that folder
// left out.
std::optional<std::string> join_search_path(const std::vector<std::string>& folders, bool windows) {
  const char sep = windows ? ';' : ':';
  std::string out;
  for (size_t i = 0; i < folders.size(); ++i) {
    const auto& f = folders[i];
    if (f.find(sep) != std::string::npos) return std::nullopt;
    if (windows && f.find('"') != std::string::npos) return std::nullopt;
    if (i > 0) out.push_back(sep);
    out += f;
  }
  return out;
}

std::vector<std::string> path_extensions(const Env& env, bool windows) {
  // Elsewhere a program is the bare name with the execute right; PATHEXT means nothing there.
  if (!windows) return {};
  std::string_view value = kDefaultPathExt;
  if (auto v = env.get_case_insensitive("PATHEXT")) value = *v;
  std::vector<std::string> out;
  size_t start = 0;
  // After a trailing ';' start equals the size: that round finds an empty piece, adds nothing and
  // moves start past the end. Empty pieces are skipped, so ".COM;;.EXE" gives two extensions.
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) out.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The bare name comes first, so a name that already has its extension is tried as given before
// "tool.exe" becomes "tool.exe.COM".
std::vector<fs::path> program_candidates(const fs::path& folder, std::string_view name,
                                         const std::vector<std::string>& extensions) {
  std::vector<fs::path> out;
  out.reserve(extensions.size() + 1);
  out.push_back(folder / std::string(name));
  for (const auto& ext : extensions) out.push_back(folder / (std::string(name) + ext));
  return out;
}

// An unknown name stays as written, and only its first '%' is consumed, so its closing '%' may
// open the next name: with NO unset, "%NO%HOME%" gives "%NO" followed by the value of HOME. "%%"
// stays as it is. Inserted values are not scanned again.
std::string expand_percent_vars(std::string_view text, const Env& env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      const size_t close = text.find('%', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        if (auto v = env.get_case_insensitive(text.substr(i + 1, close - i - 1))) {
          out += *v;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

namespace {

// Appends the not-empty folders of a stored search-path text (expanded) not listed yet.
void append_stored_folders(std::vector<fs::path>& out, std::string_view stored, const Env& env, bool windows) {
  // Expansion comes before splitting, so a variable that holds several folders contributes each as
  // its own entry.
  for (auto& folder : split_search_path(expand_percent_vars(stored, env), windows)) {
    if (folder.empty() || folder_list_contains(out, folder)) continue;
    out.emplace_back(folder);
  }
}

// Keeps the order, duplicates and empty entries of PATH; only the stored folders appended later
// are filtered.
std::vector<fs::path> process_path_folders(const Env& env, bool windows) {
  std::vector<fs::path> out;
  if (auto path = env.get_case_insensitive("PATH")) {
    for (auto& folder : split_search_path(*path, windows)) out.emplace_back(folder);
  }
  return out;
}

}  // namespace

// The process's own folders come first, so a program found there wins over one in the stored user
// Path.
std::vector<fs::path> find_on_path(const Env& env, CommandRunner& runner, bool windows) {
  std::vector<fs::path> out = process_path_folders(env, windows);
  if (auto stored = registry_user_path(runner, windows)) append_stored_folders(out, *stored, env, windows);
  return out;
}

// Builds the same order as find_on_path but reads the user's Path from the registry itself, so no
// child process is started.
std::vector<fs::path> find_on_path_no_child(const Env& env, bool windows) {
  std::vector<fs::path> out = process_path_folders(env, windows);
  if (!windows) return out;
  if (auto stored = read_registry_path_value(RegistryHive::kCurrentUser, kUserEnvironmentSubkey))
    append_stored_folders(out, *stored, env, true);
  return out;
}

// Compares part by part without touching the disk. Empty parts and "." are ignored, so "/usr/bin/"
// equals "/usr/./bin"; ".." is not resolved and links are not followed.
bool folder_list_contains(const std::vector<fs::path>& folders, const fs::path& folder) {
  auto parts = [](const fs::path& path) {
    std::vector<fs::path> kept;
    for (const fs::path& part : path)
      if (!part.empty() && part != ".") kept.push_back(part);
    return kept;
  };
  const std::vector<fs::path> wanted = parts(folder);
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& listed) { return parts(listed) == wanted; });
}

std::optional<std::pair<fs::path, std::vector<std::string>>> find_helper_program(std::string_view search_path,
                                                                                 std::string_view name,
                                                                                 const std::vector<std::string>& args,
                                                                                 bool windows) {
  const std::vector<std::string> folders = split_search_path(search_path, windows);
  // The suffix is the outer loop: a bare name in the last folder wins over a ".exe" in the first.
  // The arguments are handed back unchanged beside the path.
  for (const std::string suffix : {"", ".exe"}) {
    for (const std::string& folder : folders) {
      const fs::path candidate = fs::path(folder) / (std::string(name) + suffix);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return std::make_pair(candidate, args);
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_reg_path_value(std::string_view reg_output) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  auto trim = [&](std::string_view text) {
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  };
  auto split_word = [&](std::string_view text) {
    // Without white space the search gives npos; capping the cut at the size keeps the second
    // substr in range and makes the rest empty.
    const size_t cut = std::min(text.find_first_of(kBlank), text.size());
    return std::pair{text.substr(0, cut), trim(text.substr(cut))};
  };
  for (const std::string_view raw : split_at(reg_output, '\n')) {
    // A value line reads: name, white space, type, white space, data (possibly empty). Any
    // type counts, so that a Path stored as REG_MULTI_SZ or the like is still read.
    const auto [name, rest] = split_word(trim(raw));
    if (!ascii_iequal(name, "path")) continue;
    const auto [type, data] = split_word(rest);
    // From "  Path  REG_SZ  C:\a b;D:\c" the name and type are cut off and the data keeps its
    // inner blanks. An existing but empty value returns an empty string, not nullopt.
    if (type.size() > 3 && type.starts_with("REG_")) return std::string(data);
  }
  return std::nullopt;
}

std::optional<std::string> registry_user_path(CommandRunner& runner, bool windows) {
  if (!windows) return std::nullopt;
  return registry_path_value(runner, "HKCU\\Environment");
}

// A `reg` that cannot be run, one that reports failure and output without a Path value all give
// nullopt; callers cannot tell them apart.
std::optional<std::string> registry_path_value(CommandRunner& runner, std::string_view key) {
  auto run = runner.run_program("reg", {"query", std::string(key), "/v", "Path"});
  if (!run || !run->success) return std::nullopt;
  return parse_reg_path_value(run->stdout_text);
}

bool RealFileProbe::is_file(const fs::path& path) const { return is_program_file(path); }

// Returns the target as the link stores it, possibly relative to the link's folder; resolving it
// is left to the caller.
std::optional<fs::path> RealFileProbe::link_target(const fs::path& path) const {
  std::error_code ec;
  if (!is_link(link_status(path, ec))) return std::nullopt;
  auto target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target;
}

std::optional<fs::path> resolve_program_file(const FileProbe& probe, const fs::path& candidate) {
  if (probe.is_file(candidate)) return candidate;
  // A candidate the file test cannot read may be a link in WinGet's Links folder: only one into
  // the package folder beside it is taken, and its target is what runs.
  const fs::path links = candidate.parent_path();
  const fs::path manager = links.parent_path();
  // The parent of a root is the root itself, so the equality tests stop paths too short to have
  // both a links folder and a manager folder.
  if (links.empty() || manager.empty() || links == candidate || manager == links) return std::nullopt;
  if (!ascii_iequal(links.filename().string(), "links") || !ascii_iequal(manager.filename().string(), "winget"))
    return std::nullopt;
  const auto target = probe.link_target(candidate);
  if (!target) return std::nullopt;
  const fs::path packages = manager / "Packages";
  // A verbatim target ("\\?\C:\...") is absolute; without its prefix it compares with the
  // plain package folder. A verbatim UNC target keeps its prefix.
  fs::path stored = *target;
  if (const std::string t = stored.string(); t.starts_with("\\\\?\\") && t.substr(4, 4) != "UNC\\")
    stored = t.substr(4);
  // An absolute target replaces the links folder here, a relative one is appended to it. The
  // prefix is tested again afterwards because the links folder may itself carry one.
  fs::path joined = links / stored;
  if (const std::string t = joined.string(); t.starts_with("\\\\?\\") && t.substr(4, 4) != "UNC\\")
    joined = t.substr(4);
  // WinGet stores its links relative to the links folder ("..\Packages\..."), so ".." is
  // resolved by name here; one that would climb above the root, or a "." left over, refuses,
  // and the containment check below keeps the result inside the package folder.
  joined = joined.lexically_normal();
  for (const auto& part : joined)
    if (part == "." || part == "..") return std::nullopt;
  // Compared by whole parts, so a sibling such as "PackagesOld" does not pass as "Packages", and
  // without regard to ASCII case.
  auto it = joined.begin();
  for (const auto& part : packages) {
    if (it == joined.end() || ascii_lower(it->string()) != ascii_lower(part.string())) return std::nullopt;
    ++it;
  }
  if (!probe.is_file(joined)) return std::nullopt;
  return joined;
}

// Folder order outranks extension order: every candidate in one folder is tried before the next
// folder is looked at.
std::optional<fs::path> search_folders_for(const FileProbe& probe, const std::vector<fs::path>& folders,
                                           std::string_view name,
                                           const std::vector<std::string>& extensions) {
  for (const auto& folder : folders)
    for (const auto& candidate : program_candidates(folder, name, extensions))
      if (auto file = resolve_program_file(probe, candidate)) return file;
  return std::nullopt;
}

std::optional<fs::path> resolve_program_no_child(const Env& env, std::string_view name) {
  return search_folders_for(RealFileProbe{}, find_on_path_no_child(env), name, path_extensions(env));
}

std::optional<fs::path> resolve_program(const Env& env, std::string_view name, CommandRunner& runner) {
  return search_folders_for(RealFileProbe{}, find_on_path(env, runner), name, path_extensions(env));
}

// The first variable that is set and not empty decides. MISE_DATA_DIR is the data folder itself,
// while the others are bases that get "mise" appended. On Windows HOME is not consulted.
std::optional<fs::path> mise_data_folder(bool windows, const Env& env) {
  if (auto v = env.get_nonempty("MISE_DATA_DIR")) return fs::path(*v);
  if (auto v = env.get_nonempty("XDG_DATA_HOME")) return fs::path(*v) / "mise";
  if (windows) {
    if (auto v = env.get_nonempty("LOCALAPPDATA")) return fs::path(*v) / "mise";
    return std::nullopt;
  }
  if (auto v = env.get_nonempty("HOME")) return fs::path(*v) / ".local" / "share" / "mise";
  return std::nullopt;
}

std::optional<fs::path> mise_installs_dir(bool windows, const Env& env) {
  auto data = mise_data_folder(windows, env);
  if (!data) return std::nullopt;
  return *data / "installs";
}

// Reads the stored Path values anew, so folders added to them since this process started are found
// too. The given search path goes first, then the user folders, the user's key and the machine's
// key; the first match in that order wins.
std::optional<fs::path> refresh_path_from_registry(CommandRunner& runner, const Env& env, const ToolSearch& context,
                                                   std::string_view name) {
  std::vector<fs::path> folders = context.search_path;
  for (const auto& dir : context.user_dirs)
    if (!folder_list_contains(folders, dir)) folders.push_back(dir);
  if (context.windows) {
    for (const std::string_view key : {std::string_view("HKCU\\Environment"), kMachineEnvironmentKey})
      if (auto value = registry_path_value(runner, key)) append_stored_folders(folders, *value, env, true);
  }
  return search_folders_for(RealFileProbe{}, folders, name, path_extensions(env, context.windows));
}

// The override names the complete folder, so `folder` is appended only to HOME or, failing that,
// USERPROFILE.
std::optional<fs::path> home_dir(const Env& env, std::string_view override_var,
                                 std::string_view folder) {
  if (auto v = env.get_nonempty(override_var)) return fs::path(*v);
  auto base = env.get_nonempty("HOME");
  if (!base) base = env.get_nonempty("USERPROFILE");
  if (!base) return std::nullopt;
  return fs::path(*base) / std::string(folder);
}

// The path must exist, since fs::canonical fails otherwise, and that error code is passed on.
std::expected<fs::path, std::error_code> canonicalize_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  const std::string text = out.string();
  if (text.starts_with("\\\\?\\")) return fs::path(strip_verbatim_prefix(text));
  return out;
}

// "\\?\UNC\server\share" becomes "\\server\share" and "\\?\C:\x" becomes "C:\x". Other verbatim
// forms have no plain spelling here and are returned unchanged. The size test guards the reads of
// the drive letter and colon.
std::string strip_verbatim_prefix(std::string_view text) {
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(text.substr(8));
  if (text.starts_with("\\\\?\\") && text.size() >= 6) {
    const char d = text[4];
    if (((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) && text[5] == ':')
      return std::string(text.substr(4));
  }
  return std::string(text);
}

}  // namespace tavrel
