/*
 * Feeds argument vectors to parse with the command tree from testing::test_tree() and checks what
 * comes back: the matches, the canonical command path, or the error with its kind, message and
 * rendered text. A parse result that tests false means the line was accepted, and help and version
 * requests come back through the same channel as usage errors. The table tests build the tree once
 * and use a fresh Parsed for each row, so rows cannot affect one another, while some other tests
 * reuse one Parsed across several parses. The last test needs no tree and calls number_problem
 * directly on arguments it builds itself.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/grammar/test_tree.hpp"

namespace tavrel::grammar {
namespace {

// The separating space is added only once out has text, so {"ws", "list"} gives "ws list" and an
// empty vector gives "". That empty result is how the tables write the path of the root command.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The matches of the deepest command reached.
const Matches& leaf(const Parsed& parsed) {
  // The walk begins inside parsed, so treat the result as tied to that object and call leaf again
  // after another parse into it. When no subcommand was reached, the loop does not run and the
  // root's own matches are returned.
  const Matches* m = &parsed.matches;
  while (m->subcommand() != nullptr) m = m->subcommand();
  return *m;
}

// The flag --json is typed before, between and after the command words, and twice in a row, to
// show that its position does not change where it can be read.
TEST(Parse, AcceptedLinesReachTheirCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string path;  // canonical command path
    bool json;         // seen at the root and at the leaf
  };
  // The expected path holds canonical names, so typing the alias "packages" yields "installers
  // list". A bare "config" is accepted because that command does not require a subcommand. In "vm
  // up --json" the path stops at "vm": a placeholder command does not resolve "up" as a
  // subcommand, yet the global flag is still recognized.
  const Case cases[] = {
      {{}, "", false},
      {{"--json"}, "", true},
      {{"--json", "ws", "list"}, "ws list", true},
      {{"ws", "--json", "list"}, "ws list", true},
      {{"ws", "list", "--json"}, "ws list", true},
      {{"ws", "list", "--json", "--json"}, "ws list", true},
      {{"packages", "list"}, "installers list", false},
      {{"doctor"}, "doctor", false},
      {{"config"}, "config", false},
      {{"config", "set", "k", "v"}, "config set", false},
      {{"dev"}, "dev", false},
      {{"vm", "up", "--json"}, "vm", true},
  };
  const Command root = testing::test_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Parsed parsed;
    auto error = parse(root, c.args, parsed);
    // ASSERT leaves the test here, so the checks below never read the matches of a failed parse.
    // The streamed text is evaluated only on failure, when there is an error to dereference.
    ASSERT_FALSE(error) << error->rendered;
    EXPECT_EQ(joined(parsed.command_path), c.path);
    EXPECT_EQ(parsed.matches.flag("json"), c.json);
    EXPECT_EQ(leaf(parsed).flag("json"), c.json);
  }
}

// Values are looked up by argument id, not by the spelling typed, which is why "--tail 3" is read
// back as "last". In the cluster "-an7", a is a flag and n takes the rest, "7"; in "-n=5" the
// equals sign is dropped. "--offset -4" works with a space because offset is signed, and a lone
// "-" is an ordinary value for --out.
TEST(Parse, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    std::vector<std::string> values;
  };
  // The ssh rows pin down trailing words: after "box" fills the name, "ls -la --json" is kept
  // verbatim, whereas --json before "box" is still the global flag. Only the first "--" is
  // consumed, so "-- ls -- x" leaves {"ls", "--", "x"}. A placeholder stores its words under the
  // id "words" and keeps "--" and a later "-h", but --json is taken out: "up --json x" leaves
  // {"up", "x"}.
  const Case cases[] = {
      {{"ws", "list", "--limit", "5"}, "limit", {"5"}},
      {{"ws", "list", "--limit=5"}, "limit", {"5"}},
      {{"ws", "list", "-n", "5"}, "limit", {"5"}},
      {{"ws", "list", "-n5"}, "limit", {"5"}},
      {{"ws", "list", "-n=5"}, "limit", {"5"}},
      {{"ws", "list", "-an7"}, "limit", {"7"}},
      {{"logs", "--last", "3"}, "last", {"3"}},
      {{"logs", "--tail", "3"}, "last", {"3"}},  // hidden alias
      {{"logs", "--offset", "-4"}, "offset", {"-4"}},
      {{"logs", "--offset=-4"}, "offset", {"-4"}},
      {{"logs", "--grep", "a", "--grep=b"}, "grep", {"a", "b"}},
      {{"logs", "--out", "-"}, "out", {"-"}},
      {{"logs", "--out="}, "out", {""}},
      {{"logs", "unit-a"}, "unit", {"unit-a"}},
      {{"logs", "--", "--weird"}, "unit", {"--weird"}},
      {{"logs"}, "level", {"info"}},  // default
      {{"ws", "ssh", "box", "ls", "-la", "--json"}, "command", {"ls", "-la", "--json"}},
      {{"ws", "ssh", "box", "-la"}, "command", {"-la"}},
      {{"ws", "ssh", "box", "--", "ls", "--", "x"}, "command", {"ls", "--", "x"}},
      {{"ws", "ssh", "--json", "box", "ls"}, "command", {"ls"}},
      {{"vm", "up", "--force", "-h2", "--", "-h"}, "words", {"up", "--force", "-h2", "--", "-h"}},
      {{"vm", "up", "--json", "x"}, "words", {"up", "x"}},
  };
  const Command root = testing::test_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Parsed parsed;
    auto error = parse(root, c.args, parsed);
    ASSERT_FALSE(error) << error->rendered;
    // The whole vector is compared, so an extra, missing or reordered value fails the row. For
    // "logs" alone this also shows that values() includes a default.
    EXPECT_EQ(leaf(parsed).values(c.id), c.values);
  }
}

// The four parses share one Parsed, so the expectations also depend on each parse replacing the
// results of the one before it.
TEST(Parse, FlagsCountsNumbersAndDefaults) {
  const Command root = testing::test_tree();
  Parsed parsed;
  // The count of 3 comes from two v's in "-vav" plus one --verbose; the a between them sets "all".
  // The limit is 2^64 - 1, the largest unsigned 64-bit value, and one more is refused in the error
  // table below.
  std::vector<std::string> args{"ws", "list", "-vav", "--verbose", "-n", "18446744073709551615"};
  ASSERT_FALSE(parse(root, args, parsed));
  // This reference is used only until the next parse into parsed; the later checks call leaf
  // afresh.
  const Matches& m = leaf(parsed);
  EXPECT_TRUE(m.flag("all"));
  EXPECT_EQ(m.count("verbose"), 3u);
  EXPECT_EQ(m.unsigned_value("limit"), 18446744073709551615ull);
  EXPECT_EQ(parsed.matches.subcommand_name(), "ws");

  std::vector<std::string> logs{"logs", "--offset", "-9223372036854775808"};
  ASSERT_FALSE(parse(root, logs, parsed));
  // The magnitude of INT64_MIN is one more than INT64_MAX, so reading the digits as a positive
  // signed number and then negating would not work for this value.
  EXPECT_EQ(leaf(parsed).signed_value("offset"), INT64_MIN);
  EXPECT_EQ(leaf(parsed).value("level"), "info");
  EXPECT_FALSE(leaf(parsed).present("level"));  // a default is not "given"
  EXPECT_FALSE(leaf(parsed).flag("json"));

  std::vector<std::string> wrapped{"--json", "ws", "list", "--json", "-vv"};
  ASSERT_FALSE(parse(root, wrapped, parsed));
  EXPECT_TRUE(leaf(parsed).flag("json"));
  // Two, not five: the three from the first parse must not be carried over.
  EXPECT_EQ(leaf(parsed).count("verbose"), 2u);

  // A grammar that does not say its flags are given once takes a repeated one as given.
  std::vector<std::string> doctor{"doctor", "--fix", "--fix"};
  ASSERT_FALSE(parse(root, doctor, parsed));
  EXPECT_TRUE(leaf(parsed).flag("fix"));
  // A declared flag that was not typed reads as false.
  EXPECT_FALSE(leaf(parsed).flag("no_workspace"));
}

// Pairs of nearly equal lines mark the borders between error kinds. A bare "ws" shows help, but
// "ws --json" is a missing subcommand because something was typed after the command; in "--json
// vm" the flag comes earlier, so help is shown again.
TEST(Parse, RequestsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    ErrorKind kind;
    std::string message;  // empty: not checked
  };
  // An unsigned option does not take a separate word starting with a dash, so "--limit -1" has no
  // value, while "--limit=-1" attaches the text and fails as a number. Messages name the canonical
  // option: "--tail 3" with --since is reported as '--last <COUNT>'. Version flags belong to the
  // root alone, so "ws list -V" is an unknown argument. Using --format without --out reports --out
  // as missing, because one requires the other.
  const Case cases[] = {
      {{"-h"}, ErrorKind::kDisplayHelp, ""},
      {{"ws", "list", "--help"}, ErrorKind::kDisplayHelp, ""},
      {{"ws", "list", "-ah"}, ErrorKind::kDisplayHelp, ""},
      {{"help", "ws"}, ErrorKind::kDisplayHelp, ""},
      {{"vm", "-h"}, ErrorKind::kDisplayHelp, ""},
      {{"--version"}, ErrorKind::kDisplayVersion, ""},
      {{"--json", "-V"}, ErrorKind::kDisplayVersion, ""},
      {{"ws"}, ErrorKind::kDisplayHelpOnMissing, "'tavrel ws' requires a subcommand but one was not provided"},
      {{"--json", "vm"}, ErrorKind::kDisplayHelpOnMissing, ""},
      {{"ws", "--json"}, ErrorKind::kMissingSubcommand, "'tavrel ws' requires a subcommand but one was not provided"},
      {{"vm", "--force"}, ErrorKind::kMissingSubcommand, ""},
      {{"foo"}, ErrorKind::kInvalidSubcommand, "unrecognized subcommand 'foo'"},
      {{"WS"}, ErrorKind::kInvalidSubcommand, "unrecognized subcommand 'WS'"},
      {{"help", "ws", "nope"}, ErrorKind::kInvalidSubcommand, "unrecognized subcommand 'nope'"},
      {{"--foo"}, ErrorKind::kUnknownArgument, "unexpected argument '--foo' found"},
      {{"ws", "list", "--version"}, ErrorKind::kUnknownArgument, "unexpected argument '--version' found"},
      {{"ws", "list", "-V"}, ErrorKind::kUnknownArgument, "unexpected argument '-V' found"},
      {{"ws", "list", "-ax"}, ErrorKind::kUnknownArgument, "unexpected argument '-x' found"},
      // A multi-byte character in a cluster is named whole, never cut into bytes.
      {{"ws", "list", "-a\u00e9"}, ErrorKind::kUnknownArgument, "unexpected argument '-\u00e9' found"},
      {{"-\u20acx"}, ErrorKind::kUnknownArgument, "unexpected argument '-\u20ac' found"},
      {{"logout", "now"}, ErrorKind::kUnknownArgument, "unexpected argument 'now' found"},
      {{"logs", "a", "b"}, ErrorKind::kTooManyValues, "unexpected argument 'b' found"},
      {{"ws", "list", "--limit", "1", "-n", "2"}, ErrorKind::kTooManyValues,
       "the argument '--limit <N>' cannot be used multiple times"},
      // `ws` gives each of its flags once; a global flag and a counted one still repeat.
      {{"ws", "list", "--all", "-a"}, ErrorKind::kTooManyValues, "the argument '--all' cannot be used multiple times"},
      {{"ws", "list", "-vaa"}, ErrorKind::kTooManyValues, "the argument '--all' cannot be used multiple times"},
      {{"logs", "--level", "loud"}, ErrorKind::kInvalidValue, "invalid value 'loud' for '--level <LEVEL>'"},
      {{"ws", "list", "--limit", "+5"}, ErrorKind::kInvalidNumber,
       "invalid value '+5' for '--limit <N>': '+5' is not a whole number"},
      {{"ws", "list", "--limit", "lots"}, ErrorKind::kInvalidNumber,
       "invalid value 'lots' for '--limit <N>': 'lots' is not a whole number"},
      {{"ws", "list", "--limit=-3"}, ErrorKind::kInvalidNumber,
       "invalid value '-3' for '--limit <N>': '-3' is not a whole number of 0 or more"},
      {{"logs", "--offset", "1.5"}, ErrorKind::kInvalidNumber,
       "invalid value '1.5' for '--offset <N>': '1.5' is not a whole number"},
      {{"ws", "list", "--limit", "0x10"}, ErrorKind::kInvalidNumber, ""},
      {{"ws", "list", "--limit", " 5"}, ErrorKind::kInvalidNumber, ""},
      {{"ws", "list", "--limit", "-1"}, ErrorKind::kNoValue, ""},
      {{"ws", "list", "--limit=-1"}, ErrorKind::kInvalidNumber, ""},
      {{"ws", "list", "--limit", "18446744073709551616"}, ErrorKind::kInvalidNumber,
       "invalid value '18446744073709551616' for '--limit <N>': '18446744073709551616' is too large to fit"},
      {{"logs", "--offset", "-9223372036854775809"}, ErrorKind::kInvalidNumber,
       "invalid value '-9223372036854775809' for '--offset <N>': '-9223372036854775809' is too small to fit"},
      {{"ws", "list", "--limit="}, ErrorKind::kInvalidNumber, ""},
      {{"ws", "list", "--limit"}, ErrorKind::kNoValue, "a value is required for '--limit <N>' but none was supplied"},
      {{"ws", "list", "--limit", "--all"}, ErrorKind::kNoValue, ""},
      {{"doctor", "--fix=yes"}, ErrorKind::kUnexpectedValue,
       "unexpected value 'yes' for '--fix' found; no more were expected"},
      {{"ws", "ssh"}, ErrorKind::kMissingRequiredArgument,
       "the following required arguments were not provided: <NAME>"},
      {{"config", "set"}, ErrorKind::kMissingRequiredArgument,
       "the following required arguments were not provided: <KEY>, <VALUE>"},
      {{"logs", "--format", "x"}, ErrorKind::kMissingRequiredArgument,
       "the following required arguments were not provided: --out <FILE>"},
      {{"logs", "--since", "1h", "--tail", "3"}, ErrorKind::kArgumentConflict,
       "the argument '--since <TIME>' cannot be used with '--last <COUNT>'"},
  };
  const Command root = testing::test_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Parsed parsed;
    auto error = parse(root, c.args, parsed);
    // ASSERT is needed because the lines below dereference error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind) << error->rendered;
    if (!c.message.empty()) {
      EXPECT_EQ(error->message, c.message);
    }
    // Requests render plain help or version text, and kDisplayHelpOnMissing renders help as well,
    // so the "error: " opening and the closing hint are expected only of the remaining kinds.
    if (!error->is_request() && c.kind != ErrorKind::kDisplayHelpOnMissing) {
      EXPECT_TRUE(error->rendered.starts_with("error: ")) << error->rendered;
      EXPECT_TRUE(error->rendered.ends_with("\n\nFor more information, try '--help'.\n")) << error->rendered;
    }
  }
}

TEST(Parse, HiddenCommandsParseButAreNeverSuggested) {
  const Command root = testing::test_tree();
  Parsed parsed;
  std::vector<std::string> args{"ws", "secret"};
  ASSERT_FALSE(parse(root, args, parsed));
  EXPECT_EQ(joined(parsed.command_path), "ws secret");

  // Two swapped letters are close enough to earn a tip for a visible command, as "lgos" does for
  // 'logs', so here only the hidden mark can hold the suggestion back.
  std::vector<std::string> typo{"ws", "secrte"};
  auto error = parse(root, typo, parsed);
  ASSERT_TRUE(error);
  // The closing quote is part of the search because tips put names in quotes. The echoed word
  // 'secrte' does not contain it, so only a real suggestion would match.
  EXPECT_EQ(error->rendered.find("secret'"), std::string::npos) << error->rendered;
}

TEST(Parse, VersionAndHelpTexts) {
  const Command root = testing::test_tree();
  Parsed parsed;
  std::vector<std::string> version{"--version"};
  // The line is made of the root's name and version from the test tree, followed by a newline.
  EXPECT_EQ(parse(root, version, parsed)->rendered, "tavrel 1.2.3\n");

  // -h is the short help, --help and the help subcommand the long one.
  std::vector<std::string> short_help{"ws", "-h"}, long_help{"ws", "--help"}, help_word{"help", "ws"},
      help_empty{"ws"};
  // The texts are kept as strings because each parse result is a temporary that ends with its
  // statement.
  const std::string s = parse(root, short_help, parsed)->rendered;
  const std::string l = parse(root, long_help, parsed)->rendered;
  // The tree gives ws a long description besides its short one, so the two forms have something to
  // differ in.
  EXPECT_NE(s, l);
  EXPECT_EQ(parse(root, help_word, parsed)->rendered, l);
  EXPECT_EQ(parse(root, help_empty, parsed)->rendered, s);
  // The path given to render_help starts below the root, without "tavrel", and the last argument
  // selects the long form. A bare "ws" must therefore match the short help exactly.
  EXPECT_EQ(parse(root, help_empty, parsed)->rendered, render_help(root, std::vector<std::string>{"ws"}, false));

  // The help subcommand resolves aliases and stops at a stand-in command.
  std::vector<std::string> help_alias{"help", "packages", "list"}, help_vm{"help", "vm", "up", "--force"};
  EXPECT_EQ(parse(root, help_alias, parsed)->rendered,
            render_help(root, std::vector<std::string>{"installers", "list"}, true));
  EXPECT_EQ(parse(root, help_vm, parsed)->rendered, render_help(root, std::vector<std::string>{"vm"}, true));
}

// Complete texts are compared here, including blank lines, tips and usage, whereas the previous
// error table looks at the message and the frame around it.
TEST(Parse, UsageErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string rendered;
  };
  // The tip depends on the command: "--zzz" resembles no option, so logs, which has a positional
  // UNIT, suggests "-- --zzz", while logout takes no positional and gives no tip. Hidden entries
  // stay out of the lists, so neither "secret" nor "trace" appears. Missing arguments stand one
  // per line here, although the message field joins them with commas. The invalid value text has
  // no usage line.
  const Case cases[] = {
      {{"lgos"},
       "error: unrecognized subcommand 'lgos'\n\n"
       "  tip: a similar subcommand exists: 'logs'\n\n"
       "Usage: tavrel [OPTIONS] [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {{"logs", "--jsno"},
       "error: unexpected argument '--jsno' found\n\n"
       "  tip: a similar argument exists: '--json'\n\n"
       "Usage: tavrel logs [OPTIONS] [UNIT]\n\n"
       "For more information, try '--help'.\n"},
      {{"logs", "--zzz"},
       "error: unexpected argument '--zzz' found\n\n"
       "  tip: to pass '--zzz' as a value, use '-- --zzz'\n\n"
       "Usage: tavrel logs [OPTIONS] [UNIT]\n\n"
       "For more information, try '--help'.\n"},
      {{"logout", "--zzz"},
       "error: unexpected argument '--zzz' found\n\n"
       "Usage: tavrel logout [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"ws", "--json"},
       "error: 'tavrel ws' requires a subcommand but one was not provided\n"
       "  [subcommands: list, ssh, help]\n\n"
       "Usage: tavrel ws [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"logs", "--level", "inf"},
       "error: invalid value 'inf' for '--level <LEVEL>'\n"
       "  [possible values: debug, info]\n\n"
       "  tip: a similar value exists: 'info'\n\n"
       "For more information, try '--help'.\n"},
      {{"config", "set"},
       "error: the following required arguments were not provided:\n"
       "  <KEY>\n"
       "  <VALUE>\n\n"
       "Usage: tavrel config set [OPTIONS] <KEY> <VALUE>\n\n"
       "For more information, try '--help'.\n"},
  };
  const Command root = testing::test_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Parsed parsed;
    auto error = parse(root, c.args, parsed);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rendered, c.rendered);
  }
}

// "trace" is missing from the possible values printed for a wrong level, yet typing it must parse
// like any other value.
TEST(Parse, HiddenPossibleValueIsAccepted) {
  const Command root = testing::test_tree();
  Parsed parsed;
  std::vector<std::string> args{"logs", "--level", "trace"};
  ASSERT_FALSE(parse(root, args, parsed));
  EXPECT_EQ(leaf(parsed).value("level"), "trace");
}

// One wording for a number that is not one, with the range an option has.
TEST(NumberProblem, SaysWhatANumberIsAndItsRange) {
  // The arguments differ in how their limits are declared, since that decides both the wording and
  // whether a leading plus is accepted.
  const Arg minutes = Arg::option("minutes", "minutes", "MINUTES", "").with_unsigned_range(15, 240);
  const Arg count = Arg::option("count", "count", "N", "").with_type(ValueType::kUnsigned);
  const Arg shift = Arg::option("shift", "shift", "N", "").with_type(ValueType::kSigned);
  // Only a lower limit is given; the rows show that the upper end is then the largest unsigned
  // 64-bit value.
  const Arg grace = Arg::option("grace", "grace", "MINUTES", "").with_time_limit(1);
  const Arg level = Arg::option("level", "level", "N", "").with_signed_range(-5, 5);
  // The third argument is the complete sentence returned for a whole number outside the bounds.
  // Text that does not count as a number, such as "x" or "+5", gets the general wording with the
  // range instead.
  const Arg days = Arg::option("days", "days", "DAYS", "").with_bounds(1, 90, "--days is between 1 and 90");
  struct Case {
    // Points at the locals above, which outlive the table.
    const Arg* arg;
    std::string text;
    // Empty means the text is accepted. "+240" passes for minutes, which has a range, but "+1"
    // fails for count, which has only a type. Without a range, a value beyond 64 bits is "too
    // large to fit"; with one, it is reported as outside the range. For days, "-1" and 2^64 both
    // count as whole numbers out of bounds and return the custom sentence.
    std::optional<std::string> problem;
  } cases[] = {
      {&minutes, "lots", "'lots' is not a whole number from 15 to 240"},
      {&minutes, "14", "'14' is not a whole number from 15 to 240"},
      {&minutes, "+240", std::nullopt},
      {&minutes, "-20", "'-20' is not a whole number from 15 to 240"},
      {&count, "", "'' is not a whole number"},
      {&count, "+1", "'+1' is not a whole number"},
      {&count, "99999999999999999999", "'99999999999999999999' is too large to fit"},
      {&count, "7", std::nullopt},
      {&shift, "-7", std::nullopt},
      {&shift, "-", "'-' is not a whole number"},
      {&shift, "9223372036854775808", "'9223372036854775808' is too large to fit"},
      {&grace, "0", "'0' is not a whole number from 1 to 18446744073709551615"},
      {&grace, "+52560001", std::nullopt},
      {&grace, "18446744073709551615", std::nullopt},
      {&grace, "18446744073709551616", "'18446744073709551616' is not a whole number from 1 to 18446744073709551615"},
      {&level, "-5", std::nullopt},
      {&level, "6", "'6' is not a whole number from -5 to 5"},
      {&level, "-99999999999999999999", "'-99999999999999999999' is not a whole number from -5 to 5"},
      // Too large to fit is outside the range too, and said so alike.
      {&minutes, "18446744073709551616", "'18446744073709551616' is not a whole number from 15 to 240"},
      {&days, "0", "--days is between 1 and 90"},
      {&days, "1", std::nullopt},
      {&days, "90", std::nullopt},
      {&days, "91", "--days is between 1 and 90"},
      {&days, "4294967296", "--days is between 1 and 90"},
      {&days, "18446744073709551616", "--days is between 1 and 90"},
      {&days, "-1", "--days is between 1 and 90"},
      {&days, "+5", "'+5' is not a whole number from 1 to 90"},
      {&days, "x", "'x' is not a whole number from 1 to 90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals checks both whether there is a problem and its exact text.
    EXPECT_EQ(number_problem(*c.arg, c.text), c.problem);
  }
}

}  // namespace
}  // namespace tavrel::grammar
