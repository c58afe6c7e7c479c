/*
 * Shows where work can happen, lists local worktrees and removes one of them. The listing commands
 * build JSON first and hand it to emit_result together with a text form of the same data. Removal
 * resolves its argument against the same worktree list that `work ls` prints, takes the session
 * lock, refuses on local changes or unpushed commits unless forced, and then removes through the
 * clone helper, herdr or git, depending on how the worktree was made.
 */
#include "cli/src/work/work_listing.hpp"

#include <fmt/format.h>

#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_paths.hpp"
#include "cli/src/work/work_session.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing key, a null or another type prints as "-", so a worktree without a branch still gets a
// full line.
std::string text_or_dash(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? one_line(it->get_ref<const std::string&>()) : "-";
}

std::string os_name() { return kHostIsWindows ? "windows" : "linux"; }

// Accepts "mr-" followed by digits alone: "mr-12" passes, "mr-" and "mr-12-fix" do not.
// remove_worktree deletes branches of this form, so widening the test widens what gets deleted.
bool is_mr_branch(std::string_view branch) {
  return branch.starts_with("mr-") && branch.size() > 3 &&
         branch.find_first_not_of("0123456789", 3) == std::string_view::npos;
}

}  // namespace

// Builds the text from the finished JSON. `local`, its two worktree lists, its tools and `vms` are
// read with [] on a const object, so the caller must have set them all, even if empty.
std::string format_work_targets(const json& data) {
  const json& local = data["local"];
  std::vector<std::string> found;
  for (const char* tool : kTargetTools)
    if (member_or(local["tools"], tool, false)) found.push_back(tool);
  std::vector<std::string> lines{fmt::format("This machine ({}): {}", one_line(member_or(local, "os", "-")),
                                             fmt::join(found, ", "))};
  // A worktree can be in both lists. Paths already printed are skipped, and since the current
  // project's list is read first, its entry is the one shown.
  std::vector<std::string> printed;
  for (const char* list : {"project_worktrees", "worktrees"}) {
    for (const json& element : local[list]) {
      const std::string path = text_or_dash(element, "path");
      if (std::find(printed.begin(), printed.end(), path) != printed.end()) continue;
      printed.push_back(path);
      lines.push_back(fmt::format("  {}  {}", text_or_dash(element, "branch"), path));
    }
  }
  for (const json& vm : data["vms"]) {
    const std::string name = text_or_dash(vm, "name");
    // Stays when `inspection` is absent or not a string. "checked" lists the tools found,
    // "not_checked" prints the command that would check this VM, and other text is shown as it is
    // on one line.
    std::string detail = "unavailable";
    if (auto it = vm.find("inspection"); it != vm.end() && it->is_string()) {
      const std::string inspection = it->get<std::string>();
      if (inspection == "checked") {
        std::vector<std::string> tools;
        for (const char* tool : kTargetTools)
          if (vm.contains("system_tools") && member_or(vm["system_tools"], tool, false)) tools.push_back(tool);
        detail = fmt::format("system PATH: {}", fmt::join(tools, ", "));
      } else if (inspection == "not_checked") {
        detail = shown_command({"tavrel", "work", "targets", "--vm", name});
      } else {
        detail = one_line(inspection);
      }
    }
    lines.push_back(fmt::format("VM {} ({}): {}", name, text_or_dash(vm, "state"), detail));
  }
  if (data["vms"].empty()) lines.push_back("No local VM yet. Start one with tavrel vm up");
  lines.push_back("Development: tavrel dev --help   Agents: tavrel work session --help");
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Gathers VM records, programs on PATH, the worktrees under the home folder and those of the
// current checkout into one object, then prints it.
Outcome list_work_targets(VmContext& vms, const std::optional<std::string>& vm) {
  RunContext& ctx = vms.run;
  const fs::path root = TAVREL_TRY(vms.require_root());
  const std::vector<VmRecord> recorded = list_vm_records(root);
  // A name that matches no record ends the command before any VM is described.
  if (vm && std::none_of(recorded.begin(), recorded.end(), [&](const VmRecord& r) { return r.name == *vm; }))
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "Unknown local VM"), "tavrel work targets"));
  json vm_entries = json::array();
  // The requested name goes along with every record, so the result still holds all recorded VMs
  // when only one was asked for.
  for (const VmRecord& record : recorded) vm_entries.push_back(describe_vm_target(vms.hypervisor, root, vm, record));

  json tools = json::object();
  for (const char* tool : kTargetTools) tools[tool] = find_program_on_path(ctx.env, tool);
  const fs::path home = TAVREL_TRY(home_folder(ctx.env));
  json worktrees = json::array();
  for (const LocalWorktree& w : list_local_worktrees(ctx.services.runner, home))
    worktrees.push_back(local_worktree_json(w));

  const fs::path cwd = ctx.env.cwd();
  // no-agent-clone: the folder the person stands in, asked for its repository (git_place neutralises an agent's
  // checkout there)
  const auto top = run_git_output(ctx.services.runner, cwd, {"rev-parse", "--show-toplevel"});
  json project = json::array();
  // checkouts-ok: the worktrees of the checkout the person stands in, as git lists them
  for (const WorktreeEntry& entry : parse_worktree_list(ctx.services.runner, cwd)) {
    // A worktree without a branch gets null, which the text shows as "-". When git reports no top
    // level for the current folder, `current` is false.
    project.push_back({{"path", path_text(entry.path)},
                       {"branch", entry.branch ? json(*entry.branch) : json()},
                       {"current", top.has_value() && same_path(entry.path, fs::path(*top))}});
  }
  const json data{{"local", {{"os", os_name()}, {"tools", tools}, {"project_worktrees", project},
                             {"worktrees", worktrees}}},
                  {"vms", vm_entries}};
  return ctx.out.emit_result(data, format_work_targets(data));
}

