/*
 * Clears what agents leave behind after working on an issue: tabs, worktrees, build folders,
 * branches, run folders and temporary folders. cleanup_finished_worktrees drives a pass: it groups
 * the journal's events by issue, picks candidates, asks GitLab for their state, then clears the
 * leftovers, trims an idle author's build folders or leaves the issue alone. The outcome is
 * journaled as a `cleanup` event, which needs_cleanup reads on a later pass, so the journal is the
 * memory between passes. The groups hold indexes and pointers into a PassJournal, which must
 * outlive them.
 */
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/housekeeping/housekeeping_cleanup.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Records = std::vector<json>;

// One day in seconds. The comparison is strict: an issue blocked at 1000 is still left alone at
// 87400 and is first cleared at 87401.
constexpr std::uint64_t kBlockedClearSecs = 86'400;
// GitLab's largest page, and so the most issues one list request asks for.

bool event_named(const json& event, std::string_view name) { return event_text_is(event, "event", name); }

// `path` resolved lies strictly below `root` resolved: a link anywhere on the way is followed
// for the comparison, so a parent that points elsewhere does not pass.
bool resolves_strictly_under(const fs::path& root, const fs::path& path) {
  // Both sides are resolved before they are compared, since resolving one alone would give a false
  // mismatch when the root itself is reached through a link. weakly_canonical accepts a tail that
  // does not exist, and a resolve error counts as not under the root.
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path real_path = fs::weakly_canonical(path, ec);
  if (ec || real_path == real_root) return false;
  return path_is_under(real_path, real_root);
}

// A worktree recorded under the root that is there as a real folder, not a link to one.
bool worktree_in_root(const fs::path& root, const fs::path& path) {
  // Three tests that cover different cases: the normalized text refuses a recorded path such as
  // root/../x, the directory test refuses a link in the last place, and the resolved comparison
  // refuses a link higher up.
  return path_is_under(path.lexically_normal(), root.lexically_normal()) && is_real_directory(path) &&
         resolves_strictly_under(root, path);
}

// The prefix is 13 characters long, so `.cargo-target` itself and suffixed forms such as
// `.cargo-target-2` both match, while `target` and `node_modules` must match exactly.
bool is_build_folder_name(std::string_view name) {
  return name == "node_modules" || name == "target" || (name.size() >= 13 && name.starts_with(".cargo-target"));
}

// The three are set together or not at all, so a caller that has tested `home` may dereference
// `root` and `checkout` too.
struct Places {
  std::optional<fs::path> home, root, checkout;
};

// HOME is preferred and USERPROFILE is the fallback; with neither set the result is empty and the
// callers skip the steps that need a folder. Only the last segment of the project path names the
// checkout, so `group/tool` gives src/tool under the home folder.
Places places_of(const Env& env, std::string_view project) {
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return {};
  const fs::path base{std::string(*home)};
  const std::string repo(last_path_segment(project));
  return {base, make_worktree_path(base, repo), base / "src" / repo};
}

// Says whether the author can be taken as inactive. With no recorded author name, or no tab found
// for it, there is nobody to disturb and the answer is yes. Doubt answers no: herdr missing or
// unavailable, a status other than idle or done, or no noted start of the idle time. Zero
// idle_close_minutes turns the waiting rule off, so an author whose tab is still there does not
// count as idle.
bool author_idle_enough(CleanupContext& ctx, const std::vector<json>& journal, std::uint64_t iid, std::uint64_t now) {
  const IssueSessions sessions = read_issue_sessions(journal, ctx.project, iid);
  if (!sessions.author_name) return true;
  if (!ctx.herdr) return false;
  const AgentTabStatus status = run_herdr(ctx.journal.runner, *ctx.herdr, *sessions.author_name);
  if (status.state == AgentTabStatus::State::kUnavailable) return false;
  if (status.state == AgentTabStatus::State::kNotFound) return true;
  if (status.agent_status != "idle" && status.agent_status != "done") return false;
  if (ctx.idle_close_minutes == 0) return false;
  const auto since = idle_seen_since(journal, ctx.project, iid);
  if (!since) return false;
  // A clock that reads earlier than the noted time counts as zero seconds idle instead of wrapping
  // around. Division drops the part minute: 599 seconds are 9 minutes and do not meet a limit of
  // 10.
  return (now > *since ? now - *since : 0) / 60 >= ctx.idle_close_minutes;
}

