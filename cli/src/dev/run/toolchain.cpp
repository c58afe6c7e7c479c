#include "cli/src/dev/run/service_command.hpp"

#include <iterator>
#include <system_error>
#include <tuple>

#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "devkit/src/devfile/devfile_text.hpp"

namespace tavrel::dev_run {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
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
// folder, with the pairs in its environment and PYTHONHOME removed (a checkout's toolchain
// brings its own Python).
std::pair<std::string, std::vector<std::string>> service_argv(const ServiceCommand& command, bool windows) {
  std::vector<std::string> shell = windows ? std::vector<std::string>{"cmd", "/C", command.line}
                                           : std::vector<std::string>{"sh", "-c", command.line};
  if (command.mise.empty()) return {shell.front(), {shell.begin() + 1, shell.end()}};
  std::vector<std::string> args = command.mise;
  args.emplace_back("--");
  args.insert(args.end(), shell.begin(), shell.end());
  return {"mise", std::move(args)};
}

ChildSpec service_child(const Env& env, const ServiceCommand& command, const fs::path& folder,
                        const std::vector<devkit::EnvPair>& pairs) {
  Env::Vars vars = env.vars();
  for (auto it = vars.begin(); it != vars.end();) {
    it = ascii_iequal(it->first, "PYTHONHOME") ? vars.erase(it) : std::next(it);
  }
  for (const auto& p : pairs) vars[p.name] = p.value;
  ChildSpec wanted;
  std::tie(wanted.program, wanted.args) = service_argv(command, kHostIsWindows);
  wanted.env = std::move(vars);
  wanted.cwd = folder;
  return wanted;
}

std::expected<ChildSpec, CommandError> python_service_child(const Env& env, const fs::path& interpreter,
                                                            std::string_view run, const std::vector<std::string>& leading,
                                                            const std::vector<std::string>& trailing,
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
  wanted.args.insert(wanted.args.end(), trailing.begin(), trailing.end());
  wanted.env = std::move(vars);
  wanted.cwd = folder;
  return wanted;
}

}  // namespace tavrel::dev_run
