#pragma once
// What keeps the issue loop safe to start from timers, watchers and people at once: one lock file
// per job in the user's runtime folder (a second live run skips and says who holds it) and the
// kill switch that stops claims.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

class Clock;

/// The lock file of dispatcher runs and of `issues repair --apply`.
inline constexpr std::string_view kDispatchLockName = "dispatch.lock";
/// The lock file of merging gate runs.
inline constexpr std::string_view kGateLockName = "gate.lock";

/// A runtime lock as taken: held (the open, locked file), busy, or no lock (no runtime folder, or
/// the folder or file could not be made, opened or locked).
struct RuntimeLock {
  LockTake take = LockTake::kNoLock;
  std::optional<LockFile> file;
  /// The busy report's exit code, when `take_dispatch_lock` wrote one.
  std::optional<int> exit_code;
  /// With no lock: what is missing ("XDG_RUNTIME_DIR is not set", the folder or file that
  /// could not be made, opened or locked, with the system's reason).
  std::string missing;
};

/// Who holds a lock, from its holder line.
struct LockHolder {
  std::uint32_t pid = 0;
  std::uint64_t since = 0;
  std::string label;
  bool operator==(const LockHolder&) const = default;
};

/// "$XDG_RUNTIME_DIR/tavrel"; none when XDG_RUNTIME_DIR is unset or empty.
std::optional<std::filesystem::path> loop_runtime_dir(const Env& env);

/// Takes the lock file `name` in the runtime folder without waiting; when held, the holder line
/// "pid=<pid> since=<seconds> label=<name less .lock>" is written into it.
RuntimeLock try_lock_runtime_file(const Env& env, Clock& clock, std::string_view name);

/// Replaces the file's content with this process's holder line; failures are let go.
void write_lock_holder(const LockFile& file, Clock& clock, std::string_view name);

/// The holder line's three tokens ("pid=", "since=", "label=" gate or dispatch; a "+" before a
/// number allowed); none for anything else.
std::optional<LockHolder> parse_lock_holder(std::string_view text);

/// The holder of the lock `name` while some process holds it; none otherwise or when its line
/// cannot be read.
std::optional<LockHolder> read_lock_holder(const Env& env, std::string_view name);

/// Writes the skipped result: `data` gains "skipped" (the message) and, when the holder can be
/// read, "holder" {pid, age_s, label}; the text is "skipped: <message>" and "(pid P, held A s)".
/// Returns 0.
int report_lock_busy(Output& out, const Env& env, Clock& clock, std::string_view name, nlohmann::json data,
                     std::string_view message);

/// Why a live run refuses to start without its lock: exit 2, "no run lock: <missing>; a live run
/// never goes on without one", with the hint to give it a runtime folder "or <dry_run>": how this
/// command makes a dry run ("give --dry-run", "leave out --apply for a dry run"), so the hint
/// names only options the command takes.
CommandError no_run_lock_error(const RuntimeLock& lock, std::string_view dry_run);

/// A live run's `dispatch.lock` (`take` false for a dry run gives no lock); when busy the busy
/// report with {"dry_run": false, "project"} has been written and `exit_code` is set. A live run
/// with no lock to take is refused (`no_run_lock_error`) before it does anything: two runs side by
/// side would claim the same issues. `dry_run` ends the refusal's hint (see `no_run_lock_error`).
std::expected<RuntimeLock, CommandError> take_dispatch_lock(Output& out, const Env& env, Clock& clock, bool take,
                                                            std::string_view project, std::string_view message,
                                                            std::string_view dry_run);

/// Why dispatching is switched off: the off file (TAVREL_DISPATCH_OFF_FILE, else "dispatch.off" in
/// the configuration folder) exists, or TAVREL_DISPATCH or AGENT_AUTOMERGE is "off" in any letter
/// case; none when it is on.
std::optional<std::string> check_kill_switch(const Env& env);

}  // namespace tavrel
