/*
 * Answers questions about a checkout by running git through the given runner, and derives an
 * environment id from the branch and the user. Exclusion first turns a file into the repository's
 * top folder plus a path relative to it, then asks whether Git ignores that path, and adds an
 * exclude line if not. Two kinds of caller are served: code about to write a secret gets an error
 * it must stop on, while the check over existing files turns problems into warnings. Nothing is
 * cached here, so each question runs git again.
 */
#include "cli/src/services/env_core/checkout.hpp"

#include <set>
#include <system_error>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/inside_folder.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "devkit/src/app_manifest/dev_recipe.hpp"
#include "devkit/src/kit/dev_environment_id.hpp"

namespace tavrel::lab {

namespace fs = std::filesystem;

// With a detached HEAD, git succeeds and prints the literal word "HEAD", so success alone does not
// mean there is a branch. The comparison relies on stdout_text having no trailing newline.
std::expected<std::string, CommandError> current_git_branch(CommandRunner& runner, const fs::path& root) {
  auto git = git_command(runner, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (git && git->success && !git->stdout_text.empty() && git->stdout_text != "HEAD") return git->stdout_text;
  return fail(with_next_hint(new_command_error(exit_code::kUsage, "no branch checked out (detached HEAD?)"),
                             "git switch <branch>, or pass --branch <name>"));
}

// Both folders are made canonical so that a checkout reached through a link still matches the path
// git reports. The file itself is resolved by text alone and need not exist. With top /r and
// folder /r/a, "../b/c.env" becomes /r/b/c.env and gives "b/c.env", while "../../x" becomes /x and
// gives none.
std::optional<std::pair<fs::path, std::string>> repo_relative_path(CommandRunner& runner, const fs::path& folder,
                                                                   const std::string& file) {
  auto shown = devkit::git_toplevel(runner, folder);
  if (!shown) return std::nullopt;
  std::error_code ec;
  const fs::path top = fs::canonical(*shown, ec);
  if (ec) return std::nullopt;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // The joined path is made lexically normal so that ".." cannot walk out unnoticed.
  const fs::path joined = (base / file).lexically_normal();
  auto t = top.begin();
  auto j = joined.begin();
  // Comparing whole path parts, not text prefixes, keeps /r2/x from passing as a path inside /r.
  // The end check comes first because joined may be shorter than top.
  for (; t != top.end(); ++t, ++j) {
    if (j == joined.end() || *t != *j) return std::nullopt;
  }
  fs::path rest;
  for (; j != joined.end(); ++j) rest /= *j;
  std::string text = rest.generic_string();
  // An empty rest means the path is the top folder itself, which names no file to exclude.
  if (text.empty()) return std::nullopt;
  return std::pair{top, text};
}

// The exit status carries the answer, and "--" keeps a file name starting with "-" from being read
// as an option.
bool git_ignores_path(CommandRunner& runner, const fs::path& folder, const std::string& file) {
  auto git = git_command(runner, folder, {"check-ignore", "-q", "--", file});
  return git && git->success;
}

// --error-unmatch makes git fail for a path missing from its index; without it, ls-files would
// succeed with empty output. A false can also mean git failed, so it is no proof that the file is
// untracked.
bool git_tracks_path(CommandRunner& runner, const fs::path& folder, const std::string& file) {
  auto git = git_command(runner, folder, {"ls-files", "--error-unmatch", "--", file});
  return git && git->success;
}

std::string tracked_secret_file_message(std::string_view file) {
  return "the repository tracks " + std::string(file) + ", a file tavrel writes secrets into: it is not written";
}

std::expected<void, CommandError> ensure_secret_file_untracked(CommandRunner& runner, const fs::path& root,
                                                               const std::string& file) {
  // Git is asked about the file itself and about the one a link on the way leads to: git tracks a
  // link `config -> settings` as a link and knows nothing beyond it, so it would call
  // config/app.env untracked while the file it names is the tracked settings/app.env.
  std::vector<std::string> asked{file};
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  // A link target is added just when it lies below root and differs from the path as given. With
  // config -> settings, config/app.env resolves to settings/app.env and both are asked about;
  // without a link the two are equal and git is asked once.
  if (auto real = resolve_inside(root, file); real && !ec) {
    const std::string relative = real->lexically_relative(base).generic_string();
    if (!relative.empty() && !relative.starts_with("..") && relative != fs::path(file).lexically_normal().generic_string())
      asked.push_back(relative);
  }
  for (const std::string& path : asked) {
    if (!git_tracks_path(runner, root, path)) continue;
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete, tracked_secret_file_message(path)),
                               "ask the repository to stop tracking " + path +
                                   " (git rm --cached, then .gitignore), then run it again"));
  }
  return {};
}