// Removes build folders from a worktree whose run is still open, leaving the worktree itself in
// place. The caller passes no root when the author is not idle, which ends the call at once.
// Nothing is journaled or returned unless a folder was really removed, so repeated passes over a
// tidy worktree add no events.
std::optional<json> clean_idle_author_build_folders(CleanupContext& ctx, const std::vector<json>& journal,
                                                    const IssueRecord& issue, const std::optional<fs::path>& root) {
  if (!root) return std::nullopt;
  const IssueSessions sessions = read_issue_sessions(journal, ctx.project, issue.iid);
  if (!sessions.author_worktree || !worktree_in_root(*root, *sessions.author_worktree)) return std::nullopt;
  if (issue_has_label(issue, "agent::working")) return std::nullopt;
  std::vector<std::string> removed;
  // The author's clone as the loop's record names it.
  if (ctx.apply) remove_build_folders(ctx.journal.runner, AgentClone(fs::path(*sessions.author_worktree)), removed);
  if (removed.empty()) return std::nullopt;
  append_dispatch_event(ctx.journal, json{{"event", "build_dirs_removed"}, {"project", ctx.project},
                                          {"iid", issue.iid}, {"removed", removed}});
  return json{{"iid", issue.iid}, {"removed", removed}, {"kept", json::array()}};
}

// Closes the tabs of the author and of the reviewers that have a recorded agent name. Without
// herdr it does nothing, and an agent whose lookup fails or finds no tab is passed over.
void close_issue_tabs(CleanupContext& ctx, std::uint64_t iid, const IssueSessions& sessions, LeftoverReport& report) {
  if (!ctx.herdr) return;
  std::vector<std::pair<std::string_view, std::string>> agents;
  if (sessions.author_name) agents.emplace_back("author", *sessions.author_name);
  for (const ReviewSession& review : sessions.reviews)
    if (review.agent_name) agents.emplace_back("reviewer", *review.agent_name);
  for (const auto& [role, name] : agents) {
    const auto tab = herdr_lookup(ctx.journal.runner, *ctx.herdr, name);
    if (!tab || !*tab) continue;
    const CloseOutcome outcome =
        close_tab_and_reap(ctx.journal.runner, *ctx.herdr, ctx.journal.env, ctx.journal.clock, **tab);
    // Stopped processes are journaled before the close result is looked at, so they are on record
    // even when the tab itself did not close.
    journal_stopped_processes(ctx.journal, ctx.project, iid, name, outcome.killed);
    if (outcome.closed) report.removed.push_back(fmt::format("{} tab {}", role, **tab));
  }
}

bool has_start_record(const std::vector<json>& journal, std::string_view project, std::uint64_t iid) {
  return std::any_of(journal.begin(), journal.end(),
                     [&](const json& event) { return is_issue_event(event, project, iid) && event_named(event, "start"); });
}

}  // namespace

// A status read that ends in an error gives false as well, so true means the entry was seen, while
// false covers both absent and unreadable.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return link_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Deletes a folder tree only if it is a real directory strictly inside `root` after links are
// resolved; `root` itself is refused. True means the removal reported no error and the folder was
// checked to be gone afterwards.
bool remove_folder_under(const fs::path& root, const fs::path& path) {
  if (!is_real_directory(path) || !resolves_strictly_under(root, path)) return false;
  // The walk removes links inside as links (their targets stay).
  std::error_code ec;
  remove_tree(path, ec);
  return !ec && !entry_exists(path);
}

// Looks at the top level of the clone only, and adds each folder it removes to `removed`, which
// may already hold other entries.
void remove_build_folders(CommandRunner& runner, const AgentClone& clone, std::vector<std::string>& removed) {
  const fs::path& worktree = clone.folder();
  std::error_code ec;
  // The matches are gathered before anything is deleted, because it is unspecified whether a
  // directory iterator notices entries removed while it runs. If the worktree cannot be opened,
  // the list stays empty.
  std::vector<fs::path> found;
  for (fs::directory_iterator it(worktree, ec), end; !ec && it != end; it.increment(ec))
    if (is_build_folder_name(it->path().filename().string()) && is_real_directory(it->path()))
      found.push_back(it->path());
  for (const fs::path& folder : found) {
    const std::string relative = folder.filename().string();
    const auto tracked = clone.output(runner, {"ls-files", "--", relative});
    // Output from `git ls-files` means the repository tracks files in that folder, so a checked-in
    // `target` is source and stays. A failed git call also keeps the folder, as nothing is then
    // known about it.
    if (!tracked || !tracked->empty()) continue;
    if (remove_folder_under(worktree, folder)) removed.push_back("build folder " + folder.string());
  }
}

