/*
 * Asks herdr which processes run in its panes, and uses the answers to judge whether a workspace
 * is idle, to close a tab or workspace, and to end agent processes that outlive the close.
 * Questions go out as herdr commands through the caller's CommandRunner, and the JSON that comes
 * back is searched here. Closing keeps a fixed order: processes are recorded with their identities
 * while their panes are still listed, the close runs, and after a grace period those still alive
 * under the same identity are killed. The identity goes with the pid throughout because a pid may
 * be reused between these steps.
 */
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/core/agent_processes.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr std::chrono::milliseconds kDefaultGrace{3000};
constexpr std::chrono::milliseconds kGraceStep{100};

// A command that cannot run, one that fails and output that does not parse all give nullopt, so
// callers cannot tell these cases apart.
std::optional<json> herdr_json(CommandRunner& runner, const HerdrContext& herdr, const std::vector<std::string>& args) {
  auto run = run_herdr_session_command(runner, herdr, args, herdr_call_limit(herdr));
  if (!run || !run->success) return std::nullopt;
  auto answer = records::parse_outside_json(run->stdout_text);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// An empty string still counts as text. A value that is no object has no members, so it gives
// false.
bool has_text(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// A missing member, one of another type and an empty string all read as "". Where the difference
// matters, has_text is asked first, as workspace_idle_state does for pane_id.
std::string text_of(const json& object, std::string_view key) {
  return has_text(object, key) ? object.find(key)->get<std::string>() : std::string();
}

// A pid as herdr reports it: a whole number that fits 32 bits.
std::optional<std::uint32_t> pid_value(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // The JSON parser keeps non-negative integers as unsigned, so -1, 12.0 and "12" are all refused
  // here.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  // Checked before the cast, which would otherwise cut 4294967296 down to pid 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A non-negative whole number as herdr writes it (a JSON integer), of any size.
std::optional<std::uint64_t> herdr_whole_number(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::vector<json> panes_of(const json& answer) {
  return collect_matching_objects(answer, [](const json& object) { return has_text(object, "pane_id"); });
}

// `result.process_info` of a JSON answer; an empty object when the answer has none, so that
// every value read from it is missing.
json process_info_of(const json& answer) {
  if (!answer.is_object()) return json::object();
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return json::object();
  const auto info = result->find("process_info");
  return info != result->end() && info->is_object() ? *info : json::object();
}

// `result.process_info` of a pane, or none when herdr could not answer.
std::optional<json> process_info(CommandRunner& runner, const HerdrContext& herdr, std::string_view pane_id) {
  const auto answer = herdr_pane_process_info(runner, herdr, pane_id);
  // A failed call stays apart from an answer without process information, which becomes an empty
  // object: session_pane_pids gives up on the first and carries on after the second.
  if (!answer) return std::nullopt;
  return process_info_of(*answer);
}

// The pane array a workspace's idleness is read from.
const json* pane_array(const json& answer) {
  // Looks for a top-level "panes", then "result.panes", then takes a bare array as the list
  // itself. The pointer leads into the answer, so the answer must outlive it.
  if (answer.is_object()) {
    if (auto it = answer.find("panes"); it != answer.end() && it->is_array()) return &*it;
    if (auto result = answer.find("result"); result != answer.end() && result->is_object())
      if (auto it = result->find("panes"); it != result->end() && it->is_array()) return &*it;
    return nullptr;
  }
  return answer.is_array() ? &answer : nullptr;
}

CloseOutcome close_and_reap(CommandRunner& runner, const HerdrContext& herdr, const Env& env, Clock& clock,
                            std::string_view key, std::string_view noun, std::string_view id) {
  // An id herdr would read as one of its options is none of its tabs or workspaces.
  if (id.empty() || id.starts_with('-')) return {};
  // Read before the close: afterwards herdr's pane list could no longer lead to these processes.
  const std::vector<ProcessRecord> records = agent_pane_processes(runner, herdr, key, id);
  auto run = run_herdr_session_command(runner, herdr, {std::string(noun), "close", std::string(id)},
                                       herdr_call_limit(herdr));
  // Without a successful close nothing is reaped, so a tab or workspace that stays open keeps its
  // processes.
  if (!run || !run->success) return {};
  return CloseOutcome{true, reap_after_grace(records, clock, kill_grace(env))};
}

}  // namespace

std::chrono::nanoseconds herdr_call_limit(const HerdrContext& herdr) { return herdr.call_limit.value_or(kHerdrCallLimit); }

std::optional<HerdrContext> housekeeping_herdr(const Env& env, bool prefer_file) {
  std::optional<HerdrContext> herdr = build_herdr_environment(env, prefer_file).herdr;
  // Fills in a limit only where the context has none, so a configured one is kept.
  if (herdr && !herdr->call_limit) herdr->call_limit = kHerdrCallLimit;
  return herdr;
}

std::optional<json> herdr_pane_list(CommandRunner& runner, const HerdrContext& herdr) {
  return herdr_json(runner, herdr, {"pane", "list"});
}

std::optional<json> herdr_pane_process_info(CommandRunner& runner, const HerdrContext& herdr,
                                            std::string_view pane_id) {
  return herdr_json(runner, herdr, {"pane", "process-info", "--pane", std::string(pane_id)});
}

// The pids may repeat: a pane whose shell 500 is also its foreground group and its one foreground
// process adds 500 three times. An empty list is a real answer, while nullopt means the pids could
// not be read.
std::optional<std::vector<std::uint32_t>> session_pane_pids(CommandRunner& runner, const HerdrContext& herdr) {
  const auto list = herdr_pane_list(runner, herdr);
  if (!list) return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (const json& pane : panes_of(*list)) {
    // Only a reading that fails makes the whole answer nothing; an answer without process
    // information gives this pane no pids.
    const auto read = process_info(runner, herdr, text_of(pane, "pane_id"));
    if (!read) return std::nullopt;
    const json& info = *read;
    for (std::string_view key : {"shell_pid", "foreground_process_group_id"})
      if (auto pid = pid_value(info, key)) pids.push_back(*pid);
    if (auto procs = info.find("foreground_processes"); procs != info.end() && procs->is_array())
      for (const json& process : *procs)
        if (auto pid = pid_value(process, "pid")) pids.push_back(*pid);
  }
  return pids;
}

PaneIdleness workspace_idle_state(CommandRunner& runner, const HerdrContext& herdr, std::string_view workspace_id) {
  const auto list = herdr_pane_list(runner, herdr);
  if (!list) return PaneIdleness::kUnknown;
  const json* panes = pane_array(*list);
  if (panes == nullptr) return PaneIdleness::kUnknown;
  // A workspace with no pane in the list stays idle. A busy pane does not end the loop, because a
  // later pane that cannot be read still turns the whole answer into unknown.
  PaneIdleness state = PaneIdleness::kIdle;
  for (const json& pane : *panes) {
    // A pane that does not say where it belongs might be one of this workspace's, so idleness
    // cannot be claimed.
    if (!pane.is_object() || !has_text(pane, "workspace_id")) return PaneIdleness::kUnknown;
    if (text_of(pane, "workspace_id") != workspace_id) continue;
    // A pane with a restore error is passed over before its processes are asked for, so it makes
    // the workspace neither busy nor unknown.
    if (!text_of(pane, "restore_error").empty()) continue;
    if (!has_text(pane, "pane_id")) return PaneIdleness::kUnknown;
    const auto info = process_info(runner, herdr, text_of(pane, "pane_id"));
    if (!info) return PaneIdleness::kUnknown;
    // Any unsigned integer will do here: the ids are only compared with each other.
    const auto shell = herdr_whole_number(*info, "shell_pid");
    const auto group = herdr_whole_number(*info, "foreground_process_group_id");
    const auto procs = info->find("foreground_processes");
    if (!shell || !group || procs == info->end() || !procs->is_array()) return PaneIdleness::kUnknown;
    // Shell 500, group 500 and processes [500] are at the shell; group 620, or a further process
    // 620, is busy. An empty process list passes when the two ids agree, and a process without a
    // readable pid counts as busy.
    const bool at_shell = *shell == *group && std::all_of(procs->begin(), procs->end(), [&](const json& process) {
      return process.is_object() && herdr_whole_number(process, "pid") == shell;
    });
    if (!at_shell) state = PaneIdleness::kBusy;
  }
  return state;
}

std::vector<ProcessRecord> agent_pane_processes(CommandRunner& runner, const HerdrContext& herdr, std::string_view key,
                                                std::string_view value) {
  const std::uint32_t self = current_process_id();
  const auto list = herdr_pane_list(runner, herdr);
  if (!list) return {};
  std::vector<ProcessRecord> records;
  // Every agent pane of the tab or workspace, wherever herdr's answer holds it: an object that is
  // not one is looked into.
  const auto agent_panes =
      collect_matching_objects(*list, [&](const json& pane) { return is_agent_pane_of(key, value, pane); });
  for (const json& pane : agent_panes) {
    const auto info = process_info(runner, herdr, text_of(pane, "pane_id"));
    // One unreadable pane is skipped here, unlike in session_pane_pids, so the result may be
    // partial.
    if (!info) continue;
    const auto group = herdr_whole_number(*info, "foreground_process_group_id");
    const auto shell = herdr_whole_number(*info, "shell_pid");
    const auto procs = info->find("foreground_processes");
    if (procs == info->end() || !procs->is_array()) continue;
    for (const json& process : *procs) {
      if (!is_pane_foreground_job(process, group, shell)) continue;
      // A pid past 32 bits names no process here; this program is never its own reaper's
      // target, whatever a pane claims.
      const auto pid = pid_value(process, "pid");
      if (!pid || *pid == self) continue;
      // The identity is taken now so that reap_after_grace can later tell this process from
      // another given the same pid. A process whose identity cannot be read is left out.
      if (auto identity = read_process_identity(*pid)) records.push_back({std::move(*identity), *pid});
    }
  }
  return records;
}

std::chrono::milliseconds kill_grace(const Env& env) {
  // Digits only, one leading "+" allowed (a blank is another character): a value that does not
  // fit 64 bits gives the default; a longer one than any wait is the longest.
  if (read_number_setting(env, "TAVREL_KILL_GRACE_MILLIS", {0, std::numeric_limits<std::uint64_t>::max(), true, false})
          .bad)
    return kDefaultGrace;
  const NumberSetting grace =
      read_number_setting(env, "TAVREL_KILL_GRACE_MILLIS", {0, kLongestWaitSeconds * 1000, false, false});
  return grace.absent || grace.bad ? kDefaultGrace : std::chrono::milliseconds(grace.value);
}

std::vector<ProcessRecord> reap_after_grace(const std::vector<ProcessRecord>& records, Clock& clock,
                                            std::chrono::milliseconds grace) {
  // An identity that can no longer be read compares unequal to the recorded one, so the process
  // counts as gone and is not killed.
  auto still = [](const ProcessRecord& record) { return read_process_identity(record.pid) == record.identity; };
  std::vector<ProcessRecord> alive;
  std::copy_if(records.begin(), records.end(), std::back_inserter(alive), still);
  std::chrono::milliseconds waited{0};
  // Ends early once no recorded process is left. A grace of 0 skips the wait, and the processes
  // still alive are killed at once.
  while (waited < grace && !alive.empty()) {
    // The last step is cut to what remains: a grace of 250 ms sleeps 100, 100 and 50.
    const auto step = std::min(kGraceStep, grace - waited);
    clock.sleep_for(step);
    std::erase_if(alive, [&](const ProcessRecord& record) { return !still(record); });
    waited += step;
  }
  std::vector<ProcessRecord> killed;
  // force_kill compares the identity once more before it signals. Only kills it confirms are
  // returned, so a process that ended by itself, or one whose kill failed, is not listed.
  for (const ProcessRecord& record : alive)
    if (force_kill(record.pid, record.identity)) killed.push_back(record);
  return killed;
}

CloseOutcome close_tab_and_reap(CommandRunner& runner, const HerdrContext& herdr, const Env& env, Clock& clock,
                                std::string_view tab_id) {
  // "tab_id" is the pane member matched against the id, "tab" the command word: for id "t7" herdr
  // is run with "tab close t7".
  return close_and_reap(runner, herdr, env, clock, "tab_id", "tab", tab_id);
}

CloseOutcome close_workspace_and_reap(CommandRunner& runner, const HerdrContext& herdr, const Env& env, Clock& clock,
                                      std::string_view workspace_id) {
  return close_and_reap(runner, herdr, env, clock, "workspace_id", "workspace", workspace_id);
}

void journal_stopped_processes(JournalContext& journal, std::string_view project, std::uint64_t iid,
                               std::string_view agent_name, const std::vector<ProcessRecord>& killed) {
  // Writes one event for each record, and none for an empty list.
  for (const ProcessRecord& record : killed)
    append_dispatch_event(journal, json{{"event", "agent_process_stopped"},
                                        {"project", project},
                                        {"iid", iid},
                                        {"pid", record.pid},
                                        {"agent_name", agent_name}});
}

}  // namespace tavrel
