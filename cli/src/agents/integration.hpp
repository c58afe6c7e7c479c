#pragma once
// What tavrel added to the person's agents (`agents-added.json` in the configuration folder),
// so that `agents unlink` takes back exactly that, and the integration object `agents status`
// shows per installed agent.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/agents/manifest.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// The record in memory: its file (none without a configuration folder) and its value, an
/// object whose "agents" member maps a kind to {"servers", "projects", "files"}.
struct AgentsAddedRecord {
  std::optional<std::filesystem::path> path;
  nlohmann::json value = {{"agents", nlohmann::json::object()}};
};

/// How long a writer waits for the record's lock.
inline constexpr std::chrono::milliseconds kAgentsAddedLockLimit{5000};

/// The record's file in the configuration folder.
std::filesystem::path agents_added_path(const std::filesystem::path& config_dir);

/// Takes the exclusive lock beside the record, held from load to save; fails (exit 6) when it
/// stays held past `limit`.
std::expected<LockFile, CommandError> lock_agents_added(const std::filesystem::path& config_dir,
                                                        std::chrono::milliseconds limit = kAgentsAddedLockLimit);

/// Reads the record; a missing, unreadable or malformed file gives the empty record. Never fails.
AgentsAddedRecord load_agents_added(const std::optional<std::filesystem::path>& config_dir);

/// Appends `value` to the kind's list unless an equal item is there already.
void note_agent_added(AgentsAddedRecord& record, std::string_view kind, std::string_view list, const nlohmann::json& value);

/// Notes the file written at `relative` below the checkout `root` under "files": its `path`, the
/// checkout's `root` it is reached from again (without a link on the way, by `agents unlink`), and
/// the SHA-256 of `written`, the bytes this run put there: they are not read back through the
/// path, which a link put on the way since could lead to another file (that `agents unlink` would
/// then take for tavrel's).
void note_agent_file(AgentsAddedRecord& record, std::string_view kind, const std::filesystem::path& root,
                     const std::filesystem::path& relative, std::string_view written);

/// Writes the record back (two-space indentation, keys sorted); a failure is ignored.
void save_agents_added(const AgentsAddedRecord& record);

/// True when one of the entry's three lists is a non-empty array.
bool has_agent_additions(const nlohmann::json& entry);

/// Whether the server entry of an agent's configuration (under mcpServers or mcp_servers) is
/// tavrel's: true, false, or null when there is no such entry with a text command.
nlohmann::json server_entry_connected(const nlohmann::json& servers);

/// The agent's own configuration read as JSON, a TOML file given as JSON; none when it cannot be
/// read or does not parse.
std::optional<nlohmann::json> read_agent_config(const std::filesystem::path& file, bool toml);

/// How long one hermes call may run.
inline constexpr std::chrono::seconds kHermesCallLimit{20};

/// Whether working out a kind's integration object starts the agent's own program (hermes asks
/// its configuration; the others are read from files).
bool integration_runs_program(const AgentKind& kind);

/// The integration object of one installed kind: {"added", "connected", "project"}.
nlohmann::json agent_integration_status(const Env& env, CommandRunner& runner, const AgentsAddedRecord& record,
                                        const AgentKind& kind, const std::optional<std::filesystem::path>& folder);

}  // namespace tavrel