// Compares the /tmp entries there now with those noted by the issue's latest `start` event. With a
// and b noted and a, b and c present, the result is c. The names are reported, not deleted, since
// a new entry may belong to someone else.
std::vector<std::string> list_tmp_leftovers(const std::vector<json>& journal, std::string_view project,
                                            std::uint64_t iid) {
  std::vector<std::string> before;
  // Walks backwards and stops at the first `start` met, so a restarted issue is compared with its
  // newest list and not with an older run's.
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (!is_issue_event(*it, project, iid) || !event_named(*it, "start")) continue;
    const auto list = it->find("tmp_before");
    // A start that recorded nothing cannot tell the author's entries from anyone else's.
    if (list == it->end() || !list->is_array()) return {};
    for (const json& name : *list)
      if (name.is_string()) before.push_back(name.get<std::string>());
    break;
  }
  // An empty list has two meanings here: a start that saw an empty /tmp, where every present entry
  // is new, or no start at all, where nothing can be compared.
  if (before.empty() && !has_start_record(journal, project, iid)) return {};
  std::vector<std::string> left;
  for (std::string& name : list_tmp_entries())
    if (std::find(before.begin(), before.end(), name) == before.end()) left.push_back(std::move(name));
  return left;
}

void warn_tmp_leftovers(Output& out, std::uint64_t iid, const std::vector<std::string>& names) {
  if (!names.empty()) out.emit_warning(fmt::format("#{}: author left top-level /tmp entries: {}", iid, fmt::join(names, ", ")));
}

// Makes full copies of the issue's events for functions that take a plain vector; the copies no
// longer depend on the journal.
std::vector<json> IssueEventRefs::copy() const {
  std::vector<json> copied;
  copied.reserve(places.size());
  for (const std::size_t at : places) copied.push_back((*journal)[at]);
  return copied;
}

// Compares the journal's short name reading, so the events need not be copied. An event with an
// empty name does not match, even if an empty name is asked for.
bool IssueEventRefs::has_event_named(std::initializer_list<std::string_view> wanted) const {
  for (const std::size_t at : places)
    if (const std::string_view name = journal->name(at);
        !name.empty() && std::find(wanted.begin(), wanted.end(), name) != wanted.end())
      return true;
  return false;
}

bool is_project_event(const PassJournal& journal, std::size_t i, std::string_view project) {
  if (!project.empty()) return journal.project(i) == project;
  // An empty project is also what the compact reading says of an event without one.
  const json& event = journal[i];
  const auto it = event.is_object() ? event.find("project") : event.end();
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>().empty();
}

// A closed run's events, read again, together with the groups built over them. `journal` must stay
// declared before `groups`: members are initialized in that order, and the groups keep the address
// of this very journal.
struct IssueEventGroups::ClosedReading {
  ClosedReading(std::vector<json> events, std::string_view project) : journal(std::move(events)), groups(journal, project) {}
  PassJournal journal;
  IssueEventGroups groups;
};

