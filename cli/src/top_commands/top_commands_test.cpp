/*
 * Checks the command tree and the table behind it mostly as plain data, without running a handler.
 * Most tests build a fresh root with `cli_command()` and read its nodes, pairing them by index
 * with `top_rows()`; that pairing holds because both follow the order of `kWords`, which the first
 * test establishes. The number test alone sends lines through the parser. The last test turns to
 * routing, comparing `command_entries()` and `help_group_views()` with the same rows.
 */
#include "cli/src/top_commands/top_commands.hpp"

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/build_info/build_info.hpp"

namespace tavrel {
namespace {

using grammar::ArgAction;
using grammar::Command;

// Splits on any run of whitespace. The word list is made of adjacent literals that the language
// joins, so each piece needs its trailing space, or two words would fuse into one.
std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The published order of the top-level commands: help, catalogues and tools list them so.
const std::vector<std::string> kWords = split(
    "login logout setup check doctor connect netbird vpn support ssh-config herdr config errors "
    "git-credential whoami dev down up env alerts links logs metrics changes open ci mr report apps "
    "sites installers recipes vendor catalog gitlab ops chat agent-runs data try vm share ruriva "
    "regenerate labs machines portal observability db develop ws push work worker fix issues admin "
    "people-hooks agents profile pack check-packages synthetic access-check health loop-summary "
    "sessions update components target topology fleet docs changelog mcp describe");

// Finds a command by name or alias and throws if there is none, which fails the test with the word
// in the message. The reference points into `root`, so the root must be kept in a variable while
// it is used.
const Command& command(const Command& root, std::string_view word) {
  const Command* found = root.find_subcommand(word);
  if (found == nullptr) throw std::runtime_error("no command " + std::string(word));
  return *found;
}

TEST(TopCommandsTest, RowsAndRootListTheSameCommandsInOrder) {
  // Guards the list itself: a word lost or fused while editing it is caught here, before anything
  // is compared with it.
  ASSERT_EQ(kWords.size(), 76u);
  const auto rows = top_rows();
  // The sizes must agree before the loop, which indexes all three sequences with one counter.
  ASSERT_EQ(rows.size(), kWords.size());
  const Command root = cli_command();
  ASSERT_EQ(root.subcommands.size(), kWords.size());
  // A kind not yet seen starts at 0 when it is first incremented.
  std::map<PayloadKind, int> kinds;
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    SCOPED_TRACE(kWords[i]);
    EXPECT_EQ(rows[i].word, kWords[i]);
    EXPECT_EQ(root.subcommands[i].name, kWords[i]);
    EXPECT_TRUE(is_top_command(kWords[i]));
    EXPECT_FALSE(root.subcommands[i].hidden);
    ++kinds[rows[i].kind];
  }
  // The four counts add up to 76 (5 + 6 + 26 + 39). A new command, or one whose payload changes
  // kind, has to change them along with the word list.
  EXPECT_EQ(kinds[PayloadKind::kNone], 5);
  EXPECT_EQ(kinds[PayloadKind::kInline], 6);
  EXPECT_EQ(kinds[PayloadKind::kArgumentSet], 26);
  EXPECT_EQ(kinds[PayloadKind::kSubcommandSet], 39);
  // Three hyphenated words, picked by their zero-based place: the variant drops the hyphen and
  // capitalises each part. Inserting a command ahead of one of them shifts its index.
  EXPECT_EQ(rows[9].variant, "SshConfig");
  EXPECT_EQ(rows[37].variant, "AgentRuns");
  EXPECT_EQ(rows[57].variant, "PeopleHooks");
}

// Near misses: the alias, other letter cases, the empty word, a prefix of `login`, and a longer
// form of it. `packages` is refused here although the tree resolves it, so this function alone
// cannot decide whether a typed word will parse.
TEST(TopCommandsTest, OnlyExactWordsAreCommands) {
  for (std::string word : {"packages", "Login", "LOGIN", "", "log", "logins", "help"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(is_top_command(word));
  }
}

TEST(TopCommandsTest, RootCarriesNameVersionAboutAndTheGlobalJsonFlag) {
  const Command root = cli_command();
  EXPECT_EQ(root.name, "tavrel");
  EXPECT_EQ(root.version, build_identity().version);
  EXPECT_EQ(root.about, "Tavrel development environments from a laptop or a workspace, for people and agents");
  EXPECT_TRUE(root.long_about.empty());
  // With neither mark set, a bare `tavrel` parses without an error and is left to the caller to
  // answer.
  EXPECT_FALSE(root.subcommand_required);
  EXPECT_FALSE(root.help_on_empty);
  // Stops the test before `args[0]` is read, and also holds the root to a single option of its
  // own.
  ASSERT_EQ(root.args.size(), 1u);
  const auto& json = root.args[0];
  EXPECT_EQ(json.id, "json");
  EXPECT_EQ(json.long_name, "json");
  // A null character stands for having no short form.
  EXPECT_EQ(json.short_name, '\0');
  EXPECT_EQ(json.action, ArgAction::kFlag);
  // What lets `--json` be typed after a subcommand as well as before it.
  EXPECT_TRUE(json.global);
  EXPECT_FALSE(json.required);
  EXPECT_EQ(json.help, "JSON lines on stdout (step, action, warning, then one result)");
  // Commands carry no version of their own.
  for (const auto& sub : root.subcommands) EXPECT_TRUE(sub.version.empty()) << sub.name;
}

TEST(TopCommandsTest, InstallersIsTheOnlyCommandWithAnAlias) {
  const Command root = cli_command();
  for (const auto& sub : root.subcommands) {
    SCOPED_TRACE(sub.name);
    if (sub.name == "installers") {
      EXPECT_EQ(sub.hidden_aliases, std::vector<std::string>{"packages"});
    } else {
      EXPECT_TRUE(sub.hidden_aliases.empty());
    }
  }
  // Compares addresses: the alias leads to the very same node, not to a second command with equal
  // contents.
  EXPECT_EQ(root.find_subcommand("packages"), root.find_subcommand("installers"));
}

TEST(TopCommandsTest, MarkingsFollowThePayloadKind) {
  const Command root = cli_command();
  const auto rows = top_rows();
  // Commands whose own arguments are real already; the rest keep the line parseable.
  const std::vector<std::string> built = {"logout", "doctor", "ssh-config", "config", "whoami",
                                          "links",  "mcp",    "describe", "errors",
                                          "profile", "login", "catalog", "dev",
                                          "down",    "up",    "env",     "ws",
                                          "labs",    "machines", "work",  "netbird", "vpn",
                                          "sessions", "connect", "herdr",
                                          "vm",      "ruriva",
                                          "gitlab",  "mr",    "push",  "fix",
                                          "setup",   "git-credential", "logs", "metrics", "changes", "open",
                                          "ci",      "observability", "portal", "update",
                                          "sites",   "try",   "develop", "changelog", "topology", "target",
                                          "agents",  "check",  "issues", "share", "chat", "agent-runs", "worker",
                                          "regenerate", "components", "vendor", "check-packages", "fleet",
                                          "health", "people-hooks", "installers", "recipes", "apps",
                                          "support", "report", "admin", "ops", "alerts", "access-check",
                                          "synthetic", "docs", "db", "data", "pack", "loop-summary"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Command& sub = root.subcommands[i];
    SCOPED_TRACE(sub.name);
    // Every kSubcommandSet row requires a subcommand, and the three words named here require one
    // whatever their row's kind. `config`, `profile` and `target` are left out, because they are
    // valid on their own.
    const bool needs_sub = rows[i].kind == PayloadKind::kSubcommandSet || sub.name == "topology" ||
                           sub.name == "fleet" || sub.name == "open";
    EXPECT_EQ(sub.subcommand_required, needs_sub);
    // The two marks go together: a command that requires a subcommand also shows its help when
    // called with nothing after it.
    EXPECT_EQ(sub.help_on_empty, needs_sub);
    const bool is_built = std::find(built.begin(), built.end(), sub.name) != built.end();
    // Works in both directions. A command that gains its real arguments must be added to `built`,
    // and one in the list may not still be marked as a placeholder.
    EXPECT_EQ(sub.placeholder, !is_built);
    // A row that promises no arguments must have neither options nor subcommands, even when it
    // counts as built.
    if (rows[i].kind == PayloadKind::kNone) {
      EXPECT_TRUE(sub.args.empty());
      EXPECT_TRUE(sub.subcommands.empty());
    }
  }
}

TEST(TopCommandsTest, LongHelpIsTheAboutTextThenTheFurtherText) {
  struct Case {
    std::string word, about, long_about;
  };
  // An empty `long_about` means that the command has only its one-line text. Where there is more,
  // the long text repeats the short one, then a blank line, then the rest, as in "Every command,
  // argument and exit code, as JSON\n\nFor agents."
  const std::vector<Case> cases{
      {"whoami", "Who the portal sees, and which agent acts for them", ""},
      {"admin", "People's lifecycle for admins: invite, extend, offboard", ""},
      {"share", "Share the paired local VM\u2019s Tavrel NG site with Lab users", ""},
      {"doctor", "Check this machine's setup, read-only",
       "Check this machine's setup, read-only\n\nOne line per check, each failure with the command "
       "that fixes it; `--fix` rewrites an old portal URL."},
      {"installers", "The fleet's recipes and installers: builds, where they run",
       "The fleet's recipes and installers: builds, where they run\n\nlist (whether Ruriva has each "
       "installer), show <name>, watch <name> (follow its build). `tavrel packages` is the old name, "
       "still accepted."},
      {"config", "Show or change the CLI's settings",
       "Show or change the CLI's settings\n\nFor example `tavrel config`, `tavrel config set "
       "default_workspace review`."},
      {"describe", "Every command, argument and exit code, as JSON",
       "Every command, argument and exit code, as JSON\n\nFor agents."},
  };
  const Command root = cli_command();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(command(root, c.word).about, c.about);
    EXPECT_EQ(command(root, c.word).long_about, c.long_about);
  }
  // Applies the same shape to the whole tree, so a command outside the table above cannot have a
  // long text that departs from its short one.
  for (const auto& sub : root.subcommands) {
    SCOPED_TRACE(sub.name);
    if (!sub.long_about.empty()) {
      EXPECT_TRUE(sub.long_about.starts_with(sub.about + "\n\n"));
    }
    // A line break here would spoil the short text as a single line and blur where the further
    // text begins.
    EXPECT_EQ(sub.about.find('\n'), std::string::npos);
  }
}

TEST(TopCommandsTest, DoctorHasItsTwoFlags) {
  const Command root = cli_command();
  const auto& args = command(root, "doctor").args;
  struct Case {
    std::string id, long_name, help;
  };
  const std::vector<Case> expected{
      {"fix", "fix", "Rewrite a stored `labs.`/`home.` portal URL to the apex"},
      {"no_workspace", "no-workspace", "Skip remote workspace and SSH checks on this PC"},
  };
  // Stops on a different count before the loop indexes both lists. The comparison is by position,
  // so the order of the flags is fixed too.
  ASSERT_EQ(args.size(), expected.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(args[i].id, expected[i].id);
    EXPECT_EQ(args[i].long_name, expected[i].long_name);
    EXPECT_EQ(args[i].help, expected[i].help);
    EXPECT_EQ(args[i].action, ArgAction::kFlag);
    EXPECT_EQ(args[i].short_name, '\0');
    EXPECT_FALSE(args[i].required || args[i].hidden || args[i].global);
  }
}

TEST(TopCommandsTest, McpProfileOptionOffersTheFiveProfilesInOrder) {
  const Command root = cli_command();
  const grammar::Arg* profile = command(root, "mcp").find_arg("profile");
  // The lookup gives a pointer, and the lines below dereference it at once.
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->long_name, "profile");
  EXPECT_EQ(profile->value_name, "PROFILE");
  EXPECT_EQ(profile->action, ArgAction::kSet);
  EXPECT_FALSE(profile->required);
  const auto values = mcp_profile_values();
  // Both lists are checked for length before they are indexed together. The option's choices and
  // `mcp_profile_values()` must then agree in name, help and order, so a profile added to one of
  // them alone fails.
  ASSERT_EQ(profile->possible_values.size(), 5u);
  ASSERT_EQ(values.size(), 5u);
  const std::vector<std::string> names{"dev", "workspace", "ops", "admin", "all"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(values[i].name, names[i]);
    EXPECT_EQ(profile->possible_values[i].name, names[i]);
    EXPECT_EQ(profile->possible_values[i].help, values[i].help);
    EXPECT_FALSE(profile->possible_values[i].hidden);
  }
  EXPECT_EQ(values[0].help, "The local development loop on the person's PC (the default)");
  EXPECT_EQ(values[4].help, "Every tool");
}

