// npm dependencies: `npm ci` into the checkout's node_modules, guarded by the marker of the
// content key, the workspace walk (no links) and git (node_modules ignored, nothing tracked).

#include <chrono>
#include <system_error>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_deps/npm.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

namespace {

std::mutex& npm_install_lock() {
  static std::mutex lock;
  return lock;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::expected<void, CommandError> check_node_modules_safety(CommandRunner& runner, const fs::path& root,
                                                            const fs::path& dir,
                                                            const std::vector<SourceFile>& key_files,
                                                            const std::vector<fs::path>& workspace) {
  std::vector<fs::path> folders = workspace;
  folders.push_back(dir / "node_modules");
  for (const SourceFile& key_file : key_files)
    if (const fs::path file(key_file.path); file.filename() == "package.json")
      folders.push_back(file.parent_path() / "node_modules");
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const fs::path& folder : folders) {
    if (!lies_inside(root, folder)) return std::unexpected(incomplete("invalid npm workspace"));
    const std::string relative = folder.lexically_relative(root).generic_string();
    RunRequest request = outside_code_run();
    request.program = "git";
    request.args = {"ls-files", "-z", "--", relative};
    request.cwd = root;
    request.raw_stdout = true;
    request.max_output = kNoOutputCap;
    clear_git_env(request);
    auto tracked = runner.run(request);
    if (!tracked) return std::unexpected(incomplete("cannot check tracked npm files"));
    if (!tracked->success || !tracked->stdout_text.empty())
      return std::unexpected(incomplete("node_modules contains tracked files; refusing to replace them"));
    auto ignored = git_command(runner, root, {"check-ignore", "-q", "--", relative + "/.tavrel-ignore-check"});
    if (!ignored || !ignored->success)
      return std::unexpected(incomplete("node_modules is not Git-ignored; refusing installation"));
  }
  return {};
}

enum class NpmDecision { kCurrent, kInstall };

std::expected<NpmDecision, CommandError> decide_npm_install(CommandRunner& runner, const NpmJob& job) {
  if (!job.reinstall && marker_holds_key(job.marker, job.key)) {
    if (node_modules_complete(job.dir)) return NpmDecision::kCurrent;
    CommandError refusal = npm_reinstall_refusal();
    refusal.message = "dependencies are not installed: node_modules is missing or incomplete";
    refusal.next = "reinstall the dependencies (--reinstall-deps)";
    (*refusal.data)["replaces"] = nullptr;
    return std::unexpected(std::move(refusal));
  }
  auto workspace = check_npm_workspace(job.dir);
  if (!workspace) return std::unexpected(workspace.error());
  if (!job.reinstall && !workspace->empty()) return std::unexpected(npm_reinstall_refusal());
  if (auto safe = check_node_modules_safety(runner, job.root, job.dir, job.key_files, *workspace); !safe)
    return std::unexpected(safe.error());
  std::error_code ec;
  if (fs::exists(link_status(job.marker, ec)) && !marker_holds_key(job.marker, job.key))
    return std::unexpected(incomplete("npm dependency cache marker differs; it was not overwritten"));
  return NpmDecision::kInstall;
}

std::expected<void, CommandError> run_npm_ci(Output& out, CommandRunner& runner, InstallerRunner& installers,
                                             const NpmJob& job, InstallLock& folder) {
  out.emit_step(job.reinstall ? "Reinstalling npm dependencies: npm ci replaces node_modules and runs package "
                                "install scripts; do not modify the checkout concurrently"
                              : "Installing npm dependencies; npm ci runs package install scripts; do not modify "
                                "the checkout concurrently");
  const std::vector<std::string> args = {"--no-config", "--no-hooks", "exec", job.node_entry, job.npm_entry, "--",
                                         "npm",         "ci",         "--prefix", ".", "--prefer-offline",
                                         "--no-audit",  "--no-fund"};
  auto workspace = check_npm_workspace(job.dir);
  if (!workspace) return std::unexpected(workspace.error());
  TAVREL_TRY_VOID(check_node_modules_safety(runner, job.root, job.dir, job.key_files, *workspace));
  if (marker_holds_key(job.marker, job.key)) {
    std::error_code ec;
    if (!fs::remove(job.marker, ec) || ec) return std::unexpected(incomplete("cannot invalidate npm dependency cache"));
  }
  if (!job.marker.has_parent_path()) return std::unexpected(incomplete("invalid dependency cache"));
  const fs::path state = job.marker.parent_path();
  installers.on_installer_started([&folder](std::uint32_t group) { folder.record(group); });
  auto failed = installers.run_installer("mise", args, job.dir, state, job.proxy_pairs);
  installers.on_installer_started({});
  if (failed) {
    for (const std::string& line : failed->tail) out.emit_step("npm output: " + line);
    CommandError error = installer_failure("npm ci failed", *failed);
    error.message += "; node_modules may have changed";
    return std::unexpected(std::move(error));
  }
  auto after = check_npm_workspace(job.dir);
  if (!after) return std::unexpected(after.error());
  if (std::find(after->begin(), after->end(), job.dir / "node_modules") == after->end())
    return std::unexpected(incomplete("npm ci completed without a safe node_modules directory"));
  TAVREL_TRY_VOID(check_node_modules_safety(runner, job.root, job.dir, job.key_files, *after));
  return write_dependency_marker(job.marker, job.key);
}

}  // namespace