// Groups event indexes by issue with a counting sort: the first pass gives each issue a group
// number and a count, then the indexes are laid out in one shared array. For events of issues 7,
// 3, 7 the counts are 2 and 1, the stretches start at 0 and 2, and `places_` becomes 0, 2, 1.
IssueEventGroups::IssueEventGroups(const PassJournal& journal, std::string_view project)
    : journal_(&journal), project_(project) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // kNone marks an empty slot, so event indexes and group numbers must stay below it to fit in 32
  // bits without being mistaken for it.
  if (journal.size() >= kNone) throw std::length_error("a journal of 2^32 events or more");
  // Issue numbers are small in practice: a table indexed by them finds an issue's group without
  // hashing, and a map takes the rare large one. Every array is as narrow as a pass's journal
  // allows: a long-used one holds tens of thousands of issues.
  const std::size_t dense_limit = 4 * journal.size() + 1024;
  std::vector<std::uint32_t> dense;  // each small issue's group, kNone for none yet
  std::unordered_map<std::uint64_t, std::uint32_t> sparse;
  struct Group {
    std::uint64_t iid;
    std::uint32_t count;
  };
  std::vector<Group> groups;
  std::vector<std::uint32_t> group_of(journal.size(), kNone);
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (!is_project_event(journal, i, project)) continue;
    const auto iid = journal.iid(i);
    // A closed run's named events are read again with the rest of its run.
    if (!iid || (!journal.closed_runs().empty() && journal.closed_run(*iid) != nullptr)) continue;
    // The number the next new group would get. If the lookup returns this same value, the issue
    // has not been seen before and its group is added below.
    const auto fresh = static_cast<std::uint32_t>(groups.size());
    std::uint32_t group = fresh;
    if (*iid < dense_limit) {
      // Grows at least twofold to keep resizes rare, but not past the limit: with 11 slots, issue
      // 15 asks for max(16, 22) = 22. The limit test above also keeps `iid + 1` from overflowing.
      if (*iid >= dense.size()) dense.resize(std::min(dense_limit, std::max<std::size_t>(*iid + 1, 2 * dense.size())), kNone);
      std::uint32_t& slot = dense[*iid];
      if (slot == kNone) slot = fresh;
      group = slot;
    } else {
      group = sparse.emplace(*iid, fresh).first->second;
    }
    if (group == fresh) groups.push_back({*iid, 0});
    ++groups[group].count;
    group_of[i] = group;
  }
  // Each issue's stretch of places, laid out in the order of the issues' first events.
  std::vector<std::uint32_t> next(groups.size());
  std::size_t total = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) next[g] = static_cast<std::uint32_t>(total), total += groups[g].count;
  // The array gets its final size before the spans are taken, as a later resize could move it and
  // leave them dangling. The spans must also be built before the last loop, which advances the
  // `next` values they start from.
  places_.resize(total);
  issues_.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    issues_.push_back({groups[g].iid, &journal, std::span<const std::uint32_t>(places_.data() + next[g], groups[g].count)});
  for (std::size_t i = 0; i < group_of.size(); ++i)
    if (group_of[i] != kNone) places_[next[group_of[i]]++] = static_cast<std::uint32_t>(i);
}

// Reads a closed run on first request and keeps it in `closed_`, so later calls for the same issue
// reuse it. The reading lives on the heap behind a shared pointer, so the returned address stays
// good when the map grows. Null means that the issue has no closed run or that its run holds no
// event of this project.
const IssueEventRefs* IssueEventGroups::closed_run(std::uint64_t iid) const {
  if (journal_->closed_run(iid) == nullptr) return nullptr;
  auto& reading = closed_[iid];
  if (!reading) reading = std::make_shared<const ClosedReading>(journal_->closed_run_events(iid), project_);
  return reading->groups.empty() ? nullptr : &reading->groups[0];
}

// A closed run's places are indexes into its own re-read journal and cannot be compared with those
// of the main one, so its recorded start is used instead. An issue without events gets the largest
// value and sorts last.
std::uint64_t IssueEventGroups::first_place(const IssueEventRefs& issue) const {
  if (const PassJournal::ClosedRun* run = journal_->closed_run(issue.iid); run != nullptr && issue.journal != journal_)
    return run->from;
  return issue.places.empty() ? std::numeric_limits<std::uint64_t>::max() : issue.journal->place(issue.places[0]);
}

namespace {
// The noted place of the issue's first claim or first run; none when the reading noted none.
std::optional<std::uint64_t> noted_first_begun(const PassJournal& journal, std::uint64_t iid, bool claims_only) {
  const PassJournal::FirstRun* first = journal.first_run(iid);
  if (first == nullptr) return std::nullopt;
  const std::uint64_t place = claims_only ? first->claim : first->run;
  // kNoPlace says that the run is known but no such event was noted, which callers treat the same
  // as no note at all.
  if (place == PassJournal::kNoPlace) return std::nullopt;
  return place;
}
}  // namespace

