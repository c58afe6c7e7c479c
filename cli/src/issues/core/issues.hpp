#pragma once
// `tavrel issues`: the autonomy loop's command. The parsed records of every subcommand, the
// grammar that fills them, and the entry the command table calls. The loop's shared ground
// (identities, secrets, the bot's runtime folder, the agents' environment) is in
// `issues_ground.hpp`; what the ground offers the stages and other families, in `issues_core.hpp`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
// The loop's project and GitLab identity, which `health` also reads GitLab as.
#include "cli/src/issues/core/loop_identity.hpp"

namespace tavrel {

/// What proves a merge request's head.
enum class DeliveryMode { kCi, kLocal };

/// The watch options `dispatch` and `gate` share.
struct WatchArgs {
  bool watch = false;
  std::uint64_t debounce_secs = 5;
  std::uint64_t fallback_secs = 300;
  std::uint64_t max_passes_per_min = 6;
  std::optional<std::uint64_t> passes;
  bool operator==(const WatchArgs&) const = default;
};

/// The checked timings of a watching run.
struct WatchSettings {
  std::chrono::seconds debounce{0};
  std::chrono::seconds fallback{0};
  std::uint64_t max_passes_per_min = 0;
};

/// The timings of `args`; a zero fallback or per-minute cap is a usage error (exit 2).
std::expected<WatchSettings, CommandError> watch_settings_from_args(const WatchArgs& args);

struct AuthorityReserve { std::string request_file; };
struct AuthorityGet { std::string run; };
struct AuthorityInventory {};
struct AuthorityTask { std::string run; };
struct AuthorityTransition { std::string run; std::string request_file; };
using AuthorityCommand =
    std::variant<AuthorityReserve, AuthorityGet, AuthorityInventory, AuthorityTask, AuthorityTransition>;
struct AuthorityArgs { AuthorityCommand command; };

struct GrantCreate { std::string request_file; };
struct GrantList {};
struct GrantGet { std::string id; };
struct GrantRevoke { std::string id; };
using GrantCommand = std::variant<GrantCreate, GrantList, GrantGet, GrantRevoke>;
struct GrantArgs { GrantCommand command; };

struct DispatchArgs {
  std::optional<std::string> project;
  std::vector<std::uint64_t> issues;
  std::vector<std::string> label;
  std::uint64_t max = 1;
  std::uint64_t concurrent = 2;
  std::uint64_t max_hours = 4;
  std::uint64_t stall_minutes = 20;
  std::uint64_t idle_close_minutes = 30;
  std::uint64_t stale_hours = 24;
  std::uint64_t stale_grace_hours = 6;
  std::uint64_t max_open_mrs = 8;
  std::optional<std::uint64_t> cache_limit_gib;
  std::optional<std::string> agent;
  std::optional<std::string> gateway;
  std::optional<std::string> gateway_model;
  std::optional<std::string> reviewer;
  std::optional<std::string> reviewer_model;
  std::uint32_t max_rounds = 3;
  std::uint32_t max_ci_rounds = 2;
  std::optional<DeliveryMode> delivery;
  bool no_review = false;
  std::uint64_t min_ready = 4;
  std::uint64_t max_split = 2;
  std::uint64_t max_children = 5;
  bool dry_run = false;
  WatchArgs watch;
};

struct StatusArgs { std::optional<std::string> project; };

struct GateArgs {
  std::optional<std::string> project;
  std::vector<std::uint64_t> mrs;
  std::uint64_t max_lines = 400;
  std::uint64_t max_lines_infra = 200;
  std::uint64_t max_lines_big = 1000;
  std::optional<DeliveryMode> delivery;
  bool merge = false;
  std::uint64_t max_per_hour = 0;
  std::uint64_t max_in_flight = 3;
  std::uint64_t breaker_reverts = 2;
  std::uint64_t breaker_days = 7;
  bool breaker_reset = false;
  std::optional<std::string> area;
  std::optional<std::string> note;
  WatchArgs watch;
};

struct RepairArgs {
  std::optional<std::string> project;
  std::vector<std::uint64_t> issues;
  bool apply = false;
};

struct HardeningSyncArgs {
  std::optional<std::string> project;
  std::optional<std::string> milestone;
  std::vector<std::string> from;
  std::optional<std::string> sha;
  bool dry_run = false;
};
struct LedgerArgs {
  std::optional<std::string> project;
  std::optional<std::string> milestone;
};
struct CloseArgs {
  std::optional<std::string> project;
  std::string milestone;
};
using HardeningCommand = std::variant<HardeningSyncArgs, LedgerArgs, CloseArgs>;
struct HardeningArgs { HardeningCommand command; };

struct WatchEventsArgs {
  std::optional<std::string> project;
  std::uint64_t interval_secs = 60;
  std::optional<std::uint64_t> passes;
};

struct NewArgs {
  std::optional<std::string> title;
  std::optional<std::string> milestone;
  std::vector<std::string> owner;
  std::optional<std::string> severity;
  bool ready = false;
  bool hold = false;
  bool dry_run = false;
  std::optional<std::string> body_file;
  bool template_only = false;  // --template
  std::optional<std::string> project;
};

struct ToolErrorsArgs {
  std::uint64_t since_hours = 24;
  bool dry_run = false;
};

/// `git-credential`: the run's folder and git's operation (get, store or erase).
struct HelperArgs {
  std::string dir;
  std::string op;
};

struct CiRunnersArgs { std::optional<std::string> project; };

/// `sandbox-run --plan FILE -- COMMAND…`: the plan of an agent's sandbox and what it starts there.
struct SandboxRunArgs {
  std::string plan;
  std::vector<std::string> command;
};
/// `sandbox-relay --listen PORT=SOCKET… -- COMMAND…`: the relays a sandbox's loopback listens on,
/// and the command run beside them.
struct SandboxRelayArgs {
  std::vector<std::string> listen;
  std::vector<std::string> command;
};

struct UnitsStatus {};
struct UnitsSyncArgs { bool install = false; };
using UnitsAction = std::variant<UnitsStatus, UnitsSyncArgs>;
struct UnitsArgs { std::optional<UnitsAction> action; };

/// One parsed `issues` subcommand.
using IssuesCommand = std::variant<AuthorityArgs, GrantArgs, DispatchArgs, StatusArgs, GateArgs, RepairArgs,
                                   HardeningArgs, WatchEventsArgs, NewArgs, ToolErrorsArgs, HelperArgs,
                                   CiRunnersArgs, UnitsArgs, SandboxRunArgs, SandboxRelayArgs>;

/// Adds the fifteen subcommands of `issues` with their options.
void add_issues_grammar(grammar::Command& issues);

/// The record of the matched subcommand. Fails only where the grammar and the records disagree
/// ("a subcommand is required but one was not provided", "the subcommand '<word>' wasn't
/// recognized", "the following required argument was not provided: <field>").
std::expected<IssuesCommand, CommandError> parse_issues_command(const grammar::Matches& matches);

/// `tavrel issues`: parses the matches and carries the subcommand out.
Outcome run_issues_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
