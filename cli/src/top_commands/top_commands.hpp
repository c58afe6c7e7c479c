#pragma once
// The root of the command line: `tavrel`, its global `--json`, and the 76 top-level commands in
// their fixed order, each with its about text, long help and (where built) its own arguments.

#include <span>
#include <string_view>
#include <vector>

#include "cli/src/base/context/command_call.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/mcp/mcp.hpp"

namespace tavrel {

/// What a top-level command carries besides its word.
enum class PayloadKind {
  kNone,           // no arguments of its own
  kInline,         // doctor's flags, or one `command` field (config, profile, target, topology, fleet)
  kArgumentSet,    // options and values owned by the command's family
  kSubcommandSet,  // a required choice among the family's subcommands
};

/// One top-level command: its word, the name of its variant and the kind of its payload.
struct TopRow {
  std::string_view word;
  std::string_view variant;
  PayloadKind kind;
};

/// The group dispatcher a command goes through, if any.
enum class Group {
  kNone,
  kFirst,    // doctor, connect, netbird, vpn, support, ssh-config, config, up, components
  kDevelop,  // env, data, try, vm, share, labs, machines, db, develop
  kThird,    // errors, the fleet's catalogues, the lab and documentation
};

/// The groups of the grouped help, in the order it shows them.
enum class Help {
  kGetStarted,
  kWorkOnCode,
  kEnvironments,
  kSeeWhatHappens,
  kAccount,
  kMoreEnvironments,
  kAdmins,
  kLab,
  kPlumbing,
};

/// Where a command stands in the grouped help: its group and its place within it.
struct HelpSpot {
  Help group;
  int position;
};

/// How a command is carried out and shown: its handler, its dispatcher and its help place.
struct Dispatch {
  Handler handler;
  Group group;
  HelpSpot help;
};

/// One command as routing sees it.
struct CommandEntry {
  std::string_view word;
  Dispatch dispatch;
};

/// The 76 commands with their handlers, in declaration order. A family lands by replacing the
/// grammar adder and the handler of its own row in the table behind this.
std::span<const CommandEntry> command_entries();

/// One group of the grouped help with its commands in their shown order.
struct HelpGroupView {
  std::string_view title;
  bool in_short;  // shown by `tavrel help`, not only by `tavrel help --all`
  std::vector<std::string_view> commands;
};

/// The grouped help's groups, built from the table (every command stands in exactly one).
std::vector<HelpGroupView> help_group_views();

/// The 76 top-level commands in declaration order (the order help and catalogues list them).
std::span<const TopRow> top_rows();

/// True exactly when `word` is one of the 76 command words (case-sensitive; aliases excluded).
bool is_top_command(std::string_view word);

/// A fresh root command: name "tavrel", the build's version text, the about text, the global
/// `--json` flag and the 76 commands. Building has no side effects.
grammar::Command cli_command();

/// The root command a run that names `word` parses against: every command with its name, about
/// text and alias, but only the one that `word` names (or aliases) with its own arguments and
/// subcommands, since a run never looks below the command it runs. Empty `word`: no command
/// below the root is filled. The whole tree costs most of a short run's start-up.
grammar::Command cli_command_for(std::string_view word);

/// The five profiles in offering order: dev, workspace, ops, admin, all.
std::span<const McpProfileValue> mcp_profile_values();

}  // namespace tavrel
