#include "cli/src/work/work_checkout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/http/http_status.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/work/work_labels.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_paths.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::string> smallest_issue_branch(const std::vector<std::string>& names,
                                                 std::uint64_t iid) {
  const std::string number = std::to_string(iid);
  std::optional<std::string> best;
  for (const std::string& name : names) {
    if (name == "HEAD") continue;
    if (name != number && !name.starts_with(number + "-")) continue;
    if (!best || name < *best) best = name;
  }
  return best;
}

// A first clone is made here and renamed into place once whole, so that a clone cut short never
// leaves a checkout behind: a hidden sibling that no repository and no worktree folder is named.
fs::path clone_staging_path(const fs::path& repo_dir) {
  return repo_dir.parent_path() / ("." + repo_dir.filename().string() + ".cloning");
}

CommandError leftover_error(const fs::path& folder, std::string_view detail) {
  return with_next_hint(
      new_command_error(exit_code::kRefused, fmt::format("{} {}", path_text(folder), detail)),
      fmt::format("remove {} (once no other run is cloning), then run the same command again",
                  path_text(folder)));
}

// What a clone cut short in place (as older versions of this program cloned) leaves behind: a .git whose HEAD has no commit,
// without a local branch and with nothing else beside it.
bool is_cut_short_clone(CommandRunner& runner, const fs::path& repo_dir) {
  // shared-clone: the project's clone
  if (git_succeeds(runner, repo_dir, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"})) return false;
  auto heads = run_git_output(runner, repo_dir, {"for-each-ref", "--count=1", "refs/heads"});
  if (!heads || !heads->empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(repo_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != ".git") return false;
  return !ec;
}

std::expected<void, CommandError> clone_into_place(CommandRunner& runner, Output& out, const fs::path& home,
                                                   const WorkProject& project) {
  const fs::path& repo_dir = project.repo_dir;
  const std::string url = fmt::format("https://{}/{}.git", *project.host, *project.project);
  // git would keep a user or password of the address in the clone's configuration, after showing
  // it on its command line: the clone goes with the person's credential helper alone.
  if (remote_address_credentials(url))
    return fail(exit_code::kUsage,
                "name the GitLab host alone: the clone's address " + url_user_info_masked(url) + " holds a user or password");
  std::error_code ec;
  if (fs::exists(link_status(repo_dir, ec))) {
    // An empty folder is taken over; anything else is the person's.
    if (!fs::is_directory(link_status(repo_dir, ec)) || !fs::is_empty(repo_dir, ec) || ec ||
        !fs::remove(repo_dir, ec))
      return fail(with_next_hint(
          new_command_error(exit_code::kRefused,
                            fmt::format("{} is there but is not a git checkout", path_text(repo_dir))),
          "move it away, then run the same command again"));
  }
  out.emit_step(fmt::format("cloning {} into {}", *project.project, path_text(repo_dir)));
  const fs::path src = home / "src";
  fs::create_directories(src, ec);
  if (ec) return fail(exit_code::kUnexpected, fmt::format("{}: {}", path_text(src), ec.message()));
  const fs::path staging = clone_staging_path(repo_dir);
  // Made only when absent: one that is there was left by a clone cut short, or is in use by a
  // clone running now.
  if (!fs::create_directory(staging, ec)) {
    if (ec) return fail(exit_code::kUnexpected, fmt::format("{}: {}", path_text(staging), ec.message()));
    return fail(leftover_error(staging, "is left by a clone that was cut short (or one still running)"));
  }
  // no-agent-clone: a clone made afresh in a staging folder
  auto run = run_git_capture(runner, std::nullopt, "git", {"clone", "--quiet", url, path_text(staging)});
  if (!run || !run->success) {
    remove_tree(staging, ec);
    CommandError failure = git_failure_error(fmt::format("git clone {}", url), run);
    if (failure.code == exit_code::kUnavailable) return fail(std::move(failure));  // stalled: the line, not the rights
    return fail(with_next_hint(std::move(failure),
                               "connect GitLab in the portal (/gitlab) and check the path, then run it again"));
  }
  fs::rename(staging, repo_dir, ec);
  if (ec) {
    std::error_code ignored;
    remove_tree(staging, ignored);
    return fail(exit_code::kUnexpected,
                fmt::format("{} -> {}: {}", path_text(staging), path_text(repo_dir), ec.message()));
  }
  return {};
}

}  // namespace

std::vector<fs::path> clone_git_links(const fs::path& shared) {
  std::vector<fs::path> found;
  const fs::path git = shared / ".git";
  if (!is_real_directory(git)) return found;
#if defined(_WIN32)
  // Each folder on its own: one that cannot be listed is named and the walk goes on past it.
  std::vector<fs::path> pending{git};
  while (!pending.empty() && found.size() < kCloneLinksListed) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end && found.size() < kCloneLinksListed; it.increment(ec)) {
      std::error_code kind_ec;
      const auto status = link_status(*it, kind_ec);
      const bool link = is_link(status), folder_below = fs::is_directory(status);
      if (link) found.push_back(it->path());
      // The objects are only ever read, and each is checked against its id.
      else if (folder_below && !(folder == git && it->path().filename() == "objects")) pending.push_back(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory && found.size() < kCloneLinksListed) found.push_back(folder);
  }
#else
  // A clone with hundreds of worktrees holds hundreds of folders and thousands of entries there:
  // each folder is listed through its descriptor, the types read from the listing itself, and a
  // path made only for what is found. Each folder on its own: one that cannot be listed (or is a
  // link by the time it is opened) is named and the walk goes on past it.
  const std::string top = git.string();
  std::vector<std::string> pending{top};
  while (!pending.empty() && found.size() < kCloneLinksListed) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (listing == nullptr) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      if (error != ENOENT) found.emplace_back(folder);
      continue;
    }
    const bool at_top = folder.size() == top.size();
    errno = 0;
    while (found.size() < kCloneLinksListed) {
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0 && errno != ENOENT) found.emplace_back(folder);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_LNK) found.emplace_back(folder + "/" + entry->d_name);
      // The objects are only ever read, and each is checked against its id.
      else if (type == DT_DIR && !(at_top && name == "objects")) pending.push_back(folder + "/" + entry->d_name);
      errno = 0;
    }
    ::closedir(listing);
  }
