#include "cli/src/app/routes.hpp"

#include <stdexcept>
#include <string>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/top_commands/top_commands.hpp"

namespace tavrel {
namespace {

const CommandEntry* find_entry(std::string_view word) {
  for (const auto& entry : command_entries())
    if (entry.word == word) return &entry;
  return nullptr;
}

// The command as an internal error shows it: its variant's name, then its arguments.
std::string command_debug_form(const CommandCall& call) {
  std::string name = grammar::upper_camel(call.word);
  for (const auto& row : top_rows())
    if (row.word == call.word) name = std::string(row.variant);
  const std::string arguments = call.matches.debug_form();
  return arguments.empty() ? name : name + "(" + arguments + ")";
}

// A dispatcher carries out the commands of its own group only; `refusal` opens the fault's
// message, which goes on with the command.
Outcome dispatch(Group group, std::string_view refusal, const CommandCall& call, RunContext& ctx) {
  const CommandEntry* entry = find_entry(call.word);
  if (!entry || entry->dispatch.group != group)
    throw std::logic_error(std::string(refusal) + ": " + command_debug_form(call));
  return entry->dispatch.handler(call, ctx);
}

}  // namespace

Outcome run_vpn(const CommandCall& call, RunContext& ctx) {
  return dispatch(Group::kFirst, "internal error: entered unreachable code: not a first group command", call, ctx);
}

Outcome run_develop(const CommandCall& call, RunContext& ctx) {
  return dispatch(Group::kDevelop, "not an environment command", call, ctx);
}

Outcome run_third_group(const CommandCall& call, RunContext& ctx) {
  return dispatch(Group::kThird, "internal error: entered unreachable code: not a report", call, ctx);
}

Outcome route_command(const CommandCall& call, RunContext& ctx) {
  // The parser lets neither through; these guard a call made with other matches.
  if (call.word.empty()) return std::unexpected(usage_error("a subcommand is required but one was not provided"));
  const CommandEntry* entry = find_entry(call.word);
  if (!entry) return std::unexpected(usage_error("the subcommand '" + std::string(call.word) + "' wasn't recognized"));
  switch (entry->dispatch.group) {
    case Group::kFirst: return run_vpn(call, ctx);
    case Group::kDevelop: return run_develop(call, ctx);
    case Group::kThird: return run_third_group(call, ctx);
    case Group::kNone: break;
  }
  return entry->dispatch.handler(call, ctx);
}

}  // namespace tavrel
