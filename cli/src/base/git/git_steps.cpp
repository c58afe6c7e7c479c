#include "cli/src/base/git/git_steps.hpp"

#include <functional>

#include <fmt/format.h>

#include "cli/src/base/git/credential_request.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// Why git gave no run in `folder`: a missing folder by its name, else the system's reason.
std::string git_start_failure(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "there is no folder " + folder.string();
  const std::string reason = last_start_failure();
  return "git could not start: " + (reason.empty() ? std::string(kNoStartReason) : reason);
}

}  // namespace

CommandError git_failure_error(std::string_view what, const std::optional<CapturedRun>& run) {
  if (run && git_transfer_stalled(run->stderr_text)) return git_stall_error(what, run->stderr_text);
  const std::string detail = run ? run->stderr_text : std::string("git is not installed");
  return new_command_error(exit_code::kUnexpected, fmt::format("{}: {}", what, detail));
}

CommandError git_stall_error(std::string_view what, std::string_view stderr_text) {
  // Git's line that names the stall; the lines around it only say what was left undone.
  std::string_view line = stderr_text;
  if (const auto at = stderr_text.find("Operation too slow"); at != std::string_view::npos) {
    const auto start = stderr_text.rfind('\n', at);
    line = stderr_text.substr(start == std::string_view::npos ? 0 : start + 1);
    line = line.substr(0, line.find('\n'));
  }
  return with_next_hint(new_command_error(exit_code::kUnavailable,
                                          fmt::format("{} stalled: the remote sent nothing for a while ({})", what,
                                                      trim_ascii_space(line))),
                        "check the network and the remote, then run the same command again");
}

std::expected<void, CommandError> run_git_checked(CommandRunner& runner, const fs::path& folder,
                                                  const std::vector<std::string>& args) {
  auto run = run_git_capture(runner, folder, "git", args);
  if (run && run->success) return {};
  return fail(git_failure_error(fmt::format("git {}", fmt::join(args, " ")), run));
}

std::optional<std::pair<std::string, std::string>> repo_path_from_url(std::string_view url) {
  std::string_view text = trim_ascii_space(url);
  char separator = ':';
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    text.remove_prefix(scheme + 3);
    separator = '/';
  }
  const auto split = text.find(separator);
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, split);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view path = text.substr(split + 1);
  // Slashes first, then every trailing ".git", then slashes that the suffix uncovered.
  auto trim_slashes = [](std::string_view& p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    p = trim_trailing_slashes(p);
  };
  trim_slashes(path);
  while (path.ends_with(".git")) {
    path.remove_suffix(4);
    trim_slashes(path);
  }
  if (path.empty()) return std::nullopt;
  return std::pair{std::string(host), std::string(path)};
}

std::expected<std::string, CommandError> project_from_origin(CommandRunner& runner,
                                                             const fs::path& folder) {
  if (auto url = run_git_output(runner, folder, {"remote", "get-url", "origin"})) {
    if (auto pair = repo_path_from_url(*url)) return pair->second;
  }
  return fail(with_next_hint(
      new_command_error(exit_code::kUsage, "this directory is not a checkout with a GitLab origin"),
      "run it in a worktree, or pass --project <group/project>"));
}

std::optional<std::string> git_credential_token(CommandRunner& runner, std::string_view host) {
  RunRequest request;
  request.program = "git";
  clear_git_env(request);
  request.args = {"credential", "fill"};
  request.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
  const auto asked = credential_lines({{"protocol", "https"}, {"host", host}});
  if (!asked) return std::nullopt;
  request.stdin_bytes = *asked + "\n";
  auto run = runner.run(request);
  if (!run || run->exit_code != 0) return std::nullopt;
  return CredentialRequest::read(run->stdout_text).first("password");
}

std::optional<std::string> https_credential_scope(std::string_view url) {
  url = trim_ascii_space(url);
  constexpr std::string_view kScheme = "https://";
  if (!ascii_istarts_with(url, kScheme)) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  // The scope becomes part of a configuration key: anything but a host name, an address and a
  // port could end the key early and give the helper to another address.
  for (const char c : authority)
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') return std::nullopt;
  return "https://" + ascii_lower(authority);
}

FetchOutcome fetch_origin(CommandRunner& runner, const fs::path& checkout, bool offline) {
  if (offline) return FetchOutcome::kNotTried;
  auto run = run_git_capture(runner, checkout, "git", with_hooks_off({"fetch", "--quiet", "--prune", "origin"}));
  return run && run->success ? FetchOutcome::kFetched : FetchOutcome::kFailed;
}

