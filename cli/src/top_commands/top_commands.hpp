#pragma once
// The root of the command line: `tavrel`, its global `--json`, and the 76 top-level commands in
// their fixed order, each with its about text, long help and (where built) its own arguments.

#include <span>
#include <string_view>

#include "cli/src/grammar/command.hpp"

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

/// The 76 top-level commands in declaration order (the order help and catalogues list them).
std::span<const TopRow> top_rows();

/// True exactly when `word` is one of the 76 command words (case-sensitive; aliases excluded).
bool is_top_command(std::string_view word);

/// A fresh root command: name "tavrel", the build's version text, the about text, the global
/// `--json` flag and the 76 commands. Building has no side effects.
grammar::Command cli_command();

/// The tool profile of the MCP server.
enum class McpProfile { kDev, kWorkspace, kOps, kAdmin, kAll };

/// One profile as the `mcp --profile` option offers it.
struct McpProfileValue {
  McpProfile profile;
  std::string_view name;
  std::string_view help;
};

/// The five profiles in offering order: dev, workspace, ops, admin, all.
std::span<const McpProfileValue> mcp_profile_values();

}  // namespace tavrel