bool is_skipped_workspace_name(std::string_view name) {
  if (name.starts_with("node_modules")) return true;
  static constexpr std::string_view kNames[] = {".git",   ".next",  ".nuxt",       ".venv",      "venv",
                                                ".turbo", ".cache", ".svelte-kit", "__pycache__"};
  for (std::string_view n : kNames)
    if (name == n) return true;
  return false;
}

bool node_modules_complete(const fs::path& dir) {
  const auto folder = file_identity(dir / "node_modules");
  if (!folder || folder->kind != FileKind::kDirectory) return false;
  const auto lock = file_identity(dir / "node_modules" / ".package-lock.json");
  return lock && lock->kind != FileKind::kDirectory && lock->kind != FileKind::kLink;
}

CommandError npm_reinstall_refusal() {
  return with_error_data(
      with_next_hint(new_command_error(exit_code::kRefused,
                                       "node_modules already exists or dependencies changed; npm ci would delete it"),
                     "repeat the same --target site --run command with --reinstall-deps; npm ci deletes node_modules"),
      nlohmann::json{{"state", "dependencies_reinstall_required"},
                     {"replaces", "node_modules"},
                     {"runs_scripts", true},
                     {"actions", {"reinstall"}}});
}

std::expected<std::vector<fs::path>, CommandError> check_npm_workspace(const fs::path& dir) {
  std::vector<fs::path> stack{dir};
  std::vector<fs::path> found;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(incomplete("cannot inspect npm workspace"));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(incomplete("cannot inspect npm workspace"));
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      const auto status = link_status(*it, ec);
      if (ec) return std::unexpected(incomplete("cannot inspect npm workspace"));
      // Windows' junctions and links look like what they point at to the status.
      if (status.type() == fs::file_type::symlink || is_link_or_junction(path)) {
        if (name == "node_modules")
          return std::unexpected(
              incomplete("npm workspace contains a symlink (node_modules); refusing dependency installation"));
        if (is_skipped_workspace_name(name)) continue;
        const std::string shown =
            lies_inside(dir, path) ? path.lexically_relative(dir).generic_string() : path.generic_string();
        return std::unexpected(
            incomplete("npm workspace contains a symlink (" + shown + "); refusing dependency installation"));
      }
      if (status.type() != fs::file_type::directory) continue;
      if (name == "node_modules") {
        found.push_back(path);
      } else if (!is_skipped_workspace_name(name)) {
        stack.push_back(path);
      }
    }
    if (ec) return std::unexpected(incomplete("cannot inspect npm workspace"));
  }
  return found;
}

