#pragma once
// `tavrel ruriva login`: the person's own container tool logged in to the lab registry for a
// day with a robot the portal makes, its secret on the tool's standard input only.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/command_call.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// The portal's Ruriva robot.
struct RurivaCredential {
  std::string registry;
  std::string project;
  std::vector<std::string> pulls;
  std::string username;
  std::string secret;
  std::int64_t expires_at = 0;
};

/// "docker", "podman" or "oras": the one named (it must be found), else the first found.
std::expected<std::string, CommandError> pick_container_tool(CommandRunner& runner, const std::optional<std::string>& tool);
/// login --username <user> --password-stdin <registry>.
std::vector<std::string> container_login_arguments(const RurivaCredential& credential);
/// The login; its human message and result record.
std::expected<std::pair<std::string, nlohmann::json>, CommandError> ruriva_login(
    const Env& env, const std::filesystem::path& config_dir, CommandRunner& runner, PortalHost host,
    const std::optional<std::string>& tool);

void add_ruriva_grammar(grammar::Command& ruriva);
Outcome run_ruriva_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
