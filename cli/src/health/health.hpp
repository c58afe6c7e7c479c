#pragma once
// `tavrel health`: the main branch's trends over a window of days and the window before it,
// and `health history`, the pushed gauges read back through the portal.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/health/health_report.hpp"
#include "cli/src/observe/observe.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// `health` as parsed.
struct HealthArgs {
  std::uint64_t days = 7;
  std::optional<std::string> project;
  std::string git_ref = "origin/main";
  bool push = false;
  /// `health history --days N`, when given.
  std::optional<std::uint64_t> history_days;
};

/// The options of `health` and its `history` subcommand.
void add_health_grammar(grammar::Command& health);

/// The parsed command line; a `--days` of the reading outside 1 to 90, or one that is no
/// number, is refused (exit 2) unless `history` is asked for.
std::expected<HealthArgs, CommandError> health_args(const grammar::Matches& matches);

/// Refuses a window outside 1 to 90 days (exit 2).
std::expected<void, CommandError> check_health_days(std::uint64_t days);

/// Refuses a ref that git would read as an option (one that starts with "-"), exit 2.
std::expected<void, CommandError> check_health_ref(std::string_view ref);

/// The text of a history answer: its note (or a heading with the latest sample's time), then
/// one line per metric in key order with its current and first values.
std::string health_history_text(const nlohmann::json& answer, std::uint64_t days);

/// `health history`: one read of the portal's repository-health gauges; the answer is the data.
Outcome show_health_history(std::uint64_t days, Output& out, const ObserveFetch& fetch);

/// What one reading works with, fixed by the handler before it starts.
struct HealthRun {
  const HealthArgs& args;
  Output& out;
  const Env& env;         ///< its folder is the checkout
  const GitLabApi& api;   ///< the loop's GitLab identity on the project
  CommandRunner& runner;  ///< git
  HttpClientFactory& http;
  std::optional<std::string> pem;  ///< the pinned lab authority, when there is one
  std::int64_t now = 0;
};

/// One reading: GitLab, git, the gate, the nightly run, the board and the supply chain into a
/// report, with the progress steps on `out`; the warnings stay in the report. A listing it
/// needs, any git command or the tree listing of the supply step ends it.
std::expected<health::HealthReport, CommandError> run_health(const HealthRun& run);

/// `tavrel health`: the window and ref checks, the push address, the identity, the reading, its
/// warnings, the push (its failure exit 7 without a result) and the result.
Outcome run_health_reading(const HealthArgs& args, RunContext& ctx);

/// The command's entry from the top-level table.
Outcome run_health_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