std::expected<void, CommandError> exclude_config_from_git(CommandRunner& runner, const fs::path& root,
                                                          const std::string& file) {
  // No relative path means there is no repository to keep the file out of, which counts as success
  // here, whereas exclude_secret_file warns about it.
  auto relative = repo_relative_path(runner, root, file);
  if (!relative) return {};
  if (git_ignores_path(runner, relative->first, relative->second)) return {};
  return ensure_git_excluded(runner, relative->first, relative->second);
}

bool exclude_secret_file(Output& out, CommandRunner& runner, const fs::path& root, const std::string& file) {
  // link_status does not follow a final link, so a dangling link still counts as present. Passing
  // ec keeps a failed lookup from throwing.
  std::error_code ec;
  // A file that is not written yet is handled by the run that writes it.
  if (!fs::exists(link_status(root / file, ec))) return false;
  // This comes before the ignore check because exclude rules have no effect on a file Git already
  // tracks; adding a line for it would change nothing.
  if (git_tracks_path(runner, root, file)) {
    out.emit_warning(tracked_secret_file_message(file));
    return true;
  }
  auto relative = repo_relative_path(runner, root, file);
  if (!relative) {
    out.emit_warning(file + " holds secrets and is not in a git repository: nothing excludes it from one");
    return true;
  }
  if (git_ignores_path(runner, relative->first, relative->second)) return false;
  auto excluded = ensure_git_excluded(runner, relative->first, relative->second);
  if (excluded) {
    out.emit_step_around("", file, " holds secrets: excluded from git (.git/info/exclude)");
  } else {
    out.emit_warning(file + " holds secrets and git does not ignore it: " + excluded.error().message);
  }
  return true;
}

void exclude_secret_files(Output& out, CommandRunner& runner, const fs::path& root, const devkit::DevFile& recipe) {
  std::vector<const devkit::Service*> services;
  // The pointers refer into recipe, which outlives the call, so no service is copied.
  for (const auto& [name, service] : recipe.services) services.push_back(&service);
  exclude_secret_files(out, runner, root, services);
}

void exclude_secret_files(Output& out, CommandRunner& runner, const fs::path& root,
                          const std::vector<const devkit::Service*>& services) {
  std::set<std::string> handled;
  for (const devkit::Service* service : services) {
    if (!service->config) continue;
    const std::string& file = service->config->file;
    if (handled.contains(file)) continue;
    // Services may share one configuration file, and recording it keeps its warning or step from
    // appearing twice. A missing or already ignored file is not recorded and may be checked again,
    // which prints nothing.
    if (exclude_secret_file(out, runner, root, file)) handled.insert(file);
  }
}

std::expected<std::string, CommandError> lab_user_name(PortalClient& client) {
  // A name in the session saves the request. Otherwise an answer without a text username, such as
  // a number, gives an empty string and not an error.
  if (client.session.username) return *client.session.username;
  auto me = TAVREL_TRY(send_portal_read(client, PortalRead::get("/api/me")));
  if (me.is_object()) {
    auto it = me.find("username");
    if (it != me.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

std::expected<std::string, CommandError> resolve_env_id(const std::optional<std::string>& id, CommandRunner& runner,
                                                        const fs::path& folder, PortalClient& client) {
  if (id) return *id;
  // The local lookups come before the user name, so a folder without a recipe or a detached HEAD
  // fails before a request is sent. An empty user name is not caught here but passed on to
  // dev_environment_id, whose refusal becomes a usage error.
  auto root = devkit::read_repo_devfile(runner, folder);
  if (!root) return fail(with_next_hint(std::move(root.error()), "pass the id: tavrel env ls"));
  auto branch = TAVREL_TRY(current_git_branch(runner, *root));
  auto user = TAVREL_TRY(lab_user_name(client));
  auto made = kit::dev_environment_id(user, branch);
  if (!made) return fail(exit_code::kUsage, made.error());
  return *made;
}

}  // namespace tavrel::lab