// Tries the journal's noted place first, then scans the issue's events for a `claim`, or also a
// `planner_start` unless only claims count, and falls back to the first event. The second value is
// the event's index when the scan found it, and 0 otherwise.
IssueEventGroups::Place IssueEventGroups::first_begun(const IssueEventRefs& issue, bool claims_only) const {
  if (const auto noted = noted_first_begun(*journal_, issue.iid, claims_only)) return {*noted, 0};
  if (issue.journal == journal_)
    for (std::size_t k = 0; k < issue.size(); ++k)
      if (const std::string_view name = issue.name(k); name == "claim" || (!claims_only && name == "planner_start"))
        return {journal_->place(issue.places[k]), issue.places[k]};
  return {first_place(issue), 0};
}

// The same answer for a closed run without reading its events: the noted place, or else where the
// run starts.
IssueEventGroups::Place IssueEventGroups::first_begun(const PassJournal::ClosedRun& run, bool claims_only) const {
  if (const auto noted = noted_first_begun(*journal_, run.iid, claims_only)) return {*noted, 0};
  return {run.from, 0};
}

// The stable sort leaves issues with equal places in the order they came in.
std::vector<const IssueEventRefs*> IssueEventGroups::in_journal_order(std::vector<const IssueEventRefs*> issues) const {
  std::stable_sort(issues.begin(), issues.end(), [&](const IssueEventRefs* a, const IssueEventRefs* b) {
    return first_place(*a) < first_place(*b);
  });
  return issues;
}

// Lists the folders that held closed runs' worktrees and looks up the entries found there, which
// avoids testing a path for every closed run in a long history. The result is a set of possible
// runs; cleanup_issues still tests each one with needs_cleanup.
std::vector<std::uint64_t> closed_runs_with_worktree_present(const PassJournal& journal, const fs::path& root) {
  std::vector<std::uint64_t> found;
  for (const std::string& folder : journal.closed_worktree_folders()) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      // A folder that is missing, is no directory or lies outside the root has nothing to offer
      // and is skipped. Another error under the root makes the function answer with every closed
      // run, since leaving some out could hide a worktree.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
          !path_is_under(folder, root))
        continue;
      // A folder that cannot be listed may still hold a worktree that can be reached.
      found.clear();
      for (const PassJournal::ClosedRun& run : journal.closed_runs()) found.push_back(run.iid);
      return found;
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
      for (const std::uint64_t iid : journal.closed_runs_naming_worktree(it->path())) found.push_back(iid);
  }
  // One run can be found through several entries, so duplicates are dropped; unique needs the sort
  // before it.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

IssueEventGroups issue_event_refs(const PassJournal& journal, std::string_view project) {
  return IssueEventGroups(journal, project);
}

std::vector<IssueEvents> events_by_issue(const PassJournal& journal, std::string_view project) {
  std::vector<IssueEvents> groups;
  for (const IssueEventRefs& issue : issue_event_refs(journal, project)) groups.push_back({issue.iid, issue.copy()});
  return groups;
}