#endif
  return found;
}

void sweep_clone_git_links(Output& out, const fs::path& shared, bool apply) {
  sweep_clone_git_links(out, shared, apply, clone_git_links(shared));
}

void sweep_clone_git_links(Output& out, const fs::path& shared, bool apply, std::vector<fs::path> listed) {
  // A listing holds a bounded number: the sweep lists again while the last listing was full or
  // a folder in it was made listable, and each entry went, so that none is left for the fetch.
  for (bool again = true, first = true; again; first = false) {
    const std::vector<fs::path> found = first ? std::move(listed) : clone_git_links(shared);
    again = apply && found.size() == kCloneLinksListed;
    for (const fs::path& entry : found) {
      std::error_code ec;
      const auto status = link_status(entry, ec);
      // Gone since it was listed, or a plain file now: nothing is left there to name or remove.
      if (!is_link(status) && !fs::is_directory(status)) continue;
      if (!is_link(status)) {
        // The loop's own folder, which its owner may pass through but not list: made listable.
        if (!apply) {
          out.emit_warning("a folder of the shared clone's git folder cannot be listed: " + path_text(entry) +
                           "; a real pass makes it listable and removes the links it holds");
          continue;
        }
        fs::permissions(entry, fs::perms::owner_all, fs::perm_options::add, ec);
        again = again || !ec;
        out.emit_warning(ec ? "a folder of the shared clone's git folder cannot be listed: " + path_text(entry) + ": " +
                                  ec.message()
                            : "made a folder of the shared clone's git folder listable again: " + path_text(entry));
        if (ec) return;
        continue;
      }
      const fs::path target = fs::read_symlink(entry, ec);
      const std::string named = path_text(entry) + (ec ? std::string() : " (to " + path_text(target) + ")");
      if (!apply) {
        out.emit_warning("a link is in the shared clone's git folder: " + named + "; a real pass removes it");
        continue;
      }
      remove_tree(entry, ec);
      if (ec) again = false;
      out.emit_warning(ec ? "a link in the shared clone's git folder could not be removed: " + named + ": " + ec.message()
                          : "removed a link from the shared clone's git folder: " + named);
    }
  }
}

