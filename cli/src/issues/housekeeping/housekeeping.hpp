#pragma once
// The dispatcher's housekeeping, once a pass: closed issues' agent labels, stale merge requests
// (flagged, then closed with their head saved under archive/), idle issues, ready issues that no
// longer pass the template, and the refresh of the agents' bot credentials after it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {

/// What one housekeeping call is given by the pass.
struct HousekeepingContext {
  JournalContext& journal;  ///< warnings, steps, the environment, the runner and the clock
  const GitLabApi& gitlab;
  std::string project;
  bool apply = false;  ///< false in a dry run: nothing is written anywhere
  std::optional<std::uint64_t> bot_user_id;
  std::string bot_username;
  const DispatchArgs& options;
  /// The bot's identity when the pass loaded it: the git identity of archive pushes.
  const BotIdentity* bot = nullptr;
};

/// The steps in their fixed order; returns their action records in that order. A failure of
/// the label clearing ends the housekeeping with it; the later steps only warn.
std::expected<std::vector<nlohmann::json>, CommandError> run_housekeeping_pass(
    HousekeepingContext& ctx, const PassJournal& journal, std::uint64_t now);

/// --cache-limit-gib, else TAVREL_CACHE_LIMIT_GIB when it is an optional "+" and digits, else 120.
std::uint64_t resolve_cache_limit_gib(const std::optional<std::uint64_t>& option, const Env& env);

/// "<home>/src/<last segment of the project path>", home being HOME, or USERPROFILE when HOME is
/// unset or empty; none without either.
std::optional<std::filesystem::path> project_checkout_path(const Env& env, std::string_view project);

/// The issue number a branch name begins with: the text before its first "-" (all of it without
/// one), an optional "+" and digits.
std::optional<std::uint64_t> issue_from_branch(std::string_view branch);

/// Where a stale merge request stands since its last progress.
enum class StaleState { kFresh, kFlagNow, kFlagged, kGraceOver };

/// Fresh under `stale_secs` since `since`; else by the newest "stale_flagged" of the project,
/// merge request and head with a whole-number "ts": none, or one older than `since`, flags now;
/// one at or after it waits until `ts + grace_secs`, then the grace is over. `iid`: the issue the
/// merge request's branch names, whose flags its closed run holds when its run is over.
StaleState stale_flag_state(const PassJournal& journal, std::string_view project, std::uint64_t mr,
                            std::string_view sha, std::uint64_t since, std::uint64_t now, std::uint64_t stale_secs,
                            std::uint64_t grace_secs, std::optional<std::uint64_t> iid = std::nullopt);

/// The merge request's last progress: its `updated_at` (else `now`), or its head pipeline's
/// `updated_at` in the details when that is readable and not earlier.
std::uint64_t last_progress_at(const nlohmann::json& listed, const nlohmann::json& details, std::uint64_t now);

/// The issue's newest "blocked" event, unless a "claim" of it came later; none then or without one.
const nlohmann::json* latest_blocked_since_claim(const std::vector<nlohmann::json>& journal, std::string_view project,
                                                 std::uint64_t iid);
/// The same, building only the event it finds, among the events held (a closed run's are read with
/// `closed_run_events`).
const nlohmann::json* latest_blocked_since_claim(const PassJournal& journal, std::string_view project,
                                                 std::uint64_t iid);
const nlohmann::json* latest_blocked_since_claim(PassJournal&&, std::string_view, std::uint64_t) = delete;

/// The issue's "author::" labels, then its "model::" ones, each in the issue's order.
std::vector<std::string> carried_issue_labels(const std::vector<std::string>& labels);

/// A stale merge request as the sweep hands it to the close.
struct StaleMergeRequest {
  std::uint64_t mr = 0;
  std::uint64_t iid = 0;
  std::string source_branch;
  std::string sha;
  std::string reason;
  std::vector<std::string> labels;
};

/// Flags the bot's merge requests that made no progress for --stale-hours (no green, running or
/// pending pipeline) on their issues, and closes those whose grace passed since the flag.
std::expected<std::vector<nlohmann::json>, CommandError> sweep_stale_merge_requests(
    HousekeepingContext& ctx, const PassJournal& journal, std::uint64_t now);

/// Closes a stale merge request after saving its head as "refs/heads/archive/<branch>", deletes
/// its branch and sends the issue back (`agent::ready`, or `needs::human` when it went stale
/// before). One record back: "would_close_stale", "stale_not_closed" (the archive could not be
/// saved: nothing changed) or "stale_closed"; a failed GitLab write is the failure.
std::expected<nlohmann::json, CommandError> close_stale_merge_request(HousekeepingContext& ctx,
                                                                      const StaleMergeRequest& stale);

/// One note on each open issue with an owner that nobody touched for 14 days, unless the
/// dispatcher's own idle note since then is among its newest 100.
std::expected<std::vector<nlohmann::json>, CommandError> note_idle_issues(HousekeepingContext& ctx,
                                                                         std::uint64_t now);

/// A merged branch the archive may take: its name, its head and the default branch's head.
struct StaleBranch {
  std::string name;
  std::string head;
  std::string default_head;
};

/// The listing's merged branches that are neither default, protected, under archive/, at the
/// default head nor used by an open merge request (`keep`), in listing order.
std::vector<StaleBranch> select_stale_branches(const std::vector<nlohmann::json>& listing,
                                               const std::set<std::string>& keep);

/// Archives up to 10 merged branches whose commits are all on the default branch: the head is
/// pushed to "refs/heads/archive/<name>" as the bot, then the branch is deleted if it did not
/// move meanwhile. A dry run lists "would_archive_branch" entries. A failed request, or more
/// open merge requests than 20 pages, is the failure.
std::expected<std::vector<nlohmann::json>, CommandError> archive_board_branches(HousekeepingContext& ctx);

