#include "cli/src/work/worktree_archive.hpp"

#include <fmt/format.h>

#include <expected>
#include <system_error>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/private_folder.hpp"
#include "cli/src/work/work_checkout.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_paths.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string text_or(const json& entry, const char* key, const char* fallback) {
  if (entry.is_object()) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// mise's own folders for a scan: its installs and settings where its setting or the base folder
// of its kind puts them, read-only and named to it (its HOME in the sandbox is empty), and a cache
// and state of the scan's own in `scratch`, which go with it: mise writes nothing beside the
// agent's content that a later mise of the person's or the loop's would read. The tools' pins
// are trusted by name, as the person's state would trust them.
void add_mise_folders(RunRequest& request, const Env& env, const fs::path& tools, const fs::path& scratch) {
  const fs::path home(std::string(env.get_nonempty("HOME").value_or("")));
  auto folder = [&](const char* own, const char* base, const char* under_home) -> std::optional<fs::path> {
    if (auto set = env.get_nonempty(own)) return fs::path(std::string(*set));
    if (auto root = env.get_nonempty(base)) return fs::path(std::string(*root)) / "mise";
    if (home.empty()) return std::nullopt;
    return home / under_home / "mise";
  };
  for (auto [read, variable] : {std::pair{folder("MISE_DATA_DIR", "XDG_DATA_HOME", ".local/share"), "MISE_DATA_DIR"},
                                std::pair{folder("MISE_CONFIG_DIR", "XDG_CONFIG_HOME", ".config"), "MISE_CONFIG_DIR"}})
    if (read) {
      request.confined.reads.push_back(*read);
      request.env_set.emplace_back(variable, read->string());
    }
  request.confined.reads.push_back(tools);
  request.confined.writes.push_back(scratch);
  request.env_set.emplace_back("MISE_CACHE_DIR", (scratch / "cache").string());
  request.env_set.emplace_back("MISE_STATE_DIR", (scratch / "state").string());
  request.env_set.emplace_back("MISE_TRUSTED_CONFIG_PATHS", tools.string());
}

// The rules the scan goes by, as gitleaks words: the main checkout's configuration and ignored
// findings, the project's own, or gitleaks's defaults and none ignored where it has none. Never
// what gitleaks would find by itself: a `.gitleaks.toml` of the folder it scans and a
// `.gitleaksignore` of the folder it runs in, which are the agent's to write.
std::expected<std::vector<std::string>, std::string> scan_rules(RunRequest& request, const fs::path& repo_dir,
                                                                const HeldFolder& folder, const fs::path& scratch) {
  std::error_code ec;
  fs::path config = repo_dir / ".gitleaks.toml";
  if (!fs::is_regular_file(link_status(config, ec))) {
    config = scratch / "gitleaks.toml";
    if (const std::error_code failed = folder.create_file("gitleaks.toml", "[extend]\nuseDefault = true\n",
                                                          HeldMode::owner_only()))
      return std::unexpected("the scan's rules could not be written: " + held_failure_text(failed));
  }
  // A folder holding no ignore file ignores nothing.
  fs::path ignored = repo_dir / ".gitleaksignore";
  if (!fs::is_regular_file(link_status(ignored, ec))) ignored = scratch;
  request.confined.reads.push_back(config);
  request.confined.reads.push_back(ignored);
  return std::vector<std::string>{"--config", path_text(config), "--gitleaks-ignore-path", path_text(ignored)};
}

// gitleaks comes from the main checkout's tool pins, never from a mise configuration of the
// checkout being scanned: an agent writes that checkout, and mise runs what its files say.
// Its git runs there as the loop's own do: nothing the agent configured or nested runs.
std::expected<void, std::string> scan_unpushed(CommandRunner& runner, const Env& env, const fs::path& repo_dir,
                                               const AgentClone& clone) {
  const fs::path& worktree = clone.folder();
  std::error_code ec;
  const fs::path tools = repo_dir / "infra/check";
  const bool via_mise =
      fs::is_regular_file(link_status(tools / "mise.toml", ec)) && find_program_on_path(env, "mise");
  // mise installs a pinned tool that is missing before it runs it: code from outside.
  RunRequest request = outside_code_run();
  request.program = via_mise ? "mise" : "gitleaks";
  if (via_mise) request.args = {"exec", "-C", path_text(tools), "--", "gitleaks"};
  for (const char* arg : {"git", "--no-banner", "--redact", "--exit-code", "0", "--report-format",
                          "json", "--report-path", "-", "--log-opts=HEAD --not --remotes"})
    request.args.emplace_back(arg);
  // Where the loop's runs in an agent's checkout are confined, the scan reads the pins, mise's
  // installs and its rules beside the checkout it scans.
  const PrivateFolder scratch("tavrel-scan-");
  if (!scratch.folder()) return std::unexpected(std::string("no private folder for the scan"));
  const fs::path scratch_path = scratch.folder()->own_path(OwnFolder::kRunsPrivate);
  const auto rules = scan_rules(request, repo_dir, *scratch.folder(), scratch_path);
  if (!rules) return std::unexpected(rules.error());
  request.args.insert(request.args.end(), rules->begin(), rules->end());
  // Under mise, gitleaks runs in the tools' folder and is given the checkout to scan.
  request.args.push_back(via_mise ? path_text(worktree) : std::string("."));
  request.cwd = worktree;
  if (via_mise) add_mise_folders(request, env, tools, scratch_path);
  if (auto path = env.get_nonempty("PATH")) request.env_set.emplace_back("PATH", std::string(*path));
  for (auto& pair : agent_clone_git_env()) request.env_set.push_back(std::move(pair));
  const bool exists = via_mise || runner.has_program("gitleaks");
  const StartReason why;
  auto run = runner.run(request);
  if (!run) {
    if (!exists) return std::unexpected(std::string("gitleaks not found"));
    return std::unexpected("gitleaks could not run: " + why.text());
  }
  if (run->exit_code != 0) return std::unexpected(std::string("gitleaks failed"));
  auto report = records::parse_json_value(run->stdout_text);
  if (!report || !report->is_array()) return std::unexpected(std::string("gitleaks gave no readable report"));
  if (report->empty()) return {};
  auto descriptions = describe_secret_findings(*report);
  if (descriptions.size() > 5) descriptions.resize(5);
  return std::unexpected(fmt::format("gitleaks found {} secret(s), nothing was pushed: {}", report->size(),
                                     fmt::join(descriptions, "; ")));
}

