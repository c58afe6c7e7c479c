#pragma once
// The two command-line tools local VMs need (oras fetches the VM image, cosign checks its
// signature): their fixed table, how a tool is found (PATH, the per-user tool folders, the Path
// values of the registry, mise's shims), its version, and the command that installs it.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/vm/host/tool_versions.hpp"

namespace tavrel {

class Output;

/// One release file of a managed tool.
struct ToolAsset {
  std::string_view architecture;
  std::string_view url;
  /// The published file's SHA-256 (64 lower-case hexadecimal digits); empty while unknown, in
  /// which case nothing is downloaded.
  std::string_view sha256;
};

/// One managed tool.
struct ManagedTool {
  std::optional<ToolVersion> minimum;
  std::string_view name;
  std::string_view winget_id;
  /// The version installed on Linux.
  std::string_view version;
  std::array<ToolAsset, 2> assets;
  /// The release file is a gzip tar holding the program under the tool's name.
  bool archive = false;
};

/// oras, then cosign.
const std::array<ManagedTool, 2>& managed_tools();

/// What installs a tool: the text shown, and the program with its arguments (none: nothing to
/// run, the text says what to do).
struct InstallCommand {
  std::string shown;
  std::string program;
  std::optional<std::vector<std::string>> args;
};

/// The names a tool goes by: the name; on Windows "cosign" also as "cosign-windows-amd64".
std::vector<std::string> tool_candidates(const ToolSearch& search, std::string_view name);

/// The folder joined with the name (".exe" added on Windows).
std::filesystem::path tool_path_in(const std::filesystem::path& dir, std::string_view name,
                                   bool windows);

/// A just-installed tool in the per-user folders or the folders of the PATH values (given, else
/// read from the registry's user and machine Path on Windows); the first that is a file.
std::optional<std::filesystem::path> find_tool_in_known_dirs(SetupHost& host,
                                                             const ToolSearch& search,
                                                             std::string_view name);

/// A mise shim: its folder ends in mise/shims, or it links to a program named mise.
bool is_mise_shim(const std::filesystem::path& path);

/// The newest executable of a tool among mise's installs (folders named like the tool, or
/// ending in "-" and its name).
std::optional<std::filesystem::path> mise_installed_tool(const std::filesystem::path& installs,
                                                         std::string_view tool,
                                                         std::string_view exe);

/// The real program behind a mise shim found first on PATH; none when it is no shim.
std::optional<std::filesystem::path> resolve_mise_shim(const ToolSearch& search,
                                                       std::string_view name);

/// The tool as a path or a name that starts it; none when it is nowhere.
std::optional<std::string> find_tool(SetupHost& host, const ToolSearch& search,
                                     std::string_view name);
/// Whether `find_tool` finds it.
bool tool_present(SetupHost& host, const ToolSearch& search, std::string_view name);

/// The version the found tool prints for "version" (bounded run, exit 0 only).
std::optional<ToolVersion> tool_version(SetupHost& host, const ToolSearch& search,
                                        std::string_view name);

/// winget on Windows; elsewhere the checked download of the pinned release for this build's
/// architecture, or the manual text when there is none (or its digest is not known).
InstallCommand tool_install_command(bool windows, const ManagedTool& tool, bool upgrade);

/// Shows the keyed step "<name>.installing|upgrading" and runs the install with the terminal
/// attached: (it succeeded, the text shown). Nothing runs when there is nothing to run.
std::pair<bool, std::string> install_tool(Output& out, SetupHost& host, const ManagedTool& tool,
                                          bool upgrade);

}  // namespace tavrel
