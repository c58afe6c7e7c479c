// The command lines of dev, up, down and env as the program's own tree parses them, and the
// combination checks of dev that the grammar cannot express.

#include <gtest/gtest.h>

#include "cli/src/dev/core/dev.hpp"
#include "cli/src/env/env.hpp"
#include "cli/src/top_commands/top_commands.hpp"

namespace tavrel {
namespace {

// The matches of the top-level command, or the parser's refusal.
std::expected<grammar::Parsed, grammar::ParseError> parse(const std::vector<std::string>& args) {
  grammar::Parsed parsed;
  // The parser reports a refusal through its return value and fills `parsed` otherwise; this folds
  // both outcomes into one expected, so tests can read either side.
  if (auto error = grammar::parse(cli_command(), args, parsed)) return std::unexpected(*error);
  return parsed;
}

// Prepends the subcommand name, which is why the arguments are taken by value. Pass only lines the
// grammar accepts: the result is dereferenced right after the check, and lines meant to be refused
// go through parse instead.
DevArgs dev(std::vector<std::string> args) {
  args.insert(args.begin(), "dev");
  auto parsed = parse(args);
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
  return parse_dev_args(*parsed->matches.subcommand());
}

// Each row has to be stopped by the parser alone, before a record is filled. Among the dev and up
// rows are a conflict, a missing requirement (--debug without --run), a value in the wrong case, a
// missing service, and a timeout one above the largest 64-bit number.
TEST(DevGrammar, RefusalsOfTheGrammarAreUsageErrors) {
  const std::vector<std::vector<std::string>> refused = {
      {"dev", "web", "--run", "--check"},
      {"dev", "web", "--debug"},
      {"dev", "web", "--target", "LAB"},
      {"dev", "web", "--target", "moon"},
      {"dev", "web", "--stop", "--check"},
      {"dev", "web", "--release", "--run"},
      {"dev", "web", "--timeout", "1.5"},
      {"dev"},
      {"up", "--timeout", "-5"},
      {"up", "--timeout", "18446744073709551616"},
      {"up", "a", "b"},
      {"down", "web"},
      {"down", "--profile", "full"},
      {"env", "route", "set", "web", "--address", "100.64.0.7"},
      {"env", "start", "--branch", "b"},
      {"env", "config"},
      {"env", "route", "rm"},
      {"env", "start", "--definition", "a", "--branch", "b", "--branch", "c"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto parsed = parse(args);
    // Stops at the first row that parses, since reading error() on a successful result would be
    // undefined.
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().is_request());
  }
}

// Covers the difference between absent, empty and zero for dev, up and down, and the way words
// after `--` are shared out.
TEST(DevGrammar, DevFillsItsRecordAndKeepsAbsentValuesAbsent) {
  const DevArgs plain = dev({"frontend"});
  EXPECT_EQ(plain.target, DevTarget::kSite);
  EXPECT_FALSE(plain.flags.timeout);
  EXPECT_FALSE(plain.flags.branch);
  EXPECT_FALSE(plain.run);

  // One line for several edges: the `--target=lab` spelling, --stop landing in `release`, the
  // largest timeout, and an empty branch that must arrive as a value instead of vanishing.
  const DevArgs lab = dev({"web", "--target=lab", "--stop", "--timeout", "18446744073709551615", "--branch", ""});
  EXPECT_EQ(lab.target, DevTarget::kLab);
  EXPECT_TRUE(lab.release);
  EXPECT_EQ(lab.flags.timeout, UINT64_MAX);
  EXPECT_EQ(lab.flags.branch, "");

  // After `--`, `--version` belongs to the command and must not be taken as an option of the
  // program.
  const DevArgs exec = dev({"api", "--exec", "--", "npm", "--version"});
  EXPECT_TRUE(exec.exec.exec);
  EXPECT_EQ(exec.exec.command, (std::vector<std::string>{"npm", "--version"}));

  // A name that begins with "-" as the hints show it: last, after "--" (before --exec's command).
  const DevArgs dashed = dev({"--target", "site", "--vm", "dev1", "--release", "--", "--all"});
  EXPECT_EQ(dashed.service, "--all");
  EXPECT_TRUE(dashed.release);
  EXPECT_EQ(dashed.vm, "dev1");
  // No service is typed before `--`, so the first word after it becomes the service and only the
  // rest is the command.
  const DevArgs dashed_exec = dev({"--exec", "--", "-x", "alembic", "current"});
  EXPECT_EQ(dashed_exec.service, "-x");
  EXPECT_EQ(dashed_exec.exec.command, (std::vector<std::string>{"alembic", "current"}));

  auto up = parse({"up", "api", "--no-wait", "--timeout", "0"});
  ASSERT_TRUE(up);
  const UpArgs up_args = parse_up_args(*up->matches.subcommand());
  EXPECT_EQ(up_args.service, "api");
  EXPECT_TRUE(up_args.flags.no_wait);
  // Comparing an optional with a number also demands that it holds one, so this fails if 0 were
  // treated as no timeout.
  EXPECT_EQ(up_args.flags.timeout, 0u);
  auto longest = parse({"up", "--timeout", "18446744073709551615"});
  ASSERT_TRUE(longest) << longest.error().message;
  EXPECT_EQ(parse_up_args(*longest->matches.subcommand()).flags.timeout, UINT64_MAX);

  auto down = parse({"down", "--stop"});
  ASSERT_TRUE(down);
  const DownArgs down_args = parse_down_args(*down->matches.subcommand());
  EXPECT_TRUE(down_args.stop);
  EXPECT_FALSE(down_args.branch);
}

// The records as a failure shows them: every field by name, in order, absence as None.
TEST(DevGrammar, TheRecordsShowEveryFieldInOrder) {
  // `args` is a full command line including the subcommand. `shown` is the exact expected text and
  // also serves as the trace that names the row.
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"up"},
       "UpArgs { service: None, flags: DevFlags { branch: None, profile: None, no_wait: false, timeout: None, "
       "address: None, repo_devfile: false } }"},
      {{"up", "api", "--branch", "a\"b", "--profile", "full", "--no-wait", "--timeout", "30", "--address",
        "100.64.0.2", "--repo-devfile"},
       "UpArgs { service: Some(\"api\"), flags: DevFlags { branch: Some(\"a\\\"b\"), profile: Some(\"full\"), "
       "no_wait: true, timeout: Some(30), address: Some(\"100.64.0.2\"), repo_devfile: true } }"},
      {{"down", "--stop"}, "DownArgs { branch: None, stop: true, repo_devfile: false }"},
      {{"down", "--branch", "main", "--repo-devfile"},
       "DownArgs { branch: Some(\"main\"), stop: false, repo_devfile: true }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const grammar::Matches& matches = *parsed->matches.subcommand();
    // The first word picks the pair of functions. Only `up` is tested for, so a row with another
    // command would be read as down.
    EXPECT_EQ(c.args[0] == "up" ? describe_up_args(parse_up_args(matches)) : describe_down_args(parse_down_args(matches)),
              c.shown);
  }
}