std::expected<bool, CommandError> clone_repo_if_missing(CommandRunner& runner, Output& out,
                                                        const fs::path& home,
                                                        const WorkProject& project,
                                                        const WorkReference& reference) {
  std::error_code ec;
  bool cloned = false;
  if (!fs::exists(project.repo_dir / ".git", ec)) {
    if (!project.host || !project.project)
      return fail(with_next_hint(
          new_command_error(exit_code::kUsage,
                            "which GitLab? no host in the target, the workspace or ~/src"),
          "give the issue or merge request URL"));
    TAVREL_TRY_VOID(clone_into_place(runner, out, home, project));
    cloned = true;
  } else if (is_cut_short_clone(runner, project.repo_dir)) {
    return fail(leftover_error(project.repo_dir, "holds no commit and no files: a clone that was cut short?"));
  }
  // A link there takes git's next write (the fetch's reflog line first) wherever it leads, and a
  // folder that cannot be listed may hold one.
  if (const auto links = clone_git_links(project.repo_dir); !links.empty()) {
    const std::string first = path_text(links.front());
    std::error_code ec;
    const bool link = is_link(link_status(links.front(), ec));
    const std::string what = link ? "a link in its git folder: " + first + "; no git of this run writes through it"
                                  : "a folder in its git folder that cannot be listed: " + first +
                                        "; no git of this run writes where a link may hide";
    const std::string mend = link ? "remove the link (" + shown_command({"rm", first}) + ") and any other there"
                                  : "make it listable (" + shown_command({"chmod", "u+rwx", first}) + "), remove any link in it";
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete,
                                                 "the checkout " + path_text(project.repo_dir) + " holds " + what),
                               mend + ", then run the same command again"));
  }
  if (reference.project.find('/') != std::string::npos)
    TAVREL_TRY_VOID(check_checkout_origin(runner, project.repo_dir, reference.project, project.host));
  if (fetch_origin(runner, project.repo_dir, cloned) == FetchOutcome::kFailed)
    out.emit_warning("could not fetch origin: working from what is already here");
  return cloned;
}

std::expected<void, CommandError> check_checkout_origin(CommandRunner& runner,
                                                        const fs::path& checkout,
                                                        std::string_view project,
                                                        const std::optional<std::string>& host) {
  // shared-clone: the project's clone
  if (auto url = run_git_output(runner, checkout, {"remote", "get-url", "origin"})) {
    if (auto origin = repo_path_from_url(*url); origin && origin->second == project &&
                                                (!host || ascii_iequal(origin->first, *host)))
      return {};
  }
  return fail(with_next_hint(
      new_command_error(exit_code::kRefused,
                        fmt::format("checkout {} does not have the requested project as its origin",
                                    path_text(checkout))),
      "use the correct checkout; existing worktrees and agents were not touched"));
}

std::string default_branch_ref(CommandRunner& runner, const fs::path& checkout) {
  // shared-clone: the project's clone
  if (auto head = run_git_output(runner, checkout,
                                 {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}))
    return *head;
  for (const char* candidate : {"origin/main", "origin/master"})
    // shared-clone: the project's clone
    if (git_succeeds(runner, checkout, {"rev-parse", "--verify", "--quiet", candidate})) return candidate;
  return "HEAD";
}

bool ref_exists(CommandRunner& runner, const fs::path& folder, std::string_view branch) {
  // shared-clone: every caller's folder is the project's clone
  return git_succeeds(runner, folder,
                      {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(branch)});
}

bool remote_branch_exists(CommandRunner& runner, const fs::path& folder, std::string_view branch) {
  // shared-clone: every caller's folder is the project's clone
  return git_succeeds(runner, folder,
                      {"show-ref", "--verify", "--quiet", "refs/remotes/origin/" + std::string(branch)});
}

