#include "cli/src/issues/core/agent_processes.hpp"

namespace tavrel {

// The loop's agents run under herdr on Linux workspaces: here nothing is read and nothing ended,
// so reaping and the orphan pass stop nothing.
std::optional<ProcessIdentity> read_process_identity(std::uint32_t) { return std::nullopt; }

bool force_kill(std::uint32_t, const ProcessIdentity&) { return false; }

std::vector<ProcessEntry> list_processes(const std::filesystem::path&) { return {}; }

}  // namespace tavrel
