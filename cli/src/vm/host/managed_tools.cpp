/*
 * Finds, runs and installs the programs listed in one fixed table. A lookup has two stages:
 * find_tool asks the runner for each candidate name and swaps a mise shim for the real executable
 * behind it, and only when no name is known does it scan folders for a plain file. tool_version
 * starts whatever that lookup returns, so presence and version refer to the same program.
 * Installing is split too: tool_install_command only builds text and arguments, and install_tool
 * runs them, or hands back the text alone when there are no arguments.
 */
#include "cli/src/vm/host/managed_tools.hpp"

#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/plumbing/admin_texts.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kBuildArchitecture = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kBuildArchitecture = "aarch64";
#else
constexpr std::string_view kBuildArchitecture = "";
#endif

// The digests of the published release files belong here; until they are filled in, no
// download is offered (an unchecked download is never run).
const std::array<ManagedTool, 2> kTools = {{
    {ToolVersion{1, 2, 0},
     "oras",
     "ORASProject.ORAS",
     "1.3.1",
     {{{"x86_64",
        "https://github.com/oras-project/oras/releases/download/v1.3.1/oras_1.3.1_linux_amd64.tar.gz",
        ""},
       {"aarch64",
        "https://github.com/oras-project/oras/releases/download/v1.3.1/oras_1.3.1_linux_arm64.tar.gz",
        ""}}},
     true},
    {std::nullopt,
     "cosign",
     "Sigstore.Cosign",
     "3.0.2",
     {{{"x86_64", "https://github.com/sigstore/cosign/releases/download/v3.0.2/cosign-linux-amd64",
        ""},
       {"aarch64", "https://github.com/sigstore/cosign/releases/download/v3.0.2/cosign-linux-arm64",
        ""}}},
     false},
}};

// The error_code overload makes a missing or unreadable path count as "no file" instead of
// throwing. A symbolic link to a regular file counts as a file, because the check follows links.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}


// Splits a Path value at each semicolon, trims every piece, takes off one pair of surrounding
// quotes and drops what is then empty, keeping the order. For example C:\a; "C:\b" ;; gives C:\a
// and C:\b.
std::vector<fs::path> path_value_folders(std::string_view value) {
  std::vector<fs::path> folders;
  // The last piece sets end to value.size(), so start becomes size + 1 and the loop ends. An empty
  // value passes through once and yields no folder.
  for (std::size_t start = 0; start <= value.size();) {
    auto end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    auto piece = trim_ascii_space(value.substr(start, end - start));
    // A lone quote is its own front and back, so a pair needs at least two characters; the branch
    // below drops the lone one.
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') {
      piece = piece.substr(1, piece.size() - 2);
    } else if (piece == "\"") {
      piece = {};
    }
    if (!piece.empty()) folders.emplace_back(std::string(piece));
    start = end + 1;
  }
  return folders;
}

}  // namespace

// Hands out the table itself, not a copy, because prepare_tools tells tools apart by the address
// of their entry.
const std::array<ManagedTool, 2>& managed_tools() { return kTools; }

// The order is the preference: callers try the plain name before the longer one.
std::vector<std::string> tool_candidates(const ToolSearch& search, std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  if (search.windows && name == "cosign") names.emplace_back("cosign-windows-amd64");
  return names;
}

// The suffix is appended to the name rather than set as an extension, so a dot inside a name is
// kept.
fs::path tool_path_in(const fs::path& dir, std::string_view name, bool windows) {
  return dir / (std::string(name) + (windows ? ".exe" : ""));
}

// Searches the per-user folders first, then the folders of the Path values in their own order.
std::optional<fs::path> find_tool_in_known_dirs(SetupHost& host, const ToolSearch& search,
                                                std::string_view name) {
  std::vector<fs::path> folders = search.user_dirs;
  std::vector<std::string> values;
  // Values that are given replace the registry even when the list is empty. Off Windows, without
  // given values, only the per-user folders are searched.
  if (search.path_values) {
    values = *search.path_values;
  } else if (search.windows) {
    // Read as the registry stores it (UTF-16, expandable strings expanded), string values only.
    const std::pair<RegistryHive, std::string_view> keys[] = {
        {RegistryHive::kCurrentUser, kUserEnvironmentSubkey}, {RegistryHive::kLocalMachine, kMachineEnvironmentSubkey}};
    // The user's Path is read before the machine's, so its folders win; a key that yields no value
    // adds nothing.
    for (const auto& [hive, key] : keys)
      if (auto value = host.registry_path(hive, key)) values.push_back(std::move(*value));
  }
  // A value the system left unexpanded ("%LOCALAPPDATA%\...") still names a real folder.
  for (const auto& value : values)
    for (auto& folder : path_value_folders(expand_percent_vars(value, search.env)))
      folders.push_back(std::move(folder));
  const auto names = tool_candidates(search, name);
  // Folders form the outer loop, so an earlier folder holding the second candidate name beats a
  // later folder holding the first.
  for (const auto& folder : folders) {
    for (const auto& candidate : names) {
      auto path = tool_path_in(folder, candidate, search.windows);
      if (is_plain_file(path)) return path;
    }
  }
  return std::nullopt;
}

// The folder names are compared first, which needs no file access; only then is the file examined
// as a link.
bool is_mise_shim(const fs::path& path) {
  const auto parent = path.parent_path();
  if (parent.filename() == "shims" && parent.parent_path().filename() == "mise") return true;
  std::error_code ec;
  // Only the link's direct target is read. Its stem is compared in lower case, so both
  // /usr/bin/mise and Mise.exe match.
  if (!is_link(link_status(path, ec))) return false;
  auto target = fs::read_symlink(path, ec);
  return !ec && ascii_lower(target.stem().string()) == "mise";
}

