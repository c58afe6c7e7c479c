#pragma once
// The pieces of `agent-runs watch`: the run's private state (the lock and the spool), the
// status file the run keeps on its host, one observation of the run, and the delivery of each
// report through the spool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/src/agent_runs/agent_run_report.hpp"
#include "cli/src/agent_runs/agent_runs.hpp"
#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// `agent-runs watch`: checks, the lock, the session, the spool, then observation and delivery
/// every 20 seconds until the run ended, the time is up, `--once`, or nothing readable is seen.
Outcome run_agent_runs_watch(const AgentRunsWatchArgs& args, RunContext& ctx);

/// The largest sequence number a spool may hold (2^53 - 1, exact in every JSON reader).
inline constexpr std::uint64_t kMaxWatchSeq = 9007199254740991ull;

/// The private watch state of one run, as `spool.json` holds it.
struct Spool {
  std::string portal;
  std::string run_id;
  std::string invocation_id;
  std::string unit;
  std::string session;
  std::uint64_t next_seq = 1;
  std::optional<AgentRunReport> pending;
  bool operator==(const Spool&) const = default;
};

/// The spool's compact text, keys in their fixed order, the pending report in field order.
std::string encode_spool(const Spool& spool);
/// Reads a spool: exactly its seven keys, the pending report strict; the rule broken otherwise.
std::expected<Spool, records::RecordError> decode_spool(std::string_view text);

/// The digest that ties a spool to one sign-in: SHA-256 of the access token, or for a session
/// without tokens of ["dev",<user name>]; "Development session has no identity" (exit 2) when
/// such a session has no usable user name.
std::expected<std::string, CommandError> watch_session_identity(const Session& session);

/// True when the stored session still equals `session` (portal, tokens, user name); a stored
/// session that cannot be read counts as changed.
bool watch_session_unchanged(const std::filesystem::path& config_dir, const Session& session);

/// Creates `folder` (with its parents), opens `watch.lock` in it and takes its exclusive lock
/// without waiting; the lock goes with the returned file, or with the process however it ends,
/// so a watch killed on the way keeps no later watch of the run out. "Cannot open private watch
/// state" when the folder or the file cannot be made or opened; "Watch state is locked" when a
/// live watch holds it. All exit 2; the file's content is never touched.
std::expected<LockFile, CommandError> lock_watch_state(const std::filesystem::path& folder);

/// The spool of `spool.json`, or a fresh one when there is none; fails "Cannot open private
/// watch state", "Invalid private watch state" or "Watch state does not match this session"
/// (exit 2), leaving the file as it is.
std::expected<Spool, CommandError> load_watch_state(const std::filesystem::path& spool_path, const AgentRunsWatchArgs& args,
                                                    const std::string& run_id, const Session& session);
/// Replaces `spool.json` whole; "Cannot save private watch state" (exit 2).
std::expected<void, CommandError> save_watch_state(const std::filesystem::path& spool_path, const Spool& spool);

/// What the run keeps in `status.json` on its host.
struct WatchStatus {
  std::string run_id;
  std::string invocation_id;
  AgentRunPhase phase = AgentRunPhase::kStarting;
  AgentRunState state = AgentRunState::kRunning;
  std::optional<AgentRunResult> result;
};
/// The status text as a `WatchStatus`: exactly its five keys (`result` present, maybe null),
/// at most 4096 bytes, only white space around the object; none otherwise.
std::optional<WatchStatus> read_watch_status(std::string_view text);

/// What systemd and the status file together say of the run.
enum class UnitVerdict { kRunning, kFinished, kInconsistent };
/// The unit's verdict from its LoadState, ActiveState and InvocationID values (each possibly
/// absent), whether the status file says the run ended, and the watched invocation id.
UnitVerdict classify_agent_unit(const std::optional<std::string>& load_state,
                                const std::optional<std::string>& active_state,
                                const std::optional<std::string>& invocation,
                                bool status_ended, std::string_view invocation_id);

/// The observation script sent to the host's shell on standard input.
extern const std::string_view kWatchScript;

/// The command of one observation: `ssh ... <destination> sh -s -- <unit> <run>` with `--ssh`,
/// else the local `sh -s -- <unit> <run>`.
RunRequest observation_request(const AgentRunsWatchArgs& args, const std::string& run_id, std::chrono::nanoseconds limit);

/// Runs one observation within `limit` (10 seconds at most) and returns its output; "Observation
/// unavailable" (exit 2) when it cannot start, fails, prints more than 8192 bytes or overruns.
std::expected<std::string, CommandError> watch_agent_run(CommandRunner& runner, const AgentRunsWatchArgs& args,
                                                         const std::string& run_id, std::chrono::nanoseconds limit);

/// The report one observation's output describes, with `seq` 0; none when the output is not a
/// consistent view of this very run.
std::optional<AgentRunReport> read_observation(std::string_view output, const AgentRunsWatchArgs& args,
                                               const std::string& run_id, const ValidWatch& valid);

/// What one delivery works with; the spool changes in memory and on disk.
struct WatchDelivery {
  PortalClient& client;
  const std::filesystem::path& config_dir;
  const std::filesystem::path& spool_path;
  Spool& spool;
  std::string run_path;
  Clock& clock;
  /// The watch's deadline: a request still open then is given up.
  std::chrono::steady_clock::time_point deadline;
};

/// Stores `report` under the next number and sends it, first resending a pending report of an
/// earlier delivery; the number of reports the portal accepted (1 or 2). Runs under the
/// session lock.
std::expected<int, CommandError> deliver_watch_report(WatchDelivery& delivery, const AgentRunReport& report);

/// Sends the spool's pending report (refreshing tokens that expire within 30 seconds) and on
/// acceptance advances the spool.
std::expected<void, CommandError> submit_run_report(WatchDelivery& delivery);

}  // namespace tavrel