std::optional<std::string> find_issue_branch(CommandRunner& runner, const fs::path& folder,
                                             std::uint64_t iid) {
  // shared-clone: every caller's folder is the project's clone
  auto local = run_git_output(runner, folder, {"for-each-ref", "--format=%(refname:short)", "refs/heads"});
  if (auto found = smallest_issue_branch(lines_of(local.value_or("")), iid)) return found;
  // shared-clone: the same clone's remote branches
  auto remote = run_git_output(runner, folder,
                               {"for-each-ref", "--format=%(refname:short)", "refs/remotes/origin"});
  std::vector<std::string> names = lines_of(remote.value_or(""));
  for (std::string& name : names)
    if (name.starts_with("origin/")) name.erase(0, 7);
  return smallest_issue_branch(names, iid);
}

namespace {

// git's stored credential for the host, the one token every GitLab may get.
std::expected<std::string, CommandError> stored_gitlab_token(CommandRunner& runner, std::string_view host) {
  if (auto token = git_credential_token(runner, host); token && !token->empty()) return *token;
  return fail(with_next_hint(
      new_command_error(exit_code::kNotLoggedIn,
                        fmt::format("no GitLab token for {} (git credential gave none)", host)),
      "connect GitLab in the portal (/gitlab), then run the same command again"));
}

}  // namespace

std::expected<std::string, CommandError> person_gitlab_token(CommandRunner& runner, const Env& env,
                                                             std::string_view host) {
  if (auto token = env.get_nonempty("TAVREL_GITLAB_TOKEN")) return std::string(*token);
  return stored_gitlab_token(runner, host);
}

std::expected<std::string, CommandError> gitlab_token_for(CommandRunner& runner, const Env& env,
                                                          const std::optional<std::string>& lab_host,
                                                          std::string_view host) {
  const bool to_the_lab = env.get_nonempty("TAVREL_GITLAB_URL") || (lab_host && ascii_iequal(*lab_host, host));
  return to_the_lab ? person_gitlab_token(runner, env, host) : stored_gitlab_token(runner, host);
}

std::expected<nlohmann::json, CommandError> resolve_work_target(
    CommandRunner& runner, HttpClientFactory& http, const Env& env, const fs::path& config_dir,
    const std::optional<std::string>& lab_host, std::string_view host, std::string_view project,
    std::uint64_t iid) {
  // The whole path is one segment of the address: its "/" travel as %2F, a "%" in a typed
  // project is encoded, and a piece that is empty, "." or ".." (which would climb to another
  // address once GitLab's proxy decodes the path) is refused before the token is looked up.
  const std::string path = TAVREL_TRY(
      request_path("/api/v4/projects/{}/issues/" + std::to_string(iid), {{project, "GitLab project path", true, true}}));
  const std::string token = TAVREL_TRY(gitlab_token_for(runner, env, lab_host, host));
  const std::string url = gitlab_base_url(env, host) + path;

  const auto pem = config_dir.empty() ? std::nullopt : read_pinned_ca(config_dir);
  auto client = build_http_client(http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!client) return fail(exit_code::kUnexpected, client.error().text());
  const HttpRequest request = secret_request("GET", TAVREL_TRY(checked_gitlab_address(url)), Credential::bearer(token));
  auto answer = (*client)->send(request);
  if (!answer) return fail(portal_unreachable_error("GitLab", url, answer.error()));
  if (answer->status >= 200 && answer->status <= 299) {
    // An answer cut short is a failure of the line; a whole answer that does not parse is
    // null, so the caller finds no title in it.
    if (answer->body_error)
      return fail(exit_code::kUnavailable,
                  fmt::format("GitLab's answer for issue {}#{} cannot be read: {}", project, iid,
                              *answer->body_error));
    if (!is_valid_utf8(answer->body)) return nlohmann::json();
    auto body = answer_json(*answer);
    return body ? std::move(*body) : nlohmann::json();
  }
  const std::string status = fmt::format("{} {}", answer->status, http_reason_phrase(answer->status));
  return fail(with_next_hint(
      new_command_error(exit_code::kRefused,
                        fmt::format("GitLab answered {} for issue {}#{} (does it exist, and can "
                                    "your account read it?)",
                                    trim_ascii_space(status), project, iid)),
      "check the number and the project, or name the branch yourself: tavrel work <project> "
      "<branch>"));
}

