// The judge of a tool call's path arguments, before the call and at each open of a named file.

#include "cli/src/base/store/tool_paths.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

std::mutex g_running_lock;
const ToolCallPaths* g_running = nullptr;

// The path made absolute against this process's folder, its dots taken out, its text alone: for
// matching a path's words, never for where it leads.
fs::path lexical(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}


bool same_name(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return ascii_lower(a.string()) == ascii_lower(b.string());
#else
  return a == b;
#endif
}

// Whether `real` is `folder` or lies below it, name by name.
bool lies_in(const fs::path& real, const fs::path& folder) {
  const fs::path path = real.lexically_normal();
  auto at = path.begin();
  for (const fs::path& name : folder.lexically_normal()) {
    if (name.empty()) continue;  // a final separator
    if (at == path.end() || !same_name(*at, name)) return false;
    ++at;
  }
  return true;
}

}  // namespace

ResolvedPlace resolve_place(const fs::path& path) {
  // The dots stay in until the system has followed the links before them: "link/.." is the
  // folder above where the link leads, not the folder that holds the link.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const fs::path real = fs::weakly_canonical(ec ? path : absolute, ec);
  return ResolvedPlace(ec ? lexical(path) : real);
}

std::vector<ResolvedPlace> program_folders(const Env& env) {
  std::vector<ResolvedPlace> folders;
  if (auto config = config_dir(env)) folders.push_back(resolve_place(*config));
  if (auto state = state_dir(env)) folders.push_back(resolve_place(*state));
  if (auto runtime = env.get_nonempty("XDG_RUNTIME_DIR"))
    folders.push_back(resolve_place(fs::path(std::string(*runtime)) / "tavrel"));
  if (auto home = home_folder(env)) folders.push_back(resolve_place(device_ssh_folder(*home)));
  return folders;
}

std::optional<CommandError> tool_path_refusal(std::string_view tool, const NamedToolPath& named,
                                              const ResolvedPlace& real, const std::vector<ResolvedPlace>& folders) {
  for (const ResolvedPlace& folder : folders) {
    if (!lies_in(real.path(), folder.path())) continue;
    return with_next_hint(
        new_command_error(exit_code::kUsage,
                          std::string(tool) + ": " + named.argument + " " + tavrel::quoted(named.value) +
                              " lies inside this program's own folders (configuration, state, runtime or SSH keys), which a "
                              "tool call may not name"),
        "name a file outside them (an agent's own files go in the temporary folder)");
  }
  return std::nullopt;
}

std::optional<CommandError> tool_path_refusal(std::string_view tool, const NamedToolPath& named,
                                              const std::vector<ResolvedPlace>& folders) {
  return tool_path_refusal(tool, named, resolve_place(fs::path(named.value)), folders);
}

ToolCallPaths::ToolCallPaths(std::string tool, std::vector<ResolvedPlace> folders, std::vector<NamedToolPath> named)
    : tool_(std::move(tool)), folders_(std::move(folders)), named_(std::move(named)) {
  const std::lock_guard lock(g_running_lock);
  g_running = this;
}

ToolCallPaths::~ToolCallPaths() {
  const std::lock_guard lock(g_running_lock);
  if (g_running == this) g_running = nullptr;
}

std::optional<CommandError> ToolCallPaths::refusal_of_opened(const fs::path& path, const fs::path& real) {
  const std::lock_guard lock(g_running_lock);
  if (g_running == nullptr) return std::nullopt;
  const fs::path given = lexical(path);
  for (const NamedToolPath& named : g_running->named_)
    if (lexical(fs::path(named.value)) == given)
      return tool_path_refusal(g_running->tool_, named, resolve_place(real), g_running->folders_);
  return std::nullopt;
}

}  // namespace tavrel
