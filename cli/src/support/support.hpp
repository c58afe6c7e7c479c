#pragma once
// `support` and `report`: a person opens remote support access to their own PC for the lab's
// administrators (`open`, `status`, `close`), the administrators see and reach the sessions
// (`list`, `show`, `connect`, `event`); `report` files a test finding or a diagnostic as a GitLab
// issue through the portal.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {

/// `support open`.
struct SupportOpen {
  std::uint32_t minutes = 60;
  bool unlimited = false;
  std::optional<std::string> reason;
};
/// `support status`.
struct SupportStatus {};
/// `support close`.
struct SupportClose {};
/// `support list`.
struct SupportList {};
/// `support show ID`.
struct SupportShow {
  std::string id;
};
/// `support connect ID [-- COMMAND...]`.
struct SupportConnect {
  std::string id;
  std::vector<std::string> command;
};
/// `support event ID --kind KIND [--detail DETAIL]`.
struct SupportEventArgs {
  std::string id;
  std::string kind;
  std::string detail;
};
/// The parsed `support` subcommand, in the grammar's order.
using SupportCommand =
    std::variant<SupportOpen, SupportStatus, SupportClose, SupportList, SupportShow, SupportConnect, SupportEventArgs>;

/// `report file`.
struct ReportFileArgs {
  std::string repo;
  std::string finding;
  std::string title;
  std::optional<std::string> body;
  std::optional<PersonPath> body_file;
  std::string environment;
  std::string version;
  std::optional<std::string> report;
};
/// `report diagnostic`.
struct ReportDiagnosticArgs {
  std::string title;
  std::optional<std::string> body;
  std::optional<PersonPath> body_file;
  std::string environment;
  std::string version;
};
/// The parsed `report` subcommand.
using ReportCommand = std::variant<ReportFileArgs, ReportDiagnosticArgs>;

/// The words of `support` and of `report`.
void add_support_grammar(grammar::Command& command);
void add_report_grammar(grammar::Command& command);
/// The matches as the parsed subcommand; a usage error (exit 2) for what the grammar cannot say
/// (`--body` and `--body-file` both or neither).
std::expected<SupportCommand, CommandError> parse_support_command(const grammar::Matches& matches);
std::expected<ReportCommand, CommandError> parse_report_command(const grammar::Matches& matches);

/// The text: `--body` as given, else the whole file read as UTF-8, as a file a person
/// names is read (a FIFO or a device refused by its kind). Exit 2 with "<path>: <reason>" when the
/// file cannot be read, is larger than 1 MiB (refused by its size, before it is read) or is not
/// valid UTF-8.
std::expected<std::string, CommandError> read_report_body(const std::optional<std::string>& body,
                                                          const std::optional<PersonPath>& body_file);

/// The host pieces a support command uses beyond the run's services: whether this PC runs
/// Windows, and the program's version for the events it posts.
struct SupportHost {
  bool windows = false;
  std::string version;
};

/// Carries out one parsed `support` subcommand.
Outcome run_support(const SupportCommand& command, RunContext& ctx, const SupportHost& host);
/// Carries out one parsed `report` subcommand.
Outcome run_report(const ReportCommand& command, RunContext& ctx);

/// `support` and `report` as the command table calls them.
Outcome run_support_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_report_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
