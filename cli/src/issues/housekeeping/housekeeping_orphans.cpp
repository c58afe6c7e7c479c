/*
 * Finds agent processes that no running issue or terminal pane accounts for, and stops them or, in
 * a dry run, reports them. One process table is read at the start and sorted twice. The first
 * sorting uses program names, work folders and parent links; if it matches nothing, the pane query
 * is skipped. The second adds the folders of the working issues and the processes held by panes,
 * and a process must match both times to be acted on. When the working issues or the panes cannot
 * be told, the sweep warns and stops nothing.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/src/agents/agents.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The folders loop agents work in: the bot's runtime folder and every started worktree. The open
// runs' worktrees are read from their events; a closed run's only when a process of `table` works
// at or below a folder one of its events names (each folder a process is in, and every folder above it).
std::vector<fs::path> orphan_roots(const Env& env, const PassJournal& journal, const std::vector<ProcessEntry>& table) {
  std::vector<fs::path> roots;
  if (auto runtime = env.get_nonempty("XDG_RUNTIME_DIR")) roots.push_back(fs::path(std::string(*runtime)) / "tavrel/bot");
  std::unordered_set<std::string> seen;
  auto add = [&](const PassJournal& events, std::size_t i) {
    if (const std::string_view name = events.name(i); name != "start" && name != "review_start") return;
    const json worktree = events.member(i, "worktree");
    // A relative or missing worktree is passed over: a root has to be absolute to be compared with
    // the folders processes work in.
    if (!worktree.is_string() || !worktree.get_ref<const std::string&>().starts_with('/')) return;
    const fs::path path(worktree.get<std::string>());
    if (seen.insert(path.string()).second) roots.push_back(path);
  };
  // Each worktree once: the events are read, not kept, and the roots already found are looked up.
  for (std::size_t i = 0; i < journal.size(); ++i) add(journal, i);
  // With no closed run there is nothing to look up, so the walk over every process folder is
  // spared.
  if (journal.closed_runs().empty()) return roots;
  std::vector<std::uint64_t> named;
  for (const ProcessEntry& process : table) {
    if (!process.folder) continue;
    fs::path above;
    // Builds each prefix in turn: a process in /a/b/c asks for "/", "/a", "/a/b" and "/a/b/c", so
    // one working deep inside a worktree still leads to the run that names it.
    for (const fs::path& part : *process.folder) {
      above /= part;
      for (const std::uint64_t iid : journal.closed_runs_naming_worktree(above)) named.push_back(iid);
    }
  }
  // Several processes, or several prefixes of one folder, can lead to the same run; sorting and
  // dropping the repeats has each closed run's events read once.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (const std::uint64_t iid : named) {
    const PassJournal run(journal.closed_run_events(iid));
    for (std::size_t i = 0; i < run.size(); ++i) add(run, i);
  }
  return roots;
}

// This program and its ancestors, which are never anyone's orphan.
std::unordered_set<std::int32_t> protected_pids(const std::unordered_map<std::int32_t, std::int32_t>& parents) {
  // Process 0 is in the set from the start, as it stands for "no parent" in the table.
  std::unordered_set<std::int32_t> pids{0};
  std::int32_t pid = static_cast<std::int32_t>(current_process_id());
  // Inserting a pid a second time returns false, so a loop in the parent links, which reused pids
  // can leave in a table, ends the walk instead of hanging it.
  while (pids.insert(pid).second) {
    const auto parent = parents.find(pid);
    if (parent == parents.end() || parent->second == 0) break;
    pid = parent->second;
  }
  return pids;
}

// Leaves out protected processes and those whose folder is unknown, then lets `match_orphan_agent`
// decide by the context. The result depends on how much of the context is filled in, which is why
// the sweep can call it twice on one table.
std::vector<OrphanAgent> classify(const std::vector<ProcessEntry>& table, const OrphanContext& context,
                                  const std::unordered_set<std::int32_t>& protect) {
  std::vector<OrphanAgent> found;
  for (const ProcessEntry& process : table) {
    if (protect.contains(process.pid) || !process.folder) continue;
    if (auto orphan = match_orphan_agent(context, process)) found.push_back(std::move(*orphan));
  }
  return found;
}

}  // namespace

// Gives no names without a manifest file, and each name once, in manifest order.
std::vector<std::string> agent_program_names(const Env& env) {
  std::vector<std::string> names;
  std::error_code ec;
  // Only a manifest on this machine names agents; the built-in kinds are no evidence.
  if (!fs::is_regular_file(agents_manifest_path(env), ec)) return names;
  for (const AgentKind& kind : load_agents_manifest(env)) {
    const std::string& binary = kind.binary;
    // Keeps what follows the last slash: "/opt/bin/codex" gives "codex", a bare "codex" stays
    // whole, and a path ending in a slash gives an empty name, dropped below.
    std::string name = binary.substr(binary.find_last_of('/') == std::string::npos ? 0 : binary.find_last_of('/') + 1);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// Returns one record per process stopped, or per process that would be when `acts` is false. A
// `working_roots` without a value means the issues could not be listed, which differs from an
// empty list, where no issue is being worked on.
std::vector<json> stop_orphan_agents(JournalContext& journal, const PassJournal& events,
                                     const std::optional<std::vector<std::string>>& working_roots, bool acts) {
  std::vector<json> records;
  // The sweep asks the session this workspace declares, not one a shell handed down to the loop.
  const std::optional<HerdrContext> herdr = housekeeping_herdr(journal.env, /*prefer_file=*/true);
  if (!herdr) return records;
  const std::vector<ProcessEntry> table = list_processes();
  OrphanContext context;
  context.agent_programs = agent_program_names(journal.env);
  context.worktree_roots = orphan_roots(journal.env, events, table);
  for (const ProcessEntry& process : table) context.parents.emplace(process.pid, process.parent);
  const auto protect = protected_pids(context.parents);

  // The excluded roots and pane pids are still empty here, so this list may hold agents that are
  // in use; it serves to find out whether asking further is worthwhile.
  const std::vector<OrphanAgent> first = classify(table, context, protect);
  if (first.empty()) return records;
  if (!working_roots) {
    journal.out.emit_warning("orphan agents not looked at: the issues in agent::working could not be listed");
    return records;
  }
  // Identities are taken before herdr is asked, and travel with the pid to the stop below, so that
  // the target is described by more than a number the system may reuse. A process whose identity
  // cannot be read is dropped.
  std::vector<std::pair<OrphanAgent, ProcessIdentity>> known;
  for (const OrphanAgent& orphan : first)
    if (auto identity = read_process_identity(static_cast<std::uint32_t>(orphan.pid)))
      known.emplace_back(orphan, std::move(*identity));
  const auto pane_pids = session_pane_pids(journal.runner, *herdr);
  if (!pane_pids) {
    journal.out.emit_warning("orphan agents not looked at: herdr could not say which processes its panes hold");
    return records;
  }
  // An empty answer is not taken as proof that all agents are orphans: acting on it would leave
  // every pane's process unprotected.
  if (pane_pids->empty()) {
    journal.out.emit_warning(fmt::format(
        "orphan agents not looked at: herdr session {} has no panes while agent processes exist", herdr->session));
    return records;
  }
  for (const std::string& root : *working_roots) context.excluded_roots.emplace_back(root);
  for (std::uint32_t pid : *pane_pids) context.pane_pids.insert(static_cast<std::int32_t>(pid));
  // The same table is sorted again, now with the working issues' folders and the pane processes in
  // the context.
  const std::vector<OrphanAgent> second = classify(table, context, protect);

  for (const auto& [orphan, identity] : known) {
    if (std::none_of(second.begin(), second.end(), [&](const OrphanAgent& o) { return o.pid == orphan.pid; })) continue;
    json record{{"action", acts ? "orphan_agent_stopped" : "would_stop_orphan_agent"},
                {"pid", orphan.pid},
                {"agent", orphan.program},
                {"cwd", orphan.folder.string()}};
    if (acts) {
      const ProcessRecord target{identity, static_cast<std::uint32_t>(orphan.pid)};
      // When the call reports nothing stopped, the process gets neither an event nor a record, so
      // the journal lists actual stops.
      if (reap_after_grace({target}, journal.clock, std::chrono::milliseconds(0)).empty()) continue;
      journal.out.emit_step(fmt::format("stopped the orphan {} process {}", orphan.program, orphan.pid));
      append_dispatch_event(journal, json{{"event", "orphan_agent_stopped"}, {"pid", orphan.pid},
                                          {"agent", orphan.program}, {"cwd", orphan.folder.string()}});
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace tavrel
