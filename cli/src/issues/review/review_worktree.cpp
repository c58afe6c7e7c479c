/*
 * Sets up git and glab so that a reviewer's reads from GitLab use that reviewer's own login and
 * never stop to prompt. build_reviewer_environment writes the glab config and returns the
 * NAME=value entries; fetch_with_reviewer_identity finds the config folder through those entries,
 * so they must be built first. The fetch passes its credential settings on the command line, while
 * configure_reviewer_worktree stores the same kind of helper in the worktree. Failures come back
 * as plain text.
 */
#include "cli/src/issues/review/review_worktree.hpp"

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

// One git step in `folder`; its failure as "git <args> failed: <git's error>".
std::expected<void, std::string> step_result(const std::optional<CapturedRun>& run, const std::vector<std::string>& args) {
  // A run that gave no result at all also fails, with nothing after "failed: ".
  if (run && run->success) return {};
  return std::unexpected("git " + join_texts(args, " ") + " failed: " + (run ? run->stderr_text : std::string()));
}

// One git step in the loop's own clone.
std::expected<void, std::string> reviewer_git_step(CommandRunner& runner, const std::filesystem::path& folder,
                                                   const std::vector<std::string>& args) {
  // shared-clone: the loop's own clone, which no agent writes
  return step_result(run_git_capture(runner, folder, "git", args), args);
}

}  // namespace

// A single-quoted shell word has no escapes, so each quote closes the word, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. Empty text gives '', still one word.
std::string single_quoted_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string reviewer_credential_helper(std::string_view host, const std::filesystem::path& glab_dir) {
  // The leading "!" makes git run the rest as a shell command, to which it appends the operation,
  // such as get. The unset comes first so that inherited values of those variables do not reach
  // glab.
  std::string helper = "!unset";
  for (const std::string_view name : kReviewerBlankedVars) helper += " " + std::string(name);
  return helper + "; GLAB_CONFIG_DIR=" + single_quoted_word(glab_dir.string()) + " GITLAB_HOST=" +
         single_quoted_word(host) + " GIT_TERMINAL_PROMPT=0 glab auth git-credential";
}

// The alias is used for codex alone: with one the result has three words, without it one. An
// unknown kind gets no arguments.
std::vector<std::string> reviewer_launch_args(std::string_view kind, const std::optional<std::string>& alias) {
  if (kind == "claude" || kind == "agy") return {"--dangerously-skip-permissions"};
  if (kind != "codex") return {};
  std::vector<std::string> args = {"--dangerously-bypass-approvals-and-sandbox"};
  if (alias) args.insert(args.end(), {"--model", *alias});
  return args;
}

std::expected<std::vector<std::string>, std::string> build_reviewer_environment(const Env& env, std::string_view project,
                                                                              std::uint64_t iid, std::string_view slot,
                                                                              std::string_view host,
                                                                              std::string_view gitlab_url,
                                                                              const BotIdentity& credentials) {
  const auto dir = resolve_reviewer_bot_path(env, project, iid, slot);
  if (!dir) return std::unexpected(dir.error().message);
  // The config is written before the entries that point to it are returned, so a caller holding
  // entries has a written config.
  if (auto written = write_reviewer_glab_config(*dir, host, gitlab_url, credentials); !written)
    return std::unexpected(written.error().message);
  std::vector<std::string> entries = {std::string(kGlabDirEntry) + (*dir / "glab").string(),
                                      "GITLAB_HOST=" + std::string(host), "GIT_TERMINAL_PROMPT=0"};
  // An entry can only assign, so these variables are set to empty here, whereas the fetch and the
  // credential helper remove them.
  for (const std::string_view name : kReviewerBlankedVars) entries.push_back(std::string(name) + "=");
  for (std::string& entry : build_agent_build_env(env)) entries.push_back(std::move(entry));
  return entries;
}

