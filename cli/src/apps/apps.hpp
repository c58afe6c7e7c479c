#pragma once
// `tavrel apps`: the fleet's applications as the portal keeps them (the list, one application,
// one update run's events, one server's evidence, the migrations issue) and their dependencies
// (the graph, one application's, the closure of chosen versions). One request per run, as the
// applications identity of TAVREL_APPS_CREDENTIALS or else the person; the answer is the
// result's data unchanged and its human text a short summary that never fails.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel::apps {

/// `list`, `show`, `events`, `timeline`, `migrations-issue` and `deps graph|show|closure`.
void add_apps_grammar(grammar::Command& apps);
/// Runs the matched subcommand.
Outcome run_apps_command(const grammar::Matches& matches, RunContext& ctx);

/// The refusal of an operations request in the operators' words: the answer's own "error" as
/// the message; then a refusal (exit 5) naming tavrel-devs as "the portal refused: tavrel ops
/// needs an admin or operator", "ask an admin"; then the answer's own "next" as the hint. The
/// exit code and data are kept.
CommandError ops_error(CommandError failure);

/// The `--app` entries of a closure, "app=version" each, split at the first "=" into a map by
/// name (a later entry wins); an entry without "=" or with an empty side fails with the entry
/// quoted and ": expected app=version" (exit 2).
std::expected<std::map<std::string, std::string>, CommandError> parse_closure_apps(
    const std::vector<std::string>& entries);

/// The timeline's query options, each sent only when given.
struct TimelineQuery {
  std::optional<std::string> since, before;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> kind;
};
/// "/api/applications/<app>/runs/<host>/<id>/events", then "?after=N" when given (0 included);
/// a value that is no usable segment is refused (exit 2) as `request_path` refuses it.
std::expected<std::string, CommandError> app_run_events_path(const std::string& app, const std::string& host, const std::string& id,
                                std::optional<std::uint64_t> after);
/// "/api/applications/servers/<env>/<host>/apps/<app>/timeline" and the given options in the
/// order since, before, limit, kind, each value percent-encoded; refused as above.
std::expected<std::string, CommandError> app_timeline_path(const std::string& environment, const std::string& host, const std::string& app,
                              const TimelineQuery& query);

/// The human texts of the answers.
std::string render_apps_list(const nlohmann::json& answer);
std::string render_app_show(const nlohmann::json& answer);
std::string render_app_run_events(const nlohmann::json& answer);
std::string render_app_timeline(const nlohmann::json& answer);
std::string render_migrations_issue(const nlohmann::json& answer);
std::string render_deps_graph(const nlohmann::json& answer);
std::string render_closure_readiness(const nlohmann::json& answer);

}  // namespace tavrel::apps
