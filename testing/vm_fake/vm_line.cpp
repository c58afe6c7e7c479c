/*
 * Parses a test's words under a freshly built `tavrel` tree, then hands the matched subcommand to
 * the family entry with a run or to the command entry with a ready VmContext.
 */
#include "testing/vm_fake/vm_line.hpp"

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/vm/front/vm_command.hpp"

namespace tavrel::testing {

namespace {

template <typename Route>
Outcome parse_and_route(std::vector<std::string> args, Route route) {
  grammar::Command top("tavrel");
  top.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
  grammar::Command vm("vm", "VMs");
  add_vm_grammar(vm);
  top.with_subcommand(std::move(vm.requiring_subcommand()));
  // Callers pass only the words after `vm`; with it in front, a successful parse has a subcommand
  // to dereference below.
  args.insert(args.begin(), "vm");
  grammar::Parsed parsed;
  if (auto error = grammar::parse(top, args, parsed)) return std::unexpected(new_command_error(2, error->message));
  // Stays in scope until the route has returned, so the command runs inside it.
  const CommandLineScope line(args, &top);
  return route(CommandCall{"vm", *parsed.matches.subcommand()});
}

}  // namespace

Outcome run_vm_line(std::vector<std::string> args, RunContext& run) {
  return parse_and_route(std::move(args), [&run](const CommandCall& call) { return run_vm_family(call, run); });
}

Outcome run_vm_line(std::vector<std::string> args, VmContext& vm) {
  return parse_and_route(std::move(args), [&vm](const CommandCall& call) { return run_vm_command(call, vm); });
}

}  // namespace tavrel::testing
