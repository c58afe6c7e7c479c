#pragma once
// `tavrel connect`: repairs, in a fixed order, everything between this computer and the
// workspace's multiplexer session (Netbird, the session, the device key and SSH configuration,
// the workspace itself, optionally the local herdr and the agents' accounts), stops at the first
// thing only the person can do, then attaches over SSH and reconnects when the link drops.

#include <optional>
#include <string>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

struct ConnectArgs {
  std::optional<std::string> workspace;
  bool herdr = false;
  bool no_connect = false;
  bool no_workspace = false;
};

/// Adds `--workspace`, `--herdr`, `--no-connect` and `--no-workspace` (which excludes the first
/// two) to `connect`.
void add_connect_grammar(grammar::Command& connect);
ConnectArgs connect_args_from(const grammar::Matches& matches);

/// The marker that the accounts wizard was offered once: `<config>/agents-wizard-done`.
std::filesystem::path agents_wizard_marker(const std::filesystem::path& config_dir);

/// The whole command.
Outcome run_connect(const ConnectArgs& args, RunContext& ctx);
/// The `connect` word as the command table calls it.
Outcome run_connect_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
