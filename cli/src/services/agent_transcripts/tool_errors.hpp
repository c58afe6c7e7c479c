#pragma once
// The failed tool calls of the Claude and Codex transcripts on this computer, each reduced to a
// masked one-line excerpt under a stable signature and counted. Only a call's tool name and the
// first line of its error text are read, never the conversation.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"

namespace tavrel {

/// The most transcripts read, bytes read of one, signatures kept and events given.
inline constexpr std::size_t kToolErrorFiles = 200;
inline constexpr std::size_t kToolErrorFileBytes = std::size_t{32} << 20;
inline constexpr std::size_t kToolErrorSignatures = 1000;
inline constexpr std::size_t kToolErrorEvents = 100;

/// The "tool_error" events ({"kind","agent","tool","signature","excerpt","count"}) of the
/// transcripts modified within `window_seconds` before `now`, most frequent first, reading
/// `kAgentPassBytes` of them at most. Reads files only and never fails; `skipped` is told of
/// every line passed over for its length and every file read only part way.
std::vector<nlohmann::json> collect_tool_errors(const Env& env, std::uint64_t window_seconds, std::uint64_t now,
                                                const AgentLineSkipped& skipped = {});

}  // namespace tavrel