namespace {

// The author's worktree as `read_issue_sessions` finds it, of each event it looks into only the
// members it needs read and nothing kept: a finished run is looked at on every pass for as long
// as the history holds it.
std::optional<std::string> finished_author_worktree(const IssueEventRefs& issue) {
  auto text_of = [](const json& value) {
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
  };
  // Index of the latest claim, or 0 when there is none. Starts from before it belong to an earlier
  // run, and their worktree must not be taken for the current one.
  std::size_t from = 0;
  for (std::size_t k = 0; k < issue.size(); ++k)
    if (issue.name(k) == "claim") from = k;
  bool named = false;
  std::optional<std::string> worktree;
  for (std::size_t k = from; k < issue.size(); ++k) {
    const std::string_view name = issue.name(k);
    if (name != "start" && name != "author_restart") continue;
    named = named || issue.journal->member(issue.places[k], "agent_name").is_string();
    if (auto text = text_of(issue.journal->member(issue.places[k], "worktree"))) worktree = std::move(text);
  }
  // When no start after the claim named an agent, the latest `planner_started` in the whole
  // history decides, even if it carries no worktree. Without such an event, whatever the starts
  // gave is returned.
  if (named) return worktree;
  for (std::size_t k = issue.size(); k-- > 0;)
    if (issue.name(k) == "planner_started") return text_of(issue.journal->member(issue.places[k], "worktree"));
  return worktree;
}

// Replays the events in order. A claim or planner start opens a run, and a cleanup that kept
// nothing completes it, so claim, cleanup, claim needs cleaning again. An issue that was never
// started is left out. A completed one comes back only if its author's worktree is under the root
// and exists again.
bool needs_cleanup(const IssueEventRefs& issue, const std::optional<fs::path>& root) {
  bool started = false, complete = false;
  // Only these events name the author's worktree: without one the issue has none to look for.
  bool names_worktree = false;
  for (std::size_t k = 0; k < issue.size(); ++k) {
    const std::string_view name = issue.name(k);
    if (name == "claim" || name == "planner_start") started = true, complete = false;
    else if (started && name == "cleanup" && issue.journal->kept_is_empty(issue.places[k])) complete = true;
    else if (name == "start" || name == "author_restart" || name == "planner_started") names_worktree = true;
  }
  if (!started) return false;
  if (!complete) return true;
  if (!root || !names_worktree) return false;
  // A finished run is looked at on every pass for as long as the history holds it: only the one
  // event that names its worktree is read, and not kept.
  const std::optional<std::string> worktree = finished_author_worktree(issue);
  return worktree && path_is_under(*worktree, *root) && entry_exists(*worktree);
}

}  // namespace

namespace {

// The issues whose leftovers the cleanup looks at, in the order of their first events: the open
// runs the journal holds, and the closed runs whose worktree is there again.
std::vector<const IssueEventRefs*> cleanup_issues(const IssueEventGroups& issues, const std::optional<fs::path>& root) {
  std::vector<const IssueEventRefs*> found;
  for (const IssueEventRefs& issue : issues)
    if (needs_cleanup(issue, root)) found.push_back(&issue);
  if (!root) return found;
  // Each run found is read, and kept for the pass only when it is a candidate: however many a
  // folder that cannot be listed brings, one run at a time is held.
  for (const std::uint64_t iid : closed_runs_with_worktree_present(issues.journal(), *root)) {
    // This reading ends with the loop body, so a pointer into it must not be stored. A run that
    // qualifies is fetched through closed_run, whose cached copy lives as long as `issues`.
    const PassJournal run(issues.journal().closed_run_events(iid));
    const IssueEventGroups own(run, issues.project());
    if (!own.empty() && needs_cleanup(own[0], root))
      if (const IssueEventRefs* closed = issues.closed_run(iid)) found.push_back(closed);
  }
  return issues.in_journal_order(std::move(found));
}

}  // namespace

// Returns issue numbers and not references, because the groups they come from end with this call.
std::vector<std::uint64_t> cleanup_candidates(const PassJournal& journal, std::string_view project,
                                              const std::optional<fs::path>& root) {
  std::vector<std::uint64_t> kept;
  const IssueEventGroups issues = issue_event_refs(journal, project);
  for (const IssueEventRefs* issue : cleanup_issues(issues, root)) kept.push_back(issue->iid);
  return kept;
}