// Both counts are needed for the sync column: 2 ahead and 1 behind print "+2 -1", anything less
// prints "no upstream". The column widths are minimums, so long names push the line wider and are
// not cut.
std::string format_local_worktree_block(const LocalWorktree& w) {
  const std::string sync = w.ahead && w.behind ? fmt::format("+{} -{}", *w.ahead, *w.behind) : "no upstream";
  return fmt::format("{:<14} {:<36} {:<12} {} changed\n  {}\n", one_line(w.repo), one_line(w.branch), sync,
                     w.changed, one_line(path_text(w.path)));
}

Outcome run_work_ls(RunContext& ctx) {
  const fs::path home = TAVREL_TRY(home_folder(ctx.env));
  json list = json::array();
  std::string text;
  for (const LocalWorktree& w : list_local_worktrees(ctx.services.runner, home)) {
    list.push_back(local_worktree_json(w));
    text += format_local_worktree_block(w);
  }
  // Replaces only the text; the JSON result still carries an empty `worktrees` array.
  if (list.empty()) text = "no worktrees under ~/src: tavrel work <target>\n";
  return ctx.out.emit_result(json{{"worktrees", list}}, text);
}

// Joining with an absolute argument yields that argument alone, so relative and absolute paths
// share one test. The tests are joined by "or", so a worktree that fits in several ways still
// counts once.
bool worktree_matches_argument(const LocalWorktree& w, const std::string& arg, const fs::path& cwd) {
  return same_path(w.path, cwd / fs::path(arg)) || w.branch == arg || path_text(w.path.filename()) == arg ||
         w.repo + "/" + w.branch == arg;
}

// Either key may hold the folder; entries that are not objects, or hold no string there, do not
// match.
bool herdr_entry_matches_worktree(const json& entry, const LocalWorktree& w) {
  if (!entry.is_object()) return false;
  for (const char* key : {"path", "cwd"}) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string() && same_path(fs::path(it->get<std::string>()), w.path)) return true;
  }
  return false;
}

// Exactly one match is required, because the result is used for removal. With the branch "main"
// checked out in two repositories, "main" is refused with both paths, while "repo/main" can tell
// them apart. The pointers refer into the caller's vector; the result is a copy.
std::expected<LocalWorktree, CommandError> resolve_worktree_argument(
    const std::vector<LocalWorktree>& worktrees, const std::string& arg, const fs::path& cwd) {
  std::vector<const LocalWorktree*> matches;
  for (const LocalWorktree& w : worktrees)
    if (worktree_matches_argument(w, arg, cwd)) matches.push_back(&w);
  if (matches.empty())
    return fail(with_next_hint(new_command_error(exit_code::kUsage, fmt::format("no worktree {} under ~/src", arg)),
                               "tavrel work ls --json"));
  if (matches.size() > 1) {
    std::vector<std::string> paths;
    for (const LocalWorktree* w : matches) paths.push_back(path_text(w->path));
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage, fmt::format("{} is ambiguous: {}", arg, fmt::join(paths, ", "))),
        "give the repo and branch (repo/branch) or the path"));
  }
  return *matches.front();
}