std::expected<void, std::string> fetch_with_reviewer_identity(CommandRunner& runner, const Env& env,
                                                              const std::filesystem::path& clone, std::string_view host,
                                                              const std::vector<std::string>& entries) {
  std::optional<std::string> glab_dir;
  // The folder travels inside the entry list, and the first entry with the prefix is taken.
  // Without one the fetch stops before git is started.
  for (const std::string& entry : entries)
    if (entry.starts_with(kGlabDirEntry)) {
      glab_dir = entry.substr(kGlabDirEntry.size());
      break;
    }
  if (!glab_dir) return std::unexpected(std::string("the reviewer's glab config directory is missing"));
  // The reviewer writes glab's own folder: the loop's glab reads the copy beside it that only the
  // loop writes.
  glab_dir = (std::filesystem::path(*glab_dir).parent_path() / kLoopGlabFolder).string();
  // Git consults a helper under this key only for https addresses on this host.
  const std::string scoped = "credential.https://" + std::string(host) + ".helper";
  RunRequest request;
  // shared-clone: the fetch into the loop's own clone
  request.program = "git";
  // Git variables of the surrounding process are cleared before the request gets its own, so they
  // cannot redirect the fetch.
  clear_git_env(request);
  for (const std::string_view name : kReviewerBlankedVars) request.env_remove.emplace_back(name);
  // Order matters: an empty helper value makes git forget the helpers collected so far, from
  // config files too. The general and the host's list are emptied first, then the reviewer's
  // helper is added as the only one left. Pointing the hooks path at /dev/null keeps the clone's
  // hooks from running.
  request.args = {"-c", "core.hooksPath=/dev/null", "-c", "credential.helper=", "-c", "core.askPass=", "-c", scoped + "=",
                  "-c", scoped + "=" + reviewer_credential_helper(host, *glab_dir),
                  "fetch", "--quiet", "--prune", "origin"};
  request.cwd = clone;
  // Prompts are off because nobody is there to answer: a missing login must fail, not hang.
  request.env_set = {{"GLAB_CONFIG_DIR", *glab_dir}, {"GITLAB_HOST", std::string(host)}, {"GIT_TERMINAL_PROMPT", "0"}};
  if (const auto path = env.get("PATH")) request.env_set.emplace_back("PATH", std::string(*path));
  request.time_limit = git_transfer_limit();
  const auto run = runner.run(request);
  // No result and a non-zero exit give the same fixed message, without git's own error text.
  if (!run || run->exit_code != 0)
    return std::unexpected(std::string(
        "fetching the review commit with the reviewer's identity failed non-interactively; check that this reviewer can "
        "read the repository"));
  return {};
}

std::expected<void, std::string> configure_reviewer_worktree(CommandRunner& runner, const std::filesystem::path& clone,
                                                             const AgentClone& worktree, std::string_view host,
                                                             const BotIdentity& credentials,
                                                             const std::filesystem::path& glab_dir) {
  // Git reads a worktree's own config file only with this extension on, so it is set in the clone
  // before the worktree is configured.
  if (auto step = reviewer_git_step(runner, clone, {"config", "extensions.worktreeConfig", "true"}); !step) return step;
  // The steps below run in list order: the empty value replaces whatever this key held and resets
  // inherited helpers, and the add then puts the reviewer's helper after it. Adding first would
  // let the replacement wipe it out. The push address "no-push" changes where a push to origin
  // goes and leaves fetches as they are.
  const std::string scoped = "credential.https://" + std::string(host) + ".helper";
  // --replace-all before --add keeps exactly one reviewer helper however often this runs. Each
  // round does it again while the reviewer's sandbox lives: the file is written as it stands.
  const std::vector<CloneConfigStep> steps = {
      {{"user.name", credentials.username}, true},
      {{"user.email", credentials.email}, true},
      {{"--replace-all", "credential.helper", ""}, true},
      {{"--replace-all", "core.askPass", ""}, true},
      {{"--replace-all", scoped, ""}, true},
      {{"--add", scoped, reviewer_credential_helper(host, glab_dir)}, true},
      {{"remote.origin.pushurl", "no-push"}, true},
  };
  return worktree.configure(runner, steps);
}

}  // namespace tavrel
