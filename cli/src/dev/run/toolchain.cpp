#include "cli/src/dev/run/service_command.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <tuple>

#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/agent_helpers/agent_helpers.hpp"
#include "devkit/src/devfile/devfile_text.hpp"

namespace tavrel::dev_run {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A guarded Python run that reloads ("--reload" among its module's arguments) and names none of
// the folders it watches (no argument begins with "--reload-dir").
bool reload_dirs_wanted(std::string_view run) {
  const auto guarded = devkit::parse_guarded_python(run);
  if (!guarded) return false;
  const auto& args = guarded->second;
  return std::ranges::find(args, "--reload") != args.end() &&
         std::ranges::none_of(args, [](const std::string& a) { return a.starts_with("--reload-dir"); });
}

// "--reload-dir" and a folder for each of `folders`, each folder once, as arguments of the
// interpreter itself (no shell reads them); a folder that is no text of one line is left out.
std::vector<std::string> reload_dir_args(const std::vector<fs::path>& folders) {
  std::vector<std::string> args;
  std::vector<std::string> seen;
  for (const fs::path& folder : folders) {
    const std::string text = folder.string();
    if (text.empty() || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) continue;
    if (std::ranges::find(seen, text) != seen.end()) continue;
    seen.push_back(text);
    args.emplace_back("--reload-dir");
    args.push_back(text);
  }
  return args;
}

// None unless `reload_dirs_wanted`; else the service's folder made absolute, then the checkout
// folders of the interpreter's .pth file.
std::vector<std::string> python_reload_args(std::string_view run, const fs::path& folder,
                                            const fs::path& site_packages) {
  if (!reload_dirs_wanted(run)) return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  std::vector<fs::path> folders{ec ? folder : absolute};
  for (fs::path& f : dev_checkout_folders(site_packages)) folders.push_back(std::move(f));
  return reload_dir_args(folders);
}

}  // namespace

fs::path service_folder(const fs::path& root, const devkit::Service& service) {
  return service.dir ? root / *service.dir : root;
}

bool find_toolchain_files(const fs::path& root, const fs::path& folder) {
  for (const fs::path& base : {root, folder})
    // Not "mise.local.toml": that is where a site run writes the pins it then passes to mise
    // itself; counting it would wrap a service that has no pins.
    for (const char* name : {"mise.toml", ".mise.toml"})
      if (regular_file(base / name)) return true;
  return false;
}

std::string ServiceCommand::text() const {
  if (mise.empty()) return line;
  std::string shown = "mise";
  for (const std::string& word : mise) shown += " " + word;
  return shown + " -- " + line;
}

ServiceCommand toolchain_service_command(const fs::path& root, const fs::path& folder, const devkit::Service& service) {
  if (find_toolchain_files(root, folder)) return ServiceCommand{{"exec"}, service.run};
  return ServiceCommand{{}, service.run};
}

std::string toolchain_command(const fs::path& root, const fs::path& folder, const devkit::Service& service) {
  return toolchain_service_command(root, folder, service).text();
}

WrappedCommand wrap_in_mise_exec(const fs::path& root, const devkit::Service& service,
                                 const std::vector<devkit::EnvPair>& pairs) {
  const fs::path folder = service_folder(root, service);
  return WrappedCommand{folder, devkit::env_command_line(pairs, toolchain_command(root, folder, service))};
}

// The prepared process of a run: the command through the platform's shell, in the service
// folder, with the pairs in its environment (only a guarded Python run loses PYTHONHOME).
std::pair<std::string, std::vector<std::string>> service_argv(const ServiceCommand& command, bool windows) {
  std::vector<std::string> shell = windows ? std::vector<std::string>{"cmd", "/C", command.line}
                                           : std::vector<std::string>{"sh", "-c", command.line};
  if (command.mise.empty()) return {shell.front(), {shell.begin() + 1, shell.end()}};
  std::vector<std::string> args = command.mise;
  args.emplace_back("--");
  args.insert(args.end(), shell.begin(), shell.end());
  return {"mise", std::move(args)};
}

std::optional<std::string> mise_search_path(const Env& env, const std::vector<devkit::EnvPair>& pairs,
                                            bool windows) {
  const auto mise = resolve_program(env, "mise");
  if (!mise) return std::nullopt;
  std::vector<std::string> folders{mise->parent_path().string()};
  const auto named = std::ranges::find_if(pairs, [](const devkit::EnvPair& p) { return ascii_iequal(p.name, "path"); });
  const std::optional<std::string_view> rest =
      named != pairs.end() ? std::optional<std::string_view>(named->value) : env.get(path_variable_name(env));
  // An empty rest adds no empty entry: that would put the working folder on the search path.
  if (rest && !rest->empty())
    for (std::string& folder : split_search_path(*rest, windows)) folders.push_back(std::move(folder));
  return join_search_path(folders, windows);
}

ChildSpec service_child(const Env& env, const ServiceCommand& command, const fs::path& folder,
                        const std::vector<devkit::EnvPair>& pairs) {
  Env::Vars vars = env.vars();
  for (const auto& p : pairs) vars[p.name] = p.value;
  if (auto path = mise_search_path(env, pairs, kHostIsWindows)) {
    // Names are one variable whatever their case on Windows: a second spelling would be a second PATH.
    if (kHostIsWindows)
      for (auto it = vars.begin(); it != vars.end();)
        it = ascii_iequal(it->first, "PATH") ? vars.erase(it) : std::next(it);
    vars["PATH"] = std::move(*path);
  }
  ChildSpec wanted;
  std::tie(wanted.program, wanted.args) = service_argv(command, kHostIsWindows);
  wanted.env = std::move(vars);
  wanted.cwd = folder;
  return wanted;
}

std::expected<ChildSpec, CommandError> python_service_child(const Env& env, const fs::path& interpreter,
                                                            const fs::path& site_packages, std::string_view run,
                                                            const std::vector<std::string>& leading,
                                                            const fs::path& folder,
                                                            const std::vector<devkit::EnvPair>& pairs) {
  auto module_run = devkit::parse_guarded_python(run);
  if (!module_run)
    return std::unexpected(new_command_error(exit_code::kUsage, "guarded Python run must be a simple python -m command"));
  Env::Vars vars = env.vars();
  for (const auto& p : pairs) vars[p.name] = p.value;
  for (auto it = vars.begin(); it != vars.end();) {
    it = ascii_iequal(it->first, "PYTHONHOME") ? vars.erase(it) : std::next(it);
  }
  ChildSpec wanted;
  wanted.program = interpreter.string();
  wanted.args = leading;
  wanted.args.emplace_back("-m");
  wanted.args.push_back(std::move(module_run->first));
  for (auto& arg : module_run->second) wanted.args.push_back(std::move(arg));
  for (auto& arg : python_reload_args(run, folder, site_packages)) wanted.args.push_back(std::move(arg));
  wanted.env = std::move(vars);
  wanted.cwd = folder;
  return wanted;
}

}  // namespace tavrel::dev_run