/// DELETE of a branch (its name one percent-encoded segment); any non-2xx is the status error.
std::expected<void, CommandError> delete_gitlab_branch(const GitLabApi& api, std::string_view name);

/// Watches the disk of the shared build caches: one "disk_high" event an hour at 75 % used (none
/// in a dry run), and from 85 % the agents' per-worktree build folders deleted until it is below
/// 80 %, those of gone or merged worktrees first, then idle ones largest first; a dry run lists
/// them all as "hygiene: would delete" steps. Never fails.
void build_cache_hygiene(JournalContext& journal, const PassJournal& events, std::string_view project,
                         std::uint64_t now, bool dry_run);

/// True when the checkout's branch, as the checkouts' listing of the shared clone names it (main
/// and master aside), has a tip the shared clone knows that is not its origin/main but an
/// ancestor of it: the shared clone's branch for one of its worktrees, the branch as pushed (its
/// origin/<branch>) for a clone of its own. Nothing the agent writes in its clone (its HEAD, its
/// refs, its origin/main) is asked.
bool branch_merged_into_main(CommandRunner& runner, const std::filesystem::path& shared, const WorktreeEntry& entry);

/// One "merged_worktree_branch" record ({"worktree", "branch"}) per checkout of the checkout (a
/// worktree or a clone of its own, as `list_work_checkouts` finds them) whose branch is merged
/// into the checkout's origin/main.
std::vector<nlohmann::json> list_merged_worktrees(CommandRunner& runner, const std::filesystem::path& checkout);

/// The bytes under `path`, links counted as themselves and never followed.
std::uint64_t path_size_bytes(const std::filesystem::path& path);

/// The names of the agents' programs in this machine's agents manifest (each `binary` after its
/// last "/"); none without a manifest.
std::vector<std::string> agent_program_names(const Env& env);

/// Finds the loop's agent processes that no herdr pane holds any more, working under the bot's
/// runtime folder or a started worktree but not under a worktree of `working_roots` (absent: the
/// working issues are unknown, so nothing is stopped), and ends them when the pass `acts`; one
/// record each ("orphan_agent_stopped", or "would_stop_orphan_agent" in a dry run). Never fails.
std::vector<nlohmann::json> stop_orphan_agents(JournalContext& journal, const PassJournal& events,
                                               const std::optional<std::vector<std::string>>& working_roots,
                                               bool acts);

/// What the credential refresh is given: the pass's GitLab host and address, and the bot's and
/// reviewers' identities (vendor name, identity) when the pass loaded them.
struct RefreshContext {
  JournalContext& journal;
  const GitLabApi& gitlab;
  std::string project;
  std::string gitlab_host;
  std::string gitlab_url;
  bool apply = false;
  const BotIdentity* bot = nullptr;
  const std::vector<std::pair<std::string, BotIdentity>>* reviewers = nullptr;
};

/// Rewrites what differs of the bot files of every live claimed issue in `agent::working` or
/// `agent::review` (the author's folder, its worktree's helper and identity, the reviewers'
/// glab configuration); one `refresh` event and record ({"iid", "dirs"}) per issue changed.
/// Never fails: a failure is the warning "credentials not refreshed: …" and no records.
std::vector<nlohmann::json> refresh_agent_credentials(RefreshContext& ctx, const std::vector<nlohmann::json>& journal);

/// One bot credential file: its name under the bot folder and its whole text.
struct BotCredentialFile {
  std::string name;
  std::string text;
};

/// `glab/config.yml`, `token` and `meta.json` ({"host", "username"}, compact) of the bot.
std::vector<BotCredentialFile> bot_credential_files(std::string_view host, std::string_view gitlab_url,
                                                    const BotIdentity& identity);

/// Writes each file (owner-only, atomically) unless what is there already says the same: equal
/// bytes, a glab configuration with the same host and token, a meta.json with the same host and
/// user name. The names written, in order, or the first failure.
std::expected<std::vector<std::string>, CommandError> write_bot_credential_files(
    const std::filesystem::path& folder, const std::vector<BotCredentialFile>& files);

/// The values a glab configuration carries for its host: the host, the token, and where and how
/// glab reaches it (`api_host`, `api_protocol`, `git_protocol`).
struct GlabHostAndToken {
  std::optional<std::string> host;
  std::optional<std::string> token;
  std::optional<std::string> api_host;
  std::optional<std::string> api_protocol;
  std::optional<std::string> git_protocol;
  bool operator==(const GlabHostAndToken&) const = default;
};
GlabHostAndToken read_glab_host_and_token(std::string_view text);

/// The credential helper and identity (user name, e-mail) a worktree should carry.
struct WantedWorktreeConfig {
  std::optional<std::string> helper;
  std::optional<std::pair<std::string, std::string>> identity;
};

/// True unless the worktree's own helper list for the host is exactly the wanted helper (the
/// empty reset entry aside) and, when one is wanted, its user name and e-mail are the wanted ones.
bool worktree_credentials_differ(CommandRunner& runner, const AgentClone& worktree, std::string_view host,
                                 const WantedWorktreeConfig& wanted);

/// The friction digest as the last step of a writing housekeeping pass (defined in the digest's
/// folder, which builds on this one): when it is due, reads the friction issues (10 pages of 100
/// at most), plans over the window's tool errors and makes the writes one after the other; the
/// first failure ends them. Either way one "friction_digest" event is
/// journaled, with the counts or the error. A dry run does nothing; nothing fails the caller.
void run_friction_digest(HousekeepingContext& ctx, const PassJournal& journal, std::uint64_t now);

}  // namespace tavrel