// Clears one issue and reports what went and what stayed. `finished` decides the fate of the
// author's worktree: it is archived when true, and kept apart from its build folders when false.
// `journal` must hold this issue's events, as the /tmp comparison reads its latest start.
LeftoverReport clear_issue_leftovers(CleanupContext& ctx, std::uint64_t iid, const IssueSessions& sessions,
                                     std::string_view mr_state, bool finished, const std::vector<json>& journal) {
  LeftoverReport report;
  CommandRunner& runner = ctx.journal.runner;
  const Places places = places_of(ctx.journal.env, ctx.project);
  // A name that git would read as an option is no branch of ours.
  std::optional<std::string> branch = sessions.branch;
  if (branch && (branch->empty() || branch->starts_with('-'))) branch.reset();

  // Tabs are closed first, so their agents are not still working in folders that the steps below
  // remove.
  close_issue_tabs(ctx, iid, sessions, report);

  if (places.home) {
    std::vector<fs::path> reviewers;
    for (const ReviewSession& review : sessions.reviews)
      if (review.worktree) reviewers.emplace_back(*review.worktree);
    // The usual names are tried besides the recorded ones, for example 42-review and 42-review2,
    // so a reviewer worktree that no event names is found too. The search before adding keeps one
    // path from being handled twice.
    for (const char* suffix : {"-review", "-review2"}) {
      const fs::path path = *places.root / (std::to_string(iid) + suffix);
      if (std::find(reviewers.begin(), reviewers.end(), path) == reviewers.end()) reviewers.push_back(path);
    }
    for (const fs::path& path : reviewers) {
      if (!worktree_in_root(*places.root, path)) continue;
      const bool gone = remove_work_checkout(runner, *places.checkout, path, true);
      (gone ? report.removed : report.kept).push_back("reviewer worktree " + path.string());
    }
  }

  if (places.home && sessions.author_worktree && worktree_in_root(*places.root, *sessions.author_worktree)) {
    const fs::path worktree(*sessions.author_worktree);
    // Build folders go before the archiving and for a blocked issue as well, where the rest of the
    // worktree stays for a person to decide on.
    remove_build_folders(runner, AgentClone(worktree), report.removed);
    if (finished) {
      ArchiveNotes notes;
      notes.push = ctx.push.value_or(PushSettings{});
      notes.commit_email = ctx.bot_username + "@users.noreply";
      // The branch is given twice: the second member is filled only when the merge request was
      // merged, the third whenever the branch name is usable.
      const ArchiveIssue issue{iid, mr_state == "merged" ? branch : std::nullopt, branch};
      archive_worktree_wip(runner, ctx.journal.out, ctx.journal.env, *places.checkout, worktree, issue, notes);
      for (std::string& text : notes.removed) report.removed.push_back(std::move(text));
      for (std::string& text : notes.kept) report.kept.push_back(std::move(text));
      // Archiving may leave the worktree in place, so workspaces are closed only once the folder
      // is gone.
      if (!entry_exists(worktree) && ctx.herdr)
        for (const std::string& id : close_orphan_workspaces(ctx, *places.root, {}))
          report.removed.push_back("workspace " + id);
    } else {
      report.kept.push_back(fmt::format("author worktree {} (blocked, a person decides)", worktree.string()));
    }
  }

  // Comes after the worktree step because git refuses to delete a branch that a worktree has
  // checked out. `-d` also refuses a branch git does not see as merged; the branch then stays and
  // is not listed in the report.
  if (places.home && finished && mr_state == "merged" && sessions.author_worktree && branch &&
      // shared-clone: the branch goes from the loop's own clone
      git_succeeds(runner, *places.checkout, {"branch", "-d", *branch}))
    report.removed.push_back("branch " + *branch);

  const std::pair<std::string_view, std::expected<fs::path, CommandError>> runs[] = {
      {"run dir", resolve_issue_bot_path(ctx.journal.env, ctx.project, iid)},
      {"reviewer run dir", resolve_reviewer_bot_path(ctx.journal.env, ctx.project, iid, "review")},
      {"reviewer run dir", resolve_reviewer_bot_path(ctx.journal.env, ctx.project, iid, "review2")}};
  // A path that could not be resolved is skipped. Passing its own parent as the root means that a
  // run folder replaced by a link is not followed and stays.
  for (const auto& [label, path] : runs)
    if (path && remove_folder_under(path->parent_path(), *path)) report.removed.emplace_back(label);

  if (const auto tmpdir = resolve_author_tmpdir(ctx.journal.env, ctx.project, iid))
    if (remove_folder_under(tmpdir->parent_path(), *tmpdir)) report.removed.push_back("author TMPDIR " + tmpdir->string());
  // A verify run of the issue's head proves nothing once its run is over: it ends, and what it
  // filled goes.
  const VerifyRunEnd verify = end_issue_verify_run(ctx.journal.env, ctx.project, iid);
  if (verify.ended) report.removed.emplace_back("verify run");
  if (verify.removed) report.removed.emplace_back("verify folders");

  report.tmp_entries = list_tmp_leftovers(journal, ctx.project, iid);
  warn_tmp_leftovers(ctx.journal.out, iid, report.tmp_entries);
  return report;
}

