// The driver of a service's dependency installation: every check that can refuse comes before
// any installer starts, then each dependency in catalogue order.

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_deps/npm.hpp"
#include "cli/src/services/dev_deps/python.hpp"
#include "cli/src/services/dev_deps/verified.hpp"
#include "cli/src/services/toolchain/toolchain.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

// Installs what a service depends on and returns the environment variables its process then needs.
// All commands are classified in a first loop, so an unsupported one anywhere in the list ends the
// call before the second loop starts an installer. That second loop resolves each folder against
// the canonical root and hands a job to the npm or the Python installer. The first error ends the
// whole call, and dependencies installed before it stay installed.
std::expected<EnvPairs, CommandError> install_service_dependencies(Output& out, const Env& env, CommandRunner& runner,
                                                                   InstallerRunner& installers,
                                                                   const InstallRequest& request) {
  // Returned before the toolchain check and before the cache folder is made, so a service without
  // dependencies needs neither.
  if (request.dependencies.empty()) return EnvPairs{};
  auto root = canonicalize_path(request.repository_root);
  if (!root) return std::unexpected(incomplete("cannot resolve repository root"));
  if (!request.context.toolchain)
    return std::unexpected(incomplete("dependency installation requires the catalog toolchain"));
  const fs::path cache_root = TAVREL_TRY(dependency_cache_root(env));
  TAVREL_TRY_VOID(make_dependency_cache(cache_root));
  // The same data folder the toolchain step installs the tools into.
  const std::optional<fs::path> mise_data = toolchain::mise_data_dir(env);
  // Runs parallel to request.dependencies: the second loop reads kinds[i] for dependency i, so
  // both loops must visit the same list in the same order.
  std::vector<DependencyKind> kinds;
  for (const devkit::Dependency& dependency : request.dependencies) {
    kinds.push_back(classify_dependency(dependency.argv));
    if (kinds.back() == DependencyKind::kUnsupported)
      return std::unexpected(incomplete("unsupported dependency command; no command was run"));
  }
  EnvPairs pairs;
  for (std::size_t i = 0; i < request.dependencies.size(); ++i) {
    const devkit::Dependency& dependency = request.dependencies[i];
    const fs::path dir = TAVREL_TRY(check_dependency_folder(*root, dependency.dir));
    if (kinds[i] == DependencyKind::kNpm) {
      DependencyJob npm{*root, dir, dependency, request.context, cache_root, mise_data, request.reinstall};
      TAVREL_TRY_VOID(install_npm_dependency(out, runner, installers, npm));
    } else {
      DependencyJob python{*root, dir, dependency, request.context, cache_root, mise_data, request.reinstall};
      const fs::path venv = TAVREL_TRY(install_python_dependency(out, runner, installers, python));
      const EnvPairs venv_pairs = TAVREL_TRY(virtual_environment_variables(venv));
      // Only Python dependencies add pairs. Two of them leave two VIRTUAL_ENV and two PATH entries
      // in the list, in catalogue order.
      pairs.insert(pairs.end(), venv_pairs.begin(), venv_pairs.end());
      prune_python_environments(out, cache_root, venv, std::chrono::system_clock::now());
    }
  }
  return pairs;
}

}  // namespace tavrel::dev_deps
