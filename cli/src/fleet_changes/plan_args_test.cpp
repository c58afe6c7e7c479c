// The argument rows of a change, each kind with its accepted and refused forms: the exact body
// an accepted line sends, or the message and usage line of the first rule a refused one breaks.
// The lines go through the real grammar, so the test also covers how options and words land.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/fleet_changes/fleet_changes.hpp"

namespace tavrel::fleet_changes {
namespace {

using nlohmann::json;

// Parses "fleet plan <args>" with the plan command's own grammar.
std::expected<ChangeArgs, std::string> parse_plan(const std::vector<std::string>& args) {
  grammar::Command root("tavrel", "");
  root.with_subcommand(plan_command());
  // The line starts at the subcommand; the program's own name is not part of what the parser is
  // given.
  std::vector<std::string> line{"plan"};
  line.insert(line.end(), args.begin(), args.end());
  grammar::Parsed parsed;
  // Both failures, the grammar's and the request parser's, are reduced to their message text, so a
  // caller can see that a line was rejected but not by which of the two steps.
  if (auto error = grammar::parse(root, line, parsed)) return std::unexpected(error->message);
  auto request = parse_fleet_request("plan", *parsed.matches.subcommand());
  if (!request) return std::unexpected(request.error().message);
  // std::get throws when the request holds another alternative, so a "plan" line parsed into
  // anything but a Plan fails the test loudly.
  return std::get<Plan>(*request).change;
}

// The strings in plan_args.cpp sit in an unnamed namespace and cannot be reached from here, so
// these are separate copies. That makes the test pin the exact wording: a change on one side alone
// fails it.
constexpr const char* kLevel =
    "tavrel fleet plan <env> update <application> <version> [--level environment | --level site --site S --reason R "
    "[--until YYYY-MM-DD] | --level server --server H --reason R [--until YYYY-MM-DD]]";
constexpr const char* kSeveralServer =
    "tavrel fleet plan <env> add|remove|pause|resume|retry-install <server>... [--app NAME[@VERSION]]... | add "
    "<server>... --role R";
constexpr const char* kOneServer = "tavrel fleet plan <env> retire|unretire|forget <server> | role <server> --role R";
// Shown when a kind without levels is given --level, --reason or --until; the faults within the
// level rules themselves show kLevel instead.
constexpr const char* kSiteLevel =
    "tavrel fleet plan <env> update <application> <version> --level site --site S --reason R";
// Three different refusals end in this line: adopt without one of its required options, --site on
// a kind that has no use for it, and --domain or --confirm on a kind other than adopt.
constexpr const char* kAdopt = "tavrel fleet plan <env> adopt <machine> --site S --role R --fingerprint FP";
constexpr const char* kAgent = "tavrel fleet plan <env> agent-update <version> --ring R --reason TEXT";
constexpr const char* kApps = "tavrel fleet plan <env> apps <server> [--app NAME[@VERSION]]... [--uninstall NAME]...";
constexpr const char* kUpdateBack = "tavrel fleet plan <env> update|back <application> [version] [--server S]...";
// The line names exception-remove, yet exception-edit with too many words shows it as well,
// because both kinds share one word check.
constexpr const char* kExceptionUsage = "tavrel fleet plan <env> exception-remove <application> --level site --site S";
// This line and the next mirror those in several_update.cpp, not plan_args.cpp; they belong to
// updates that name their applications with --app.
constexpr const char* kSeveral = "tavrel fleet plan <env> update --app NAME@VERSION --app NAME@VERSION...";
constexpr const char* kBack = "tavrel fleet plan <env> back <application> [version]";

// Each row runs the whole path: the grammar parses the words, parse_fleet_plan_args judges them,
// and build_fleet_plan_request is called only for an accepted row. Many refused rows are chosen to
// fix the order of the rules. For example "update --app a@1 --server s1" must fail on the
// environment level's ban on --server, which shows that the level is checked before the
// several-application form is looked at.
TEST(PlanArgs, EachKindSendsItsBodyOrRefusesWithItsUsageLine) {
  struct Case {
    // The first word is the environment. It is read by the grammar and appears in none of the
    // expected bodies.
    std::vector<std::string> args;
    // An empty string marks a refused row. It cannot clash with an accepted one, since even an
    // empty JSON object is written as {}. The text must list its keys alphabetically and without
    // spaces, because the JSON library keeps object keys sorted and dump() writes them compactly.
    std::string body;  // accepted: the exact body
    // The defaults let an accepted row end after its body; a refused row has to fill in both this
    // and the usage line.
    std::string message = "";
    std::string usage = "";
  } cases[] = {
      // The level kinds.
      {{"lab", "update", "app", "1.2", "--server", "s1"}, "",
       "--level environment moves every server without an exception: no --site or --server", kLevel},
      {{"lab", "update", "app", "1.2", "--level", "server", "--server", "s1", "--reason", "r"},
       R"({"application":"app","kind":"update","level":"server","reason":"r","servers":["s1"],"version":"1.2"})"},
      {{"lab", "update", "app", "1.2", "--level", "server", "--server", "s1", "--server", "s2", "--reason", "r"},
       R"({"application":"app","kind":"update","level":"server","reason":"r","servers":["s1","s2"],"version":"1.2"})"},
      {{"lab", "exception-edit", "app", "--level", "server", "--server", "s1", "--server", "s2", "--reason", "r"}, "",
       "--level server needs --server H (one for an exception's change), and no --site", kLevel},
      {{"lab", "update", "app", "1.2", "--level", "site", "--reason", "r"}, "",
       "--level site needs --site S, and no --server", kLevel},
      {{"lab", "update", "app", "1.2", "--level", "site", "--site", "hq"}, "", "an exception needs --reason", kLevel},
      {{"lab", "update", "app", "1.2", "--until", "2027-01-01"}, "", "--reason and --until are for --level site or server",
       kLevel},
      {{"lab", "exception-remove", "app", "--level", "site", "--site", "s", "--reason", "r"}, "",
       "exception-remove takes no --reason or --until", kLevel},
      {{"lab", "exception-remove", "app", "--level", "site", "--site", "s"},
       R"({"application":"app","kind":"exception_remove","level":"site","servers":[],"site":"s"})"},
      {{"lab", "exception-edit", "app"}, "", "an exception is a site's or a server's: --level site or server", kLevel},
      {{"lab", "exception-edit", "a", "b", "--level", "site", "--site", "s", "--reason", "r"}, "",
       "exception-edit takes <application>, no more", kExceptionUsage},
      {{"lab", "back", "app"}, R"({"application":"app","kind":"back","servers":[]})"},
      {{"lab", "back", "app", "3.1"}, R"({"application":"app","kind":"back","servers":[],"version":"3.1"})"},
      {{"lab", "deploy", "app", "1.2"}, R"({"application":"app","kind":"update","servers":[],"version":"1.2"})"},
      {{"lab", "update"}, "", "update needs the application", kUpdateBack},
      {{"lab", "update", "a", "1", "x"}, "", "update takes <application> [version], no more", kUpdateBack},
      {{"lab", "update", "a", "1", "--app", "b@2"}, "", "update takes no --app or --role: name the application",
       kUpdateBack},
      // Options of other kinds, in the order the rules take them.
      {{"lab", "retire", "s1", "--level", "site"}, "",
       "--level, --reason and --until are for update, back, exception-remove and exception-edit", kSiteLevel},
      {{"lab", "pause", "s1", "--site", "x"}, "", "--site is for adopt and --level site", kAdopt},
      {{"lab", "add", "s1", "--app", "a", "--ring", "r"}, "", "--ring is for agent-update", kAgent},
      {{"lab", "add", "s1", "--app", "a", "--domain", "d"}, "", "--domain and --confirm are for adopt", kAdopt},
      {{"lab", "add", "s1", "--app", "a", "--fingerprint", "f"}, "", "--fingerprint is for adopt or rekey",
       "tavrel fleet plan <env> rekey <server> --fingerprint F"},
      {{"lab", "add", "s1", "--app", "a", "--uninstall", "b"}, "", "--uninstall is for apps", kApps},
      {{"lab", "add", "s1", "--app", "a", "--to", "pre"}, "", "--to is for move",
       "tavrel fleet plan <env> move <server> --to ENV"},
      // The several-server kinds.
      {{"lab", "add", "s1", "s2", "--app", "a", "--app", "b@2"},
       R"({"applications":[{"name":"a"},{"name":"b","version":"2"}],"kind":"add","servers":["s1","s2"]})"},
      {{"lab", "add", "s1", "--role", "web"}, R"({"applications":[],"kind":"add","role":"web","servers":["s1"]})"},
      {{"lab", "add", "s1"}, "", "add needs at least one --app (or --role)", kSeveralServer},
      {{"lab", "add", "s1", "--app", "a", "--role", "web"}, "", "add takes --app or --role, not both", kSeveralServer},
      {{"lab", "add", "--app", "a"}, "", "add needs at least one server", kSeveralServer},
      {{"lab", "remove", "s1", "--app", "b@2"}, "", "--app b@2: a version goes with add only", kSeveralServer},
      {{"lab", "remove", "s1", "--app", "@2"}, "", "--app @2 has no name", kSeveralServer},
      {{"lab", "remove", "s1"}, "", "remove needs at least one --app", kSeveralServer},
      {{"lab", "pause", "s1"}, R"({"applications":[],"kind":"pause","servers":["s1"]})"},
      {{"lab", "resume", "s1", "--server", "s2", "--app", "a"},
       R"({"applications":[{"name":"a"}],"kind":"resume","servers":["s1","s2"]})"},
      {{"lab", "retry-install", "s1", "--app", "a"},
       R"({"applications":[{"name":"a"}],"kind":"retry_install","servers":["s1"]})"},
      {{"lab", "pause", "s1", "--role", "web"}, "", "pause takes no --role",
       "tavrel fleet plan <env> role <server> --role R, or add <server>... --role R"},
      // The one-server kinds.
      {{"lab", "move", "s1", "--to", "preprod"}, R"({"kind":"move","servers":["s1"],"to_environment":"preprod"})"},
      {{"lab", "move", "s1", "s2", "--to", "preprod"}, "", "move takes exactly one server", kOneServer},
      {{"lab", "move", "s1"}, "", "move needs --to", "tavrel fleet plan <env> move <server> --to ENV"},
      {{"lab", "retire", "s1", "--app", "a"}, "", "retire takes no --app", kOneServer},
      {{"lab", "forget", "--delete-machine", "s1"}, R"({"delete_machine":true,"kind":"forget","servers":["s1"]})"},
      {{"lab", "retire", "s1", "--delete-machine"}, R"({"delete_machine":true,"kind":"retire","servers":["s1"]})"},
      {{"lab", "role", "s1"}, "", "role needs the new role: --role R", kOneServer},
      {{"lab", "adopt", "m1", "--site", "s", "--role", "r", "--fingerprint", "f", "--domain", "d", "--confirm", "c1",
        "--confirm", "c2"},
       R"({"confirmed":["c1","c2"],"domain":"d","fingerprint":"f","kind":"adopt","role":"r","servers":["m1"],"site":"s"})"},
      {{"lab", "adopt", "m1", "--site", "s", "--role", "r"}, "", "adopt needs --site, --role and --fingerprint", kAdopt},
      {{"lab", "rekey", "s1"}, "", "rekey needs --fingerprint", "tavrel fleet plan <env> rekey <server> --fingerprint F"},
      // apps.
      {{"lab", "apps", "s1", "--uninstall", "a"}, R"({"applications":[],"kind":"apps","servers":["s1"],"uninstall":["a"]})"},
      {{"lab", "apps", "s1", "--app", "b@3"}, R"({"applications":[{"name":"b","version":"3"}],"kind":"apps","servers":["s1"]})"},
      {{"lab", "apps", "s1", "s2", "--app", "a"}, "", "apps takes exactly one server", kApps},
      {{"lab", "apps", "s1", "--role", "r"}, "", "apps takes no --role", kApps},
      {{"lab", "apps", "s1"}, "", "apps needs at least one --app or --uninstall", kApps},
      {{"lab", "apps", "s1", "--app", "@1"}, "", "--app @1 has no name", kApps},
      // agent-update.
      {{"lab", "agent-update", "0.18.0", "--ring", "r1", "--reason", "why"},
       R"({"kind":"agent_update","reason":"why","ring":"r1","version":"0.18.0"})"},
      {{"lab", "agent-update", "0.18.0", "--ring", "r1", "--reason", "why", "--server", "s1"}, "",
       "agent-update takes only <version>, --ring and --reason", kAgent},
      {{"lab", "agent-update", "0.18.0", "--ring", "r1"}, "", "agent-update needs --ring and --reason", kAgent},
      {{"lab", "agent-update", "--ring", "r1", "--reason", "why"}, "", "agent-update takes <version>, no more", kAgent},
      // Several applications in one update.
      {{"lab", "update", "--app", "a@1", "--app", "b@2"},
       R"({"applications":[{"name":"a","version":"1"},{"name":"b","version":"2"}],"kind":"update","level":"environment"})"},
      {{"lab", "update", "--app", " a @1", "--level", "environment"},
       R"({"applications":[{"name":" a ","version":"1"}],"kind":"update","level":"environment"})"},
      {{"lab", "update", "--app", "a@1@x"}, R"({"applications":[{"name":"a","version":"1@x"}],"kind":"update","level":"environment"})"},
      {{"lab", "update", "--app", "a@1", "--app", "A@2"}, "", "--app A: named twice", kSeveral},
      {{"lab", "update", "--app", "a@1", "--app", " a @2"}, "", "--app  a : named twice", kSeveral},
      {{"lab", "update", "--app", "a"}, "", "--app a: NAME@VERSION", kSeveral},
      {{"lab", "update", "--app", "a@ "}, "", "--app a@ : NAME@VERSION", kSeveral},
      {{"lab", "update", "--app", "@1"}, "", "--app @1: NAME@VERSION", kSeveral},
      {{"lab", "back", "--app", "a@1"}, "", "back is of one application: back <application> [version], no --app", kBack},
      {{"lab", "update", "--app", "a@1", "--level", "server", "--server", "s1", "--reason", "r"}, "",
       "several applications move together only at --level environment", kSeveral},
      {{"lab", "update", "--app", "a@1", "--server", "s1"}, "",
       "--level environment moves every server without an exception: no --site or --server", kLevel},
      {{"lab", "update", "--app", "a@1", "--role", "web"}, "", "update needs the application", kUpdateBack},
  };
  for (const auto& c : cases) {
    // The rows share one loop, so the traced arguments are what tells a failing row from the rest.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto args = parse_plan(c.args);
    // A row has to get through the grammar, as this test is about the rules after it. Lines that
    // the grammar itself turns away belong in the test below, and one placed here would end the
    // loop at that row.
    ASSERT_TRUE(args) << args.error();
    auto refused = parse_fleet_plan_args(*args);
    if (c.body.empty()) {
      // ASSERT and not EXPECT, because the lines below dereference the optional and must not run
      // when the arguments were accepted.
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->message, c.message);
      // The usage line travels in the error's next-step hint, apart from the message, so the two
      // are compared separately.
      EXPECT_EQ(refused->next, c.usage);
      // The number is written out so that the exit code scripts see is fixed here, even if the
      // constant behind it should change.
      EXPECT_EQ(refused->code, 2);
      EXPECT_EQ(refused->data, std::nullopt);
    } else {
      // The message is streamed only when the assertion fails, which is exactly when the optional
      // holds an error to read.
      ASSERT_FALSE(refused) << refused->message;
      // The comparison is of text, so an extra key, a null where a key should be absent, or a
      // reordered server list all fail.
      EXPECT_EQ(build_fleet_plan_request(*args).dump(), c.body);
    }
  }
}

TEST(ChangeGrammar, TheGrammarReadsWordsKindsAndExclusions) {
  // Words and options are mixed on purpose: each --app takes one value, so "h2" after "--app x" is
  // still read as a server and not as a second application.
  auto args = parse_plan({"lab", "add", "h1", "--app", "x", "h2", "--app", "y@2"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->words, (std::vector<std::string>{"h1", "h2"}));
  // The items stay as typed, version included; splitting "y@2" into name and version is left to
  // app_spec_object when the body is built.
  EXPECT_EQ(args->apps, (std::vector<std::string>{"x", "y@2"}));
  // The grammar leaves an untyped level unset. The default of environment is applied later, inside
  // check_level, which is how the body can leave the key out.
  EXPECT_EQ(args->level, std::nullopt);
  // The three lines fail for a kind in the wrong letter case, a level that is not one of the known
  // values, and a missing kind. The first element spells out its type so that the compiler can
  // deduce the list's element type for the bare braces after it.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"lab", "Update", "app"}, {"lab", "update", "a", "--level", "site2"}, {"lab"}}) {
    SCOPED_TRACE(::testing::PrintToString(refused));
    // Only the rejection is checked, not its wording.
    EXPECT_FALSE(parse_plan(refused));
  }
  // The kind's listed values are the eighteen words; deploy is taken but never listed.
  const grammar::Command plan = plan_command();
  std::vector<std::string> listed;
  // The hidden word is skipped here but is still usable: the table's "deploy app 1.2" row shows it
  // arriving in the body as kind "update".
  for (const auto& value : plan.find_arg("kind")->possible_values)
    if (!value.hidden) listed.push_back(value.name);
  // The order is compared too, so adding, removing or moving a kind in the grammar means changing
  // this list. A new kind also needs a group in plan_args.cpp, or it passes there unchecked.
  EXPECT_EQ(listed, (std::vector<std::string>{"update", "back", "add", "remove", "pause", "resume", "retire",
                                               "unretire", "forget", "role", "adopt", "rekey", "move", "apps",
                                               "exception-remove", "exception-edit", "retry-install", "agent-update"}));
}

}  // namespace
}  // namespace tavrel::fleet_changes
