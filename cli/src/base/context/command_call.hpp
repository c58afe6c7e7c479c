#pragma once
// What a command handler is given and how it is named in the command table, below every family
// so that the table can hold handlers without the families knowing the table.

#include <string_view>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

/// One parsed top-level command: its word and its own matches (the global --json included).
struct CommandCall {
  std::string_view word;
  const grammar::Matches& matches;
};

/// A command handler: writes at most one result record and returns its exit code, or returns
/// the error that `run` reports.
using Handler = Outcome (*)(const CommandCall& call, RunContext& ctx);

/// Most families take their own matches and the run's context.
template <Outcome (*Run)(const grammar::Matches&, RunContext&)>
Outcome with_matches(const CommandCall& call, RunContext& ctx) {
  return Run(call.matches, ctx);
}

/// The answer of a command whose family is not in this build yet: exit 7, the command's words
/// (never a value given to it), next "tavrel help --all".
Outcome not_available(const CommandCall& call, RunContext& ctx);

}  // namespace tavrel