TEST(TopCommandsTest, ConfigHasTheSetSubcommandWithTwoRequiredValues) {
  const Command root = cli_command();
  const Command& config = command(root, "config");
  // The setting subcommand is optional, which keeps a bare `tavrel config` valid.
  EXPECT_FALSE(config.subcommand_required);
  ASSERT_EQ(config.subcommands.size(), 1u);
  const Command& set = config.subcommands[0];
  EXPECT_EQ(set.name, "set");
  EXPECT_EQ(set.about, "Change a setting (`default_workspace`, `update_channel`, `get_url`)");
  ASSERT_EQ(set.args.size(), 2u);
  // Position decides meaning for positional values: in `config set update_channel beta` the first
  // word fills `key` and the second `value`. Swapping the two arguments would swap what is stored
  // under each id.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set.args[i].id, i == 0 ? "key" : "value");
    EXPECT_EQ(set.args[i].value_name, i == 0 ? "KEY" : "VALUE");
    EXPECT_TRUE(set.args[i].positional);
    EXPECT_TRUE(set.args[i].required);
    EXPECT_EQ(set.args[i].action, ArgAction::kSet);
    // A value that starts with a hyphen is therefore read as an option unless `--` comes before
    // it.
    EXPECT_FALSE(set.args[i].allow_hyphen_values);
  }
}

