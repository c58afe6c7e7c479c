/*
 * Pins help output down to the exact space, blank line and column, by comparing rendered text with
 * literal strings. Two tests render the shared tree from testing::test_tree(); the other two build
 * a small root by hand, so that aliases, hidden entries and wide names can be seen alone. The
 * render calls take the root and the words that lead to a command, and the full help and the
 * options section also take a switch between the `-h` and `--help` layouts. The alias test passes
 * words to the parser too, which ties what help lists to what a user may type.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/grammar/test_tree.hpp"

namespace tavrel::grammar {
namespace {

TEST(Help, GoldenTexts) {
  // `path` holds the words below the root, so an empty path asks for the root's own help.
  // `long_form` picks between the text of `--help` (true) and that of `-h` (false).
  struct Case {
    std::vector<std::string> path;
    bool long_form;
    std::string text;
  };
  // Each section aligns on its own longest name. In the root help, `installers` sets the command
  // column and `-V, --version` the option column, so a longer name added to the tree shifts every
  // line of that section here.
  const Case cases[] = {
      {{},
       false,
       "Lab tool for people and agents\n"
       "\n"
       "Usage: tavrel [OPTIONS] [COMMAND]\n"
       "\n"
       "Commands:\n"
       "  ws          Workspaces\n"
       "  doctor      Check this machine\n"
       "  logout      Forget the session\n"
       "  installers  Installers for the lab\n"
       "  vm          Local VMs\n"
       "  dev         Development runs\n"
       "  config      Show or change settings\n"
       "  logs        Read logs\n"
       "  help        Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Options:\n"
       "      --json     JSON lines on stdout\n"
       "  -h, --help     Print help\n"
       "  -V, --version  Print version\n"},
      // A long about makes -h point to --help; --help puts every help text below its name.
      {{"ws"},
       false,
       "Workspaces\n"
       "\n"
       "Usage: tavrel ws [OPTIONS] <COMMAND>\n"
       "\n"
       "Commands:\n"
       "  list  List workspaces\n"
       "  ssh   Open a shell in a workspace\n"
       "  help  Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Options:\n"
       "      --json  JSON lines on stdout\n"
       "  -h, --help  Print help (see more with '--help')\n"},
      {{"ws"},
       true,
       "Workspaces\n"
       "\n"
       "Your remote workspaces.\n"
       "\n"
       "Usage: tavrel ws [OPTIONS] <COMMAND>\n"
       "\n"
       "Commands:\n"
       "  list\n"
       "          List workspaces\n"
       "  ssh\n"
       "          Open a shell in a workspace\n"
       "  help\n"
       "          Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Options:\n"
       "      --json\n"
       "          JSON lines on stdout\n"
       "\n"
       "  -h, --help\n"
       "          Print help (see a summary with '-h')\n"},
      // Without any long text, --help is the short help.
      {{"ws", "ssh"},
       true,
       "Open a shell in a workspace\n"
       "\n"
       "Usage: tavrel ws ssh [OPTIONS] <NAME> [CMD]...\n"
       "\n"
       "Arguments:\n"
       "  <NAME>    Workspace name\n"
       "  [CMD]...  Command to run\n"
       "\n"
       "Options:\n"
       "      --json  JSON lines on stdout\n"
       "  -h, --help  Print help\n"},
      {{"logs"},
       false,
       "Read logs\n"
       "\n"
       "Usage: tavrel logs [OPTIONS] [UNIT]\n"
       "\n"
       "Arguments:\n"
       "  [UNIT]  Only this unit\n"
       "\n"
       "Options:\n"
       "      --level <LEVEL>   Lowest level [default: info] [possible values: debug, info]\n"
       "      --offset <N>      Shift by N lines\n"
       "      --since <TIME>    From this time\n"
       "      --last <COUNT>    The last entries\n"
       "      --format <FMT>    Output format\n"
       "  -o, --out <FILE>      Write here\n"
       "      --grep <PATTERN>  Filter\n"
       "      --json            JSON lines on stdout\n"
       "  -h, --help            Print help (see more with '--help')\n"},
      {{"logs"},
       true,
       "Read logs\n"
       "\n"
       "Usage: tavrel logs [OPTIONS] [UNIT]\n"
       "\n"
       "Arguments:\n"
       "  [UNIT]\n"
       "          Only this unit\n"
       "\n"
       "Options:\n"
       "      --level <LEVEL>\n"
       "          Lowest level\n"
       "\n"
       "          [default: info]\n"
       "\n"
       "          Possible values:\n"
       "          - debug: Everything\n"
       "          - info:  Normal\n"
       "\n"
       "      --offset <N>\n"
       "          Shift by N lines\n"
       "\n"
       "      --since <TIME>\n"
       "          From this time\n"
       "\n"
       "      --last <COUNT>\n"
       "          The last entries\n"
       "\n"
       "      --format <FMT>\n"
       "          Output format\n"
       "\n"
       "  -o, --out <FILE>\n"
       "          Write here\n"
       "\n"
       "      --grep <PATTERN>\n"
       "          Filter\n"
       "\n"
       "      --json\n"
       "          JSON lines on stdout\n"
       "\n"
       "  -h, --help\n"
       "          Print help (see a summary with '-h')\n"},
  };
  const Command root = testing::test_tree();
  for (const Case& c : cases) {
    // The trace names the failing row as a user would type it: path {"ws"} with the long form
    // gives "ws --help", and the empty path with the short form gives "-h".
    std::string trace;
    for (const auto& w : c.path) trace += w + " ";
    SCOPED_TRACE(trace + (c.long_form ? "--help" : "-h"));
    EXPECT_EQ(render_help(root, c.path, c.long_form), c.text);
  }
}

TEST(Help, PiecesForTheGroupedHelp) {
  const Command root = testing::test_tree();
  EXPECT_EQ(render_usage(root, {}), "Usage: tavrel [OPTIONS] [COMMAND]");
  // The path word `packages` leads to the command printed as `installers`: a path may use another
  // name, but usage shows the command's own. `<COMMAND>` stands where the root has `[COMMAND]`.
  EXPECT_EQ(render_usage(root, std::vector<std::string>{"packages"}), "Usage: tavrel installers [OPTIONS] <COMMAND>");
  // The options come back without the "Options:" heading and without a blank line at the end, so a
  // caller can place them under a heading of its own.
  EXPECT_EQ(render_options(root, {}, false),
            "      --json     JSON lines on stdout\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
  // A path word that names no command throws; it does not fall back to the parent's help.
  EXPECT_THROW(render_help(root, std::vector<std::string>{"nope"}, false), std::invalid_argument);
}

// A shown alias parses as the argument and stands in its help; a hidden one only parses.
TEST(Help, ShownAliasesAreListedAndHiddenOnesAreNot) {
  // This root is given no version, which is why the expected options have no `-V, --version` line.
  Command root("tool", "A tool");
  root.with_arg(Arg::flag("release", "release", "Let go").with_shown_alias("stop"));
  root.with_arg(Arg::option("last", "last", "COUNT", "The last entries").with_alias("tail"));
  // The shown alias follows the help text in brackets, with its dashes. `tail` must leave no trace
  // in the line for `--last`.
  EXPECT_EQ(render_options(root, {}, false),
            "      --release       Let go [aliases: --stop]\n"
            "      --last <COUNT>  The last entries\n"
            "  -h, --help          Print help\n");
  // `--last` takes a value, so its alias carries one inline; `--stop` stands for a flag and needs
  // none.
  for (const char* word : {"--stop", "--tail=3"}) {
    Parsed parsed;
    // parse() returns an error or nothing, so false means that the word was accepted.
    EXPECT_FALSE(parse(root, std::vector<std::string>{word}, parsed)) << word;
  }
}

TEST(Help, HiddenThingsAndLongNamesLayout) {
  Command root("tool", "A tool");
  root.with_arg(Arg::flag("secret", "secret", "Do not show").with_hidden());
  // With its indent the name takes 41 columns and the help text 68 more. That pushes the whole
  // options section, `-h` included, to the layout with help below the names, while the commands
  // keep theirs beside.
  root.with_arg(Arg::option("a_rather_long_option_name", "a-rather-long-option-name", "VALUE",
                            "A help line long enough that it cannot stand beside a name this wide"));
  // The alias must not show up in the command list, and the `gone` command below must not either,
  // though both are part of the tree.
  root.with_subcommand(Command("shown", "Shown").with_alias("alias-never-shown"));
  root.with_subcommand(Command("gone", "Hidden").with_hidden());
  // Wide names and a long help line move help below the names, as clap does.
  EXPECT_EQ(render_help(root, {}, false),
            "A tool\n"
            "\n"
            "Usage: tool [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  shown  Shown\n"
            "  help   Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --a-rather-long-option-name <VALUE>\n"
            "          A help line long enough that it cannot stand beside a name this wide\n"
            "  -h, --help\n"
            "          Print help\n");
}

}  // namespace
}  // namespace tavrel::grammar