// Steps 4 to 9: commit what is uncommitted, scan, push; the archive ref or the reason it failed.
std::expected<std::string, std::string> archive(CommandRunner& runner, const Env& env, const fs::path& repo_dir,
                                                const AgentClone& clone, const ArchiveIssue& issue,
                                                const ArchiveNotes& notes) {
  const std::string folder = path_text(clone.folder().filename());
  if (folder.empty()) return std::unexpected(std::string("no directory name"));
  auto status = clone.output(runner, {"status", "--porcelain"});
  if (!status) return std::unexpected(std::string("git status failed"));
  if (!status->empty()) {
    const std::string message = fmt::format("WIP: archived by the dispatcher (#{})", issue.iid);
    std::vector<std::string> commit;
    auto email = clone.output(runner, {"config", "user.email"});
    if (!email || email->empty())
      commit = {"-c", "user.name=tavrel-dispatcher", "-c", "user.email=" + notes.commit_email};
    commit.insert(commit.end(), {"commit", "--quiet", "-m", message});  // hooks-ok: through the AgentClone
    if (!clone.succeeds(runner, {"add", "-A"})) return std::unexpected(std::string("the WIP commit failed"));
    // Only what the index holds against HEAD decides: git's own "nothing to commit" would ask a
    // nested repository for its status.
    const auto staged = clone.run(runner, {"diff", "--cached", "--quiet", "--ignore-submodules=all"});
    if (!staged) return std::unexpected(std::string("the WIP commit failed"));
    if (!staged->success && !clone.succeeds(runner, std::move(commit)))
      return std::unexpected(std::string("the WIP commit failed"));
  }
  if (auto scanned = scan_unpushed(runner, env, repo_dir, clone); !scanned) return std::unexpected(scanned.error());
  auto head = clone.output(runner, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(std::string("git rev-parse failed"));
  return push_branch_with_bot(runner, clone, *head, "refs/heads/archive/" + folder, notes.push);
}

}  // namespace

std::vector<std::string> describe_secret_findings(const json& entries) {
  std::vector<std::string> out;
  if (!entries.is_array()) return out;
  for (const json& entry : entries)
    out.push_back(fmt::format("{} in {}", text_or(entry, "RuleID", "unknown rule"),
                              text_or(entry, "File", "unknown file")));
  return out;
}

void archive_worktree_wip(CommandRunner& runner, Output& out, const Env& env, const fs::path& repo_dir,
                          const fs::path& worktree, const ArchiveIssue& issue, ArchiveNotes& notes) {
  const std::string path = path_text(worktree);
  const AgentClone clone(worktree);
  const auto porcelain = clone.output(runner, {"status", "--porcelain"});
  const bool clean = porcelain && porcelain->empty();
  const auto head = clone.output(runner, {"symbolic-ref", "-q", "HEAD"});
  const auto commit = clone.output(runner, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  // A commit the shared clone lacks was made in the worktree, so it is not on origin either.
  const bool on_branch = issue.branch && head == "refs/heads/" + *issue.branch;
  const auto count = on_branch && commit && commit->find_first_not_of("0123456789abcdef") == std::string::npos
                         // shared-clone: counted against the loop's own remote branches
                         ? run_git_output(runner, repo_dir, {"rev-list", "--count", *commit, "--not", "--remotes"})
                         : std::nullopt;
  const bool nothing_unpushed = count && *count == "0";
  const std::optional<std::string>& branch = issue.branch;

  std::optional<std::string> archived;
  if (!clean || !nothing_unpushed) {
    auto ref = archive(runner, env, repo_dir, clone, issue, notes);
    if (!ref) {
      notes.kept.push_back("author worktree " + path);
      out.emit_warning(fmt::format("#{}: kept {}: not archived, {}", issue.iid, path, ref.error()));
      return;
    }
    archived = *ref;
  }
  // A clone of its own kept its branch to itself: it went with the clone.
  const bool own_clone = is_own_clone_of(worktree, repo_dir);
  if (!remove_work_checkout(runner, repo_dir, worktree, false)) {
    notes.kept.push_back("author worktree " + path);
    out.emit_warning(fmt::format("#{}: kept {}: git could not remove it", issue.iid, path));
    return;
  }
  notes.removed.push_back(archived ? fmt::format("author worktree {} (archived as {})", path, *archived)
                                   : "author worktree " + path);
  if (!branch || (own_clone && !ref_exists(runner, repo_dir, *branch))) return;
  // shared-clone: the branch goes from the loop's own clone
  if (archived && on_branch && git_succeeds(runner, repo_dir, {"branch", "-D", *branch})) {
    notes.removed.push_back("branch " + *branch);
    return;
  }
  if (issue.deletable_branch == *branch) {
    if (git_succeeds(runner, repo_dir, {"branch", "-d", *branch}))  // shared-clone: the loop's own
      notes.removed.push_back("branch " + *branch);
    else
      notes.kept.push_back(fmt::format("branch {} (git says it is not merged)", *branch));
  }
}

}  // namespace tavrel
