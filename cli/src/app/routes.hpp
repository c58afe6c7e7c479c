#pragma once
// Routing of a parsed command to the handler of its family, through the command table.

#include "cli/src/base/context/command_call.hpp"

namespace tavrel {

/// Carries out one top-level command. No word is the usage error "a subcommand is required but
/// one was not provided", and a word that is no command "the subcommand '<word>' wasn't
/// recognized" (the parser lets neither through).
Outcome route_command(const CommandCall& call, RunContext& ctx);

/// The group handlers that `route_command` hands whole commands to; each throws
/// std::logic_error when given a command outside its group.
Outcome run_vpn(const CommandCall& call, RunContext& ctx);
Outcome run_develop(const CommandCall& call, RunContext& ctx);
Outcome run_third_group(const CommandCall& call, RunContext& ctx);

}  // namespace tavrel
