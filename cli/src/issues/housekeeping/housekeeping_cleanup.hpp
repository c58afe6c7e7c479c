#pragma once
// The cleanup of finished work, the first steps of the dispatcher's housekeeping: herdr tabs and
// workspaces of agents whose work is over, then the worktrees, branches, build folders, run and
// temporary folders that finished or long-blocked issues left. Doubt keeps things, with a
// warning "#<iid>: … keeping it"; every removal target lies strictly under its root and a link is
// removed as a link, never followed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/multiplexer/herdr_inventory.hpp"

namespace tavrel {

/// What the cleanup is given by the housekeeping pass.
struct CleanupContext {
  JournalContext& journal;
  const GitLabApi& gitlab;
  std::string project;
  bool apply = false;
  /// herdr's session and program, when this machine has one.
  std::optional<HerdrContext> herdr;
  std::optional<std::uint64_t> bot_user_id;
  std::string bot_username;
  /// The bot's push identity for archives of unsaved work (none: such work is kept).
  std::optional<PushSettings> push;
  std::uint64_t idle_close_minutes = 0;
};

/// One issue's events of the project, in journal order.
struct IssueEvents {
  std::uint64_t iid = 0;
  std::vector<nlohmann::json> events;
};
/// The same as places in the journal they were found in, which must outlive them: its names are
/// read without building the events, an event is built when it is asked for.
struct IssueEventRefs {
  std::uint64_t iid = 0;
  const PassJournal* journal = nullptr;
  /// The events' places in `journal`, in journal order.
  std::span<const std::uint32_t> places;

  std::size_t size() const { return places.size(); }
  /// The `k`th event's "event" text (empty when it has none or it is no text).
  std::string_view name(std::size_t k) const { return journal->name(places[k]); }
  /// The `k`th event, built on its first use.
  const nlohmann::json& event(std::size_t k) const { return (*journal)[places[k]]; }
  /// Whether any of the events is named one of `wanted`.
  bool has_event_named(std::initializer_list<std::string_view> wanted) const;
  /// The events themselves, for the readers of one issue that take a list of events.
  std::vector<nlohmann::json> copy() const;
};
/// The project's events grouped by issue, the issues in the order of their first event: what
/// each issue's readers then walk instead of the whole journal. The steps of a pass share one
/// grouping and build only the events of the issues they look into. The journal must outlive it;
/// one of 2^32 events or more is refused (`std::length_error`).
///
/// An issue whose last run is over (a closed run of the journal) is no group: a step that finds
/// it named outside (a worktree folder, an agent, a process) asks for its run, read again once
/// for the pass.
class IssueEventGroups {
 public:
  IssueEventGroups(const PassJournal& journal, std::string_view project);
  IssueEventGroups(PassJournal&&, std::string_view) = delete;  // the groups point into the journal
  IssueEventGroups(IssueEventGroups&&) = default;
  IssueEventGroups& operator=(IssueEventGroups&&) = default;
  IssueEventGroups(const IssueEventGroups&) = delete;
  IssueEventGroups& operator=(const IssueEventGroups&) = delete;

  std::size_t size() const { return issues_.size(); }
  bool empty() const { return issues_.empty(); }
  const IssueEventRefs& operator[](std::size_t i) const { return issues_[i]; }
  std::vector<IssueEventRefs>::const_iterator begin() const { return issues_.begin(); }
  std::vector<IssueEventRefs>::const_iterator end() const { return issues_.end(); }

