#pragma once
// The observation commands: `logs` (once or `--follow`), `metrics`, `changes`, `ci failures`,
// `open grafana` and `observability describe|hits|friction`. Each is one read of the portal's
// observability API, which scopes every answer to the signed-in person; the answer is the
// result's data unchanged, and a few of its keys make the human text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class Clock;
class Output;

/// One pair of an observation query: a fixed key and a value, left out when absent or empty.
using ObservePair = std::pair<std::string_view, std::optional<std::string>>;

/// `path`, "?" and the pairs with a non-empty value as key=value (the value percent-encoded),
/// joined by "&" in the order given; with no such pair the path ends in "?".
std::string observe_path(std::string_view path, const std::vector<ObservePair>& pairs);

/// The log filters in their order: environment, application, level, contains.
std::vector<ObservePair> log_filter_pairs(const std::optional<std::string>& environment,
                                          const std::optional<std::string>& application,
                                          const std::optional<std::string>& level,
                                          const std::optional<std::string>& contains);

/// One read of the portal's observability API (a path under /api/observability, query
/// included): the answer, or the portal's failure in its own words, with exit 3 when it says
/// "rate_limited" or "too_many_tails".
using ObserveFetch = std::function<std::expected<nlohmann::json, CommandError>(const std::string& path)>;

/// The same refinement for a failure that came back from the portal.
CommandError refine_observe_failure(CommandError failure);

/// `observe_get` through the run's portal client; fails (exit 4) without a session.
std::expected<ObserveFetch, CommandError> observe_fetch_for(RunContext& ctx);

/// `logs` as parsed.
struct LogsArgs {
  std::optional<std::string> environment;
  std::string since = "1h";
  std::optional<std::string> level;
  std::optional<std::string> grep;
  std::optional<std::string> app;
  std::optional<std::uint64_t> limit;
  bool follow = false;
  std::uint64_t follow_for = 600;
  std::optional<std::string> owner;
  std::optional<std::string> logsql;
};

/// The query string of one logs request, with `since` and `start` as given.
std::string build_logs_query(const LogsArgs& args, const std::optional<std::string>& since,
                             const std::optional<std::string>& start);

/// One log line as people read it: time, level padded to 7, source, message, line feed.
std::string format_log_line(const nlohmann::json& line);

/// What `--follow` remembers between polls: the lines printed (by their compact JSON text) and
/// the time of the last one. Past `limit` lines after a poll the memory is emptied, so a long
/// follow holds a bounded memory (a line of an older poll may then come out once more).
struct FollowMemory {
  std::unordered_set<std::string> seen;
  std::size_t limit = 10000;
  std::optional<std::string> cursor;
};

/// Prints the answer's lines that were not printed before, oldest first, each at once; returns
/// how many it printed.
std::uint64_t print_new_log_lines(Output& out, const nlohmann::json& answer, FollowMemory& memory);

/// What a follow needs of the world: the clock it waits on and whether Ctrl-C was pressed.
struct FollowHost {
  Clock& clock;
  std::function<bool()> stop_requested;
  /// Seconds between polls (0 is taken as 1).
  std::uint64_t interval_secs = 5;
};

/// `logs`: one answer, or with `follow` polls until `--for` runs out or Ctrl-C.
Outcome query_logs(const LogsArgs& args, Output& out, const ObserveFetch& fetch, FollowHost& host);

/// `metrics` as parsed.
struct MetricsArgs {
  std::optional<std::string> environment;
  /// Only documents the default: CPU is asked for whenever neither `memory` nor `query` is.
  bool cpu = false;
  bool memory = false;
  std::optional<std::string> query;
  std::string since = "1h";
  bool instant = false;
  std::optional<std::string> owner;
};
/// The request path of `metrics`.
std::string metrics_path(const MetricsArgs& args);
/// The human text of a metrics answer: its query, then one line per series.
std::string metrics_text(const nlohmann::json& answer);

/// `changes` as parsed.
struct ChangesArgs {
  std::string since = "2h";
  std::optional<std::string> kind;
  std::optional<std::string> area;
  std::optional<std::uint64_t> limit;
};
/// The request path of `changes`.
std::string changes_path(const ChangesArgs& args);
/// The table of a changes answer, or "no changes in that time".
std::string changes_text(const nlohmann::json& answer);

/// `ci failures` as parsed.
struct CiFailuresArgs {
  std::string git_ref = "main";
  std::string since = "24h";
  std::optional<std::uint64_t> limit;
};
/// The request path of `ci failures`.
std::string ci_failures_path(const CiFailuresArgs& args);
/// One block per failed job with its log tail, or "no failed pipelines in that time".
std::string ci_failures_text(const nlohmann::json& answer);

/// `open grafana` as parsed.
struct GrafanaArgs {
  std::optional<std::string> environment;
  std::optional<std::string> owner;
  bool no_open = false;
};
/// `open grafana`: the link, opened with `open_link` unless `no_open` ("opened" in the data).
Outcome show_grafana_link(const GrafanaArgs& args, Output& out, const ObserveFetch& fetch,
                          const std::function<bool(std::string_view)>& open_link);

/// `observability hits` as parsed.
struct HitsArgs {
  std::optional<std::string> environment;
  std::string since = "1h";
  std::optional<std::string> step;
  std::optional<std::string> level;
  std::optional<std::string> grep;
  std::optional<std::string> app;
  std::optional<std::string> owner;
  std::optional<std::string> logsql;
};
/// `observability friction` as parsed.
struct FrictionArgs {
  std::string since = "24h";
  std::optional<std::string> area;
};
/// The request path of `observability hits`.
std::string hits_path(const HitsArgs& args);
/// The request path of `observability friction`.
std::string friction_path(const FrictionArgs& args);
/// The three lines of `observability describe`.
std::string describe_text(const nlohmann::json& answer);
/// The query and one line per level of `observability hits`.
std::string hits_text(const nlohmann::json& answer);
/// One line per day, area and signature of `observability friction`, or its empty line.
std::string friction_text(const nlohmann::json& answer);

/// The words of `logs`, `metrics`, `changes`, `ci`, `open` and `observability`.
void add_logs_grammar(grammar::Command& logs);
void add_metrics_grammar(grammar::Command& metrics);
void add_changes_grammar(grammar::Command& changes);
void add_ci_grammar(grammar::Command& ci);
void add_open_grammar(grammar::Command& open);
void add_observability_grammar(grammar::Command& observability);

/// The commands as the command table calls them.
Outcome run_logs_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_metrics_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_changes_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_ci_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_open_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_observability_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
