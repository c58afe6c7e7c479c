#pragma once
// Attaching the person's terminal to the workspace's multiplexer session and keeping it
// attached: `ssh` ending with 255 after a stable attach is a dropped link, retried with an
// exponential back-off (Netbird brought back between attempts) until the session ends or the
// link stays down too long. `connect-active.json` says meanwhile that a connect is open.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class Output;

/// The back-off, read once before the loop.
struct ReconnectPolicy {
  std::chrono::milliseconds base{1000};
  std::chrono::milliseconds cap{30000};
  std::chrono::milliseconds give_up{600000};
  std::chrono::milliseconds stable{10000};
};

/// TAVREL_RECONNECT_BASE_MS, _CAP_MS, _GIVE_UP_SECS and _STABLE_SECS, each a decimal number of
/// zero or more (fractions allowed); anything else, or a value too large, gives the default.
ReconnectPolicy reconnect_backoff(const Env& env);

/// The loop's count of delays since the connection was last stable.
struct ReconnectState {
  std::uint32_t attempts = 0;
};

/// base × 2^min(attempts, 30), saturating, at most `cap`; counts the attempt.
std::chrono::milliseconds next_reconnect_delay(ReconnectState& state, const ReconnectPolicy& policy);

/// Writes `connect-active.json` ({"pid", "since"}) in the configuration folder; its path.
std::filesystem::path mark_connect_active(const std::filesystem::path& config_dir, const Env& env);

/// Whether another connect is open: one holds its share of `connect-active.lock`, or the recorded
/// pid is not this process and still runs.
bool connect_session_open(CommandRunner& runner, const std::filesystem::path& config_dir, bool windows);

/// What the loop does between attempts to bring Netbird back; empty in callers without it.
struct NetbirdRecovery {
  /// Signs Netbird in again: a message to show as a step (signed in now) or as a warning (the
  /// person must act).
  std::function<void(Output&)> restore;
};

/// What the loop is given.
struct AttachRun {
  Output& out;
  const Env& env;
  const std::filesystem::path& config_dir;
  CommandRunner& runner;
  Clock& clock;
  NetbirdRecovery netbird;
};

/// Runs the program attached to the terminal until the session ends; its exit code, or the
/// failure of a program that cannot start (1), a first attach that never held (7) or a link that
/// stayed down too long (7). The loop holds its share of `connect-active.lock` while it runs, and
/// `connect-active.json` is removed however it ends, unless another connect is still open.
Outcome attach_loop(AttachRun run, const std::string& program, const std::vector<std::string>& args,
                    const std::string& alias, const std::string& session);

}  // namespace tavrel
