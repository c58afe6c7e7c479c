// The whole tree parsed by the real parser: the forms the rows promise.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/fix/fix.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/top_commands/top_commands.hpp"

namespace tavrel {
namespace {

using grammar::ErrorKind;

// One parse attempt. An empty `error` means the line was accepted; otherwise it holds the refusal,
// or the help or version text that was asked for. `parsed` owns the matches, so references taken
// from it last only as long as the Result.
struct Result {
  std::optional<grammar::ParseError> error;
  grammar::Parsed parsed;
};

// Parses against the whole tree. `args` leaves out the program name, so an empty vector stands for
// a bare `tavrel`. The root is local and gone on return, so the tests read a Result without the
// tree it was parsed against.
Result parse_line(std::vector<std::string> args) {
  const grammar::Command root = cli_command();
  Result r;
  r.error = grammar::parse(root, args, r.parsed);
  return r;
}

// Steps from the root's matches to those of the chosen command, where that command's own flags are
// read. Throwing turns a line that named no command into a reported test failure instead of a null
// dereference. The reference points into `r`, so pass a named Result that outlives its use.
const grammar::Matches& command_matches(const Result& r) {
  const grammar::Matches* sub = r.parsed.matches.subcommand();
  if (sub == nullptr) throw std::runtime_error("no command matched");
  return *sub;
}

TEST(TopCommandsParseTest, AcceptedLines) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> path;
    // Defaults to false, so only the rows that pass `--json` need to spell it out.
    bool json = false;
  };
  // Two things vary here. `packages` must come back as `installers`, because the path carries the
  // command's own name and not the alias typed. `--json` stands before the command, between
  // command and subcommand, and at the end, and must be seen in each place.
  const std::vector<Case> cases{
      {{}, {}},
      {{"--json"}, {}, true},
      {{"config"}, {"config"}},
      {{"profile"}, {"profile"}},
      {{"target"}, {"target"}},
      {{"packages", "list"}, {"installers"}},
      {{"installers", "list"}, {"installers"}},
      {{"packages", "new-version", "n", "--source", "s", "--ref", "r", "--version", "1"}, {"installers"}},
      {{"--json", "ws", "list"}, {"ws"}, true},
      {{"ws", "--json", "list"}, {"ws"}, true},
      {{"ws", "list", "--json"}, {"ws"}, true},
      {{"logout", "--json"}, {"logout"}, true},
      {{"describe"}, {"describe"}},
      {{"mcp", "--profile", "all"}, {"mcp"}},
      {{"mcp"}, {"mcp"}},
      {{"setup", "plan", "--vm"}, {"setup"}},
      {{"topology", "check"}, {"topology"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse_line(c.args);
    // The message after `<<` is evaluated only on failure, so `r.error` is dereferenced only when
    // it holds a value. An ASSERT ends the whole test here, so later rows do not run after a
    // failed one.
    ASSERT_FALSE(r.error.has_value()) << r.error->rendered;
    // An empty expected path means that the line parsed without choosing a command.
    if (c.path.empty()) {
      EXPECT_FALSE(r.parsed.matches.subcommand_name().has_value());
    } else {
      // Calling `front()` on an empty vector is undefined, so this must stop the test first. Only
      // the first word is compared: for `ws list` the check covers `ws` and not `list`.
      ASSERT_FALSE(r.parsed.command_path.empty());
      EXPECT_EQ(r.parsed.command_path.front(), c.path.front());
    }
    // Read from the root's matches even when the flag was typed after a subcommand, which works
    // because `--json` is a global flag.
    EXPECT_EQ(r.parsed.matches.flag("json"), c.json);
  }
}

TEST(TopCommandsParseTest, RefusedLines) {
  struct Case {
    std::vector<std::string> args;
    std::optional<ErrorKind> kind;  // none: any usage error (the parser words it)
  };
  // `vpn` alone answers with its help, but `vpn --json` is a plain missing subcommand: one
  // argument is enough for the call to stop counting as empty. `config set` likewise fails with
  // one value or none, and with three.
  const std::vector<Case> cases{
      {{"vpn"}, ErrorKind::kDisplayHelpOnMissing},
      {{"topology"}, ErrorKind::kDisplayHelpOnMissing},
      {{"fleet"}, ErrorKind::kDisplayHelpOnMissing},
      {{"vpn", "--json"}, ErrorKind::kMissingSubcommand},
      {{"LOGIN"}, std::nullopt},
      {{"logout", "now"}, std::nullopt},
      {{"whoami", "--all"}, std::nullopt},
      {{"links", "x"}, std::nullopt},
      {{"ssh-config", "--force"}, std::nullopt},
      {{"doctor", "--fix=yes"}, std::nullopt},
      {{"mcp", "--profile", "everything"}, ErrorKind::kInvalidValue},
      {{"config", "set", "default_workspace"}, ErrorKind::kMissingRequiredArgument},
      {{"config", "set"}, ErrorKind::kMissingRequiredArgument},
      {{"config", "set", "a", "b", "c"}, std::nullopt},
      {{"config", "set", "update_channel", "-x"}, std::nullopt},
      {{"doctor", "--version"}, std::nullopt},
      {{"setup", "plan", "--yes"}, ErrorKind::kUnknownArgument},
      {{"git-credential"}, ErrorKind::kMissingRequiredArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse_line(c.args);
    ASSERT_TRUE(r.error.has_value());
    // Rows without a kind only have to be refused, so the parser may change how it classes them
    // without breaking this test.
    if (c.kind) {
      EXPECT_EQ(r.error->kind, *c.kind) << r.error->rendered;
    }
    // Holds for kDisplayHelpOnMissing too: help shown because a subcommand was left out counts as
    // a usage error, not as something the user asked for.
    EXPECT_FALSE(r.error->is_request());
  }
}

// Version and help texts travel in the error slot, so a caller must look at the kind, or at
// `is_request()`, before treating a filled error as a failed line.
TEST(TopCommandsParseTest, VersionAndHelpAreRequests) {
  auto version = parse_line({"--version"});
  ASSERT_TRUE(version.error.has_value());
  EXPECT_EQ(version.error->kind, ErrorKind::kDisplayVersion);
  EXPECT_NE(version.error->rendered.find(build_identity().version), std::string::npos);

  auto help = parse_line({"installers", "--help"});
  ASSERT_TRUE(help.error.has_value());
  EXPECT_EQ(help.error->kind, ErrorKind::kDisplayHelp);
  EXPECT_NE(help.error->rendered.find("`tavrel packages` is the old name"), std::string::npos);
  // The old `installers new-version` parses but is never listed.
  EXPECT_NE(help.error->rendered.find("watch"), std::string::npos) << help.error->rendered;
  // Means something only together with the search for "watch" before it, which proves that the
  // subcommand list was printed at all.
  EXPECT_EQ(help.error->rendered.find("new-version"), std::string::npos);

  auto root_help = parse_line({"--help"});
  ASSERT_TRUE(root_help.error.has_value());
  // The alias stays hidden from the command list.
  EXPECT_NE(root_help.error->rendered.find("\n  installers "), std::string::npos);
  // The newline, the two spaces and the trailing space tie the search to a row of the command
  // list, so the word in running text would not count as a match.
  EXPECT_EQ(root_help.error->rendered.find("\n  packages "), std::string::npos);
}

// Flags are looked up by id, which has an underscore (`no_workspace`) where the option typed has a
// hyphen (`--no-workspace`). The last row gives them in reverse order to show that order does not
// matter.
TEST(TopCommandsParseTest, DoctorFlags) {
  struct Case {
    std::vector<std::string> args;
    bool fix, no_workspace;
  };
  const std::vector<Case> cases{
      {{"doctor"}, false, false},
      {{"doctor", "--fix"}, true, false},
      {{"doctor", "--no-workspace", "--fix"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse_line(c.args);
    ASSERT_FALSE(r.error.has_value()) << r.error->rendered;
    EXPECT_EQ(command_matches(r).flag("fix"), c.fix);
    EXPECT_EQ(command_matches(r).flag("no_workspace"), c.no_workspace);
  }
}

// parse_config_subcommand takes the matches of `config`, not those of `set`; it looks up the
// subcommand itself and returns either the key and value or an error.
TEST(TopCommandsParseTest, ConfigSetConvertsToKeyAndValue) {
  struct Case {
    std::vector<std::string> args;
    std::string key, value;
  };
  // `no_such_key` converts without complaint, so whoever uses the result has to check the key's
  // name. After `--`, `-dash` is taken as a value, while RefusedLines shows `-x` refused without
  // it.
  const std::vector<Case> cases{
      {{"config", "set", "update_channel", "beta"}, "update_channel", "beta"},
      {{"config", "set", "no_such_key", "x"}, "no_such_key", "x"},
      {{"config", "set", "--", "default_workspace", "-dash"}, "default_workspace", "-dash"},
      {{"--json", "config", "set", "get_url", "https://get.lab"}, "get_url", "https://get.lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse_line(c.args);
    ASSERT_FALSE(r.error.has_value()) << r.error->rendered;
    auto set = parse_config_subcommand(command_matches(r));
    ASSERT_TRUE(set.has_value()) << set.error().message;
    EXPECT_EQ(set->key, c.key);
    EXPECT_EQ(set->value, c.value);
  }

  // A bare `config` is a valid line, yet the conversion has nothing to convert and reports a
  // missing subcommand. Callers must therefore tell the bare form apart before they convert.
  auto bare = parse_line({"config"});
  ASSERT_FALSE(bare.error.has_value());
  EXPECT_FALSE(command_matches(bare).subcommand_name().has_value());
  auto no_sub = parse_config_subcommand(command_matches(bare));
  ASSERT_FALSE(no_sub.has_value());
  EXPECT_EQ(no_sub.error().kind, ErrorKind::kMissingSubcommand);
  EXPECT_EQ(no_sub.error().message, "a subcommand is required but one was not provided");
}

// The matches are built by hand because the parser refuses such lines before any conversion. The
// conversion must still answer with an error of the right kind when its matches do not fit the
// grammar.
TEST(TopCommandsParseTest, ConfigConversionGuardsForeignMatches) {
  struct Case {
    std::string word;
    std::vector<std::pair<std::string, std::string>> values;
    ErrorKind kind;
    std::string message;
  };
  // Each row has one thing wrong. The `get` row carries both values, so only its word can be the
  // cause; the `set` rows each lack one value.
  const std::vector<Case> cases{
      {"get", {{"key", "a"}, {"value", "b"}}, ErrorKind::kInvalidSubcommand,
       "the subcommand 'get' wasn't recognized"},
      {"set", {{"value", "b"}}, ErrorKind::kMissingRequiredArgument,
       "the following required argument was not provided: key"},
      {"set", {{"key", "a"}}, ErrorKind::kMissingRequiredArgument,
       "the following required argument was not provided: value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    grammar::Matches config;
    auto sub = std::make_unique<grammar::Matches>();
    // The values go in before the move below, since `sub` is null once the parent owns it.
    for (const auto& [id, v] : c.values) sub->add_value(id, v);
    config.set_subcommand(c.word, std::move(sub));
    auto result = parse_config_subcommand(config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }
}

// The same guard for `fix`, whose errors carry an exit code and a message in place of an
// ErrorKind. A missing word, an unknown word and a missing value all give code 2.
TEST(TopCommandsParseTest, FixReadBackGuardsForeignMatches) {
  struct Case {
    std::optional<std::string> word;
    std::string message;
  };
  const std::vector<Case> cases{
      {std::nullopt, "a subcommand is required but one was not provided"},
      {"rm", "the subcommand 'rm' wasn't recognized"},
      {"start", "the following required argument was not provided: target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    grammar::Matches fix;
    // The child matches stay empty, which is why `start` fails for want of its target. Without a
    // word no child is set at all.
    if (c.word) fix.set_subcommand(*c.word, std::make_unique<grammar::Matches>());
    auto result = parse_fix_command(fix);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, 2);
    EXPECT_EQ(result.error().message, c.message);
  }
  // `ls` needs no values, so the same kind of empty matches that fails for `start` converts here.
  // The success check comes first because the next line dereferences a second conversion's result.
  grammar::Matches ls;
  ls.set_subcommand("ls", std::make_unique<grammar::Matches>());
  ASSERT_TRUE(parse_fix_command(ls).has_value());
  EXPECT_TRUE(std::holds_alternative<FixLs>(*parse_fix_command(ls)));
}

// A run parses against a tree where only the command it names is filled in: for every command
// (and an alias), its help, a bad option, a bare call and a run under `--json` come out exactly as
// against the whole tree.
TEST(TopCommandsParseTest, TheNamedCommandsTreeParsesAsTheWholeTree) {
  const grammar::Command whole = cli_command();
  // The alias is added by hand because `top_rows()` lists only the commands' own words.
  std::vector<std::string> words{"packages"};
  for (const auto& row : top_rows()) words.emplace_back(row.word);
  for (const auto& word : words) {
    // Built anew for each word, while the whole tree is built once and shared, since it does not
    // depend on the word.
    const grammar::Command named = cli_command_for(word);
    const std::vector<std::vector<std::string>> lines{
        {word, "--help"}, {word, "--no-such-option"}, {word}, {"--json", word}, {word, "-h", "--json"}};
    for (const auto& line : lines) {
      SCOPED_TRACE(::testing::PrintToString(line));
      grammar::Parsed from_whole, from_named;
      const auto whole_error = grammar::parse(whole, line, from_whole);
      const auto named_error = grammar::parse(named, line, from_named);
      // Must stop the test on a mismatch: the code below looks at `whole_error` alone and then
      // dereferences both.
      ASSERT_EQ(whole_error.has_value(), named_error.has_value());
      if (whole_error) {
        EXPECT_EQ(whole_error->kind, named_error->kind);
        // Compares the full text, so a usage line, option or subcommand lost from the smaller tree
        // shows up even where the kind still agrees.
        EXPECT_EQ(whole_error->rendered, named_error->rendered);
        continue;
      }
      EXPECT_EQ(from_whole.matches.subcommand_name(), from_named.matches.subcommand_name());
      EXPECT_EQ(from_whole.matches.flag("json"), from_named.matches.flag("json"));
    }
  }
  // Nothing below the root is filled for an empty word, and the root still answers its version.
  grammar::Parsed parsed;
  const auto version = grammar::parse(cli_command_for(""), std::vector<std::string>{"--version"}, parsed);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->kind, ErrorKind::kDisplayVersion);
}


// Every bounded number of the whole tree, at 0, its ends, one past them, 2^32 and 2^64: its ends
// are taken, and every value outside them is refused in the one sentence that option gives for
// its range (the value it names aside), never as "too large to fit" past the machine's width.
void check_bounded_numbers(const grammar::Command& command, const std::string& path) {
  for (const grammar::Arg& arg : command.args) {
    // A number with neither end set has no range to state and is skipped; one end is enough to be
    // checked.
    const bool is_unsigned = arg.value_type == grammar::ValueType::kUnsigned && (arg.min_value || arg.max_value);
    const bool is_signed = arg.value_type == grammar::ValueType::kSigned && (arg.signed_min || arg.signed_max);
    if (!is_unsigned && !is_signed) continue;
    SCOPED_TRACE(path + " --" + arg.long_name);
    // Holds 2^32, 2^64 and a still larger number. The first must stay at the front, because the
    // branches below erase it by position.
    std::vector<std::string> inside, outside = {"4294967296", "18446744073709551616", "99999999999999999999999"};
    if (is_unsigned) {
      // An end that is not set falls back to the type's own. For a range of 1 to 120, `inside`
      // becomes 1 and 120, and `outside` gains 0, 0 again as `min - 1`, and 121.
      const std::uint64_t min = arg.min_value.value_or(0), max = arg.max_value.value_or(UINT64_MAX);
      inside = {std::to_string(min), std::to_string(max)};
      if (min > 0) outside.insert(outside.end(), {"0", std::to_string(min - 1)});
      // At the type's maximum `max + 1` would wrap to 0, which may lie inside the range.
      if (max < UINT64_MAX) outside.push_back(std::to_string(max + 1));
      // A range that reaches 2^32 may contain it, so it no longer belongs among the refused
      // values.
      if (max >= (std::uint64_t{1} << 32)) outside.erase(outside.begin());
    } else {
      // For -2147483648 to 2147483647, `outside` gains 2147483648 and keeps 2^32. The same test
      // against INT64_MAX matters more here, since signed overflow is undefined.
      const std::int64_t min = arg.signed_min.value_or(INT64_MIN), max = arg.signed_max.value_or(INT64_MAX);
      inside = {std::to_string(min), std::to_string(max)};
      if (min > 0) outside.push_back("0");
      if (max < INT64_MAX) outside.push_back(std::to_string(max + 1));
      if (max >= (std::int64_t{1} << 32)) outside.erase(outside.begin());
      outside.push_back("-99999999999999999999999");
    }
    for (const std::string& value : inside) EXPECT_EQ(grammar::number_problem(arg, value), std::nullopt) << value;
    std::optional<std::string> sentence;
    for (const std::string& value : outside) {
      auto problem = grammar::number_problem(arg, value);
      ASSERT_TRUE(problem) << value;
      // Swaps the quoted value for a fixed mark so that sentences about different values can be
      // compared; the 2 covers the quotes. A sentence that does not quote the value is compared as
      // it stands.
      if (const auto at = problem->find("'" + value + "'"); at != std::string::npos)
        problem->replace(at, value.size() + 2, "<value>");
      EXPECT_EQ(problem->find("fit"), std::string::npos) << value << ": " << *problem;
      // The first refusal sets the wording that the other values of this option must repeat.
      if (!sentence) sentence = *problem;
      EXPECT_EQ(*problem, *sentence) << value;
    }
  }
  // Goes down through each level of subcommands, adding names to `path` so that a failure shows
  // the full command.
  for (const grammar::Command& sub : command.subcommands) check_bounded_numbers(sub, path + " " + sub.name);
}

TEST(TopCommandsParseTest, EveryBoundedNumberSaysItsRangeInOneSentence) {
  // Needs the whole tree: one from `cli_command_for` has arguments only under the command it
  // names, and the walk would pass over the rest in silence.
  check_bounded_numbers(cli_command(), "tavrel");
}

// The grammar reads each number as its command's type and leaves the help's narrower range to
// the command, except where the command says the grammar refuses it: a value of the type parses,
// anything else is a usage error that names the option and the value given.
TEST(TopCommandsParseTest, EachNumberIsReadAsItsTypeAndTheNarrowerRangeWhereItsCommandSays) {
  const std::string past_64_bits = "18446744073709551616";
  // `prefix` ends with the option still waiting for its value, and each entry of `parse` and
  // `refused` is appended to it in turn. `option` is the text that the error must mention.
  struct Case {
    std::vector<std::string> prefix;
    std::string option;
    std::vector<std::string> parse, refused;
  } cases[] = {
      // An unsigned 8-bit field; 1 to 100 is the list request's.
      {{"agent-runs", "list", "--limit"}, "--limit", {"0", "1", "100", "101", "255"}, {"256", "-1", "4294967296", past_64_bits, "1.5"}},
      // Any unsigned 64-bit number; 1 to 90 is the handler's.
      {{"health", "--days"}, "--days", {"0", "91", "18446744073709551615"}, {"-1", past_64_bits, "seven"}},
      {{"health", "history", "--days"}, "--days", {"0", "91"}, {"-1", past_64_bits}},
      // Any whole number; 1 to 30 is the handler's.
      {{"loop-summary", "--days"}, "--days", {"0", "31"}, {"-1", past_64_bits}},
      // The grammar itself refuses a lifetime outside 1 to 120.
      {{"share", "start", "--emails", "a@lab.test", "--minutes"}, "--minutes", {"1", "120"}, {"0", "121", past_64_bits, "-1"}},
  };
  for (const Case& c : cases) {
    for (const std::string& value : c.parse) {
      std::vector<std::string> line = c.prefix;
      line.push_back(value);
      SCOPED_TRACE(::testing::PrintToString(line));
      const Result r = parse_line(line);
      EXPECT_FALSE(r.error) << r.error->message;
    }
    for (const std::string& value : c.refused) {
      std::vector<std::string> line = c.prefix;
      line.push_back(value);
      SCOPED_TRACE(::testing::PrintToString(line));
      const Result r = parse_line(line);
      ASSERT_TRUE(r.error);
      EXPECT_FALSE(r.error->plain);
      EXPECT_NE(r.error->message.find(c.option), std::string::npos) << r.error->message;
      // A word that begins with "-" is no value at all: the option is named without it.
      if (!value.starts_with('-')) {
        EXPECT_NE(r.error->message.find("'" + value + "'"), std::string::npos) << r.error->message;
      }
    }
  }
  // What the grammar read reaches the command as it was given.
  const Result limit = parse_line({"agent-runs", "list", "--limit", "0"});
  // The first step gives the matches of `agent-runs` and the next those of `list`, where the limit
  // lives. A 0 must arrive as 0, neither dropped nor raised to 1, for the command to judge it.
  ASSERT_FALSE(limit.error);
  EXPECT_EQ(command_matches(limit).subcommand()->unsigned_value("limit"), 0u);
}

}  // namespace
}  // namespace tavrel
