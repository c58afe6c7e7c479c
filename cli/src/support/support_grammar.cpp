// The words of `support` and `report` and the conversion of their matches. No I/O.

#include "cli/src/base/context/usage.hpp"
#include "cli/src/support/support.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

// The session id shared by show, connect and event. It is required, so a line without it is
// refused by the grammar before parse_support_command asks for the value.
Arg id_arg() { return Arg::positional_arg("id", "ID", "").with_required(); }

// --body and --body-file: one of them, never both.
void add_body_args(Command& command, std::string body_help, std::string file_help) {
  // Each option names the other by its id (body_file), not by its spelling on the line
  // (body-file). The pair only rules out both at once; a line with neither passes this rule and is
  // caught by require_one_body.
  command.with_arg(Arg::option("body", "body", "BODY", std::move(body_help)).with_conflicts({"body_file"}));
  command.with_arg(Arg::option("body_file", "body-file", "PATH", std::move(file_help)).with_conflicts({"body"}));
}

// Completes the rule of add_body_args by refusing a line with neither option. Both report commands
// call it before reading their values, so the records they build hold exactly one of body and
// body_file.
std::expected<void, CommandError> require_one_body(const Matches& m) {
  if (m.value("body") || m.value("body_file")) return {};
  return std::unexpected(
      usage_error("the following required arguments were not provided: --body <BODY> or --body-file <PATH>"));
}

// The file a person named for the body, checked as every named file is.
std::expected<std::optional<PersonPath>, CommandError> body_file_of(const Matches& m) {
  // An absent option is a success with an empty value, not an error. An option given with a path
  // that person_path does not accept ends as a usage error carrying that message.
  const auto named = m.value("body_file");
  if (!named) return std::nullopt;
  auto path = person_path(*named);
  if (!path) return std::unexpected(usage_error(path.error().message));
  return std::optional<PersonPath>(std::move(*path));
}

}  // namespace

void add_support_grammar(Command& command) {
  // Both limits are inclusive: 15 and 240 themselves pass. parse_support_command relies on this
  // range when it converts the number. A session has either a time limit or none, so the two
  // options exclude each other.
  command.with_subcommand(
      Command("open",
              "Let the lab's administrators connect to this PC through the VPN for a while (one administrator approval)")
          .with_arg(Arg::option("minutes", "minutes", "MINUTES", "How long, in minutes (15 to 240)")
                        .with_unsigned_range(15, 240)
                        .with_conflicts({"unlimited"}))
          .with_arg(Arg::flag("unlimited", "unlimited", "Keep the session open until you close it (no time limit)")
                        .with_conflicts({"minutes"}))
          .with_arg(Arg::option("reason", "reason", "REASON", "Why, for the administrators")));
  command.with_subcommand(Command("status", "This PC's support session: open or closed, until when, and who connected"));
  command.with_subcommand(Command(
      "close", "End this PC's support session now (idempotent; what the expiry task runs too)"));
  command.with_subcommand(Command("list", "The open support sessions (administrators)"));
  command.with_subcommand(Command("show", "One support session and its events").with_arg(id_arg()));
  // The trailing argument takes what follows `--` as it is, so `-- tavrel doctor --json` keeps
  // --json for the PC's command instead of reading it as an option here.
  command.with_subcommand(
      Command("connect",
              "SSH to a support session's PC (administrators); with a command after `--`, run it and return its output")
          .with_arg(id_arg())
          .with_arg(Arg::positional_arg("command", "COMMAND", "The command to run on the PC (none: an interactive shell)")
                        .with_trailing()));
  // A kind outside this list is a usage error, so parse_support_command passes the word on without
  // checking it again. A new kind has to be added here to be accepted.
  std::vector<grammar::PossibleValue> kinds;
  for (const char* kind : {"connected", "command", "disconnected", "opened", "open_failed"}) kinds.push_back({kind, ""});
  command.with_subcommand(Command("event", "Record an event of a session")
                              .with_arg(id_arg())
                              .with_arg(Arg::option("kind", "kind", "KIND", "").with_values(kinds).with_required())
                              .with_arg(Arg::option("detail", "detail", "DETAIL", "")));
}

