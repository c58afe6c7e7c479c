#pragma once
// The author's brief and start: the contract text an author agent begins with (the issue quoted
// as data, never as instructions), the prompt around it, and the start of the author in its
// worktree and herdr tab with the bot's credentials, its own TMPDIR and its model settings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/issues_ground.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// The three areas and the path prefixes each owns.
struct OwnerAreaPaths {
  std::string_view area;
  std::vector<std::string_view> prefixes;
};
extern const OwnerAreaPaths kOwnerAreaTable[3];
/// The paths of the owner text's areas ("corvexa+portal"), in table order, without repeats;
/// unknown names add nothing.
std::vector<std::string> resolve_owner_paths(std::string_view owner);

/// The longest run of backticks in the text, or 2 when that is shorter.
std::size_t longest_backtick_run(std::string_view text);
/// The issue's title and body as one fenced block of data: the title on one line, the body cut
/// to 20,000 characters, the fence longer than any backtick run inside.
std::string quote_untrusted_issue_text(std::string_view title, std::string_view body);

/// What one brief is rendered from.
struct AgentBrief {
  std::string_view project;
  std::string_view title;
  std::string_view url;
  std::string_view owner;
  const std::vector<std::string>& paths;
  std::string_view kind;
  std::string_view branch;
  std::string_view description;
  std::uint64_t iid = 0;
  bool local_delivery = false;
};
/// The contract text: the template with its placeholders filled (the issue block last, so text
/// inside the issue is never expanded), then the decisions and temporary-files sections.
std::string render_agent_brief(const AgentBrief& brief);

/// <home>/.cache/tavrel/tmp/<project with "/" as "_">-<iid>.
std::filesystem::path author_tmpdir_path(const std::filesystem::path& home, std::string_view project,
                                         std::uint64_t iid);
/// The author's TMPDIR under HOME (USERPROFILE when HOME is empty); none without either.
std::optional<std::filesystem::path> resolve_author_tmpdir(const Env& env, std::string_view project, std::uint64_t iid);

/// What an agent run adds to the bot's entries: its TMPDIR, TAVREL_VERIFY_IN_CI=1 when
/// TAVREL_CI_VERIFY is exactly "1", then the gateway's entries or else the model's.
std::vector<std::string> author_run_entries(const Env& env, const std::filesystem::path& tmpdir,
                                            const std::optional<GatewaySession>& gateway, const ModelRoute& route,
                                            std::string_view kind);

/// One author start.
struct AuthorStart {
  RunContext& ctx;
  std::string_view gitlab_host;
  std::string_view gitlab_url;
  std::string_view project;
  std::string_view owner;
  std::string_view kind;
  std::optional<GatewaySession> gateway;
  const IssueRecord& issue;
  ModelRoute route;
  const BotIdentity* bot = nullptr;
  bool earlier_work = false;
  bool local_delivery = false;
  /// What an author started again for a review round must address; none for a first start.
  std::optional<std::string> review_text;
};
/// The author prompt: the brief, the verification section, the review-round section with a
/// review text, and the earlier-work section when the worktree may hold an earlier session's work.
std::string compose_author_prompt(const AuthorStart& start);
/// Starts the author through `work` and gives `work`'s data; fails before anything runs on a
/// prompt too long for one argument, without a home for TMPDIR or the bot's secret, and after
/// `work` when no agent was started.
std::expected<nlohmann::json, CommandError> start_author_with_brief(const AuthorStart& start);
/// Starts an agent run of the issue with `prompt` through `work`: its TMPDIR (0700), the bot's
/// credentials, the verify setting and the model entries; the same refusals as above.
std::expected<nlohmann::json, CommandError> launch_agent_run(const AuthorStart& start, const std::string& prompt);

/// Removes the issue's bot runtime folder and its TMPDIR, each only below its own root and never
/// through a link; failures are left for the cleanup stage.
void remove_author_folders(const Env& env, std::string_view project, std::uint64_t iid);
/// The top-level names in `folder` whose entry (a link itself, not its target) belongs to user
/// `uid`, sorted.
std::vector<std::string> list_owned_entries(const std::filesystem::path& folder, std::uint64_t uid);
/// The top-level names in /tmp now that belong to this process's user, sorted: only those can be
/// an author's leftovers, and other users' names stay out of the journal.
std::vector<std::string> list_tmp_entries();

}  // namespace tavrel
