#pragma once
// `tavrel agents`: the coding agents of a machine (status, sign-in here or in a workspace, the
// accounts wizard, unlink of what tavrel added, the carried skills). The library header other
// families reach this one through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/agents/dev_agent_files.hpp"
#include "cli/src/agents/manifest.hpp"
#include "cli/src/base/context/command_call.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/plumbing/prompt_journal.hpp"

namespace tavrel {

/// `agents status [--dir DIR]`.
struct AgentsStatus {
  std::optional<std::filesystem::path> dir;
};
/// `agents unlink [KIND]`.
struct AgentsUnlink {
  std::optional<std::string> kind;
};
/// `agents login KIND [--print] [--workspace W] [--no-open] [--timeout S]`.
struct AgentsLogin {
  std::string kind;
  bool print = false;
  std::optional<std::string> workspace;
  bool no_open = false;
  std::uint64_t timeout = 300;
};
/// `agents skills [--dir DIR] [--check] [--force]`.
struct AgentsSkills {
  std::optional<std::filesystem::path> dir;
  bool check = false;
  bool force = false;
};
/// `agents setup [--workspace W] [--no-open] [--timeout S]`.
struct AgentsSetup {
  std::optional<std::string> workspace;
  bool no_open = false;
  std::uint64_t timeout = 300;
};
/// One parsed `agents` subcommand.
using AgentsCommand = std::variant<AgentsStatus, AgentsUnlink, AgentsLogin, AgentsSkills, AgentsSetup>;

/// Adds the five subcommands to the `agents` command.
void add_agents_grammar(grammar::Command& agents);

/// The matched subcommand as a value; a usage error without one.
std::expected<AgentsCommand, CommandError> parse_agents_command(const grammar::Matches& matches);

/// Carries out a parsed `agents` command.
Outcome run_agents(const AgentsCommand& command, RunContext& ctx);

/// The handler of the `agents` row.
Outcome run_agents_command(const grammar::Matches& matches, RunContext& ctx);

/// The agents status document without an integration context (what doctor and setup read).
nlohmann::json agents_status_json(const Env& env, CommandRunner& runner);

/// The manifest's kinds that can work here, in manifest order: herdr may start them, their
/// program is on the search path and their own sign-in check says signed in ("cannot tell" does not).
std::vector<std::string> startable_agent_kinds(const Env& env, CommandRunner& runner);

/// The marker that the accounts wizard ran once: `agents-wizard-done` in the configuration folder.
std::filesystem::path agents_wizard_done_path(const std::filesystem::path& config_dir);

/// What one run of the accounts wizard did: its result data ({"workspace", "signed_in",
/// "in_terminal", "failed", "not_asked"}), its human text and its exit code (5 with failures).
struct AccountsWizardResult {
  nlohmann::json data;
  std::string text;
  int exit_code = 0;
};

/// The accounts wizard with the run's prompts (answers are consumed in order by every question
/// of the run): the rules and menu on standard error, then each chosen agent signed in in turn.
std::expected<AccountsWizardResult, CommandError> accounts_wizard(const AgentsSetup& setup, RunContext& ctx,
                                                                  PromptContext& prompts);

/// `agents setup`: the accounts wizard with its result record.
Outcome run_accounts_wizard(const AgentsSetup& setup, RunContext& ctx);

/// The program's one line prompt: asks on standard error (flushed; an answer from the answers
/// file ends the line), takes the next prepared answer, else a line of standard input (none when
/// it is not UTF-8), trimmed; none at the end.
std::optional<std::string> prompt_line(PromptContext& prompts, Output& out, std::string_view question);

}  // namespace tavrel
