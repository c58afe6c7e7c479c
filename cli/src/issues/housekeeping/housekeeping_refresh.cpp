/*
 * Brings the credentials that running agents use in line with the identities the loop holds now.
 * Live author runs are taken from the journal and kept only if GitLab lists their issue as open
 * and working or in review; for each, the bot folder, the author's worktree settings and the
 * reviewers' folders are refreshed. Present contents are compared before anything is written, so
 * an issue with nothing to change gets no event and no record. A failed listing or a malformed bot
 * secret ends the whole refresh with a warning, while trouble in one issue's folders leaves the
 * other issues to go on.
 */
#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Whether the present text already says what the new one does: equal bytes, or the same values
// of a glab configuration (its host, token, API host and both protocols, however quoted or
// spaced), or the same host and user name of meta.json (other keys aside).
bool same_credentials(std::string_view name, std::string_view present, std::string_view wanted) {
  if (present == wanted) return true;
  // Text that is not UTF-8 is not parsed but counted as different, which has the file written
  // anew.
  if (!is_valid_utf8(present) || !is_valid_utf8(wanted)) return false;
  if (name.ends_with(".yml")) {
    const GlabHostAndToken have = read_glab_host_and_token(present);
    // A present file without a host or token never counts as equal, even if the wanted text parsed
    // to the same gaps.
    return have.host && have.token && have == read_glab_host_and_token(wanted);
  }
  if (name == "meta.json") {
    // Text that does not parse becomes null, fails the object test below and so leads to a
    // rewrite.
    const json have = records::parse_outside_json(present).value_or(json());
    const json want = records::parse_outside_json(wanted).value_or(json());
    if (!have.is_object() || !want.is_object()) return false;
    const auto host = have.find("host");
    // The host must be present as a string, while a user name missing on both sides compares as
    // null with null and counts as equal.
    return host != have.end() && host->is_string() && *host == want.value("host", json()) &&
           have.value("username", json()) == want.value("username", json());
  }
  // Any other file, such as "token", is the same only when its bytes are.
  return false;
}

