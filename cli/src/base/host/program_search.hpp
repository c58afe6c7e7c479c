#pragma once
// Which folders make up the search path, how a program name becomes a file, the per-user tool
// folders and the path helpers used for display and comparison. Every variable comes from Env.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

class CommandRunner;

#ifdef _WIN32
inline constexpr bool kHostIsWindows = true;
#else
/// Whether this build runs on Windows (the default of every `windows` flag below).
inline constexpr bool kHostIsWindows = false;
#endif

/// The extensions tried when PATHEXT is not set.
inline constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

/// The first variable name (in name order) equal to "path" ignoring ASCII case, else "PATH".
std::string search_path_name(const Env::Vars& vars);
/// The name under which the run's environment holds the search path (`search_path_name`).
inline std::string path_variable_name(const Env& env) { return search_path_name(env.vars()); }

/// Splits a search-path value into folders: at ";" on Windows (a double-quoted part kept whole
/// without its quotes), at ":" elsewhere. Empty entries are kept as empty texts.
std::vector<std::string> split_search_path(std::string_view value, bool windows = kHostIsWindows);

/// Joins folders with the platform's separator; none when a folder holds the separator (or a
/// double quote on Windows), which could not be split back.
std::optional<std::string> join_search_path(const std::vector<std::string>& folders,
                                            bool windows = kHostIsWindows);

/// On Windows PATHEXT (exact name, then ignoring case) or the default, split at ";", empty
/// pieces dropped; elsewhere none, since only the bare name is a program there.
std::vector<std::string> path_extensions(const Env& env, bool windows = kHostIsWindows);

/// The folder joined with the name, then with the name followed by each extension, in order.
std::vector<std::filesystem::path> program_candidates(const std::filesystem::path& folder,
                                                      std::string_view name,
                                                      const std::vector<std::string>& extensions);

/// Replaces every "%NAME%" whose variable Env has (ignoring case) by its value; other percent
/// signs stay as written.
std::string expand_percent_vars(std::string_view text, const Env& env);

/// Whether `folders` holds `folder`, compared as paths part by part: a trailing separator or a
/// "." part makes no difference, letter case does.
bool folder_list_contains(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& folder);

/// A helper program among the folders of a search-path text: the first folder holding the name
/// as a regular file, else (a second pass over all folders) the name with ".exe"; with a copy of
/// the arguments. None when neither is found.
std::optional<std::pair<std::filesystem::path, std::vector<std::string>>> find_helper_program(
    std::string_view search_path, std::string_view name, const std::vector<std::string>& args,
    bool windows = kHostIsWindows);

/// The search folders: PATH (found ignoring case) split, then the not-empty folders of the
/// user's stored path (`registry_user_path`, read through `runner`, expanded) that are not
/// listed yet. Every search of the program goes through here, so none can miss the stored path.
std::vector<std::filesystem::path> find_on_path(const Env& env, CommandRunner& runner,
                                                bool windows = kHostIsWindows);
/// The same, the stored path read by a runner of `env` itself. It starts `reg` on Windows, so
/// it is defined with the starters (tavrel_host_spawn), as are `resolve_program(env, name)`,
/// `find_program_on_path` and `user_tool_dirs` that go through it.
std::vector<std::filesystem::path> find_on_path(const Env& env, bool windows = kHostIsWindows);
/// The same, the stored path read from the registry in this process (`read_registry_path_value`):
/// no program starts. The search of a program that counts every child it starts (the desktop).
std::vector<std::filesystem::path> find_on_path_no_child(const Env& env, bool windows = kHostIsWindows);

/// The user's stored search path: on Windows the "Path" value of HKCU\Environment read with
/// `reg query`; none elsewhere (there is no registry) or when it cannot be read.
std::optional<std::string> registry_user_path(CommandRunner& runner, bool windows = kHostIsWindows);

/// The "Path" value of a registry key (such as "HKCU\\Environment") read with `reg query`; none when
/// it cannot be read.
std::optional<std::string> registry_path_value(CommandRunner& runner, std::string_view key);

/// Reads the "Path" value out of the text that `reg query HKCU\Environment /v Path` prints.
std::optional<std::string> parse_reg_path_value(std::string_view reg_output);

