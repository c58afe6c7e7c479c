#pragma once
// `tavrel describe`: the program's reference for agents, scripts and the desktop program. The
// document holds the name, version, output convention, stable exit codes, the environment
// variables callers set, one entry per command family (usage line, what it does, its result's
// shape, the command paths it covers, and from the tool catalogue its portal routes and MCP
// tools), where a devfile comes from with an example, and a lab environment's states.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/command_call.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {
class Output;
}

namespace tavrel::describe {

/// One stable exit code and what it means: the output layer's table row.
using ExitCodeRow = ExitCodeText;

/// The program's stable exit codes, 0 to 13 in order.
std::span<const ExitCodeRow> exit_code_table();

/// Appends one {code, meaning} object per row to `into`, in row order; what it held stays.
void exit_code_objects(std::span<const ExitCodeRow> rows, std::vector<nlohmann::json>& into);

/// Catalogue table 1 (57 entries): agent runs, access, setup, connection, maintenance, development
/// runs, lab environments, develop, workspaces, worktrees, fixes and VM updates. A fresh array.
nlohmann::json catalogue_entries_part1();
/// Catalogue table 2 (72 entries): observation, merge requests, the CI worker, GitLab, the issue
/// loop, health, operations, chat, applications and the fleet.
nlohmann::json catalogue_entries_part2();
/// Catalogue table 3 (32 entries): data packs, Try environments, databases and labs.
nlohmann::json catalogue_entries_part3();
/// Catalogue table 4 (53 entries): machines, inventories, agents, profile, administration, the MCP
/// server, topology, fleet edits, target, documentation and packs; its last entry is `describe`.
nlohmann::json catalogue_entries_part4();
/// Catalogue table 5 (23 entries): site sharing, the local VM and its databases, regeneration.
nlohmann::json catalogue_entries_part5();

/// The five tables joined in order, as the tables give them (before the registry step).
nlohmann::json catalogue_entries();

/// The 80-line example devfile the document shows.
std::string_view devfile_example();

/// The whole document, its entries given their routes and tools by the tool catalogue.
nlohmann::json catalogue_document();

/// The human listing of a document: its usage lines, the exit codes and the pointer to the JSON form.
std::string describe_listing(const nlohmann::json& document);

/// Writes the document (under `--json`) or its listing as the run's one result; always 0. Both
/// are the texts the build made from `catalogue_document()` and `describe_listing()`.
int run_describe(Output& out);

/// The `describe` row's handler.
Outcome describe_command(const CommandCall& call, RunContext& ctx);

}  // namespace tavrel::describe
