/*
 * Builds a new command tree on each call and returns it by value, so a test can hold its own root.
 * Subcommands are completed first and then handed to their parent. The tests read arguments by id
 * and compare rendered texts exactly, so changing a name, value name, visibility or order here can
 * change their expected results.
 */
#pragma once
// A small command tree with every shape the parser must handle, shared by the grammar tests.

#include "cli/src/base/grammar/command.hpp"

namespace tavrel::grammar::testing {

inline Command test_tree() {
  Command root("tavrel", "Lab tool for people and agents");
  root.version = "1.2.3";
  // Being global, this flag is accepted at the root and below it, and may be repeated even under
  // ws.
  root.with_arg(Arg::flag("json", "json", "JSON lines on stdout").with_global());

  Command ws("ws", "Workspaces");
  ws.with_long_about("Workspaces\n\nYour remote workspaces.");
  ws.requiring_subcommand();
  // A second --all under ws is now an error; the counted --verbose may still repeat.
  ws.with_flags_once();
  ws.with_subcommand(Command("list", "List workspaces")
                         .with_arg(Arg::option("limit", "limit", "N", "At most N rows")
                                       .with_short('n')
                                       .with_type(ValueType::kUnsigned))
                         .with_arg(Arg::flag("all", "all", "Include stopped ones").with_short('a'))
                         .with_arg(Arg::flag("verbose", "verbose", "More detail").with_short('v').with_count()));
  // Order matters: the first word fills the required name, and the trailing argument takes what
  // follows.
  ws.with_subcommand(Command("ssh", "Open a shell in a workspace")
                         .with_arg(Arg::positional_arg("name", "NAME", "Workspace name").with_required())
                         .with_arg(Arg::positional_arg("command", "CMD", "Command to run").with_trailing()));
  ws.with_subcommand(Command("secret", "Internal").with_hidden(true));
  root.with_subcommand(std::move(ws));

  // Flags are not limited to one use here, so a repeated --fix is accepted. Lookups use the id
  // "no_workspace", not the dashed spelling.
  root.with_subcommand(Command("doctor", "Check this machine")
                           .with_arg(Arg::flag("fix", "fix", "Repair what can be repaired"))
                           .with_arg(Arg::flag("no_workspace", "no-workspace", "Skip workspace checks")));
  root.with_subcommand(Command("logout", "Forget the session"));

  Command installers("installers", "Installers for the lab");
  installers.with_alias("packages").requiring_subcommand();
  installers.with_subcommand(Command("list", "List installers"));
  root.with_subcommand(std::move(installers));

  Command vm("vm", "Local VMs");
  // Words after a placeholder are collected instead of resolved as subcommands. Because vm also
  // requires one, a bare "vm" shows help, while a bare "dev" parses.
  vm.placeholder = true;
  vm.requiring_subcommand();
  root.with_subcommand(std::move(vm));
  Command dev("dev", "Development runs");
  dev.placeholder = true;
  root.with_subcommand(std::move(dev));

  root.with_subcommand(Command("config", "Show or change settings")
                           .with_subcommand(Command("set", "Change one setting")
                                                .with_arg(Arg::positional_arg("key", "KEY", "Setting name").with_required())
                                                .with_arg(Arg::positional_arg("value", "VALUE", "New value").with_required())));

  // Conflicts and requirements refer to ids, so --since also conflicts with the alias --tail. The
  // true on "trace" hides it from listings without refusing it.
  root.with_subcommand(
      Command("logs", "Read logs")
          .with_arg(Arg::option("level", "level", "LEVEL", "Lowest level")
                        .with_values({{"debug", "Everything"}, {"info", "Normal"}, {"trace", "", true}})
                        .with_default("info"))
          .with_arg(Arg::option("offset", "offset", "N", "Shift by N lines").with_type(ValueType::kSigned))
          .with_arg(Arg::option("since", "since", "TIME", "From this time").with_conflicts({"last"}))
          .with_arg(Arg::option("last", "last", "COUNT", "The last entries").with_alias("tail"))
          .with_arg(Arg::option("format", "format", "FMT", "Output format").with_requires({"out"}))
          .with_arg(Arg::option("out", "out", "FILE", "Write here").with_short('o'))
          .with_arg(Arg::option("grep", "grep", "PATTERN", "Filter").with_append())
          .with_arg(Arg::positional_arg("unit", "UNIT", "Only this unit")));
  return root;
}

}  // namespace tavrel::grammar::testing
