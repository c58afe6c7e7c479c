#pragma once
// The lab's monitoring commands: `alerts` (the alerts the portal turned into GitLab issues),
// `access-check` (the access matrix checked with the test identities) and `synthetic` (the
// portal seen from outside). The two runners serve schedulers and operators; each prints one
// summary and ends 0, 8 (a failed check or a mismatch) or 2 (the run could not start).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel::monitoring {

/// "/api/alerts?status=<status>" and "&area=<area>" when an area is given and not empty, both
/// percent-encoded.
std::string alerts_request_path(std::string_view status, const std::optional<std::string>& area);

/// The human list of the portal's alerts answer: one line per alert, "-" and 0 for odd members,
/// "no alerts" when there is none.
std::string render_alerts(const nlohmann::json& answer);

/// The options of `alerts`, as given (the portal judges both values).
struct AlertsArgs {
  std::string status = "firing";
  std::optional<std::string> area;
};
/// The options of a parse of `alerts`; a parse without a status is a usage error.
std::expected<AlertsArgs, CommandError> read_alerts_args(const grammar::Matches& matches);

/// `alerts`' options: `--status` (default firing) and `--area`.
void add_alerts_grammar(grammar::Command& alerts);
/// One GET of the alerts list as the signed-in person; the answer is the result's data. A refusal
/// carries the answer's "error" text as its message.
Outcome run_alerts_command(const grammar::Matches& matches, RunContext& ctx);

/// `access-check`'s options.
void add_access_check_grammar(grammar::Command& command);
/// The access-check run: no result record; the summary on standard output, timed log lines on
/// standard error; 0, 8 or 2.
Outcome run_access_check_command(const grammar::Matches& matches, RunContext& ctx);

/// `synthetic`'s options.
void add_synthetic_grammar(grammar::Command& command);
/// The synthetic run: one result (the summary) when every check passed, else exit 8 with the
/// summary as the failure's data.
Outcome run_synthetic_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel::monitoring
