#pragma once
// Routing of a parsed command to the handler of its family.

#include <string_view>

#include "cli/src/app/run_context.hpp"
#include "cli/src/grammar/command.hpp"

namespace tavrel {

/// One parsed top-level command: its word and its own matches (the global --json included).
struct CommandCall {
  std::string_view word;
  const grammar::Matches& matches;
};

/// A command handler: writes at most one result record and returns its exit code, or returns
/// the error that `run` reports.
using Handler = Outcome (*)(const CommandCall& call, RunContext& ctx);

/// Carries out one top-level command. Throws std::logic_error for a word that is no command
/// (the parser never lets one through).
Outcome route_command(const CommandCall& call, RunContext& ctx);

/// The group handlers that `route_command` hands whole commands to; each throws
/// std::logic_error when given a command outside its group.
Outcome run_vpn(const CommandCall& call, RunContext& ctx);
Outcome run_develop(const CommandCall& call, RunContext& ctx);
Outcome run_third_group(const CommandCall& call, RunContext& ctx);

/// The answer of a command whose family is not in this build yet: exit 7, next
/// "tavrel describe --json".
Outcome not_available(const CommandCall& call, RunContext& ctx);

}  // namespace tavrel