// Order matters: resolve, lock, check, remove, prune, then delete the branch. A failed removal
// returns before the last two steps, so the branch is still there for another try.
Outcome remove_worktree(RunContext& ctx, const std::string& arg, bool force) {
  CommandRunner& runner = ctx.services.runner;
  const fs::path home = TAVREL_TRY(home_folder(ctx.env));
  const WorkspaceContext context = build_herdr_environment(ctx.env, false);
  const auto worktrees = list_local_worktrees(runner, home);
  const LocalWorktree w = TAVREL_TRY(resolve_worktree_argument(worktrees, arg, fs::path(ctx.env.cwd())));
  // Held until the command ends, so no terminal session starts in a worktree being removed.
  const SessionLock lock = TAVREL_TRY(lock_work_session(ctx.env, w.path));
  const std::string path = path_text(w.path);
  // Tested before unpushed commits, so a worktree with both is reported as "dirty". The `code` in
  // the error data lets a caller tell the two refusals apart without reading the message.
  if (!force && w.changed > 0)
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kRefused,
                                         fmt::format("{} has {} file(s) with uncommitted changes", path, w.changed)),
                       "commit or stash them, or: " + shown_command({"tavrel", "work", "rm", arg, "--force"})),
        json{{"code", "dirty"}, {"worktree", local_worktree_json(w)}}));
  if (!force && w.unpushed > 0)
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kRefused,
                                         fmt::format("{} has {} commit(s) not pushed", path, w.unpushed)),
                       shown_command({"git", "-C", path, "push"}) + ", or: " +
                           shown_command({"tavrel", "work", "rm", arg, "--force"})),
        json{{"code", "unpushed"}, {"worktree", local_worktree_json(w)}}));

  // The git commands below run in the repository's folder, not in the worktree that is about to
  // disappear.
  const fs::path repo_dir = src_worktree_path(home, w.repo);
  std::string via = "git";
  // A clone of its own is the program's own making, neither herdr's nor in git's registry.
  const bool own_clone = is_own_clone_of(w.path, repo_dir);
  if (context.herdr && !own_clone) {
    // checkouts-ok: herdr's own record of the worktrees it made, which a clone of its own is not
    auto listed = run_herdr_session_command(runner, *context.herdr,
                                            {"worktree", "list", "--cwd", path_text(repo_dir)});
    // The empty error stands in when the command itself failed, so `listed` is not dereferenced
    // without a value.
    auto answer = listed ? records::parse_json_value(listed->stdout_text) : std::unexpected(records::RecordError{});
    if (listed && answer) {
      const JsonPredicate matches_worktree = [&w](const json& object) { return herdr_entry_matches_worktree(object, w); };
      // No id, an unreadable answer or a failed removal is not an error here: `via` stays "git"
      // and the git step below takes over.
      if (auto id = find_json_key(*answer, matches_worktree, {"workspace_id", "id"})) {
        std::vector<std::string> args{"worktree", "remove", "--workspace", *id};  // checkouts-ok: herdr's
        // herdr gets --force only when the user gave it, so its own refusal is not overridden
        // silently.
        if (force) args.push_back("--force");
        auto removed = run_herdr_session_command(runner, *context.herdr, args);
        if (removed && removed->success) via = "herdr";
      }
    }
  }
  // Three cases follow: a clone is deleted by its helper, a folder that still exists goes through
  // git, and one already gone, as after herdr removed it, needs nothing more.
  std::error_code ec;
  if (own_clone) {
    if (!remove_work_checkout(runner, repo_dir, w.path, force))
      return fail(exit_code::kUnexpected, "removing " + path + ": the clone could not be removed whole");
    via = "clone";
  } else if (fs::exists(link_status(w.path, ec))) {
    // checkouts-ok: a registered worktree, git's own words kept in the failure
    std::vector<std::string> args{"worktree", "remove"};
    if (force) args.push_back("--force");
    args.push_back(path);
    // shared-clone: git's registry of the shared clone's worktrees
    auto run = run_git_capture(runner, repo_dir, "git", args);
    if (!run || !run->success)
      return fail(with_next_hint(git_failure_error("removing " + path, run),
                                 "check `git worktree list` in the repository"));
    // Set again because herdr may have reported success and left the folder, in which case git did
    // the removal.
    via = "git";
  }
  // shared-clone: the project's clone
  (void)git_succeeds(runner, repo_dir, {"worktree", "prune"});  // checkouts-ok: git's registry tidied
  // Must come after the removal, since git refuses to delete a branch that is checked out in a
  // worktree. -D also drops a branch that is not merged. If the deletion fails, the command still
  // succeeds and reports the branch as kept.
  bool branch_deleted = false;
  // shared-clone: the branch goes from the project's clone
  if (is_mr_branch(w.branch)) branch_deleted = git_succeeds(runner, repo_dir, {"branch", "-D", w.branch});
  const json data{{"removed", path}, {"branch", w.branch}, {"branch_deleted", branch_deleted}, {"via", via}};
  const std::string text = branch_deleted ? fmt::format("removed {} (and branch {})\n", one_line(path), one_line(w.branch))
                                          : fmt::format("removed {} (branch {} kept)\n", one_line(path), one_line(w.branch));
  return ctx.out.emit_result(data, text);
}

}  // namespace tavrel
