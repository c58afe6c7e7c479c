#pragma once
// Whether a coding agent's vendor has cut it off, read from the agents' own transcripts on this
// computer: one line judged at a time (`detect_usage_limit`), and the recent transcripts of a
// set of agents folded into one answer. The transcripts are only read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"
#include "cli/src/services/connect_shared/run_homes.hpp"

namespace tavrel {

/// A usage limit: whether it is in force, and until when (Unix seconds; meaningless when not).
struct UsageLimit {
  bool in_force = false;
  std::uint64_t reset = 0;
  bool operator==(const UsageLimit&) const = default;
};

/// One agent whose transcripts are read: its vendor ("claude" or "codex"), working folder, and
/// where its run writes its transcripts.
struct AgentSession {
  std::string vendor;
  std::filesystem::path worktree;
  TranscriptPlaces places;
};

/// How far back a transcript line or file still counts, in seconds.
inline constexpr std::uint64_t kUsageLimitLookback = 1800;
/// How much of the end of a recent transcript is read for a limit: what the agent wrote last.
inline constexpr std::uint64_t kUsageLimitTailBytes = std::uint64_t{16} << 20;
/// How much one reading takes in all of one agent's transcripts' tails, and of the first lines
/// of the rollouts in one Codex home: the newest files first, what is past it not read.
inline constexpr std::uint64_t kUsageLimitReadBytes = 8 * kUsageLimitTailBytes;

/// The answer of one transcript line at `now`; `modified` is the file's modification time when
/// it is known, standing in for a line without a usable timestamp.
UsageLimit detect_usage_limit(std::uint64_t now, std::optional<std::uint64_t> modified, std::string_view line);

/// The agents' transcripts as one pass reads them, at the pass's time: each agent's recent
/// transcripts (and each Codex rollout's first line) are read once, however many of the pass's
/// steps ask about that agent, and every step gets the same answer. Transcripts run to hundreds
/// of megabytes, and a file may claim far more than it holds: each is read from its tail, within
/// `kUsageLimitTailBytes`, and an agent's files, the newest first, within `kUsageLimitReadBytes`
/// (so are the first lines of a Codex home's rollouts), however many it made. An agent that
/// writes on while the pass runs is judged as it was first read.
class UsageLimitReading {
 public:
  /// `skipped` is told of every transcript line passed over for its length.
  UsageLimitReading(const Env& env, std::uint64_t now, AgentLineSkipped skipped = {})
      : env_(env), now_(now), skipped_(std::move(skipped)) {}
  UsageLimitReading(const UsageLimitReading&) = delete;
  UsageLimitReading& operator=(const UsageLimitReading&) = delete;

  /// The latest limit in force over the recent transcripts of `agents`.
  UsageLimit latest(const std::vector<AgentSession>& agents);

 private:
  struct Rollout {
    AgentFile file;
    std::filesystem::path cwd;  ///< the working folder its session names
  };
  UsageLimit of_agent(const AgentSession& agent);
  /// The recent rollouts under a Codex home folder, listed once a reading.
  const std::vector<Rollout>& recent_rollouts(const TranscriptPlace& codex_home);

  const Env& env_;
  std::uint64_t now_;
  AgentLineSkipped skipped_;
  std::map<std::filesystem::path, std::vector<Rollout>> rollouts_;
  std::map<HeldPlace, UsageLimit> files_;
  std::map<std::tuple<std::string, std::filesystem::path, TranscriptPlaces>, UsageLimit> agents_;
};

}  // namespace tavrel
