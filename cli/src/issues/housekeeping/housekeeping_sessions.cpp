/*
 * Closes the herdr tabs and workspaces that finished issues leave behind, and reads from the
 * journal the facts this needs: sessions, published verdicts, idle times.
 * `cleanup_finished_sessions` takes one inventory from herdr, orders the issues by their first
 * start, closes reviewer and author tabs issue by issue, and then turns to workspaces whose
 * worktree is gone. When changes are applied, `close_orphan_workspaces` follows with a fresh
 * inventory. Doubt keeps things open: an unknown agent, an unreadable folder or a pane that cannot
 * be inspected is a reason to leave a workspace alone. A dry run returns the same kinds of items
 * without closing or journaling.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/housekeeping/housekeeping_cleanup.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Records = std::vector<json>;

// Events that show the author at work or called back to it. Each of them ends an idle period in
// `idle_seen_since` and cancels an approval in `review_approved_last`, so a name added here
// affects both.
constexpr std::array kAuthorActivity = {"claim",      "start",          "blocked",          "fix_round",
                                        "gate_round", "author_nudge",   "ci_fix_round",     "author_closed",
                                        "author_restart", "author_restarted", "back_to_working", "person_returned"};

std::optional<std::string> text_member(const json& event, std::string_view key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An event whose name is missing or not a string matches no name.
bool named(const json& event, std::string_view name) { return text_member(event, "event") == name; }

bool is_author_activity(const json& event) {
  const auto name = text_member(event, "event");
  return name && std::find(kAuthorActivity.begin(), kAuthorActivity.end(), *name) != kAuthorActivity.end();
}

// The issue's events from its last claim on (all of them without one).
std::vector<const json*> since_last_claim(const std::vector<json>& journal, std::string_view project,
                                          std::uint64_t iid) {
  // The pointers lead into `journal`, which has to outlive the returned list. The claim itself is
  // kept as the first entry.
  std::vector<const json*> events;
  for (const json& event : journal) {
    if (!is_issue_event(event, project, iid)) continue;
    if (named(event, "claim")) events.clear();
    events.push_back(&event);
  }
  return events;
}

// Searches all of the issue's events, also those before its last claim, unlike the readers built
// on `since_last_claim`.
bool journal_has(const std::vector<json>& journal, std::string_view project, std::uint64_t iid,
                 std::string_view name) {
  return std::any_of(journal.begin(), journal.end(),
                     [&](const json& event) { return is_issue_event(event, project, iid) && named(event, name); });
}

std::string tag(std::uint64_t iid) { return fmt::format("#{}: ", iid); }

const HerdrAgentEntry* live_agent(const HerdrInventory& inventory, std::string_view name) {
  for (const HerdrAgentEntry& agent : inventory.agents)
    if (agent.name == name) return &agent;
  return nullptr;
}

// Any other status, including one that is unknown, counts as still active.
bool status_is_finished(const HerdrAgentEntry& agent) {
  return agent.agent_status == "idle" || agent.agent_status == "done";
}

// Closes a finished agent's tab (or only lists it in a dry run); false keeps it, with a warning
// where there is something to say.
bool close_agent_tab(CleanupContext& ctx, std::uint64_t iid, const HerdrAgentEntry& agent) {
  // An agent without a tab leaves nothing to close, and it is kept without a warning.
  if (!agent.tab_id) return false;
  if (!status_is_finished(agent)) {
    ctx.journal.out.emit_warning(
        fmt::format("herdr tab {} ({}) has active or unknown agent state; keeping it", *agent.tab_id, agent.name));
    return false;
  }
  // In a dry run, true means the tab would be closed, so the caller can list it.
  if (!ctx.apply) return true;
  const CloseOutcome outcome =
      close_tab_and_reap(ctx.journal.runner, *ctx.herdr, ctx.journal.env, ctx.journal.clock, *agent.tab_id);
  // Stopped processes are journaled before the outcome is looked at, since some may have been
  // stopped even though the tab stayed open.
  journal_stopped_processes(ctx.journal, ctx.project, iid, agent.name, outcome.killed);
  if (!outcome.closed) {
    ctx.journal.out.emit_warning(fmt::format("herdr tab {} ({}) did not close", *agent.tab_id, agent.name));
    return false;
  }
  return true;
}

json tab_or_null(const HerdrAgentEntry& agent) { return agent.tab_id ? json(*agent.tab_id) : json(); }

// Whether the checkout folder's own entry is gone (a dangling link is present).
bool entry_is_gone(const fs::path& path) {
  // Only a clear "not found" counts as gone. A folder that cannot be read, for lack of permission
  // for example, is taken as present, which keeps its workspace; this is why the error code is not
  // consulted.
  std::error_code ec;
  const fs::file_status status = link_status(path, ec);
  return status.type() == fs::file_type::not_found;
}

bool agent_in_workspace(const HerdrInventory& inventory, std::string_view id) {
  for (const HerdrAgentEntry& agent : inventory.agents)
    if (agent.workspace_id == id) return true;
  return false;
}

// An entry without a workspace id may sit in any of them, so a single one makes this true for
// every workspace and keeps them all.
bool unknown_agent_may_be_in(const HerdrInventory& inventory, std::string_view id) {
  for (const auto& entry : inventory.unattributed)
    if (!entry || *entry == id) return true;
  return false;
}

bool deleted_label(const HerdrWorkspaceEntry& workspace) { return workspace.label.ends_with(" (deleted)"); }

// An inventory whose workspaces were not listed is refused like a failed call: the missing rows
// would otherwise pass for workspaces that do not exist.
std::optional<HerdrInventory> take_inventory(CleanupContext& ctx) {
  auto inventory = list_herdr_agents(ctx.journal.runner, *ctx.herdr);
  if (!inventory) {
    ctx.journal.out.emit_warning("herdr agent/workspace discovery failed; keeping all workspaces");
    return std::nullopt;
  }
  if (!inventory->workspaces_listed) {
    ctx.journal.out.emit_warning("herdr workspace discovery failed; keeping all workspaces");
    return std::nullopt;
  }
  return inventory;
}

// With HOME at /home/u and a project ending in "app", this gives /home/u/src/app.worktrees.
// Checkouts outside this folder are not handled by the workspace cleanup.
std::optional<fs::path> worktree_root(const Env& env, std::string_view project) {
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return std::nullopt;
  return fs::path(std::string(*home)) / "src" / (std::string(last_path_segment(project)) + ".worktrees");
}

// The closing of one author tab, recorded.
struct AuthorClose {
  std::string reason;
  // Set only when the tab was closed for being idle; the item and the event leave the member out
  // otherwise.
  std::optional<std::uint64_t> idle_min;
  bool tmp_removed = false;
  std::vector<std::string> tmp_entries;
};

json author_item(std::uint64_t iid, std::string_view action, const HerdrAgentEntry& agent, const AuthorClose& close) {
  json item{{"iid", iid},           {"action", action},
            {"what", "author"},     {"agent", agent.name},
            {"reason", close.reason}, {"tmp_removed", close.tmp_removed},
            {"tmp_entries", close.tmp_entries}};
  if (close.idle_min) item["idle_min"] = *close.idle_min;
  return item;
}

void journal_author_closed(CleanupContext& ctx, std::uint64_t iid, const HerdrAgentEntry& agent,
                           const AuthorClose& close) {
  json event{{"event", "author_closed"}, {"project", ctx.project}, {"iid", iid},
             {"agent_name", agent.name}, {"tab", tab_or_null(agent)}, {"reason", close.reason},
             {"tmp_removed", close.tmp_removed}, {"tmp_entries", close.tmp_entries}};
  if (close.idle_min) event["idle_min"] = *close.idle_min;
  append_dispatch_event(ctx.journal, std::move(event));
}

// Closes the tabs of one issue's reviewers, then its author's. The reviewers are handled on their
// own, so one that stays open does not hold back the author. An issue GitLab does not know, or
// whose answer cannot be read, is left alone with success. The inventory was taken before any tab
// closed and is not updated here.
std::expected<void, CommandError> close_session_issue(CleanupContext& ctx, const HerdrInventory& inventory,
                                                      const std::vector<json>& journal, std::uint64_t iid,
                                                      std::uint64_t now, Records& items) {
  const auto answer = TAVREL_TRY(call_gitlab_project(ctx.gitlab, fmt::format("/issues/{}", iid)));
  if (!answer) return {};
  const auto issue = read_issue_record(*answer);
  if (!issue) return {};
  const std::string_view action = ctx.apply ? "closed" : "would_close";
  const bool finished = issue_is_finished(*issue, journal, ctx.project);
  const IssueSessions sessions = read_issue_sessions(journal, ctx.project, iid);
  const std::vector<PublishedVerdict> verdicts = published_review_verdicts(journal, ctx.project, iid);

  for (const ReviewSession& review : sessions.reviews) {
    // A review without an agent name, or whose agent herdr no longer lists, has no tab to close.
    if (!review.agent_name) continue;
    const HerdrAgentEntry* agent = live_agent(inventory, *review.agent_name);
    if (agent == nullptr) continue;
    const auto verdict = std::find_if(verdicts.begin(), verdicts.end(),
                                      [&](const PublishedVerdict& v) { return v.agent_name == review.agent_name; });
    std::string reason;
    // Stays null when a reviewer is closed because the issue ended before its verdict was
    // published.
    json sha;
    // With a verdict published, a closed issue closes the reviewer at once, and an open one does
    // so unless the agent is working again. Without a verdict only a finished issue is reason
    // enough. `close_agent_tab` still has the last word, since it wants an idle or done agent.
    if (verdict != verdicts.end()) {
      if (finished) reason = "the issue is closed";
      else if (agent->agent_status == "working") continue;
      else reason = "its verdict on the head it reviewed is published";
      sha = verdict->sha;
    } else if (finished) {
      reason = "the issue is closed";
    } else {
      continue;
    }
    if (!close_agent_tab(ctx, iid, *agent)) continue;
    if (ctx.apply)
      append_dispatch_event(ctx.journal, json{{"event", "review_closed"}, {"project", ctx.project}, {"iid", iid},
                                              {"agent_name", agent->name}, {"label", review.label}, {"sha", sha},
                                              {"tab", tab_or_null(*agent)}, {"reason", reason}});
    // The item is added in a dry run as well, with the action "would_close"; the event above is
    // written only when the tab was really closed.
    items.push_back(
        json{{"iid", iid}, {"action", action}, {"what", "reviewer"}, {"agent", agent->name}, {"reason", reason}});
  }

  if (!sessions.author_name) return {};
  const HerdrAgentEntry* author = live_agent(inventory, *sessions.author_name);
  if (author == nullptr) return {};
  const auto tmpdir = resolve_author_tmpdir(ctx.journal.env, ctx.project, iid);
  // Has to run after the tab is closed, as the folder belongs to the author's session. What is
  // left elsewhere is listed and warned about, not removed. In a dry run the record keeps its
  // defaults.
  auto clear_tmp = [&](AuthorClose& close) {
    if (!ctx.apply) return;
    if (tmpdir) close.tmp_removed = remove_folder_under(tmpdir->parent_path(), *tmpdir);
    close.tmp_entries = list_tmp_leftovers(journal, ctx.project, iid);
    warn_tmp_leftovers(ctx.journal.out, iid, close.tmp_entries);
  };
  // A finished issue closes its author without any idle wait, so neither the idle limit nor the
  // journal's idle sighting is asked here.
  if (finished) {
    if (!close_agent_tab(ctx, iid, *author)) return {};
    AuthorClose close{"the issue is closed"};
    clear_tmp(close);
    if (ctx.apply) journal_author_closed(ctx, iid, *author, close);
    items.push_back(author_item(iid, action, *author, close));
    return {};
  }
  std::string reason;
  // Only these two states let an idle author be closed while the issue is open. If both hold, the
  // blocked label gives the reason.
  if (issue_has_label(*issue, "agent::blocked")) reason = "the issue is agent::blocked (an external cause)";
  else if (issue_has_label(*issue, "agent::review") && review_approved_last(journal, ctx.project, iid))
    reason = "its approved merge request waits for the merge gate or a person";
  // A limit of 0 turns idle closing off; nothing is noted in the journal then either.
  if (reason.empty() || !status_is_finished(*author) || ctx.idle_close_minutes == 0) return {};
  const auto since = idle_seen_since(journal, ctx.project, iid);
  // The first sighting only starts the clock: an event is journaled and the tab stays. A later
  // pass measures from that event, so one pass alone never closes an author for being idle.
  if (!since) {
    if (ctx.apply)
      append_dispatch_event(ctx.journal, json{{"event", "author_idle_seen"}, {"project", ctx.project}, {"iid", iid},
                                              {"agent_name", author->name}, {"reason", reason}});
    return {};
  }
  // Whole minutes, rounded down: with a limit of 30, 1799 seconds give 29 and keep the tab, while
  // 1800 give 30 and close it. A sighting later than `now`, as after a clock change, counts as 0
  // instead of wrapping round to a huge number.
  const std::uint64_t idle_min = (now > *since ? now - *since : 0) / 60;
  if (idle_min < ctx.idle_close_minutes) return {};
  if (!close_agent_tab(ctx, iid, *author)) return {};
  AuthorClose close{reason, idle_min};
  if (ctx.apply) {
    clear_tmp(close);
    // The note comes after the tab has closed, so people are not told of a closing that failed.
    TAVREL_TRY_VOID(post_issue_note(
        ctx.gitlab, iid,
        fmt::format("Dispatcher: the author's session was closed after {} min idle while {}; the worktree is kept, "
                    "and a re-claim starts a fresh author in the same worktree.",
                    idle_min, reason)));
    journal_author_closed(ctx, iid, *author, close);
  }
  items.push_back(author_item(iid, action, *author, close));
  return {};
}

// An issue's events as places in a list of events, read the way a group of a pass's journal is.
struct EventPlaces {
  // Pointers into the caller's journal, which must stay unchanged while this is in use.
  std::vector<const json*> events;
  std::size_t size() const { return events.size(); }
  // The view points into the event's own string. An event without a name gives an empty view,
  // which equals none of the names looked for.
  std::string_view name(std::size_t k) const {
    const auto it = events[k]->find("event");
    return it != events[k]->end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                     : std::string_view();
  }
  const json& event(std::size_t k) const { return *events[k]; }
};

// The sessions of one issue's events; only the events that name a session are looked into, so
// a group of the pass's journal builds those alone.
template <class Events>
IssueSessions sessions_of(const Events& events) {
  IssueSessions sessions;
  // Without a claim this stays 0 and all events are read.
  std::size_t from = 0;  // the last claim, where the current sessions begin
  for (std::size_t k = 0; k < events.size(); ++k)
    if (events.name(k) == "claim") from = k;
  for (std::size_t k = from; k < events.size(); ++k) {
    const std::string_view name = events.name(k);
    if (name == "start" || name == "author_restart") {
      const json& event = events.event(k);
      // A later start replaces only the members it names, so a restart that gives no worktree
      // keeps the one known before.
      if (auto agent = text_member(event, "agent_name")) sessions.author_name = agent;
      if (auto worktree = text_member(event, "worktree")) sessions.author_worktree = worktree;
    } else if (name == "review_start") {
      const json& event = events.event(k);
      ReviewSession review{text_member(event, "label").value_or("review"), text_member(event, "agent_name"),
                           text_member(event, "worktree")};
      // A new review takes the place of an earlier one with the same label, and of one run by the
      // same agent under another label. At most one session thus remains per label and per agent
      // name.
      std::erase_if(sessions.reviews, [&](const ReviewSession& s) {
        return s.label == review.label || (review.agent_name && s.agent_name == review.agent_name);
      });
      sessions.reviews.push_back(std::move(review));
    }
  }
  if (!sessions.author_name)
    for (std::size_t k = events.size(); k-- > 0;)
      if (events.name(k) == "planner_started") {
        // An issue never started by an author falls back on its planner as the one whose tab is
        // watched. The latest planner counts, searched from the end through all events, also those
        // before the last claim.
        const json& event = events.event(k);
        sessions.author_name = text_member(event, "agent_name");
        sessions.author_worktree = text_member(event, "worktree");
        break;
      }
  for (std::size_t k = events.size(); k-- > 0;)
    if (events.name(k) == "start") {
      // The branch comes from the latest start of all, even one before the last claim, since a
      // claim alone does not name a branch.
      sessions.branch = text_member(events.event(k), "branch");
      break;
    }
  return sessions;
}

}  // namespace

// For a plain list of events: picks out the issue's own first, then reads them by the same rules
// as the overload for a grouped journal.
IssueSessions read_issue_sessions(const std::vector<json>& journal, std::string_view project, std::uint64_t iid) {
  EventPlaces own;
  for (const json& event : journal)
    if (is_issue_event(event, project, iid)) own.events.push_back(&event);
  return sessions_of(own);
}

IssueSessions read_issue_sessions(const IssueEventRefs& issue) { return sessions_of(issue); }

// Gives the reviews since the last claim whose head has had its outcome journaled, by an approval
// or a fix round that names the same commit. A review closed since, matched by agent name, is no
// longer among them.
std::vector<PublishedVerdict> published_review_verdicts(const std::vector<json>& journal, std::string_view project,
                                                        std::uint64_t iid) {
  struct Entry {
    PublishedVerdict verdict;
    bool done = false;
  };
  std::vector<Entry> entries;
  for (const json* event : since_last_claim(journal, project, iid)) {
    if (named(*event, "review_start")) {
      const auto sha = text_member(*event, "sha");
      // Without a commit no later outcome could be matched to this review.
      if (!sha) continue;
      const std::string label = text_member(*event, "label").value_or("review");
      // A new round under the same label drops the earlier one, along with any verdict it had.
      std::erase_if(entries, [&](const Entry& e) { return e.verdict.label == label; });
      entries.push_back({PublishedVerdict{label, text_member(*event, "agent_name"), *sha}});
    } else if (named(*event, "review_closed")) {
      if (auto name = text_member(*event, "agent_name"))
        std::erase_if(entries, [&](const Entry& e) { return e.verdict.agent_name == name; });
    } else if (named(*event, "review_approve") || named(*event, "fix_round")) {
      // The commit is what links outcome and review: with two reviewers on commit a1 and one on
      // b2, an approval of a1 marks the first two and leaves the third waiting.
      if (auto sha = text_member(*event, "sha"))
        for (Entry& entry : entries)
          if (entry.verdict.sha == *sha) entry.done = true;
    }
  }
  std::vector<PublishedVerdict> done;
  for (Entry& entry : entries)
    if (entry.done) done.push_back(std::move(entry.verdict));
  return done;
}

// Gives the time of the first idle sighting not followed by author activity, or nothing. Sightings
// at 100 and 200 give 100; with a fix round logged between them the count starts again and gives
// 200.
std::optional<std::uint64_t> idle_seen_since(const std::vector<json>& journal, std::string_view project,
                                             std::uint64_t iid) {
  std::optional<std::uint64_t> since;
  for (const json* event : since_last_claim(journal, project, iid)) {
    if (is_author_activity(*event)) since.reset();
    else if (named(*event, "author_idle_seen") && !since)
      if (auto ts = json_non_negative(event->value("ts", json()))) since = ts;
  }
  return since;
}

// True while the latest approval since the last claim has no author activity after it. A fix round
// after the approval makes it false until the next one.
bool review_approved_last(const std::vector<json>& journal, std::string_view project, std::uint64_t iid) {
  bool approved = false;
  for (const json* event : since_last_claim(journal, project, iid)) {
    if (is_author_activity(*event)) approved = false;
    else if (named(*event, "review_approve")) approved = true;
  }
  return approved;
}

// An open issue also counts as finished when it was planned, has never been claimed and no longer
// carries "plan::split": the planner's work is then over and no author has begun. The claim is
// looked for in the whole journal, so a single old one is enough to rule this out.
bool issue_is_finished(const IssueRecord& issue, const std::vector<json>& journal, std::string_view project) {
  if (issue.state == "closed") return true;
  return journal_has(journal, project, issue.iid, "planner_start") &&
         !journal_has(journal, project, issue.iid, "claim") && !issue_has_label(issue, "plan::split");
}

// An open merge request wins wherever it stands in the list; failing that, the first one for the
// issue gives the state. Anything but an array, or no match at all, gives "none".
std::string issue_mr_state(const json& merge_requests, std::uint64_t iid) {
  if (!merge_requests.is_array()) return "none";
  const std::string number = std::to_string(iid);
  std::optional<std::string> first;
  bool any = false;
  for (const json& mr : merge_requests) {
    if (!mr.is_object()) continue;
    const auto branch = text_member(mr, "source_branch");
    // The hyphen is part of the test so that issue 12 matches "12" and "12-fix" but not "123-fix".
    if (!branch || (*branch != number && !branch->starts_with(number + "-"))) continue;
    const auto state = text_member(mr, "state");
    if (state == "opened") return "opened";
    // `any` is kept apart from `first` because the first match may have no readable state; a later
    // match must not take its place then.
    if (!any) first = state;
    any = true;
  }
  return first.value_or("none");
}

// A path ending in app.worktrees/12-fix-login gives 12. The parent's name must end in
// ".worktrees", so a numbered folder elsewhere is not taken for an issue's. A path with a trailing
// slash has no file name and gives nothing.
std::optional<std::uint64_t> issue_from_worktree_path(const fs::path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return std::nullopt;
  const std::string parent = path.parent_path().filename().string();
  const std::string name = path.filename().string();
  if (!is_valid_utf8(parent) || !is_valid_utf8(name) || !parent.ends_with(".worktrees")) return std::nullopt;
  // An issue's worktree is named as its branch: the number, then "-" and a slug, or the number
  // alone when the title gave no slug.
  return issue_from_branch(name);
}

// Gives the checkout only if it is the workspace's single one and lies directly in the root. With
// several checkouts, one being gone would say nothing about the others, and the workspace may
// still be in use.
std::optional<fs::path> find_in_root_checkout(const HerdrWorkspaceEntry& workspace, const fs::path& root) {
  if (workspace.checkout_paths.size() != 1) return std::nullopt;
  const fs::path checkout(workspace.checkout_paths.front());
  const fs::path name = checkout.filename();
  // Part by part as written: "x/.." on the way may pass through a link out of the root.
  if (checkout.parent_path() != root) return std::nullopt;
  // "." and ".." pass the parent test above but name the root itself or the folder above it, not a
  // worktree.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return checkout;
}

// The first checkout under the root that carries an issue number decides. If that issue is not a
// candidate the search ends there, and later checkouts of the same workspace are not tried.
std::optional<std::uint64_t> workspace_issue(const std::optional<fs::path>& root,
                                             const std::vector<std::uint64_t>& candidates,
                                             const HerdrWorkspaceEntry& workspace) {
  if (!root) return std::nullopt;
  for (const std::string& checkout : workspace.checkout_paths) {
    if (!path_is_under(checkout, *root)) continue;
    const auto iid = issue_from_worktree_path(checkout);
    if (!iid) continue;
    if (std::find(candidates.begin(), candidates.end(), *iid) == candidates.end()) return std::nullopt;
    return iid;
  }
  return std::nullopt;
}

// Closes workspaces in the root whose worktree is gone, whether or not the journal knows their
// issue. It has no dry mode, so the caller must ask for it only when changes are applied. Returns
// the ids it closed.
std::vector<std::string> close_orphan_workspaces(CleanupContext& ctx, const fs::path& root,
                                                 const std::vector<std::string>& already_closed) {
  std::vector<std::string> closed;
  if (!ctx.herdr) return closed;
  // A new inventory, because tabs and workspaces may have closed since the caller took its own.
  const auto inventory = take_inventory(ctx);
  if (!inventory) return closed;
  Output& out = ctx.journal.out;
  for (const HerdrWorkspaceEntry& workspace : inventory->workspaces) {
    const std::string& id = workspace.id;
    const auto checkout = find_in_root_checkout(workspace, root);
    if (!checkout) {
      if (deleted_label(workspace))
        out.emit_warning(fmt::format(
            "herdr workspace {} is labelled deleted but has no verified in-root linked checkout; keeping it", id));
      continue;
    }
    // herdr may still list a workspace closed a moment ago; skipping it avoids a second close and
    // a second event.
    if (std::find(already_closed.begin(), already_closed.end(), id) != already_closed.end()) continue;
    if (!entry_is_gone(*checkout)) {
      if (deleted_label(workspace))
        out.emit_warning(fmt::format(
            "herdr workspace {} is labelled deleted but its checkout is present or unreadable; keeping it", id));
      continue;
    }
    if (agent_in_workspace(*inventory, id) || unknown_agent_may_be_in(*inventory, id)) {
      out.emit_warning(fmt::format("herdr workspace {} has a live or unknown agent; keeping it", id));
      continue;
    }
    const PaneIdleness idle = workspace_idle_state(ctx.journal.runner, *ctx.herdr, id);
    if (idle != PaneIdleness::kIdle) {
      out.emit_warning(idle == PaneIdleness::kBusy
                           ? fmt::format("herdr workspace {} has an active foreground command; keeping it", id)
                           : fmt::format("cannot inspect panes in herdr workspace {}; keeping it", id));
      continue;
    }
    const CloseOutcome outcome =
        close_workspace_and_reap(ctx.journal.runner, *ctx.herdr, ctx.journal.env, ctx.journal.clock, id);
    // A folder name without an issue number is journaled as issue 0.
    const std::uint64_t iid = issue_from_worktree_path(*checkout).value_or(0);
    journal_stopped_processes(ctx.journal, ctx.project, iid, id, outcome.killed);
    if (!outcome.closed) {
      out.emit_warning(fmt::format("herdr workspace {} did not close; keeping it", id));
      continue;
    }
    append_dispatch_event(ctx.journal, json{{"event", "workspace_closed"}, {"project", ctx.project}, {"iid", iid},
                                            {"workspace", id}, {"reason", "its worktree is gone"}});
    closed.push_back(id);
  }
  return closed;
}

std::expected<Records, CommandError> cleanup_finished_sessions(CleanupContext& ctx, const PassJournal& journal,
                                                               std::uint64_t now) {
  return cleanup_finished_sessions(ctx, issue_event_refs(journal, ctx.project), now);
}

// Returns the items for closed tabs and workspaces, or for those that would be closed. Without
// herdr, or with an inventory that cannot be relied on, it returns an empty list and no error, so
// the pass goes on. An error from GitLab while an issue is handled ends it.
std::expected<Records, CommandError> cleanup_finished_sessions(CleanupContext& ctx,
                                                               const IssueEventGroups& issue_events,
                                                               std::uint64_t now) {
  Records items;
  if (!ctx.herdr) return items;
  const auto inventory = take_inventory(ctx);
  if (!inventory) return items;
  const std::optional<fs::path> root = worktree_root(ctx.journal.env, ctx.project);
  const PassJournal& journal = issue_events.journal();
  // Issues with events but neither a claim nor a planner start never had a session from the loop,
  // so their tabs and workspaces are not looked at.
  std::vector<const IssueEventRefs*> groups;
  for (const IssueEventRefs& issue : issue_events)
    if (issue.has_event_named({"claim", "planner_start"})) groups.push_back(&issue);
  // The issues come in the order of their first claim or planner start, whatever they logged
  // before it, however long ago it was: the reading notes where it was, open and closed runs alike.
  using Place = IssueEventGroups::Place;
  auto start_place = [&](const IssueEventRefs& issue) { return issue_events.first_begun(issue, false); };
  std::vector<std::pair<Place, std::uint64_t>> ordered;  // (first start's place, issue)
  for (const IssueEventRefs* issue : groups) ordered.emplace_back(start_place(*issue), issue->iid);
  for (const PassJournal::ClosedRun& run : journal.closed_runs())
    ordered.emplace_back(issue_events.first_begun(run, false), run.iid);
  // Open and closed runs were added one group after the other; the sort puts them into one order
  // by first start.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint64_t> candidates;
  for (const auto& one : ordered) candidates.push_back(one.second);
  // Gives an issue's events as a list of its own, which the readers by project and issue number
  // take. The number must belong to a closed run or to `groups`, as the search result is used
  // without a test for the end.
  auto events_of = [&](std::uint64_t iid) {
    if (const IssueEventRefs* closed = issue_events.closed_run(iid)) return closed->copy();
    return (*std::find_if(groups.begin(), groups.end(), [&](const IssueEventRefs* g) { return g->iid == iid; }))->copy();
  };

  // The issues with an agent herdr still lists: the open runs' sessions are looked into, and the
  // closed runs that name one of the agents listed are read again.
  std::vector<const IssueEventRefs*> live_issues;
  // An issue counts as live if its author or one of its current reviewers is in the inventory.
  // Names from before the last claim do not count, except a planner's when no author is known.
  auto has_live_agent = [&](const IssueEventRefs& issue) {
    const IssueSessions sessions = read_issue_sessions(issue);
    bool live = sessions.author_name && live_agent(*inventory, *sessions.author_name);
    for (const ReviewSession& review : sessions.reviews)
      live = live || (review.agent_name && live_agent(*inventory, *review.agent_name));
    return live;
  };
  for (const IssueEventRefs* issue : groups)
    if (has_live_agent(*issue)) live_issues.push_back(issue);
  // Closed runs are looked up by agent name instead of being read one and all; the hits are then
  // checked with `has_live_agent`, since a run may name an agent that a later session replaced.
  if (!journal.closed_runs().empty()) {
    std::vector<std::uint64_t> named;
    for (const HerdrAgentEntry& agent : inventory->agents)
      for (const std::uint64_t iid : journal.closed_runs_naming_agent(agent.name)) named.push_back(iid);
    // Two listed agents can belong to the same run, which should be read and added once.
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    for (const std::uint64_t iid : named)
      if (const IssueEventRefs* closed = issue_events.closed_run(iid); closed != nullptr && has_live_agent(*closed))
        live_issues.push_back(closed);
  }
  std::vector<std::uint64_t> issues;
  // Keeps the first place an issue was given, so those with live agents stay ahead of those found
  // through a workspace below.
  auto add = [&](std::uint64_t iid) {
    if (std::find(issues.begin(), issues.end(), iid) == issues.end()) issues.push_back(iid);
  };
  // Closed runs were appended behind the open ones, so the order by first start is restored here.
  std::stable_sort(live_issues.begin(), live_issues.end(),
                   [&](const IssueEventRefs* a, const IssueEventRefs* b) { return start_place(*a) < start_place(*b); });
  for (const IssueEventRefs* issue : live_issues) add(issue->iid);
  // A workspace can outlive its agents; its issue is taken up too, if the journal knows it.
  for (const HerdrWorkspaceEntry& workspace : inventory->workspaces)
    if (auto iid = workspace_issue(root, candidates, workspace)) add(*iid);

  // All tabs come before any workspace, so an author's or reviewer's session is ended and
  // journaled under its own name rather than going down with its workspace.
  for (std::uint64_t iid : issues) TAVREL_TRY_VOID(close_session_issue(ctx, *inventory, events_of(iid), iid, now, items));

  // Without a home folder no checkout can be shown to be in the root, so workspaces are left alone
  // and the tab items are returned.
  if (!root) return items;
  const std::string_view action = ctx.apply ? "closed" : "would_close";
  Output& out = ctx.journal.out;
  std::vector<std::string> closed;
  for (const HerdrWorkspaceEntry& workspace : inventory->workspaces) {
    // The first checkout under the root with an issue number names the workspace's issue.
    // Workspaces of issues unknown to the journal are passed over in silence here.
    std::optional<std::uint64_t> named_iid;
    for (const std::string& checkout : workspace.checkout_paths)
      if (path_is_under(checkout, *root))
        if ((named_iid = issue_from_worktree_path(checkout))) break;
    if (!named_iid || std::find(candidates.begin(), candidates.end(), *named_iid) == candidates.end()) continue;
    const std::uint64_t iid = *named_iid;
    const std::string& id = workspace.id;
    const auto checkout = find_in_root_checkout(workspace, *root);
    if (!checkout) {
      out.emit_warning(tag(iid) + fmt::format("herdr workspace {} has no verified in-root linked checkout; keeping it", id));
      continue;
    }
    // A worktree that still exists keeps its workspace, even when the issue is finished.
    if (!entry_is_gone(*checkout)) {
      out.emit_warning(tag(iid) + fmt::format("herdr workspace {} has a present or unreadable checkout; keeping it", id));
      continue;
    }
    if (unknown_agent_may_be_in(*inventory, id)) {
      out.emit_warning(tag(iid) + fmt::format("herdr workspace {} has an unnamed or unknown agent; keeping it", id));
      continue;
    }
    // The inventory dates from before the tabs were closed, so a workspace whose agent was closed
    // just now is still kept here. `close_orphan_workspaces` looks again with a fresh one and may
    // close it in the same pass.
    if (agent_in_workspace(*inventory, id)) {
      out.emit_warning(tag(iid) + fmt::format("herdr workspace {} has a live agent; keeping it", id));
      continue;
    }
    // Asked last, because it goes to herdr for each workspace, while the checks before it need
    // only the inventory and the file system.
    const PaneIdleness idle = workspace_idle_state(ctx.journal.runner, *ctx.herdr, id);
    if (idle == PaneIdleness::kBusy) {
      out.emit_warning(tag(iid) + fmt::format("herdr workspace {} has an active foreground command; keeping it", id));
      continue;
    }
    if (idle == PaneIdleness::kUnknown) {
      out.emit_warning(tag(iid) + fmt::format("cannot inspect panes in herdr workspace {}; keeping it", id));
      continue;
    }
    if (ctx.apply) {
      const CloseOutcome outcome =
          close_workspace_and_reap(ctx.journal.runner, *ctx.herdr, ctx.journal.env, ctx.journal.clock, id);
      journal_stopped_processes(ctx.journal, ctx.project, iid, id, outcome.killed);
      // A workspace that did not close gets no event and no item, and its id stays out of
      // `closed`, so the orphan sweep below may try it once more.
      if (!outcome.closed) {
        out.emit_warning(tag(iid) + fmt::format("herdr workspace {} did not close", id));
        continue;
      }
      append_dispatch_event(ctx.journal, json{{"event", "workspace_closed"}, {"project", ctx.project}, {"iid", iid},
                                              {"workspace", id}, {"reason", "its worktree is gone"}});
    }
    // Also filled in a dry run, but read only when changes are applied, to keep the orphan sweep
    // from handling the same id twice.
    closed.push_back(id);
    items.push_back(json{{"iid", iid}, {"action", action}, {"what", "workspace"}, {"workspace", id},
                         {"reason", "its worktree is gone"}});
  }
  if (ctx.apply)
    for (const std::string& id : close_orphan_workspaces(ctx, *root, closed))
      items.push_back(json{{"action", action}, {"what", "workspace"}, {"workspace", id},
                           {"reason", "its worktree is gone"}});
  return items;
}

}  // namespace tavrel