// A number past what an option can take is a usage error that names the range, the one its
// command gives or the one the program can honour: a time limit that its clocks hold, a signed
// 32-bit threshold. Taken as it came, the largest unsigned number used to wrap to a limit of a
// millisecond ("no answer in -1 s").
TEST(NumberOptionsTest, OutOfRangeNumbersNameTheirRange) {
  // The largest unsigned 64-bit number, 2^64 - 1. It still fits the type, so an option without a
  // narrower range must accept it, while one more, ending in 616, is refused by the type itself.
  const std::string huge = "18446744073709551615";
  struct Case {
    std::vector<std::string> line;
    std::optional<std::string> range;  // none: the line parses
  } cases[] = {
      {{"synthetic", "--timeout", huge}, std::nullopt},  // its request limits saturate instead
      {{"synthetic", "--timeout", "+5"}, std::nullopt},
      {{"synthetic", "--timeout", "18446744073709551616"}, "from 0 to 18446744073709551615"},
      {{"data", "use", "p", "--timeout", huge}, std::nullopt},  // its deadline saturates
      {{"ws", "windows", "detach", "--grace-minutes", huge}, std::nullopt},
      {{"share", "start", "--emails", "a@lab.test", "--minutes", huge}, "from 1 to 120"},
      {{"share", "start", "--emails", "a@lab.test", "--minutes", "0"}, "from 1 to 120"},
      {{"share", "start", "--emails", "a@lab.test", "--minutes", "121"}, "from 1 to 120"},
      {{"share", "start", "--emails", "a@lab.test", "--minutes", "120"}, std::nullopt},
      {{"worker", "guard", "--interval", huge}, std::nullopt},  // the guard's wait saturates instead
      {{"ops", "disk-watch", "--threshold", "2147483648"}, "from -2147483648 to 2147483647"},
      {{"ops", "disk-watch", "--threshold", "-2147483648"}, std::nullopt},
  };
  // One tree serves all rows, since each parse writes its outcome to its own `parsed`.
  const Command root = cli_command();
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& word : c.line) text += " " + word;
    SCOPED_TRACE(text);
    grammar::Parsed parsed;
    const auto error = grammar::parse(root, c.line, parsed);
    // Rows without a range end here. They cover values that parse although they are very large,
    // and the ends of a range, such as 120 minutes or a threshold of -2147483648.
    if (!c.range) {
      EXPECT_FALSE(error) << error->message;
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, grammar::ErrorKind::kInvalidNumber);
    // Looks for the range inside the message, so the words around it can change but both ends must
    // be named. For 121 minutes the text must contain "from 1 to 120".
    EXPECT_NE(error->message.find(c.range->c_str()), std::string::npos) << error->message;
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// One table carries every word: its row, its dispatcher and its help place must agree with the
// published groups, so that a family landing by one entry cannot drop a word from help or routing.
TEST(CommandTableTest, EveryWordIsRoutedOnceAndShownOnce) {
  const auto entries = command_entries();
  const auto rows = top_rows();
  // Rows and entries are walked by one index, so a difference in length has to stop the test
  // first.
  ASSERT_EQ(entries.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(entries[i].word, rows[i].word);
    // Routing calls through this pointer, so each word needs a handler even while its arguments
    // are placeholders.
    EXPECT_NE(entries[i].dispatch.handler, nullptr) << entries[i].word;
  }

  // The keys are views and outlast the group list, which is destroyed when the loop ends. The
  // words in it must therefore refer to text that lives longer than the list, as the table's own
  // words do.
  std::map<std::string_view, int> shown;
  for (const auto& group : help_group_views()) {
    EXPECT_FALSE(group.commands.empty()) << group.title;
    for (auto word : group.commands) ++shown[word];
  }
  // Finds both a word left out (count 0) and one placed in two groups (count 2). Looking up an
  // absent word inserts it, so it fails here and not in the size check.
  for (const auto& row : rows) EXPECT_EQ(shown[row.word], 1) << row.word;
  // With every row counted, a larger size can only come from a group that shows a word which is
  // not a command.
  EXPECT_EQ(shown.size(), rows.size());

  // The words of each group stand in declaration order, because they are gathered by walking the
  // entries. Words in kNone are not listed: moving one into a group, or out of it, shows up as a
  // difference in that group's line.
  const std::map<Group, std::string> groups = {
      {Group::kFirst, "doctor connect netbird vpn support ssh-config config up components"},
      {Group::kDevelop, "env data try vm share labs machines db develop"},
      {Group::kThird,
       "errors sites installers recipes vendor catalog ruriva regenerate target topology fleet docs "
       "changelog"},
  };
  for (const auto& [group, words] : groups) {
    std::string listed;
    for (const auto& entry : entries)
      if (entry.dispatch.group == group) listed += (listed.empty() ? "" : " ") + std::string(entry.word);
    // Joined into one string so that a failure prints both full lists and the word that moved is
    // easy to find.
    EXPECT_EQ(listed, words);
  }
}

}  // namespace
}  // namespace tavrel
