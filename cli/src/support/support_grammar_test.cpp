// The command lines of `support` and `report` and the records they parse into.

#include <gtest/gtest.h>

#include "cli/src/support/support.hpp"

namespace tavrel {
namespace {

// Parses `args` below a root holding both words; the command's record, or the usage error's code.
template <class Record, class Parse>
std::expected<Record, int> parse_line(void (*add)(grammar::Command&), Parse parse, std::vector<std::string> args) {
  grammar::Command root("tavrel");
  // The root has its own --version flag, so the report tests show that a subcommand's --version
  // with a value is not taken for it.
  root.with_arg(grammar::Arg::flag("version", "version", "The program's version"));
  // args.front() is the word that support_line or report_line put first, so args is never empty
  // here.
  grammar::Command command(args.front(), "");
  add(command);
  // Makes a bare `support` fail in the grammar, before the converter is asked for a subcommand
  // that is not there.
  command.requiring_subcommand();
  root.with_subcommand(std::move(command));
  grammar::Parsed parsed;
  // A usage error can come from two places: the grammar here, as 2, or the converter below with
  // its own code. A number out of range fails here; a report without a body fails in the
  // converter.
  if (grammar::parse(root, args, parsed)) return std::unexpected(2);
  auto record = parse(*parsed.matches.subcommand());
  if (!record) return std::unexpected(record.error().code);
  return *record;
}

// The caller's list starts at the subcommand; the word goes in front so that the root finds it.
std::expected<SupportCommand, int> support_line(std::vector<std::string> args) {
  args.insert(args.begin(), "support");
  return parse_line<SupportCommand>(add_support_grammar, parse_support_command, std::move(args));
}

std::expected<ReportCommand, int> report_line(std::vector<std::string> args) {
  args.insert(args.begin(), "report");
  return parse_line<ReportCommand>(add_report_grammar, parse_report_command, std::move(args));
}

// What `tavrel support --help` tells a person, who reads it before approving anything.
TEST(SupportGrammar, EachSubcommandSaysWhatItDoes) {
  struct Case {
    const char* word;
    const char* about;
  };
  const Case cases[] = {
      {"open", "Let the lab's administrators connect to this PC through the VPN for a while (one administrator approval)"},
      {"status", "This PC's support session: open or closed, until when, and who connected"},
      {"close", "End this PC's support session now (idempotent; what the expiry task runs too)"},
      {"list", "The open support sessions (administrators)"},
      {"show", "One support session and its events"},
      {"connect", "SSH to a support session's PC (administrators); with a command after `--`, run it and return its output"},
      {"event", "Record an event of a session"},
  };
  grammar::Command support("support", "");
  add_support_grammar(support);
  // The help texts are compared whole, so a change of wording in the grammar has to be made in
  // these rows as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const grammar::Command* sub = support.find_subcommand(c.word);
    // A fatal check, because the next line reads through the pointer.
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->about, c.about);
  }
}

TEST(SupportGrammar, OpenTakesItsRangeAndOneOfItsLimits) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint32_t> minutes;  // none: a usage error
    bool unlimited = false;
  };
  // 60 is the record's default, kept with no options and also with --unlimited, so minutes alone
  // does not tell whether there is a limit. 14 and 241 stand just outside the range.
  const Case cases[] = {
      {{"open"}, 60},
      {{"open", "--minutes", "15"}, 15},
      {{"open", "--minutes", "240"}, 240},
      {{"open", "--minutes", "14"}, std::nullopt},
      {{"open", "--minutes", "241"}, std::nullopt},
      {{"open", "--minutes", "x"}, std::nullopt},
      {{"open", "--unlimited"}, 60, true},
      {{"open", "--unlimited", "--minutes", "30"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = support_line(c.args);
    if (!c.minutes) {
      // Asserted before error() is read, which std::expected allows only when it holds no value.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), 2);
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    const auto& open = std::get<SupportOpen>(*parsed);
    EXPECT_EQ(open.minutes, *c.minutes);
    EXPECT_EQ(open.unlimited, c.unlimited);
    EXPECT_FALSE(open.reason.has_value());
  }
}

TEST(SupportGrammar, ConnectKeepsTheRestOfTheLineAndEventItsKinds) {
  // The `--` itself is dropped, and --json after it stays a word of the remote command.
  const auto with_dash = support_line({"connect", "s1", "--", "tavrel", "doctor", "--json"});
  ASSERT_TRUE(with_dash.has_value());
  EXPECT_EQ(std::get<SupportConnect>(*with_dash).command, (std::vector<std::string>{"tavrel", "doctor", "--json"}));
  const auto alone = support_line({"connect", "s1"});
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(std::get<SupportConnect>(*alone).command.empty());

  const auto event = support_line({"event", "s1", "--kind", "opened"});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<SupportEventArgs>(*event).detail, "");
  // "opened" is one of the listed kinds and "closed" is not; the empty line fails because a
  // subcommand is required.
  EXPECT_FALSE(support_line({"event", "s1", "--kind", "closed"}).has_value());
  EXPECT_FALSE(support_line({}).has_value());
}

TEST(SupportGrammar, ReportTakesOneBodyAndItsOwnVersion) {
  // A complete file line except for its body; `with` copies it and adds the words under test.
  const std::vector<std::string> file = {"file", "--repo", "g/p", "--finding", "3", "--title", "t", "--environment", "e",
                                         "--version", "1.2"};
  auto with = [&](std::vector<std::string> more) {
    auto args = file;
    args.insert(args.end(), more.begin(), more.end());
    return report_line(args);
  };
  const auto parsed = with({"--body", "b"});
  ASSERT_TRUE(parsed.has_value());
  const auto& args = std::get<ReportFileArgs>(*parsed);
  EXPECT_EQ(args.version, "1.2");
  EXPECT_EQ(args.finding, "3");
  EXPECT_FALSE(args.report.has_value());
  // A missing body is refused by require_one_body, two bodies by the options' mutual conflict;
  // both end as code 2.
  EXPECT_EQ(with({}).error(), 2);
  EXPECT_EQ(with({"--body", "b", "--body-file", "f"}).error(), 2);
  EXPECT_EQ(report_line({"diagnostic", "--title", "t", "--body", "b", "--body-file", "f", "--environment", "e",
                         "--version", "v"})
                .error(),
            2);
  // shown() gives the path as typed, with the ~ not expanded.
  const auto from_file = report_line({"diagnostic", "--title", "t", "--body-file", "~/f", "--environment", "e", "--version", "v"});
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(std::get<ReportDiagnosticArgs>(*from_file).body_file->shown(), "~/f");
}

}  // namespace
}  // namespace tavrel