void add_report_grammar(Command& command) {
  // Kept as a named value while its arguments are added, since add_body_args changes the command
  // it is given, and moved into the parent once complete.
  Command file("file", "File one finding of a test report as an issue (or return the one already filed for it)");
  file.with_arg(Arg::option("repo", "repo", "REPO", "The application's GitLab project (`group/project`)").with_required());
  file.with_arg(Arg::option("finding", "finding", "FINDING",
                            "The finding's number or name in the report; filing the same one again returns its issue")
                    .with_required());
  file.with_arg(Arg::option("title", "title", "TITLE", "The issue's title").with_required());
  add_body_args(file, "Her words, verbatim", "A file holding her words");
  file.with_arg(Arg::option("environment", "environment", "ENVIRONMENT", "What she tested on (for example `recette`)")
                    .with_required());
  // This --version takes a value, the version she tested, and belongs to the subcommand.
  file.with_arg(Arg::option("version", "version", "VERSION", "The version she tested").with_required());
  file.with_arg(Arg::option("report", "report", "REPORT", "The report's name, to find it again"));
  command.with_subcommand(std::move(file));

  Command diagnostic("diagnostic",
                     "File a diagnostic through the portal's own GitLab account, for when yours is not connected");
  diagnostic.with_arg(Arg::option("title", "title", "TITLE", "The issue's title (one line)").with_required());
  add_body_args(diagnostic, "The diagnostic's text (16 KiB at most)", "A file holding the diagnostic's text");
  diagnostic.with_arg(Arg::option("environment", "environment", "ENVIRONMENT",
                                  "Where it comes from (for example `desktop-windows`)")
                          .with_required());
  diagnostic.with_arg(Arg::option("version", "version", "VERSION", "The version of what sends it").with_required());
  command.with_subcommand(std::move(diagnostic));
}

// Turns matches that have passed the rules of add_support_grammar into one record. Subcommand
// words and argument ids are plain strings in both functions, so a rename there must be repeated
// here.
std::expected<SupportCommand, CommandError> parse_support_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  if (word == "open") {
    SupportOpen open;
    // std::stoul throws on text that is not a number; the grammar's range of 15 to 240 keeps such
    // text away, and the value fits 32 bits. Without the option the record's own default stays.
    if (auto minutes = m.value("minutes")) open.minutes = static_cast<std::uint32_t>(std::stoul(*minutes));
    open.unlimited = m.flag("unlimited");
    open.reason = m.value("reason");
    return SupportCommand(open);
  }
  if (word == "status") return SupportCommand(SupportStatus{});
  if (word == "close") return SupportCommand(SupportClose{});
  if (word == "list") return SupportCommand(SupportList{});
  if (word == "show") return SupportCommand(SupportShow{TAVREL_TRY(required_value(m, "id"))});
  // An empty command list means an interactive shell.
  if (word == "connect") return SupportCommand(SupportConnect{TAVREL_TRY(required_value(m, "id")), m.values("command")});
  if (word == "event") {
    auto id = TAVREL_TRY(required_value(m, "id"));
    auto kind = TAVREL_TRY(required_value(m, "kind"));
    // A missing detail becomes an empty string here, while a missing reason for open stays absent.
    return SupportCommand(SupportEventArgs{std::move(id), std::move(kind), m.value("detail").value_or("")});
  }
  // Reached when a word has no branch here, as when a subcommand is added to the grammar alone.
  return std::unexpected(unknown_subcommand(word));
}

std::expected<ReportCommand, CommandError> parse_report_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  auto text = [&](std::string_view id) { return required_value(m, id); };
  if (word == "file") {
    // Checked first, since nothing below notices a missing body: body and body_file would both
    // just be absent.
    TAVREL_TRY_VOID(require_one_body(m));
    auto repo = TAVREL_TRY(text("repo"));
    auto finding = TAVREL_TRY(text("finding"));
    auto title = TAVREL_TRY(text("title"));
    auto environment = TAVREL_TRY(text("environment"));
    auto version = TAVREL_TRY(text("version"));
    auto body_file = TAVREL_TRY(body_file_of(m));
    return ReportCommand(ReportFileArgs{std::move(repo), std::move(finding), std::move(title), m.value("body"),
                                        std::move(body_file), std::move(environment), std::move(version),
                                        m.value("report")});
  }
  if (word == "diagnostic") {
    TAVREL_TRY_VOID(require_one_body(m));
    auto title = TAVREL_TRY(text("title"));
    auto environment = TAVREL_TRY(text("environment"));
    auto version = TAVREL_TRY(text("version"));
    auto body_file = TAVREL_TRY(body_file_of(m));
    return ReportCommand(ReportDiagnosticArgs{std::move(title), m.value("body"), std::move(body_file),
                                              std::move(environment), std::move(version)});
  }
  return std::unexpected(unknown_subcommand(word));
}

}  // namespace tavrel
