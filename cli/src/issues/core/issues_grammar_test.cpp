/*
 * Checks how the words of an `issues` command line become typed arguments, without running any
 * command. The words pass two stages: grammar::parse matches them against the tree and may stop
 * with a ParseError, then parse_issues_command turns the matches into an IssuesCommand or fails
 * with a CommandError. The helpers parse and as run both stages; the test of the required fields
 * of `new` runs them itself, because there the second stage must fail. The last two tests go on to
 * watch_settings_from_args, which applies limits of its own to words that parsed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/core/issues.hpp"

namespace tavrel {
namespace {

using Args = std::vector<std::string>;

grammar::Command tree() {
  grammar::Command root("tavrel");
  grammar::Command issues("issues", "The autonomy loop's issues and their status");
  add_issues_grammar(issues);
  root.with_subcommand(std::move(issues));
  return root;
}

// `error` is the first stage's refusal only. A failure of the second stage leaves both members
// empty and is reported inside parse.
struct Parse {
  std::optional<IssuesCommand> command;
  std::optional<grammar::ParseError> error;
};

// Puts "issues" in front, so tests write only what follows it: {"gate", "--merge"} is parsed as
// {"issues", "gate", "--merge"}.
Parse parse(Args args) {
  args.insert(args.begin(), "issues");
  grammar::Parsed parsed;
  const grammar::Command root = tree();
  // Returns before the matches are touched: they name a subcommand only after a parse without
  // error.
  if (auto error = grammar::parse(root, args, parsed)) return {std::nullopt, std::move(*error)};
  auto command = parse_issues_command(*parsed.matches.subcommand());
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // result that holds a command.
  EXPECT_TRUE(command) << command.error().message;
  return {command ? std::optional(std::move(*command)) : std::nullopt, std::nullopt};
}

// std::get throws std::bad_variant_access when the words chose another command, so each use also
// checks which command was parsed.
template <typename T>
T as(Args args) {
  Parse p = parse(std::move(args));
  EXPECT_FALSE(p.error) << p.error->message;
  return std::get<T>(*p.command);
}

TEST(IssuesGrammar, DefaultsOfTheTwoStages) {
  const auto d = as<DispatchArgs>({"dispatch"});
  // The numbers stand in the order of the tied fields, so stale_hours is 24 and stale_grace_hours
  // 6; a new field needs its number at the same position.
  EXPECT_EQ(std::tie(d.max, d.concurrent, d.max_hours, d.stall_minutes, d.idle_close_minutes, d.stale_hours,
                     d.stale_grace_hours, d.max_open_mrs, d.min_ready, d.max_split, d.max_children),
            std::make_tuple(1, 2, 4, 20, 30, 24, 6, 8, 4, 2, 5));
  EXPECT_EQ(d.max_rounds, 3u);
  EXPECT_EQ(d.max_ci_rounds, 2u);
  // An optional counts as set here whatever it holds, so a default of zero or false in one would
  // fail this line too.
  EXPECT_FALSE(d.project || d.cache_limit_gib || d.agent || d.delivery || d.no_review || d.dry_run);
  EXPECT_TRUE(d.issues.empty() && d.label.empty());
  // Watching is off, yet its timings already hold their defaults: debounce 5 s, fallback 300 s, 6
  // passes a minute and no limit on passes.
  EXPECT_EQ(d.watch, (WatchArgs{false, 5, 300, 6, std::nullopt}));

  const auto g = as<GateArgs>({"gate"});
  EXPECT_EQ(std::tie(g.max_lines, g.max_lines_infra, g.max_lines_big, g.max_per_hour, g.max_in_flight,
                     g.breaker_reverts, g.breaker_days),
            std::make_tuple(400, 200, 1000, 0, 3, 2, 7));
  EXPECT_FALSE(g.merge || g.breaker_reset || g.area || g.note || g.delivery);
}

TEST(IssuesGrammar, ValuesAreCarriedInOrder) {
  // One leading plus is accepted ("+12" gives 12), a repeated label is kept twice, and 4294967295
  // is the largest 32-bit round count. Giving only some watch options leaves 300 and 6 at their
  // defaults.
  const auto d = as<DispatchArgs>({"dispatch", "--issue", "+12", "--issue", "7", "--label", "agent::ready", "--label",
                                   "agent::ready", "--max-rounds", "4294967295", "--delivery", "local", "--watch",
                                   "--debounce-secs", "0", "--passes", "2"});
  EXPECT_EQ(d.issues, (std::vector<std::uint64_t>{12, 7}));
  EXPECT_EQ(d.label.size(), 2u);
  EXPECT_EQ(d.max_rounds, 4294967295u);
  EXPECT_EQ(d.delivery, DeliveryMode::kLocal);
  EXPECT_EQ(d.watch, (WatchArgs{true, 0, 300, 6, 2}));

  EXPECT_EQ(as<RepairArgs>({"repair", "--issue", "12", "--issue", "7"}).issues, (std::vector<std::uint64_t>{12, 7}));
  // --template lifts the demand for title, milestone and owner, which the other uses of `new` here
  // have to meet.
  EXPECT_EQ(as<NewArgs>({"new", "--template"}).template_only, true);
  EXPECT_EQ(as<NewArgs>({"new", "--title", "t", "--milestone", "M1", "--owner", "portal", "--owner", "miltrane"}).owner,
            (std::vector<std::string>{"portal", "miltrane"}));
  // An owner's name is carried as typed; parsing does not compare it with a list of known owners.
  EXPECT_EQ(as<NewArgs>({"new", "--title", "t", "--milestone", "M1", "--owner", "Nobody"}).owner[0], "Nobody");
  EXPECT_EQ(as<ToolErrorsArgs>({"tool-errors"}).since_hours, 24u);
  EXPECT_EQ(as<ToolErrorsArgs>({"tool-errors", "--since-hours", "720"}).since_hours, 720u);
  const auto events = as<WatchEventsArgs>({"watch-events"});
  EXPECT_EQ(events.interval_secs, 60u);
  EXPECT_FALSE(events.passes);
  const auto helper = as<HelperArgs>({"git-credential", "--dir", "/run/x y", "get"});
  EXPECT_EQ(helper.dir, "/run/x y");
  EXPECT_EQ(helper.op, "get");
  // `units` alone is a complete command with no action, unlike `authority`, `grants` and
  // `hardening`, which answer with their help.
  EXPECT_FALSE(as<UnitsArgs>({"units"}).action);
  EXPECT_TRUE(std::get<UnitsSyncArgs>(*as<UnitsArgs>({"units", "sync", "--install"}).action).install);
  const auto transition = std::get<AuthorityTransition>(
      as<AuthorityArgs>({"authority", "transition", "r-1", "--request-file", "req.json"}).command);
  EXPECT_EQ(transition.run, "r-1");
  EXPECT_EQ(transition.request_file, "req.json");
  EXPECT_EQ(std::get<GrantRevoke>(as<GrantArgs>({"grants", "revoke", "g7"}).command).id, "g7");
  EXPECT_EQ(std::get<CloseArgs>(as<HardeningArgs>({"hardening", "close-check", "--milestone", "M2"}).command).milestone,
            "M2");
  // --note and --area are accepted here beside --breaker-reset; the next test shows that a reset
  // without a note and an area on its own are refused. 1 is the lowest --max-in-flight.
  const auto reset = as<GateArgs>({"gate", "--breaker-reset", "--note", "mistake", "--area", "portal",
                                   "--max-in-flight", "1"});
  EXPECT_TRUE(reset.breaker_reset);
  EXPECT_EQ(reset.area, "portal");
  EXPECT_EQ(reset.max_in_flight, 1u);
}

TEST(IssuesGrammar, UsageErrorsAreFoundWhileParsing) {
  // Covers values just outside a range (721 hours, 4294967296 rounds), options that exclude each
  // other (--breaker-reset with --merge), options that need another (--passes without --watch) and
  // malformed numbers ("++1").
  const Args cases[] = {
      {"gate", "--max-in-flight", "0"},
      {"gate", "--breaker-reset", "--note", "n", "--merge"},
      {"gate", "--breaker-reset", "--note", "n", "--mr", "3"},
      {"gate", "--breaker-reset"},
      {"gate", "--area", "portal"},
      {"gate", "--delivery", "cd"},
      {"dispatch", "--debounce-secs", "2"},
      {"dispatch", "--passes", "2"},
      {"dispatch", "--max-rounds", "4294967296"},
      {"dispatch", "--max", "-1"},
      {"dispatch", "--max", "++1"},
      {"dispatch", "--max", "1.5"},
      {"repair", "--issue", "-3"},
      {"new", "--ready", "--hold", "--template"},
      {"hardening", "sync", "--sha", "abc"},
      {"hardening", "close-check"},
      {"tool-errors", "--since-hours", "0"},
      {"tool-errors", "--since-hours", "721"},
      {"git-credential", "--dir", "d", "fetch"},
      {"git-credential", "get"},
      {"dispatch", "-m", "1"},
  };
  for (const auto& args : cases) {
    // Reads two words, so every case in the list needs at least two.
    SCOPED_TRACE(args[0] + " " + args[1]);
    Parse p = parse(args);
    ASSERT_TRUE(p.error);
    // A refusal must be a real mistake: without these two checks, a case that merely brought up
    // the help would pass as well.
    EXPECT_FALSE(p.error->is_request());
    EXPECT_NE(p.error->kind, grammar::ErrorKind::kDisplayHelpOnMissing);
  }
}

// The grammar accepts these words; only the second stage refuses them. They start with "issues"
// because they do not go through the helper that adds it.
TEST(IssuesGrammar, RequiredFieldsOfNewAreCheckedUnlessATemplateIsAsked) {
  struct Case {
    Args args;
    std::string message;  // the start of the message
    std::optional<std::string> hint;
  } cases[] = {
      {{"issues", "new", "--title", "t", "--owner", "portal"}, "--title and --milestone are required", "--template"},
      {{"issues", "new", "--milestone", "M1", "--owner", "portal"}, "--title and --milestone are required",
       "--template"},
      {{"issues", "new", "--owner", "portal"}, "--title and --milestone are required", "--template"},
      {{"issues", "new", "--title", "t", "--milestone", "M1"}, "at least one --owner is required", "--owner portal"},
  };
  const grammar::Command root = tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    grammar::Parsed parsed;
    ASSERT_FALSE(grammar::parse(root, c.args, parsed));
    auto command = parse_issues_command(*parsed.matches.subcommand());
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().code, 2);
    // Only the start of the message is fixed, so its end may be reworded, while the hint has to
    // match whole.
    EXPECT_TRUE(command.error().message.starts_with(c.message)) << command.error().message;
    if (c.hint) {
      EXPECT_EQ(command.error().next, c.hint);
    }
  }
}

TEST(IssuesGrammar, EmptyCommandsShowTheirHelpAndHiddenWordsStayOutOfIt) {
  // The empty Args stands for `issues` alone, since parse adds that word.
  for (const Args& args : {Args{}, Args{"authority"}, Args{"grants"}, Args{"hardening"}}) {
    SCOPED_TRACE(args.empty() ? "issues" : args[0]);
    Parse p = parse(args);
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->kind, grammar::ErrorKind::kDisplayHelpOnMissing);
  }
  const grammar::Command root = tree();
  const std::vector<std::string> path{"issues"};
  const std::string help = grammar::render_help(root, path, false);
  EXPECT_NE(help.find("watch-events"), std::string::npos);
  // Hidden does not mean refused: `git-credential`, and --passes below, are parsed in the tests
  // above and are only left out of the help.
  EXPECT_EQ(help.find("git-credential"), std::string::npos);
  EXPECT_EQ(help.find("ci-runners"), std::string::npos);
  const std::vector<std::string> dispatch_path{"issues", "dispatch"};
  const std::string dispatch = grammar::render_help(root, dispatch_path, false);
  EXPECT_NE(dispatch.find("--fallback-secs"), std::string::npos);
  EXPECT_EQ(dispatch.find("--passes"), std::string::npos);
  // A help line says what its option is, nothing more: the title's line ends at the word.
  const std::vector<std::string> new_path{"issues", "new"};
  const std::string filing = grammar::render_help(root, new_path, false);
  const std::size_t title = filing.find("--title <TITLE>");
  ASSERT_NE(title, std::string::npos);
  // Should no line break follow, npos minus the start still reaches past the end, and substr takes
  // the rest of the text.
  const std::string title_line = filing.substr(title, filing.find('\n', title) - title);
  EXPECT_TRUE(title_line.ends_with("  The issue's title")) << title_line;
}

// Zero is refused for the fallback and the passes per minute, but not for the debounce, where it
// means no delay. The grammar lets all three through, so the refusal comes from the settings step.
TEST(IssuesGrammar, WatchTimingsOfZeroParseThenFail) {
  auto zero = watch_settings_from_args(as<DispatchArgs>({"dispatch", "--watch", "--fallback-secs", "0"}).watch);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, 2);
  EXPECT_EQ(zero.error().message, "--fallback-secs and --max-passes-per-min must be at least 1");
  EXPECT_FALSE(zero.error().next);
  EXPECT_FALSE(watch_settings_from_args(as<GateArgs>({"gate", "--watch", "--max-passes-per-min", "0"}).watch));
  auto settings = watch_settings_from_args(as<DispatchArgs>({"dispatch", "--watch", "--debounce-secs", "0"}).watch);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->debounce.count(), 0);
  EXPECT_EQ(settings->fallback.count(), 300);
  EXPECT_EQ(settings->max_passes_per_min, 6u);
}

// The largest unsigned 64-bit number would turn into -1 as a signed count, so both waits are
// expected to be capped instead of converted as they are.
TEST(IssuesGrammar, WatchTimingsPastTheLongestWaitAreTheLongest) {
  const std::string most = std::to_string(std::numeric_limits<std::uint64_t>::max());
  auto settings = watch_settings_from_args(
      as<DispatchArgs>({"dispatch", "--watch", "--debounce-secs", most, "--fallback-secs", most}).watch);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->debounce.count(), static_cast<std::int64_t>(kLongestWaitSeconds));
  EXPECT_EQ(settings->fallback.count(), static_cast<std::int64_t>(kLongestWaitSeconds));
}

}  // namespace
}  // namespace tavrel