std::expected<BranchChoice, CommandError> choose_work_branch(CommandRunner& runner,
                                                             const WorkProject& project,
                                                             const WorkReference& reference,
                                                             const std::string& default_base,
                                                             const BranchInputs& inputs) {
  const fs::path& checkout = project.repo_dir;
  if (const auto* branch = std::get_if<BranchRef>(&reference.kind)) {
    // As a full ref name first, which expands nothing (`--branch` alone would take `@{-1}` for
    // the previous branch); then as a branch, which refuses what a ref may be but a branch not
    // (`HEAD`, a leading "-").
    // shared-clone: the project's clone
    if (!git_succeeds(runner, checkout, {"check-ref-format", "refs/heads/" + branch->name}) ||
        // shared-clone: the project's clone
        !git_succeeds(runner, checkout, {"check-ref-format", "--branch", branch->name}))
      return fail(work_usage_error(new_command_error(
          exit_code::kUsage, fmt::format("{} is not a valid branch name", branch->name))));
    const bool exists = ref_exists(runner, checkout, branch->name) ||
                        remote_branch_exists(runner, checkout, branch->name);
    return BranchChoice{branch->name, exists ? std::nullopt : std::optional(default_base), {}};
  }
  if (const auto* mr = std::get_if<MergeRequestRef>(&reference.kind))
    return BranchChoice{"mr-" + std::to_string(mr->iid), std::nullopt, mr->iid};

  const std::uint64_t iid = std::get<IssueRef>(reference.kind).iid;
  if (auto found = find_issue_branch(runner, checkout, iid)) return BranchChoice{*found, {}, {}};
  if (!project.host || !project.project)
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage, "which GitLab? cannot read the issue's title"),
        "give the issue's URL"));
  std::optional<std::string> title = inputs.issue_title;
  if (!title) {
    const nlohmann::json issue = TAVREL_TRY(resolve_work_target(
        runner, inputs.http, inputs.env, inputs.config_dir, inputs.lab_host, *project.host, *project.project, iid));
    if (issue.is_object() && issue.contains("title") && issue["title"].is_string())
      title = issue["title"].get<std::string>();
  }
  if (!title)
    return fail(exit_code::kUnexpected,
                fmt::format("issue {}#{} has no title", *project.project, iid));
  return BranchChoice{make_issue_branch_name(iid, *title), default_base, {}};
}

std::expected<void, CommandError> prepare_work_branch(CommandRunner& runner, Output& out,
                                                      const WorkProject& project,
                                                      const BranchChoice& choice) {
  const fs::path& checkout = project.repo_dir;
  if (choice.merge_request &&
      !find_worktree_by_branch(list_work_checkouts(runner, checkout), choice.branch)) {
    const std::string what = fmt::format("fetching merge request !{}", *choice.merge_request);
    out.emit_step(what);
    // shared-clone: the project's clone
    auto run = run_git_capture(
        runner, checkout, "git",
        with_hooks_off({"fetch", "--quiet", "origin",
                        fmt::format("+merge-requests/{}/head:{}", *choice.merge_request, choice.branch)}));
    if (!run || !run->success)
      return fail(with_next_hint(git_failure_error(what, run),
                                 "check the number and that your GitLab account can read the project"));
  }
  if (!choice.base && !ref_exists(runner, checkout, choice.branch)) {
    // shared-clone: the project's clone
    if (!git_succeeds(runner, checkout,
                      {"branch", "--quiet", "--track", choice.branch, "origin/" + choice.branch}))
      return fail(exit_code::kUnexpected,
                  fmt::format("cannot make a local branch {} from origin/{}", choice.branch,
                              choice.branch));
  }
  return {};
}

}  // namespace tavrel