/// The file-system view that `resolve_program_file` asks; abstract so tests can fake it.
class FileProbe {
 public:
  virtual ~FileProbe() = default;
  /// True when the path, following links, is a file that can be started (`is_program_file`).
  virtual bool is_file(const std::filesystem::path& path) const = 0;
  /// The stored target of a symbolic link (not followed), or none.
  virtual std::optional<std::filesystem::path> link_target(
      const std::filesystem::path& path) const = 0;
};

/// The probe that asks the operating system.
class RealFileProbe final : public FileProbe {
 public:
  bool is_file(const std::filesystem::path& path) const override;
  std::optional<std::filesystem::path> link_target(
      const std::filesystem::path& path) const override;
};

/// The file to use for a search-path candidate: the candidate when it is a file; for a link in a
/// WinGet\Links folder that is not, its target when that lies inside the sibling Packages folder
/// and is a file; else none.
std::optional<std::filesystem::path> resolve_program_file(const FileProbe& probe,
                                                          const std::filesystem::path& candidate);

/// The first candidate of `name` in `folders` (each with `extensions`) that
/// `resolve_program_file` accepts.
std::optional<std::filesystem::path> search_folders_for(
    const FileProbe& probe, const std::vector<std::filesystem::path>& folders,
    std::string_view name, const std::vector<std::string>& extensions);

/// The program's file on the search path of `find_on_path`, or none.
std::optional<std::filesystem::path> resolve_program(const Env& env, std::string_view name);
/// The same, the stored path read through `runner`.
std::optional<std::filesystem::path> resolve_program(const Env& env, std::string_view name,
                                                     CommandRunner& runner);

/// The program's file on the search path of `find_on_path_no_child`, or none.
std::optional<std::filesystem::path> resolve_program_no_child(const Env& env, std::string_view name);

/// True when some search folder holds the program (`resolve_program` finds it).
bool find_program_on_path(const Env& env, std::string_view name);

/// Where tools are looked for.
struct ToolSearch {
  /// The per-user tool folders whose variables are set.
  std::vector<std::filesystem::path> user_dirs;
  /// The search path, as `find_on_path` gives it.
  std::vector<std::filesystem::path> search_path;
  /// The folder of tools installed by mise, or none.
  std::optional<std::filesystem::path> mise_installs;
  /// Whether the host is Windows (as the caller said).
  bool windows = false;
  /// PATH values searched after user_dirs; when absent, the registry's user and machine values.
  std::optional<std::vector<std::string>> path_values;
  /// The run's environment, which expands the %VAR% of a stored PATH value.
  Env env;
};

/// mise's data folder: MISE_DATA_DIR, else "mise" under XDG_DATA_HOME, else on Windows "mise"
/// under LOCALAPPDATA (none without it), elsewhere ".local/share/mise" under HOME.
std::optional<std::filesystem::path> mise_data_folder(bool windows, const Env& env);

/// The folder of tools mise installed: "installs" in `mise_data_folder`.
std::optional<std::filesystem::path> mise_installs_dir(bool windows, const Env& env);

/// The tool folders: WinGet links under LOCALAPPDATA and ProgramFiles on Windows, ".local/bin"
/// under HOME elsewhere; then the search path and the mise folder.
ToolSearch user_tool_dirs(bool windows, const Env& env);

/// The wider search of setup for a program a run's PATH may predate: the context's search path
/// and tool folders, then (on Windows) the folders of the PATH values the registry holds for the
/// user and for the machine (expanded with `env`), the name tried with `env`'s extensions; none
/// when no folder holds it.
std::optional<std::filesystem::path> refresh_path_from_registry(CommandRunner& runner, const Env& env,
                                                                const ToolSearch& context, std::string_view name);

/// The registry key whose "Path" value is the machine's own search path.
inline constexpr std::string_view kMachineEnvironmentKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

/// A tool's home: `override_var` when set and not empty, else `folder` under HOME (or
/// USERPROFILE); none when neither is set.
std::optional<std::filesystem::path> home_dir(const Env& env, std::string_view override_var,
                                              std::string_view folder);

/// The canonical absolute path (links resolved; the path must exist), without a verbatim
/// prefix; the system's error otherwise.
std::expected<std::filesystem::path, std::error_code> canonicalize_path(
    const std::filesystem::path& path);

/// "\\?\UNC\rest" becomes "\\rest", "\\?\C:..." becomes "C:..."; other texts are unchanged.
std::string strip_verbatim_prefix(std::string_view text);

}  // namespace tavrel
