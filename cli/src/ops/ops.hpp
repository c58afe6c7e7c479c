#pragma once
// `ops`: the operators' window on the lab's platform host. Through the portal's operations API
// under /api/ops/: the memory headroom (also under a CI machine identity), the lab targets, the
// recent runs, the operation catalogue, and runs started, followed and stopped. On the host
// itself, with its own `glab` identity: the disk watch and the main-branch watch.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// `ops disk-watch`: handed to the disk watch unchanged.
struct OpsDiskWatch {
  std::int32_t threshold = 92;
  std::string path = "/";
};
/// `ops main-watch`: how many of main's latest push pipelines to read (the watch clamps it).
struct OpsMainWatch {
  std::uint32_t pipelines = 20;
};
/// `ops capacity`.
struct OpsCapacity {};
/// `ops targets`.
struct OpsTargets {};
/// `ops overview`.
struct OpsOverview {};
/// `ops describe [OP]`.
struct OpsDescribe {
  std::optional<std::string> op;
};
/// `ops run start OP`.
struct OpsStartArgs {
  std::string op;
  std::vector<std::string> args;  ///< each `--arg` as typed, in order
  bool yes = false;
  bool wait = false;
};
/// `ops run show ID`.
struct OpsRunShow {
  std::string id;
};
/// `ops run cancel ID`.
struct OpsRunCancel {
  std::string id;
  bool yes = false;
};
/// The parsed `ops run` subcommand.
using OpsRunCommand = std::variant<OpsStartArgs, OpsRunShow, OpsRunCancel>;
/// The parsed `ops` subcommand, in the order of the grammar.
using OpsCommand =
    std::variant<OpsDiskWatch, OpsMainWatch, OpsCapacity, OpsTargets, OpsOverview, OpsDescribe, OpsRunCommand>;

/// The words of `ops`.
void define_ops_subcommands(grammar::Command& command);
/// The matches of `ops` as the parsed subcommand; a usage error (exit 2) otherwise.
std::expected<OpsCommand, CommandError> parse_ops_command(const grammar::Matches& matches);

/// A refused start (exit 5, "admin or operator" in the message) as "<op> changes something and
/// needs an admin"; any other failure unchanged.
CommandError reword_admin_refusal(CommandError failure, std::string_view op);
/// The `--arg` values as the run's arguments, split at the first "=" (a later name wins); a
/// value without "=" fails "<quoted value>: expected name=value" (exit 2).
std::expected<std::map<std::string, std::string>, CommandError> parse_op_args(const std::vector<std::string>& args);

/// The human text of one catalogue entry: its line and one line per argument.
std::string operation_text(const nlohmann::json& operation);
/// `operation_text` of each operation, in catalogue order.
std::string render_op_list(const nlohmann::json& ops);
/// The lab targets, or "no targets".
std::string targets_text(const nlohmann::json& answer);
/// The mode, a catalogue failure and the recent runs, or "no runs".
std::string overview_text(const nlohmann::json& answer);
/// One run: its line, its steps and its error.
std::string run_text(const nlohmann::json& run);
/// `run_text` of a run's members: its id as given, "op" and "state" ("?" when not texts),
/// its "steps" and its "error".
std::string ops_run_text(std::string_view id, const nlohmann::json& op, const nlohmann::json& state,
                         const nlohmann::json& steps, const nlohmann::json& error);
/// The capacity reading: one line per host, or "no hosts".
std::string render_capacity_text(const nlohmann::json& answer);

/// GET /api/ops/<suffix>; a refusal passes through `ops_error`.
std::expected<nlohmann::json, CommandError> call_ops_api(PortalClient& client, std::string_view suffix);
/// GET /api/ops (the index: mode, catalogue, recent runs); a refusal passes through `ops_error`.
std::expected<nlohmann::json, CommandError> read_ops_index(PortalClient& client);
/// Starts operation `op` with `args`, reports each state of each step once as a step line,
/// polls every TAVREL_POLL_SECONDS while it runs, and gives the run's result when it succeeded;
/// a run that ended otherwise fails (exit 1) with the run in its data.
std::expected<nlohmann::json, CommandError> follow_ops_run(PortalClient& client, RunContext& ctx, std::string_view op,
                                                           const std::map<std::string, std::string>& args);

/// Carries out one parsed subcommand.
Outcome run_ops(const OpsCommand& command, RunContext& ctx);
/// `ops` as the command table calls it.
Outcome run_ops_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
