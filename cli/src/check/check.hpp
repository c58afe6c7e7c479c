#pragma once
// `tavrel check`: the local quality gate. `check ratchet` turns a tool's report into the gate's
// findings file (`normalize`) or runs the tool at the working tree and at a Git BASE so that only
// new findings count (`ratchet`); `check jscpd-filter` keeps the clones that touch changed files;
// `check report` reads the gate folder and writes its reports. Local files and Git only.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/base/context/command_call.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class CommandRunner;
class Output;

namespace gate {

/// The mode of `check ratchet`.
enum class RatchetMode { kNormalize, kRatchet };

/// The arguments of `check ratchet`.
struct RatchetArgs {
  RatchetMode mode = RatchetMode::kNormalize;
  std::string tool;
  std::optional<std::string> raw;
  std::string root = ".";
  std::string out;
  std::optional<std::string> new_from;
  std::optional<std::string> base_from;
  std::optional<std::string> base_root;
  std::optional<std::string> changed_since;
  std::vector<std::string> strip_prefix;
  std::string base;
  std::optional<std::string> files_from;
  std::string ok_codes = "0,1";
  std::optional<std::string> moves;
  std::optional<std::string> moves_since;
  std::vector<std::string> cmd;
};

/// The arguments of `check report`.
struct ReportArgs {
  std::string out;
  std::string base;
  std::string mode;
};

/// The arguments of `check jscpd-filter`.
struct FilterArgs {
  std::string head;
  std::optional<std::string> base;
  std::optional<std::string> moves_since;
  std::string files;
  std::string out;
};

/// The parsed operation of `check`.
using CheckCommand = std::variant<RatchetArgs, ReportArgs, FilterArgs>;

/// The tool words of `--tool`, in the order the parser lists them.
const std::vector<std::string>& tool_words();

/// Adds `ratchet`, `report` and `jscpd-filter` with their options to the `check` command.
void add_check_operations(grammar::Command& check);
/// The operation given on the command line, or a usage error.
std::expected<CheckCommand, CommandError> read_check_command(const grammar::Matches& matches);

/// Runs `normalize` or `ratchet`: exit code 0, or a failure of exit code 1.
Outcome run_ratchet_operation(const Env& env, CommandRunner& runner, const RatchetArgs& args);
/// Writes the gate's reports from the gate folder; exit 0 passed, 1 new findings, 2 a tool failed.
Outcome write_gate_reports(Output& out, const ReportArgs& args, const Env& env);
/// Filters jscpd's clones to the changed files and marks the new ones.
Outcome filter_jscpd_clones(const FilterArgs& args, const Env& env, CommandRunner& runner);
/// Runs the parsed operation.
Outcome run_check(Output& out, const Env& env, CommandRunner& runner, const CheckCommand& command);

}  // namespace gate

/// The grammar of `check` (its operations and their options).
void add_check_grammar(grammar::Command& check);
/// The `check` handler of the command table.
Outcome run_check_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
