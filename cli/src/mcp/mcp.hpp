#pragma once
// `tavrel mcp`: a Model Context Protocol server for coding agents. JSON-RPC 2.0 over standard
// input and output, one request per line; the tools are the catalogue's, filtered by one profile,
// and every tool call runs the command in this process with `--json`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/result_line.hpp"

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/registry/registry.hpp"

namespace tavrel {

/// The tool profile of the MCP server.
enum class McpProfile { kDev, kWorkspace, kOps, kAdmin, kAll };

/// One profile as the `mcp --profile` option offers it.
struct McpProfileValue {
  McpProfile profile;
  std::string_view name;
  std::string_view help;
};

/// The five profiles in offering order: dev, workspace, ops, admin, all.
std::span<const McpProfileValue> mcp_profiles();

/// The profile's name ("dev", ...).
std::string_view mcp_profile_name(McpProfile profile);

/// The profile named by `text` after trimming white space, ASCII case ignored; none otherwise.
std::optional<McpProfile> parse_mcp_profile(std::string_view text);

/// What a server session is started with.
struct McpServerConfig {
  McpProfile profile = McpProfile::kDev;
  std::optional<std::filesystem::path> trace_path;
};

/// The session's configuration: `--profile`, else TAVREL_MCP_PROFILE (a value that names no
/// profile fails with "TAVREL_MCP_PROFILE=<value>: not one of ..."), else `workspace` inside a
/// workspace and `dev` elsewhere; the trace path of `mcp_trace_path`.
std::expected<McpServerConfig, std::string> resolve_mcp_profile(const Env& env,
                                                                std::optional<std::string_view> option);

/// TAVREL_MCP_TRACE: unset, empty or "0" no trace; "1" mcp-trace.jsonl in the state folder (none
/// without one); any other text that path.
std::optional<std::filesystem::path> mcp_trace_path(const Env& env);

/// The profiles a tool belongs to, by the first pattern of the profile table that matches its
/// name (empty when none does: such a tool is offered by `all` only).
std::vector<McpProfile> tool_profiles(std::string_view tool);

/// The patterns of the profile table, in its order.
std::vector<std::string_view> mcp_profile_patterns();

/// True for `all`; otherwise whether the tool's first matching pattern lists the profile.
bool tool_in_profile(McpProfile profile, std::string_view tool);

/// The flat tool list, keeping in order the tools the profile offers.
std::vector<ToolDefinition> profile_tool_list(McpProfile profile);

/// The `instructions` text of the `initialize` answer.
std::string mcp_instructions(McpProfile profile);

/// The server's own failure record: {code, data, error, next, ok: false, type: "result",
/// warnings: []}.
nlohmann::json tool_failure_record(std::int64_t code, std::string error, std::string next,
                                   nlohmann::json data = nullptr);

/// The record answered for a tool outside the server's profile (code 2, data.state "hidden").
nlohmann::json profile_refusal(std::string_view tool, McpProfile profile);

/// Drops what agents must not read from a few tools' records (temporary passwords, an invite's
/// inner details) and sums up `try_remove`'s success.
void redact_tool_result(std::string_view tool, const nlohmann::json& arguments, nlohmann::json& record);

/// One trace line: the argument names (never their values), the time, the outcome and its size;
/// a failure's state is its data's `state` (else `code`) only when that is a word of at most 64
/// letters, digits, "_", "-", "." or ":", null otherwise.
/// A `refused` call (an unknown tool, one outside the profile, arguments its schema refuses) is
/// traced by its shape only: the number of its argument names ("arg_key_count") and, for a tool
/// name that is not one of the tools, its length ("tool_bytes", "tool" null); none of its text.
nlohmann::json mcp_trace_line(McpProfile profile, std::string_view tool, const nlohmann::json& arguments,
                              std::chrono::nanoseconds elapsed, const nlohmann::json& record,
                              std::uint64_t now_unix_seconds, bool refused = false, bool known_tool = true);

/// Appends the line to the trace file (its folder made when missing, a new file 0600); any
/// failure is silent.
void append_mcp_trace(const std::filesystem::path& path, const nlohmann::json& line);

/// What one server session reads, writes and runs.
struct McpSession {
  McpServerConfig config;
  const Env& env;
  std::istream& in;
  Writer& out;
  Writer& err;
  /// Runs one tool call's command line in this process with its own writers.
  const NestedRun& run;
  /// The running executable, watched for a newer copy installed during the session.
  std::optional<std::filesystem::path> executable;
  /// The time a trace line is written at, in Unix seconds.
  std::function<std::uint64_t()> now_unix;
};

/// The longest request line read; a longer one is answered with an error and dropped unread.
inline constexpr std::size_t kMcpMaxLineBytes = std::size_t{16} << 20;

/// The most JSON values (and keys) one request may hold: a tool call's arguments are a few words
/// and lists of them, each one word of a command line, so this is far more than any call needs,
/// and a line of that many small values built costs a few megabytes beside its own bytes. A
/// request past it is refused before anything is built.
inline constexpr std::size_t kMcpMaxRequestValues = 65'536;

/// Serves requests until the input ends, a line is not UTF-8, the input fails, or an answer
/// cannot be written.
void run_mcp_server(McpSession& session);

/// The `mcp` command: resolves the profile (a failure is exit 2, next "tavrel mcp --profile dev")
/// and serves the run's standard input until it ends; exit 0.
Outcome run_mcp_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