// The rows all pass the grammar, so a refusal here comes from check_dev_args; nullopt marks a line
// it lets through. With --vm and --doctor both given for the lab, the message names --vm. The
// review ids ending in `A` and `f` differ in that character only, and the first is refused; the
// second is accepted with `preview` but not with `restore`.
TEST(DevGrammar, CombinationChecksNameTheFirstOffendingOption) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refusal;
  } cases[] = {
      {{"frontend", "--timeout", "600"}, "--address, --profile, --no-wait and --timeout require --target lab"},
      {{"frontend", "--no-wait"}, "--address, --profile, --no-wait and --timeout require --target lab"},
      {{"frontend", "--target", "lab", "--vm", "dev1", "--doctor"}, "--vm is available only with --target site"},
      {{"frontend", "--target", "lab", "--migrations"}, "--migrations is available only with --target site"},
      {{"frontend", "--export-changes"}, "This action requires a Windows solution"},
      {{"lexovin", "--review-id", "0123456789abcdeA", "--iis", "preview"},
       "Use a Windows review ID with --target site and --clone --branch, --iis preview or --export-changes."},
      {{"lexovin", "--review-id", "0123456789abcdef", "--iis", "restore"},
       "Use a Windows review ID with --target site and --clone --branch, --iis preview or --export-changes."},
      {{"lexovin", "--review-id", "0123456789abcdef", "--iis", "preview"}, std::nullopt},
      {{"frontend", "--branch", "x", "--repo-devfile"}, std::nullopt},
      {{"frontend", "--target", "lab", "--branch", "x", "--clone"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto refused = check_dev_args(dev(c.args));
    // ASSERT, because the message comparison below dereferences c.refusal and may do so only when
    // both sides hold a value.
    ASSERT_EQ(refused.has_value(), c.refusal.has_value());
    if (refused) {
      EXPECT_EQ(refused->message, *c.refusal);
      EXPECT_EQ(refused->code, 2);
      // These refusals carry exit code 2 and no suggested next command.
      EXPECT_FALSE(refused->next);
    }
  }
}

TEST(EnvGrammar, EachSubcommandFillsItsRecord) {
  // Runs a line through both stages, the parser and parse_env_command. The second can refuse too,
  // unlike parse_dev_args, so both results are checked.
  auto command = [](std::vector<std::string> args) {
    args.insert(args.begin(), "env");
    auto parsed = parse(args);
    EXPECT_TRUE(parsed);
    auto filled = parse_env_command(*parsed->matches.subcommand());
    EXPECT_TRUE(filled) << (filled ? "" : filled.error().message);
    return *filled;
  };
  // std::get throws when the variant holds another alternative, so these lines also prove which
  // subcommand was recognised.
  EXPECT_FALSE(std::get<EnvShow>(command({"show"})).id);
  EXPECT_EQ(std::get<EnvShow>(command({"show", "Ann-Main"})).id, "Ann-Main");
  EXPECT_TRUE(std::get<EnvLs>(command({"ls", "--own-overview"})).own_overview);
  const auto start = std::get<EnvStart>(command({"start", "--definition", "tavrelng"}));
  EXPECT_FALSE(start.branch);
  EXPECT_FALSE(start.repo);
  const auto config = std::get<EnvConfig>(command({"config", "web", "ann-main"}));
  EXPECT_EQ(config.app, "web");
  EXPECT_EQ(config.id, "ann-main");
  // Options are mixed in between the positionals on purpose: `web` and `ann-main` must still land
  // in service and id in that order. `/a,b` stays one path, since repeating --path is what adds
  // another, and 65535 is the largest port accepted.
  const auto route = std::get<EnvRoute>(
      command({"route", "set", "--path", "/a,b", "web", "--port", "65535", "--except", "/a/x", "ann-main",
               "--address", "100.64.0.7", "--path", "/c", "--replaces", "x", "--replaces", "y"}));
  const auto& set = std::get<EnvRouteSet>(route.command);
  EXPECT_EQ(set.service, "web");
  EXPECT_EQ(set.id, "ann-main");
  EXPECT_EQ(set.paths, (std::vector<std::string>{"/a,b", "/c"}));
  EXPECT_EQ(set.except, (std::vector<std::string>{"/a/x"}));
  EXPECT_EQ(set.port, 65535);
  EXPECT_EQ(set.replaces, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(std::holds_alternative<EnvRouteRm>(std::get<EnvRoute>(command({"route", "rm", "web"})).command));

  // 65536 is one past the largest port. The parser lets it through and parse_env_command refuses
  // it, again with code 2.
  auto too_big = parse({"env", "route", "set", "web", "--address", "a", "--port", "65536"});
  ASSERT_TRUE(too_big);
  auto refused = parse_env_command(*too_big->matches.subcommand());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 2);
}

}  // namespace
}  // namespace tavrel
