#pragma once
// Interactive sessions of the command-line program (an agent's working session, a PowerShell in
// the VM, a workspace's shell) open in a terminal window of this computer: the terminal chosen
// from the environment, and the check run in JSON mode before the same words start with
// --launch in it. Every command line is an argument vector, never a shell line.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/person_program.hpp"

namespace tavrel::desktop {

/// Whether a program is present for an offer of the pages: a full path naming a file, or the
/// name appended as it stands (no extension added, no link folder added) to a folder of the
/// search path naming a file. On Windows "code.cmd" alone is no "code".
bool program_on_path(const Env& env, std::string_view name, bool windows = kHostIsWindows);

/// The file of a present program: a full path naming a file, or a bare name found in a folder
/// of the snapshot's PATH; none otherwise.
std::optional<std::filesystem::path> present_program(const Env& env, std::string_view name);

/// A terminal program and the words that come before the command it runs.
struct TerminalChoice {
  PersonProgram program;
  std::vector<std::string> leading;
};

/// The terminal: TERMINAL with "-e" when it is set, not empty and found; else on Windows
/// "wt.exe", then "conhost.exe", elsewhere "x-terminal-emulator" with "-e" (Debian's
/// alternative takes the program and its arguments as separate words); none when none is found.
std::optional<TerminalChoice> choose_terminal(const Env& env, bool windows = kHostIsWindows);

/// Starts `words` (the program first) in the chosen terminal, detached, not waited for.
/// "no terminal program found", or "PROGRAM could not be started: REASON".
std::expected<void, std::string> open_in_terminal(const Env& env, const std::vector<std::string>& words);

/// Runs `words` (120 seconds) as a check; when it answers ok, starts the program's own path,
/// the words and "--launch" in a terminal: {"opened": true}. A refused check opens nothing and
/// answers {"opened": false, "busy": data.code == "worktree_busy"}. A run without a result, or a
/// terminal that cannot start, fails with its text.
std::expected<nlohmann::json, std::string> run_then_launch(const Cli& cli, const Env& env,
                                                           const std::vector<std::string>& words);

}  // namespace tavrel::desktop
