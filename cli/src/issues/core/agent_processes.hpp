#pragma once
// The processes behind herdr's panes and the loop's means of ending the agents that outlive a
// closed tab or workspace: the machine's process table, a live process's identity, an end by
// force that can never hit a reused pid, herdr's pane inventory, and the close with its reaping.
// On Windows no identity is read and no process is ended; closing through herdr still happens.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/agent_helpers/agent_helpers.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {

/// What names one live process: its start stamp and its executable. Both are read again before
/// a process is touched; a pid given to another process reads differently.
struct ProcessIdentity {
  std::string stamp;
  std::string executable;
  bool operator==(const ProcessIdentity&) const = default;
};

/// A process to be reaped, with its identity as read when it was found.
struct ProcessRecord {
  ProcessIdentity identity;
  std::uint32_t pid = 0;
  bool operator==(const ProcessRecord&) const = default;
};

/// The identity of a live process; none once it ended (a zombie has ended) and on Windows.
std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid);

/// Ends the process at once when it is still the one `identity` names: the process is held by a
/// pidfd, its identity read again through it, then signalled through it, so a pid reused
/// between the look and the signal is never hit. True only once it has ended; always false on
/// Windows.
bool force_kill(std::uint32_t pid, const ProcessIdentity& identity);

/// The machine's process table (command line, working folder, pid, parent), read from `root`
/// (/proc); empty on Windows. A process whose files cannot be read (it ended meanwhile) is left
/// out.
std::vector<ProcessEntry> list_processes(const std::filesystem::path& root = "/proc");

/// A herdr that hangs must not hold the pass: each of the loop's herdr calls ends after this (the
/// context's own limit, else 30 seconds) and counts as failed.
inline constexpr std::chrono::seconds kHerdrCallLimit{30};
std::chrono::nanoseconds herdr_call_limit(const HerdrContext& herdr);
/// This machine's herdr as the housekeeping calls it: each call, inventories too, ends after
/// `kHerdrCallLimit`. With `prefer_file` the session written in the workspace's `workspace.env`
/// beats one inherited from the environment (the orphan-agent sweep asks for that).
std::optional<HerdrContext> housekeeping_herdr(const Env& env, bool prefer_file = false);

/// herdr's pane list, or none when herdr did not start, failed or printed no JSON.
std::optional<nlohmann::json> herdr_pane_list(CommandRunner& runner, const HerdrContext& herdr);

/// One pane's process information (`pane process-info --pane <id>`), or none.
std::optional<nlohmann::json> herdr_pane_process_info(CommandRunner& runner, const HerdrContext& herdr,
                                                      std::string_view pane_id);

/// Every pid herdr's panes hold: each pane's shell, foreground group and foreground processes,
/// repeats kept; none when the list or any pane's information cannot be read.
std::optional<std::vector<std::uint32_t>> session_pane_pids(CommandRunner& runner, const HerdrContext& herdr);

enum class PaneIdleness { kIdle, kBusy, kUnknown };

/// Whether every pane of the workspace sits at its shell; a pane that cannot be read makes it
/// unknown even after a busy one.
PaneIdleness workspace_idle_state(CommandRunner& runner, const HerdrContext& herdr, std::string_view workspace_id);

/// The foreground job leaders (not the shell) of the agent panes whose `key` ("tab_id" or
/// "workspace_id") is `value`, each with its identity.
std::vector<ProcessRecord> agent_pane_processes(CommandRunner& runner, const HerdrContext& herdr, std::string_view key,
                                                std::string_view value);

/// A close through herdr and the processes then ended by force.
struct CloseOutcome {
  bool closed = false;
  std::vector<ProcessRecord> killed;
};

/// TAVREL_KILL_GRACE_MILLIS as an optional "+" and digits, else 3000.
std::chrono::milliseconds kill_grace(const Env& env);

/// The records still alive after at most `grace` (looked at every 100 ms at least, sleeping on
/// `clock`), ended by force; those that ended by themselves, or whose pid now names another
/// process, are never touched.
std::vector<ProcessRecord> reap_after_grace(const std::vector<ProcessRecord>& records, Clock& clock,
                                            std::chrono::milliseconds grace);

/// Inventory first (the panes leave herdr's list with the tab), then `tab close`, then the
/// reaping after the grace; a close that fails reaps nothing.
CloseOutcome close_tab_and_reap(CommandRunner& runner, const HerdrContext& herdr, const Env& env, Clock& clock,
                                std::string_view tab_id);
/// The same for a workspace.
CloseOutcome close_workspace_and_reap(CommandRunner& runner, const HerdrContext& herdr, const Env& env, Clock& clock,
                                      std::string_view workspace_id);

/// One "agent_process_stopped" event per killed process.
void journal_stopped_processes(JournalContext& journal, std::string_view project, std::uint64_t iid,
                               std::string_view agent_name, const std::vector<ProcessRecord>& killed);

}  // namespace tavrel