namespace {

std::string first_word(std::string_view text) {
  text = trim_ascii_space(text);
  const auto end = text.find_first_of(" \t\r\n");
  return std::string(text.substr(0, end));
}

// One checkout's git: a plain path's, or an agent's through `AgentClone`.
using GitIn = std::function<std::optional<CapturedRun>(std::vector<std::string>,
                                                       const std::vector<std::pair<std::string, std::string>>&)>;

GitIn git_in_folder(CommandRunner& runner, const fs::path& folder) {
  return [&runner, folder](std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env) {
    return run_git_capture(runner, folder, "git", args, env);
  };
}

GitIn git_in_clone(CommandRunner& runner, const AgentClone& clone) {
  return [&runner, &clone](std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env) {
    return clone.run(runner, std::move(args), env);
  };
}

// The bot's credentials for one git run: every configured helper cleared, then one that answers
// from the child's environment, given to origin's own https address alone, so the token never
// shows on a command line or in Git's configuration, and plain http, another host (a redirect
// too) or ssh never get it. The environment holds the token only beside that helper: git hands
// its environment on to every program it starts (ssh for an ssh origin among them). The
// checkout's hooks, which would run beside the token, are off.
struct BotCredentials {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

BotCredentials bot_credentials(const GitIn& git, bool push, const PushSettings& settings) {
  const std::string helper =
      "!f() { test \"$1\" = get && printf 'username=%s\\npassword=%s\\n' \"$TAVREL_PUSH_USER\" "
      "\"$TAVREL_PUSH_TOKEN\"; }; f";
  BotCredentials out{with_hooks_off({"-c", "credential.helper="}), {}};
  std::vector<std::string> url_args = {"remote", "get-url"};
  if (push) url_args.push_back("--push");
  url_args.push_back("origin");
  const auto run = git(url_args, {});
  const auto url = run && run->success ? std::optional<std::string>(run->stdout_text) : std::nullopt;
  // The helper prints the name and the token as lines of its answer: one holding a line break
  // would add lines of its own, so such a pair is offered to no origin.
  const bool answerable = credential_lines({{"username", settings.user}, {"password", settings.token}}).has_value();
  if (const auto scope = url && answerable ? https_credential_scope(*url) : std::nullopt) {
    out.args.insert(out.args.end(), {"-c", "credential." + *scope + ".helper=" + helper});
    // choke-point-ok: git asks the helper above for it only for origin's https scope
    out.env = {{"TAVREL_PUSH_USER", settings.user}, {"TAVREL_PUSH_TOKEN", settings.token}};
  }
  return out;
}

// What origin holds at `ref`, asked as the bot: a private project answers no one else.
std::optional<std::string> remote_commit(const GitIn& git, std::string_view ref, const PushSettings& settings) {
  BotCredentials bot = bot_credentials(git, false, settings);
  bot.args.insert(bot.args.end(), {"ls-remote", "origin", std::string(ref)});
  auto run = git(bot.args, bot.env);
  if (!run || !run->success) return std::nullopt;
  return first_word(run->stdout_text);
}

std::expected<std::string, std::string> push_with_bot(const GitIn& git, std::string_view commit, std::string_view ref,
                                                      const PushSettings& settings) {
  if (remote_commit(git, ref, settings) == commit) return std::string(ref);
  BotCredentials bot = bot_credentials(git, true, settings);
  bot.args.insert(bot.args.end(), {"push", "--quiet", "-o", "ci.skip", "origin", fmt::format("{}:{}", commit, ref)});
  // A push that could not start is judged, like any other, by what the remote holds afterwards.
  auto run = git(bot.args, bot.env);
  if (run && !run->success)
    return std::unexpected(fmt::format("the push to {} failed ({}): {}", ref, run->status,
                                       run->stderr_text.empty() ? run->stdout_text : run->stderr_text));
  if (remote_commit(git, ref, settings) != commit)
    return std::unexpected(fmt::format("{} on the remote is not {}", ref, commit));
  return std::string(ref);
}

}  // namespace

std::expected<std::string, std::string> push_shared_branch_with_bot(CommandRunner& runner, const fs::path& checkout,
                                                                    std::string_view commit, std::string_view ref,
                                                                    const PushSettings& settings) {
  return push_with_bot(git_in_folder(runner, checkout), commit, ref, settings);
}

std::expected<std::string, std::string> push_branch_with_bot(CommandRunner& runner, const AgentClone& clone,
                                                             std::string_view commit, std::string_view ref,
                                                             const PushSettings& settings) {
  return push_with_bot(git_in_clone(runner, clone), commit, ref, settings);
}

std::expected<std::string, std::string> fetch_with_bot(CommandRunner& runner, const fs::path& checkout,
                                                       std::string_view ref, const PushSettings& settings) {
  BotCredentials bot = bot_credentials(git_in_folder(runner, checkout), false, settings);
  bot.args.insert(bot.args.end(), {"fetch", "--quiet", "origin", std::string(ref)});
  auto run = run_git_capture(runner, checkout, "git", bot.args, bot.env);
  if (!run || !run->success)
    return std::unexpected(
        fmt::format("fetching {} failed: {}", ref, run ? run->stderr_text : git_start_failure(checkout)));
  auto head = run_git_output(runner, checkout, {"rev-parse", "FETCH_HEAD"});
  if (!head) return std::unexpected(std::string("git rev-parse failed"));
  return *head;
}

std::expected<std::string, std::string> archive_merge_request_head(CommandRunner& runner, const fs::path& checkout,
                                                                   std::uint64_t mr, std::string_view branch,
                                                                   const PushSettings& settings) {
  const std::string head = TAVREL_TRY(fetch_with_bot(runner, checkout, fmt::format("refs/merge-requests/{}/head", mr),
                                                     settings));
  return push_shared_branch_with_bot(runner, checkout, head, fmt::format("refs/heads/archive/{}", branch), settings);
}

}  // namespace tavrel
