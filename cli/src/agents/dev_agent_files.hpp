#pragma once
// The development agents' files in a checkout: every installed coding agent finds the
// development context and tavrel's MCP server when it starts there. Files are only ever
// created (never rewritten), each kept out of Git, and recorded in agents-added.json so that
// `agents unlink` can take them back.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/agents/integration.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/inside_folder.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel {

/// The development context every instruction file holds.
std::string development_context_text(std::span<const devkit::AppManifest> catalogue, std::string_view repository);

/// What a checkout file holds: refused (not ours to touch), absent, or present with its text.
struct AgentFileState {
  enum Kind { kRefused, kAbsent, kPresent } kind = kRefused;
  std::string text;
};

/// Reads one of the files this part may touch (the allow-list), refusing links, folders, files
/// over 1 MiB and text that is not UTF-8.
AgentFileState read_agent_file(const std::filesystem::path& checkout, std::string_view name);

/// The checkout a file of the allow-list lies in, by its path: the path less the allowed name it
/// ends with (".gemini/settings.json" gives what is above ".gemini"); none for another name.
std::optional<std::filesystem::path> agent_file_checkout(const std::filesystem::path& path);

/// Writes the agents' files into the checkout and reports the step "dev.agents". Nothing fails:
/// every problem is a conflict, an unsupported agent or a hermes project state. When the
/// record's lock stays held past `lock_limit` the files are still written, one warning says so,
/// and nothing is recorded.
void write_agent_tool_configs(Output& out, const Env& env, CommandRunner& runner,
                              const std::filesystem::path& config_dir, const std::filesystem::path& checkout,
                              std::span<const devkit::AppManifest> catalogue, std::string_view repository,
                              std::chrono::milliseconds lock_limit = kAgentsAddedLockLimit);

}  // namespace tavrel
