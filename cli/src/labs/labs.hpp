#pragma once
// `labs` (the person's lab: its state and snapshots; start, stop or reset it; every lab for
// administrators) and `machines` (the lab machines the person may see, and what one runs). Both
// relay the portal: it decides, the commands ask, show and guard a reset. Other families use the
// machine reference reader of the texts (`parse_machine_ref`).

#include <expected>
#include <string>
#include <variant>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/labs/labs_text.hpp"

namespace tavrel {

/// `labs mine`.
struct LabsMine {};
/// `labs act ACTION [--yes]`.
struct LabsAct {
  std::string action;
  bool yes = false;
};
/// `labs all`.
struct LabsAll {};
/// `labs admin-act OWNER ACTION [--yes]`.
struct LabsAdminAct {
  std::string owner;
  std::string action;
  bool yes = false;
};
/// What `labs` was asked to do.
using LabsCommand = std::variant<LabsMine, LabsAct, LabsAll, LabsAdminAct>;

/// `machines ls`.
struct MachinesLs {};
/// `machines apps PROJECT/NAME [--refresh]`.
struct MachinesApps {
  std::string machine;
  bool refresh = false;
};
/// What `machines` was asked to do.
using MachinesCommand = std::variant<MachinesLs, MachinesApps>;

/// Adds `mine`, `act`, `all` and `admin-act` to the `labs` command word.
void add_labs_grammar(grammar::Command& labs);
/// The case named by the `labs` matches; a missing value is a usage error (exit 2).
std::expected<LabsCommand, CommandError> parse_labs_command(const grammar::Matches& labs_matches);
/// Carries out one `labs` case; a reset without --yes is refused (exit 5) before the sign-in is
/// looked at and before anything is sent.
Outcome run_labs(const LabsCommand& command, RunContext& ctx);
/// Parses the `labs` matches and runs them.
Outcome run_labs_command(const grammar::Matches& labs_matches, RunContext& ctx);

/// Adds `ls` and `apps` to the `machines` command word.
void add_machines_grammar(grammar::Command& machines);
/// The case named by the `machines` matches; a missing value is a usage error (exit 2).
std::expected<MachinesCommand, CommandError> parse_machines_command(const grammar::Matches& machines_matches);
/// Carries out one `machines` case (the sign-in first, then the machine reference's check).
Outcome run_machines(const MachinesCommand& command, RunContext& ctx);
/// Parses the `machines` matches and runs them.
Outcome run_machines_command(const grammar::Matches& machines_matches, RunContext& ctx);

}  // namespace tavrel