// Groups the journal for a caller that has no groups yet; the temporary lives until the other
// overload returns.
std::expected<Records, CommandError> cleanup_finished_worktrees(CleanupContext& ctx, const PassJournal& journal,
                                                                std::uint64_t now) {
  return cleanup_finished_worktrees(ctx, issue_event_refs(journal, ctx.project), now);
}

// Handles the candidates one by one and returns a result for each issue where something was done
// or reported. A failed GitLab request ends the pass with its error, and the remaining candidates
// are met again on a later pass.
std::expected<Records, CommandError> cleanup_finished_worktrees(CleanupContext& ctx,
                                                                const IssueEventGroups& issues,
                                                                std::uint64_t now) {
  Records results;
  // Removing is all this step does: a dry run leaves it out.
  if (!ctx.apply) return results;
  const Places places = places_of(ctx.journal.env, ctx.project);
  const std::vector<const IssueEventRefs*> candidates = cleanup_issues(issues, places.root);
  if (candidates.empty()) return results;
  // The bot's merge requests are fetched once for all candidates, by numeric id when it is known
  // and by user name otherwise.
  QueryPairs query{{"state", "all"}, {"per_page", "100"}};
  if (ctx.bot_user_id) query.emplace_back("author_id", std::to_string(*ctx.bot_user_id));
  else query.emplace_back("author_username", ctx.bot_username);
  const json merge_requests = TAVREL_TRY(get_gitlab_project_array(ctx.gitlab, "/merge_requests", query));

  for (const IssueEventRefs* candidate : candidates) {
    const std::uint64_t iid = candidate->iid;
    // One issue at a time: what was cleared before a failed read stays cleared and journaled.
    const auto answer = TAVREL_TRY(call_gitlab_project(ctx.gitlab, fmt::format("/issues/{}", iid)));
    if (!answer) continue;
    const auto issue = read_issue_record(*answer);
    if (!issue) continue;
    const std::vector<json> journal = candidate->copy();
    // A closed issue is handled even if the working label was left on it; on an open one the label
    // means that the author is still busy.
    if (issue->state != "closed" && issue_has_label(*issue, "agent::working")) continue;
    const std::string mr_state = issue_mr_state(merge_requests, iid);
    const bool finished = issue_is_finished(*issue, journal, ctx.project) || mr_state == "merged" || mr_state == "closed";
    const IssueSessions sessions = read_issue_sessions(journal, ctx.project, iid);
    std::optional<std::uint64_t> blocked_since;
    // Time is counted from the latest block after the claim. If that event has no usable `ts`, the
    // value stays empty and the issue cannot count as long blocked.
    if (const json* blocked = latest_blocked_since_claim(journal, ctx.project, iid))
      blocked_since = json_non_negative(blocked->value("ts", json()));
    // All four must hold: the label, a known time, more than a day passed, and no open merge
    // request. A time in the future counts as zero seconds.
    const bool long_blocked = issue_has_label(*issue, "agent::blocked") && blocked_since &&
                              (now > *blocked_since ? now - *blocked_since : 0) > kBlockedClearSecs &&
                              mr_state != "opened";
    if (!finished && !long_blocked) {
      const bool idle = author_idle_enough(ctx, journal, iid, now);
      if (auto result = clean_idle_author_build_folders(ctx, journal, *issue, idle ? places.root : std::nullopt))
        results.push_back(std::move(*result));
      // No `cleanup` event is written on this path, so the issue stays a candidate until it is
      // finished or long blocked.
      continue;
    }
    LeftoverReport report = clear_issue_leftovers(ctx, iid, sessions, mr_state, finished, journal);
    json result{{"iid", iid}, {"mr_state", mr_state}, {"removed", report.removed}, {"kept", report.kept},
                {"tmp_entries", report.tmp_entries}};
    // A report that only kept things is not journaled, or each pass would add the same event for a
    // worktree waiting on a person. An entirely empty report is journaled, since its empty `kept`
    // is what marks the run complete for needs_cleanup.
    if (!report.removed.empty() || report.kept.empty() || !report.tmp_entries.empty()) {
      // The event is a copy, so the fields added for the journal do not show up in the result
      // handed to the caller.
      json event = result;
      event["event"] = "cleanup";
      event["project"] = ctx.project;
      event["issue_state"] = issue->state;
      append_dispatch_event(ctx.journal, std::move(event));
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace tavrel