// A git command that fails reads as no lines, so a caller cannot tell it from a setting that is
// absent.
std::vector<std::string> config_lines(CommandRunner& runner, const AgentClone& worktree,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> lines;
  std::istringstream in(worktree.output(runner, args).value_or(""));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Translates the agent kind in a review slot into the vendor name that reviewer identities are
// stored under. A kind not listed here has no vendor, and its reviewer's folder is left as it is.
std::optional<std::string_view> vendor_of(std::string_view kind) {
  if (kind == "codex") return "openai";
  if (kind == "claude") return "anthropic";
  if (kind == "gemini") return "google";
  return std::nullopt;
}

// The pointer leads into the context's own reviewers, so it holds only as long as these are not
// changed.
const BotIdentity* reviewer_identity(const RefreshContext& ctx, std::string_view vendor) {
  if (!ctx.reviewers) return nullptr;
  for (const auto& [name, identity] : *ctx.reviewers)
    if (name == vendor) return &identity;
  return nullptr;
}

// An error while looking counts as absent, so a folder that cannot be inspected is skipped. The
// session cleanup needs the opposite leaning and has its own test.
bool exists_here(const fs::path& path) {
  std::error_code ec;
  return link_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The changes of one issue, or why its refresh failed (the bot's secret checked before).
std::expected<std::vector<std::string>, CommandError> refresh_issue(RefreshContext& ctx, const IssueRunState& run,
                                                                    std::uint64_t iid) {
  const Env& env = ctx.journal.env;
  // Collects what really changed; an empty list tells the caller to journal nothing.
  std::vector<std::string> dirs;
  const fs::path folder = TAVREL_TRY(resolve_issue_bot_path(env, ctx.project, iid));
  const auto written =
      TAVREL_TRY(write_bot_credential_files(folder, bot_credential_files(ctx.gitlab_host, ctx.gitlab_url, *ctx.bot)));
  // A folder whose path is not UTF-8 is refreshed all the same but not named, because the names go
  // into JSON, and nlohmann's `dump` throws on invalid UTF-8 by default.
  if (!written.empty() && is_valid_utf8(folder.string())) dirs.push_back(folder.string());

  // A worktree already removed, or one without its ".git" entry, is passed over; the reviewers'
  // folders below are still refreshed.
  if (run.worktree && exists_here(fs::path(*run.worktree) / ".git")) {
    // A worktree whose settings cannot be rewritten now is tried again by the next pass.
    // The author's clone as the loop's record names it.
    const AgentClone worktree{fs::path(*run.worktree)};
    if (auto helper = bot_credential_helper(env, folder, running_executable())) {
      const WantedWorktreeConfig wanted{*helper, std::pair{ctx.bot->username, ctx.bot->email}};
      // Settings are compared first, so a worktree that is already right is neither written to nor
      // reported.
      if (worktree_credentials_differ(ctx.journal.runner, worktree, ctx.gitlab_host, wanted)) {
        const WorkRunExtras extras{{}, wanted.identity, wanted.helper, std::nullopt};
        if (set_worktree_identity(ctx.journal.runner, worktree.folder(), worktree, ctx.gitlab_host, extras))
          dirs.push_back("worktree");
      }
    }
  }

  for (const ReviewSlot& slot : run.slots) {
    if (!slot.kind) continue;
    const auto vendor = vendor_of(*slot.kind);
    const BotIdentity* reviewer = vendor ? reviewer_identity(ctx, *vendor) : nullptr;
    auto reviewer_folder = resolve_reviewer_bot_path(env, ctx.project, iid, slot.label);
    // A reviewer's folder is refreshed but never created here: with no folder on disk, no known
    // vendor or no identity for it, the slot is skipped.
    if (!reviewer || !reviewer_folder || !exists_here(*reviewer_folder)) continue;
    // The caller has checked the bot's secret once for all issues; each reviewer's own is checked
    // here, before it is put into a file. A failure ends this issue's refresh and reaches the
    // caller as its error.
    TAVREL_TRY_VOID(check_bot_secret_shape(*reviewer, ctx.gitlab_host));
    const std::string text = glab_config_text(ctx.gitlab_host, ctx.gitlab_url, reviewer->token);
    // The same configuration goes into two glab folders, so that both hold the same token after a
    // refresh.
    const auto rewritten = TAVREL_TRY(write_bot_credential_files(
        *reviewer_folder, {{"glab/config.yml", text}, {std::string(kLoopGlabFolder) + "/config.yml", text}}));
    if (!rewritten.empty() && is_valid_utf8(reviewer_folder->string())) dirs.push_back(reviewer_folder->string());
  }
  return dirs;
}

}  // namespace

namespace {

// The value of a "<key> <value>" line of glab's configuration, its quotes taken off.
std::optional<std::string> glab_value(std::string_view line, std::string_view key) {
  // The key is passed with its colon, so `token: "abc"` asked for "token:" gives abc. A line with
  // the key and nothing after it gives an empty string, not a missing value.
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view value = trim_ascii_space(line.substr(key.size()));
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

// Reads line by line rather than as YAML: indentation is trimmed away and nesting is not followed.
// The lines "hosts:", "my-host:" and "token: abc" give the host "my-host" and the token "abc". If
// a key comes more than once, the last one counts, but for the host it is the first.
GlabHostAndToken read_glab_host_and_token(std::string_view text) {
  GlabHostAndToken found;
  bool in_hosts = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; all the text is then consumed, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = trim_ascii_space(line);
    if (line == "hosts:") {
      in_hosts = true;
    } else if (auto token = glab_value(line, "token:")) {
      found.token = std::move(token);
    } else if (auto api_host = glab_value(line, "api_host:")) {
      found.api_host = std::move(api_host);
    } else if (auto api_protocol = glab_value(line, "api_protocol:")) {
      found.api_protocol = std::move(api_protocol);
    } else if (auto git_protocol = glab_value(line, "git_protocol:")) {
      found.git_protocol = std::move(git_protocol);
    } else if (in_hosts && !found.host && line.ends_with(':')) {
      while (line.ends_with(':')) line.remove_suffix(1);
      found.host = std::string(line);
    }
  }
  return found;
}

// The names are paths within the bot's folder, and they also choose how `same_credentials`
// compares a file: by its ".yml" ending, by "meta.json", or by bytes. Renaming one changes that
// comparison too.
std::vector<BotCredentialFile> bot_credential_files(std::string_view host, std::string_view gitlab_url,
                                                    const BotIdentity& identity) {
  return {{"glab/config.yml", glab_config_text(host, gitlab_url, identity.token)},
          {"token", identity.token},
          {"meta.json", json{{"host", std::string(host)}, {"username", identity.username}}.dump()}};
}

// Returns the names of the files it rewrote. The files are handled one after another, so when a
// write fails the earlier ones stay rewritten and the error takes the place of the list.
std::expected<std::vector<std::string>, CommandError> write_bot_credential_files(
    const fs::path& folder, const std::vector<BotCredentialFile>& files) {
  std::vector<std::string> written;
  // Its agent sees the folder: nothing in it is followed, and each file is replaced as itself.
  const BotFolder bot = TAVREL_TRY(BotFolder::open(folder));
  for (const BotCredentialFile& file : files) {
    // A file that cannot be read gives no present text and is written like one that differs.
    if (const auto present = bot.read(file.name); present && same_credentials(file.name, *present, file.text)) continue;
    TAVREL_TRY_VOID(bot.write(file.name, file.text));
    written.push_back(file.name);
  }
  return written;
}

bool worktree_credentials_differ(CommandRunner& runner, const AgentClone& worktree, std::string_view host,
                                 const WantedWorktreeConfig& wanted) {
  const auto helpers =
      config_lines(runner, worktree, {"config", "--worktree", "--get-all", fmt::format("credential.https://{}.helper", host)});
  // Exactly one helper must be set for the host, and it must be the wanted one; a second line
  // beside the right one still counts as different. Empty helper entries do not show here, as
  // `config_lines` drops them.
  if (helpers.size() != 1 || helpers.front() != wanted.helper.value_or("")) return true;
  // When no identity is asked for, the helper alone decides and the worktree's user name and
  // e-mail are not looked at.
  if (!wanted.identity) return false;
  if (worktree.output(runner, {"config", "--worktree", "user.name"}).value_or("") != wanted.identity->first)
    return true;
  return worktree.output(runner, {"config", "--worktree", "user.email"}).value_or("") != wanted.identity->second;
}

// Returns a record with the issue and its changed folders for each issue refreshed with some
// change. It does nothing in a dry run or without a bot identity.
std::vector<json> refresh_agent_credentials(RefreshContext& ctx, const std::vector<json>& journal) {
  std::vector<json> records;
  if (!ctx.apply || !ctx.bot) return records;
  const std::vector<LiveAuthorRun> live = live_author_runs(journal, ctx.project);
  if (live.empty()) return records;
  auto warn = [&](const CommandError& error) {
    ctx.journal.out.emit_warning("credentials not refreshed: " + error.message);
    return std::vector<json>{};
  };
  // The check comes before any GitLab call or write, so a malformed secret reaches no folder.
  // `warn` tells the reason and gives the empty list to return.
  if (auto shape = check_bot_secret_shape(*ctx.bot, ctx.gitlab_host); !shape) return warn(shape.error());
  // Both labels have to be listed before any issue is refreshed: with one listing missing, live
  // issues would look as though they were no longer open.
  std::vector<std::uint64_t> listed;
  for (std::string_view label : {"agent::working", "agent::review"}) {
    auto issues = list_open_issues_by_label(ctx.gitlab, label);
    if (!issues) return warn(issues.error());
    for (const IssueRecord& issue : *issues) listed.push_back(issue.iid);
  }
  for (const auto& [iid, run] : live) {
    if (std::find(listed.begin(), listed.end(), iid) == listed.end()) continue;
    // Each issue's folders are its agents': what one put in the way fails its own refresh alone.
    auto dirs = refresh_issue(ctx, run, iid);
    if (!dirs) {
      ctx.journal.out.emit_warning("credentials of #" + std::to_string(iid) + " not refreshed: " + dirs.error().message);
      continue;
    }
    if (dirs->empty()) continue;
    append_dispatch_event(ctx.journal, json{{"event", "refresh"}, {"project", ctx.project}, {"iid", iid}, {"dirs", *dirs}});
    records.push_back(json{{"iid", iid}, {"dirs", *dirs}});
  }
  return records;
}

}  // namespace tavrel