// Compares the newest version of each matching folder and keeps the highest. An installs folder
// that cannot be opened gives none.
std::optional<fs::path> mise_installed_tool(const fs::path& installs, std::string_view tool,
                                            std::string_view exe) {
  std::error_code ec;
  fs::directory_iterator it(installs, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<ToolVersion, fs::path>> best;
  for (const auto& entry : it) {
    if (!tool_dir_matches(tool, entry.path().filename().string())) continue;
    auto newest = newest_tool_version(entry.path(), exe);
    // Strictly greater, so among equal versions the first one met stays; the order of a directory
    // listing is unspecified.
    if (newest && (!best || newest->first > best->first)) best = std::move(newest);
  }
  if (!best) return std::nullopt;
  return best->second;
}

// Repeats the PATH lookup by hand, since the runner only says that a name can be started, not
// which file it is.
std::optional<fs::path> resolve_mise_shim(const ToolSearch& search, std::string_view name) {
  for (const auto& folder : search.search_path) {
    const auto path = tool_path_in(folder, name, search.windows);
    if (!is_plain_file(path)) continue;
    // The first file found decides. Looking further would replace a real program early on PATH
    // with mise's copy, which is not what the name starts.
    if (!is_mise_shim(path) || !search.mise_installs) return std::nullopt;
    return mise_installed_tool(*search.mise_installs, name,
                               std::string(name) + (search.windows ? ".exe" : ""));
  }
  return std::nullopt;
}

// Returns a bare name when the runner can start it directly, and a full path for a tool behind a
// shim or one found only in the known folders.
std::optional<std::string> find_tool(SetupHost& host, const ToolSearch& search,
                                     std::string_view name) {
  for (const auto& candidate : tool_candidates(search, name)) {
    if (!host.runner.has_program(candidate)) continue;
    if (auto real = resolve_mise_shim(search, candidate)) return real->string();
    return candidate;
  }
  if (auto path = find_tool_in_known_dirs(host, search, name)) return path->string();
  return std::nullopt;
}

bool tool_present(SetupHost& host, const ToolSearch& search, std::string_view name) {
  return find_tool(host, search, name).has_value();
}

// None does not mean absent: a tool that cannot be started or exits with a failure gives it too.
// Ask tool_present about presence.
std::optional<ToolVersion> tool_version(SetupHost& host, const ToolSearch& search,
                                        std::string_view name) {
  auto found = find_tool(host, search, name);
  if (!found) return std::nullopt;
  auto run = host.runner.run_with_minimal_env(*found, {"version"});
  if (!run || !run->success) return std::nullopt;
  return tool_version_from_output(run->stdout_text);
}

// Only winget distinguishes an upgrade from a first install; elsewhere both use the same line,
// which overwrites the file in ~/.local/bin.
InstallCommand tool_install_command(bool windows, const ManagedTool& tool, bool upgrade) {
  const std::string name(tool.name);
  if (windows) {
    auto args = winget_install_args(tool.winget_id, upgrade);
    std::string shown = "winget " + join_texts(args, " ");
    return {shown, "winget", std::move(args)};
  }
  const ToolAsset* asset = nullptr;
  for (const auto& candidate : tool.assets) {
    if (!kBuildArchitecture.empty() && candidate.architecture == kBuildArchitecture) asset = &candidate;
  }
  // Leaving args unset is what tells install_tool to run nothing. It also keeps the download line
  // below from being built without a digest to check against.
  if (!asset || asset->sha256.empty()) {
    return {fmt::format("install {} {} from its release page into a folder on your PATH", name,
                        tool.version),
            {},
            std::nullopt};
  }
  // oras is saved as oras.tar.gz and its member "oras" is unpacked; cosign is saved as "cosign"
  // and copied with mode 0755, because a file saved by curl is not executable.
  const std::string file = tool.archive ? name + ".tar.gz" : name;
  const std::string step =
      tool.archive ? fmt::format("tar -xzf {}.tar.gz -C ~/.local/bin {}", name, name)
                   : fmt::format("install -m 0755 {} ~/.local/bin/{}", name, name);
  // The && chain sets the order: a failed download or a digest mismatch stops before anything
  // reaches ~/.local/bin. sha256sum expects the two spaces between digest and file name.
  std::string line = fmt::format(
      "mkdir -p ~/.local/bin ~/.cache/tavrel && cd ~/.cache/tavrel && curl -fsSLo {} {} && echo "
      "'{}  {}' | sha256sum -c --quiet && {} && rm {}",
      file, asset->url, asset->sha256, file, step, file);
  // The parentheses apply the redirection to the whole chain; without them only the final rm would
  // write to standard error. This must be built before line is moved from below.
  auto run = shell_command(false, "( " + line + " ) >&2");
  return {std::move(line), std::move(run.program), std::move(run.args)};
}

// True only says that the command ended well; the caller must still check that the tool can now be
// found.
std::pair<bool, std::string> install_tool(Output& out, SetupHost& host, const ManagedTool& tool,
                                          bool upgrade) {
  auto command = tool_install_command(host.windows, tool, upgrade);
  if (!command.args) return {false, command.shown};
  const std::string verb = upgrade ? "upgrading" : "installing";
  out.emit_keyed_step(fmt::format("{}.{}", tool.name, verb), {{"command", command.shown}},
                      fmt::format("{} {}: {}", verb, tool.name, command.shown));
  const bool ok = host.runner.run_attached(command.program, *command.args) ==
                  AttachedOutcome::kSucceeded;
  return {ok, command.shown};
}

}  // namespace tavrel