  /// The journal grouped, and the project whose events make the groups.
  const PassJournal& journal() const { return *journal_; }
  const std::string& project() const { return project_; }
  /// The events of the issue's closed run as one group; null when its run is not closed.
  const IssueEventRefs* closed_run(std::uint64_t iid) const;
  /// Where the issue's first event is in the journal: what orders open and closed issues alike.
  std::uint64_t first_place(const IssueEventRefs& issue) const;
  /// The issues in the order of their first events.
  std::vector<const IssueEventRefs*> in_journal_order(std::vector<const IssueEventRefs*> issues) const;
  /// What orders issues by their first claim (`claims_only`) or their first claim or planner start,
  /// however long ago: that line's place as the reading noted it, else the first such event held
  /// (events added in memory share one place after every line, and then their position among the
  /// journal's events tells), else the issue's first event.
  using Place = std::pair<std::uint64_t, std::uint64_t>;
  Place first_begun(const IssueEventRefs& issue, bool claims_only) const;
  Place first_begun(const PassJournal::ClosedRun& run, bool claims_only) const;

 private:
  struct ClosedReading;
  const PassJournal* journal_ = nullptr;
  std::string project_;
  // Every issue's places one after another; each issue's `places` is its stretch of them.
  std::vector<std::uint32_t> places_;
  std::vector<IssueEventRefs> issues_;
  // The closed runs read again so far, by issue.
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<const ClosedReading>> closed_;
};

/// The closed runs whose worktree may be there again: each folder closed runs name is listed, and
/// each entry looked up. When a folder in `root` cannot be listed, every closed run is looked at;
/// one elsewhere holds no worktree the cleanup removes.
std::vector<std::uint64_t> closed_runs_with_worktree_present(const PassJournal& journal,
                                                             const std::filesystem::path& root);
/// Whether the journal's event at `i` is of `project`: its "project" is that text.
bool is_project_event(const PassJournal& journal, std::size_t i, std::string_view project);

/// `IssueEventGroups` of the journal.
IssueEventGroups issue_event_refs(const PassJournal& journal, std::string_view project);
IssueEventGroups issue_event_refs(PassJournal&&, std::string_view) = delete;
std::vector<IssueEvents> events_by_issue(const PassJournal& journal, std::string_view project);

/// One review session the journal records for an issue.
struct ReviewSession {
  std::string label;
  std::optional<std::string> agent_name;
  std::optional<std::string> worktree;
  bool operator==(const ReviewSession&) const = default;
};

/// The agents of an issue's current claim: its author (or planner) and its reviewers.
struct IssueSessions {
  std::optional<std::string> author_name;
  std::optional<std::string> author_worktree;
  std::optional<std::string> branch;
  std::vector<ReviewSession> reviews;
};

/// The issue's sessions from its last claim on; a planner's name and worktree stand in for a
/// missing author; the branch is the newest "start"'s.
IssueSessions read_issue_sessions(const std::vector<nlohmann::json>& journal, std::string_view project,
                                  std::uint64_t iid);
/// The same over one issue's events, building only those that name its sessions.
IssueSessions read_issue_sessions(const IssueEventRefs& issue);

/// A reviewer whose head was approved or sent back and whose session is still open.
struct PublishedVerdict {
  std::string label;
  std::optional<std::string> agent_name;
  std::string sha;
};
std::vector<PublishedVerdict> published_review_verdicts(const std::vector<nlohmann::json>& journal,
                                                        std::string_view project, std::uint64_t iid);

/// The "ts" of the first "author_idle_seen" after the last author activity of the claim.
std::optional<std::uint64_t> idle_seen_since(const std::vector<nlohmann::json>& journal, std::string_view project,
                                             std::uint64_t iid);
/// Whether the last of the claim's activity and approvals is an approval.
bool review_approved_last(const std::vector<nlohmann::json>& journal, std::string_view project, std::uint64_t iid);

/// Closed, or a planner-only issue whose "plan::split" label is gone.
bool issue_is_finished(const IssueRecord& issue, const std::vector<nlohmann::json>& journal, std::string_view project);

/// "opened" when a merge request of the issue's branch is open, else the first one's state, else
/// "none".
std::string issue_mr_state(const nlohmann::json& merge_requests, std::uint64_t iid);

/// The issue a worktree folder is for: a parent ending in ".worktrees", a name whose part before
/// its first "-" (all of it without one) is the number, one leading "+" allowed; none otherwise.
std::optional<std::uint64_t> issue_from_worktree_path(const std::filesystem::path& path);

/// The workspace's one checkout when it sits directly in `root` under an ordinary name.
std::optional<std::filesystem::path> find_in_root_checkout(const HerdrWorkspaceEntry& workspace,
                                                           const std::filesystem::path& root);
/// The candidate issue the workspace's first in-root checkout names, or none.
std::optional<std::uint64_t> workspace_issue(const std::optional<std::filesystem::path>& root,
                                             const std::vector<std::uint64_t>& candidates,
                                             const HerdrWorkspaceEntry& workspace);
/// Closes every workspace whose in-root checkout folder is gone and that nothing lives in (a
/// fresh inventory); the ids closed. Never fails.
std::vector<std::string> close_orphan_workspaces(CleanupContext& ctx, const std::filesystem::path& root,
                                                 const std::vector<std::string>& already_closed);

/// The herdr tabs of finished agents and the workspaces whose worktree is gone.
std::expected<std::vector<nlohmann::json>, CommandError> cleanup_finished_sessions(
    CleanupContext& ctx, const PassJournal& journal, std::uint64_t now);
std::expected<std::vector<nlohmann::json>, CommandError> cleanup_finished_sessions(
    CleanupContext& ctx, const IssueEventGroups& issues, std::uint64_t now);

/// Whether the path's own entry is there (a dangling link is); an unreadable one counts as not.
bool entry_exists(const std::filesystem::path& path);

/// Removes `path` with all it holds when it is a real folder (not a link) lying strictly under
/// `root` once both are resolved; links inside are removed as links. True when it is gone.
bool remove_folder_under(const std::filesystem::path& root, const std::filesystem::path& path);

/// Deletes the worktree's untracked build folders ("node_modules", "target", ".cargo-target…"),
/// adding "build folder <path>" for each.
void remove_build_folders(CommandRunner& runner, const AgentClone& worktree,
                          std::vector<std::string>& removed);

/// The top-level /tmp entries that were not there when the issue's newest "start" was recorded.
std::vector<std::string> list_tmp_leftovers(const std::vector<nlohmann::json>& journal, std::string_view project,
                                            std::uint64_t iid);
/// Warns "#<iid>: author left top-level /tmp entries: <names, joined by ", ">"; says nothing for
/// no names.
void warn_tmp_leftovers(Output& out, std::uint64_t iid, const std::vector<std::string>& names);


/// The issues whose newest session start no complete cleanup followed, or whose recorded
/// worktree is back in the root.
std::vector<std::uint64_t> cleanup_candidates(const PassJournal& journal, std::string_view project,
                                              const std::optional<std::filesystem::path>& root);

/// What one issue's clearing removed and kept, and the temporary entries its author left.
struct LeftoverReport {
  std::vector<std::string> removed, kept, tmp_entries;
};

/// Tabs, reviewer worktrees, the author's build folders and worktree (a blocked issue's stays),
/// its merged branch, the run folders and the author's temporary folder, in that order.
LeftoverReport clear_issue_leftovers(CleanupContext& ctx, std::uint64_t iid, const IssueSessions& sessions,
                                     std::string_view mr_state, bool finished,
                                     const std::vector<nlohmann::json>& journal);

/// The worktrees and leftovers of finished issues and of issues blocked for more than a day;
/// one "cleanup" event per issue that changed or left nothing.
std::expected<std::vector<nlohmann::json>, CommandError> cleanup_finished_worktrees(
    CleanupContext& ctx, const PassJournal& journal, std::uint64_t now);
/// The same over the project's events grouped by issue.
std::expected<std::vector<nlohmann::json>, CommandError> cleanup_finished_worktrees(
    CleanupContext& ctx, const IssueEventGroups& issues, std::uint64_t now);

}  // namespace tavrel
