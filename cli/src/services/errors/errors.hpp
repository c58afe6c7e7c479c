#pragma once
// The `errors` command: `status` says whether reports leave this computer and why not;
// `send` is the desktop app's courier, which relays one envelope from standard input.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

/// The `errors` handler: converts the matches and runs `status` or `send` (standard input of
/// the process, the real HTTP client). A usage error when the matches hold no subcommand.
Outcome run_errors(const grammar::Matches& errors_matches, RunContext& ctx);

/// `errors status`: one result record; never fails (exit 0).
Outcome run_errors_command(Output& out, const Env& env, const std::filesystem::path& config_dir);

/// Reads at most `max` bytes of the report (a read error ends the reading).
using ReportReader = std::function<std::string(std::size_t max)>;

/// `errors send`: nothing is read while the desktop side's reports are off; over 1 MiB or not
/// an envelope is exit 2; a report that did not leave is exit 7.
Outcome run_errors_send(Output& out, const Env& env, const std::filesystem::path& config_dir,
                        const ReportReader& read_report, HttpClientFactory& factory);

/// Reads up to `max` bytes from descriptor `fd`, retrying interrupted reads, stopping at the
/// end or at the first error.
std::string read_fd_capped(int fd, std::size_t max);

}  // namespace tavrel