std::expected<void, CommandError> install_npm_dependency(Output& out, CommandRunner& runner,
                                                         InstallerRunner& installers, const DependencyJob& request) {
  NpmJob job;
  job.root = request.root;
  job.dir = request.dir;
  job.reinstall = request.reinstall;
  if (request.dependency.npm_proxy) {
    if (std::holds_alternative<std::monostate>(request.context.npm_proxy))
      return std::unexpected(incomplete(
          "these npm dependencies install through the lab's npm proxy, which this run did not resolve; no command "
          "was run"));
    if (const auto* failed = std::get_if<NpmProxyFailed>(&request.context.npm_proxy))
      return std::unexpected(failed->error);
    job.proxy_pairs = TAVREL_TRY(write_npm_proxy_config(std::get<NpmProxy>(request.context.npm_proxy), request.cache_root));
  }
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string>& toolchain = *request.context.toolchain;
  job.node_entry = TAVREL_TRY(select_toolchain_entry(toolchain, "node"));
  job.npm_entry = TAVREL_TRY(select_toolchain_entry(toolchain, "npm"));
  SourceListing listing = TAVREL_TRY(list_dependency_source(runner, request.root, request.dir,
                                                            last_listing_file(request.cache_root, request.dir)));
  std::vector<SourceFile>& key_files = listing.files;
  for (const fs::path& npmrc : {request.root / ".npmrc", request.dir / ".npmrc"}) {
    std::error_code ec;
    const auto status = link_status(npmrc, ec);
    if (ec && status.type() != fs::file_type::not_found)
      return std::unexpected(incomplete("cannot inspect npm configuration"));
    if (!fs::exists(status)) continue;
    const std::optional<FileIdentity> seen = file_identity(npmrc);
    if (!seen) return std::unexpected(incomplete("cannot inspect npm configuration"));
    // A folder, or any link or reparse point.
    if (seen->kind == FileKind::kDirectory || seen->kind == FileKind::kLink)
      return std::unexpected(incomplete("npm configuration is not a regular file"));
    key_files.push_back({npmrc.native(), *seen});
  }
  sort_dependency_files(key_files);
  auto has = [&](const char* name) {
    return std::binary_search(key_files.begin(), key_files.end(), SourceFile{(request.dir / name).native(), {}},
                              [](const SourceFile& a, const SourceFile& b) { return dependency_file_order(a.path, b.path); });
  };
  if (!has("package.json") || !has("package-lock.json"))
    return std::unexpected(incomplete("npm ci requires package.json and package-lock.json"));
  const std::vector<std::string> entries = {job.node_entry, job.npm_entry};
  const std::string node_version =
      TAVREL_TRY(cached_tool_version(request.cache_root, request.mise_data, request.root, entries, "node", installers));
  const std::string npm_version =
      TAVREL_TRY(cached_tool_version(request.cache_root, request.mise_data, request.root, entries, "npm", installers));
  std::vector<std::string> inputs;
  for (const std::string& entry : toolchain)
    if (entry.starts_with("node@")) inputs.push_back(entry);
  for (const std::string& entry : toolchain)
    if (entry.starts_with("npm@")) inputs.push_back(entry);
  inputs.push_back(node_version);
  inputs.push_back(npm_version);
  job.key = TAVREL_TRY(remembered_dependency_cache_key(request.cache_root, request.root, request.dependency, key_files,
                                                       inputs, listing.looked_at_ns));
  job.marker = request.cache_root / ("n-" + job.key.substr(0, 12));
  job.key_files = std::move(key_files);

  std::lock_guard folder_lock(path_lock(job.dir));
  // Another run, or an installer a killed run left, may be replacing node_modules right now.
  InstallLock folder = TAVREL_TRY(take_install_lock(job.root, job.dir, job.dir.lexically_relative(job.root).generic_string()));
  std::error_code ec;
  if (!job.reinstall && !fs::exists(link_status(job.marker, ec))) {
    // A run that selected more tools than node and npm keyed the same install on all of them.
    std::vector<std::string> second_inputs = toolchain;
    second_inputs.push_back(node_version);
    second_inputs.push_back(npm_version);
    const std::string second_key =
        TAVREL_TRY(dependency_cache_key(request.root, request.dependency, source_paths(job.key_files), second_inputs));
    const fs::path second_marker = request.cache_root / ("n-" + second_key.substr(0, 12));
    if (marker_holds_key(second_marker, second_key) && node_modules_complete(job.dir))
      TAVREL_TRY_VOID(write_dependency_marker(job.marker, job.key));
  }
  const NpmDecision decision = TAVREL_TRY(decide_npm_install(runner, job));
  if (decision == NpmDecision::kCurrent) {
    emit_dependency_step(out, "npm", "npm dependencies are current (cached)",
                         {{"state", "cached"}, {"elapsed_ms", elapsed_ms(started)}});
    return {};
  }
  std::lock_guard install_lock(npm_install_lock());
  return run_npm_ci(out, runner, installers, job, folder);
}

}  // namespace tavrel::dev_deps
