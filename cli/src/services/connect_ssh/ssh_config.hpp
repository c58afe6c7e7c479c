#pragma once
// Plain `ssh tavrel-<name>` for each of the person's workspaces: the device key made and
// registered where a workspace runs, the host keys in the program's own known_hosts, one Host
// block per workspace in `~/.ssh/tavrel/config`, and one Include line at the top of
// `~/.ssh/config`. Repair mode writes; check mode (doctor) only compares and calls nothing.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/connect_ssh/connect_step.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// The include line of the workspace aliases.
inline constexpr std::string_view kSshIncludeLine = "Include ~/.ssh/tavrel/config";

/// The targets of a workspace list answer ({"workspaces": [...]}), in its order; elements
/// without complete SSH access are left out.
std::vector<WorkspaceSshTarget> ssh_targets_of(const nlohmann::json& workspace_list);

/// Whether the name, host and user can go into configuration lines as they stand: letters,
/// digits, ".", "_" and "-", and "@" and ":" in the host and user. A value with anything else
/// (a line break could add a directive) is never written.
bool safe_for_ssh_config(const WorkspaceSshTarget& target);

/// A workspace list's targets as the SSH configuration takes them, in the list's order: those it
/// writes a block for, and each one it leaves out with why. Left out: a target not
/// `safe_for_ssh_config`, and every target whose name or id another listed one holds, whatever
/// their case (ssh takes the first block whose Host matches, so the alias could lead to either).
/// The one judgement the configuration and `connect` take a workspace's alias by.
struct JudgedSshTargets {
  std::vector<WorkspaceSshTarget> accepted;
  std::vector<std::pair<WorkspaceSshTarget, std::string>> refused;  ///< the target, and why
};
JudgedSshTargets judge_ssh_targets(const nlohmann::json& workspace_list);

/// The configuration file: the heading, then one block per target.
std::string render_ssh_config(const std::vector<WorkspaceSshTarget>& targets, std::string_view device);

/// Whether one line of the text, trimmed (CR before LF dropped), is exactly the include line.
bool contains_include_line(std::string_view text, std::string_view line = kSshIncludeLine);

/// Puts `line` at the top of `~/.ssh/config` unless a line already is it; true when it wrote.
/// Fails (exit 6, nothing changed) when the file is a symbolic link, and as reads and writes do.
std::expected<bool, CommandError> ensure_include_line(const DeviceSshFiles& files, std::string_view line);

/// The registration record: workspace id → SHA-256 of the public key text; empty when missing
/// or not an object of strings.
std::map<std::string, std::string> read_registered_keys(const DeviceSshFiles& files);

/// What one pass is given.
struct SshConfigRun {
  Output& out;
  const Env& env;
  CommandRunner& runner;
  /// The person's portal client; repair mode only (check mode calls nothing).
  PortalClient* client = nullptr;
  bool windows = false;
  /// Set by `connect`: the workspace it connects to. Then only that workspace's problems (and
  /// those of no one workspace, such as a file that cannot be written) need the person; another
  /// workspace's key registration or host keys are a warning of the run ("device_key: <id>: ..."
  /// or "ssh_config: <id>: ..."), so that one broken workspace keeps the person out of no other.
  std::optional<std::string> connecting_to = std::nullopt;
};

/// One pass over the workspace list: a `workspace_alias` skip step for each workspace whose
/// values cannot be written safely, then `device_key` and `ssh_config` (or `device_key` alone
/// when no device key can be had). Never fails: every problem is a needs_you step, but those of
/// workspaces other than `connecting_to` when it is set.
ConnectSteps write_ssh_config(SshConfigRun run, const nlohmann::json& workspace_list, bool repair);

/// `tavrel ssh-config`.
Outcome run_ssh_config_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
