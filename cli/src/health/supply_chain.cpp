/*
 * Lists a checkout's files at one git ref and turns them into package ages, open vulnerabilities
 * and scorecard checks. The listing comes first, and its failure is the one error returned here;
 * later trouble becomes a warning in the notes or a missing value. The age and vulnerability steps
 * share one SupplyRun, which carries the cache in, counts requests and gathers the entries to
 * keep, so the cache is saved after both. File contents come from git at the ref, not from the
 * working tree.
 */
#include <set>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/health/health_inputs.hpp"
#include "cli/src/health/supply.hpp"

namespace tavrel::health {

std::optional<std::string> git_show_file(CommandRunner& runner, const std::filesystem::path& checkout,
                                         std::string_view ref, std::string_view path) {
  // The end-of-options marker keeps a ref that starts with a dash from being taken as a git
  // option. A git that cannot run and a git that fails both give nullopt.
  auto run = run_git_capture(runner, std::nullopt, "git",
                             {"-C", checkout.string(), "show", std::string(kEndOfOptions), std::string(ref) + ":" + std::string(path)});
  if (!run || !run->success) return std::nullopt;
  return utf8_lossy(run->stdout_text);
}

std::expected<std::vector<std::string>, CommandError> git_ls_tree_names(CommandRunner& runner,
                                                                        const std::filesystem::path& checkout,
                                                                        std::string_view ref) {
  auto paths = run_git_paths(runner, checkout, {"ls-tree", "-r", "--name-only", std::string(kEndOfOptions), std::string(ref)});
  if (paths) return std::move(*paths);
  CommandError error = new_command_error(exit_code::kUsage, std::move(paths.error()));
  error.next = std::string(kGitNext);
  return std::unexpected(std::move(error));
}

std::expected<SupplyReport, CommandError> read_supply_chain(SupplySetup& setup, ReadingNotes& notes) {
  auto paths = git_ls_tree_names(setup.runner, setup.checkout, setup.git_ref);
  if (!paths) return std::unexpected(std::move(paths.error()));

  const auto cache_path = supply_cache_path(setup.env);
  SupplyRun run;
  // A negative time would wrap to a huge value in the unsigned field, so it becomes 0.
  run.now = setup.now > 0 ? static_cast<std::uint64_t>(setup.now) : 0;
  run.ttl = supply_ttl(setup.env);
  if (cache_path) run.working = load_supply_cache(*cache_path);

  // The set merges a package and version found in several lockfiles, so the pair is counted once.
  std::map<Ecosystem, std::set<LockedPackage>> sets;
  for (const auto& path : *paths) {
    const auto kind = lockfile_kind(path);
    if (!kind) continue;
    const auto text = git_show_file(setup.runner, setup.checkout, setup.git_ref, path);
    if (!text) {
      notes.warnings.push_back(utf8_lossy(path) + " is unreadable");
      continue;
    }
    std::optional<std::vector<LockedPackage>> packages;
    if (*kind == Ecosystem::kCargo) {
      packages = read_cargo_lock(*text);
    } else {
      packages = read_pnpm_lock(*text);
      if (!packages) {
        notes.warnings.push_back(utf8_lossy(path) + " has no packages section that can be read");
        continue;
      }
    }
    // A readable lockfile without packages still creates its entry here, so its ecosystem is
    // reported.
    auto& set = sets[*kind];
    set.insert(packages->begin(), packages->end());
  }

  SupplyReport report;
  for (const auto& [ecosystem, set] : sets) {  // cargo, then pnpm
    const std::vector<LockedPackage> packages(set.begin(), set.end());
    report.dependencies.push_back(read_package_ages(ecosystem, packages, run, setup.net, notes));
  }
  report.vulnerabilities = read_vulnerabilities(setup.gate_osv_text, run, setup.net, notes);
  if (cache_path) {
    if (auto failed = save_supply_cache(run.kept, *cache_path)) {
      notes.warnings.push_back("the supply chain's cache is not written: " + *failed);
    }
  }
  report.scorecard = read_scorecard(
      setup.api, *paths,
      [&](const std::string& path) { return git_show_file(setup.runner, setup.checkout, setup.git_ref, path); }, notes);
  // Even one request leaves cached_at empty; it is set only when the whole answer came without the
  // network.
  if (run.requests == 0) {
    if (const auto oldest = oldest_cache_stamp(run.kept)) report.cached_at = static_cast<std::int64_t>(*oldest);
  }
  return report;
}

}  // namespace tavrel::health
