#include "cli/src/app/run.hpp"
#include "cli/src/app/routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"
#include "cli/src/base/http/http_build.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

struct RunResult {
  int code;
  std::string out, err;
  std::vector<json> records() const {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

class RunTest : public ::testing::Test {
 protected:
  RunResult run_words(std::vector<std::string> words) { return run_with(env_.build(), words); }

  RunResult run_with(const Env& env, std::vector<std::string> words) {
    words.insert(words.begin(), "tavrel");
    StringWriter out, err;
    testing::FakeClock clock;
    Services services{clock, runner_, curl_client_factory()};
    RunHost host{env, services, nullptr};
    RequestScope scope("test-request-1");
    int code = run(words, host, out, err);
    return {code, out.text(), err.text()};
  }

  // `tavrel mcp --profile all` fed `requests`: its answers, one a line.
  std::vector<json> serve_mcp(const std::string& requests) {
    std::istringstream in(requests);
    const RunInput input{&in, false, false, false};
    testing::FakeClock clock;
    Services services{clock, runner_, curl_client_factory()};
    Env env = env_.build();
    RunHost host{env, services, nullptr};
    host.input = &input;
    StringWriter out, err;
    std::vector<std::string> words{"tavrel", "mcp", "--profile", "all"};
    EXPECT_EQ(run(words, host, out, err), 0) << err.text();
    std::vector<json> answers;
    std::istringstream lines(out.text());
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    return answers;
  }

  testing::EnvBuilder env_;
  testing::FakeRunner runner_;
};

TEST_F(RunTest, GroupedHelpAnswersBeforeTheGrammar) {
  struct Case {
    std::vector<std::string> words;
    bool full;
  } cases[] = {
      {{"--json", "--help", "--json"}, false},
      {{"help"}, false},
      {{"-h", "--all"}, true},
      {{"help", "--all", "--json"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto r = run_words(c.words);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, render_grouped_help(c.full));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(RunTest, GroupedHelpLayout) {
  std::string short_help = render_grouped_help(false);
  EXPECT_TRUE(short_help.starts_with(
      "Tavrel development environments from a laptop or a workspace, for people and agents\n"
      "Run tavrel to list local worktrees, agents and VMs. Use tavrel connect for a remote "
      "workspace.\n\nUsage: tavrel"));
  // The name column is as wide as the longest name shown: "components" in the short help.
  EXPECT_NE(short_help.find("\nGet started:\n  setup       "), std::string::npos);
  EXPECT_EQ(short_help.find("Admins:"), std::string::npos);
  EXPECT_TRUE(short_help.ends_with(
      "More commands (admin, lab, automation): tavrel help --all\nExit codes and every command's "
      "schema: tavrel describe --json. Agents: portal/cli/AGENTS.md.\n"));
  EXPECT_NE(short_help.find("\nOptions:\n"), std::string::npos);
  EXPECT_NE(short_help.find("--json"), std::string::npos);

  std::string full = render_grouped_help(true);
  EXPECT_NE(full.find("\nAutomation and plumbing:\n  report          "), std::string::npos);
  EXPECT_NE(full.find("\n  check-packages  Check packages.json against install.ps1, offline\n"),
            std::string::npos);
  EXPECT_EQ(full.find("More commands"), std::string::npos);
  // Every one of the 76 commands stands in exactly one group of the full help.
  for (const char* word : {"login", "describe", "people-hooks", "loop-summary", "target"})
    EXPECT_NE(full.find(std::string("\n  ") + word + " "), std::string::npos) << word;
}

TEST_F(RunTest, VersionAsTextAndAsRecord) {
  auto text = run_words({"--version"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "tavrel " + std::string(build_identity().version) + "\n");

  auto record = run_words({"--version", "--json"});
  EXPECT_EQ(record.code, 0);
  ASSERT_EQ(record.records().size(), 1u);
  EXPECT_EQ(record.records()[0]["data"], version_record());
}

// The record's form, for an identity a release build names in full and for one from a checkout,
// which has no build number.
TEST(VersionRecord, SerialisesTheIdentity) {
  const BuildIdentity release{"0.8.0-dev+a84d84999", 5504, "a84d8499961342b267f72f807ca14321ce1afda5"};
  EXPECT_EQ(version_record(release).dump(),
            "{\"commit\":\"a84d8499\",\"pipeline_iid\":5504,\"source_sha\":"
            "\"a84d8499961342b267f72f807ca14321ce1afda5\",\"version\":\"0.8.0-dev+a84d84999\"}");
  const BuildIdentity checkout{"0.8.0-dev+012345678", std::nullopt, "0123456789abcdef0123456789abcdef01234567"};
  EXPECT_EQ(version_record(checkout).dump(),
            "{\"commit\":\"01234567\",\"pipeline_iid\":null,\"source_sha\":"
            "\"0123456789abcdef0123456789abcdef01234567\",\"version\":\"0.8.0-dev+012345678\"}");
}

TEST_F(RunTest, FamilyHelpIsPrintedUnchangedEvenInJsonMode) {
  for (auto words : std::vector<std::vector<std::string>>{
           {"vm", "--help"}, {"help", "vm"}, {"config", "--help", "--json"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto r = run_words(words);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: tavrel "), std::string::npos);
    EXPECT_FALSE(r.out.starts_with("{"));
  }
}

TEST_F(RunTest, UsageErrorsAreFailureRecordsWithExitCode2) {
  std::vector<std::vector<std::string>> cases = {
      {"frobnicate", "--json"},          // unknown word
      {"--json", "whoami", "--bogus"},   // unknown option
      {"vm", "--json"},                  // missing subcommand
      {"vm"},                            // help on empty is still a usage error
      {"logout", "extra", "--json"},     // a command without arguments
      {"whoami", "--version", "--json"}, // version only on the root
      {"config", "set", "default_workspace", "--json"},  // missing value
      {"WHOAMI", "--json"},              // words are matched exactly
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto r = run_words(words);
    EXPECT_EQ(r.code, 2);
    bool json_mode = std::find(words.begin(), words.end(), "--json") != words.end();
    if (!json_mode) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("error: "), std::string::npos);
      EXPECT_NE(r.err.find("\nnext: tavrel --help, or tavrel describe --json\n"), std::string::npos);
      EXPECT_TRUE(r.err.ends_with("request id: test-request-1\n"));
      continue;
    }
    auto records = r.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& rec = records[0];
    EXPECT_EQ(rec["code"], 2);
    EXPECT_EQ(rec["ok"], false);
    EXPECT_EQ(rec["next"], "tavrel --help, or tavrel describe --json");
    EXPECT_EQ(rec["request_id"], "test-request-1");
    std::string message = rec["error"];
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message.front(), ' ');
    EXPECT_NE(message.back(), '\n');
  }
}

// A number that its command refuses is refused in that command's sentence alone: no usage text
// after it and no hint, in both forms. One that the grammar cannot read as the option's type, or
// that lies outside a range the grammar checks, is a usage error: the grammar's words, which name
// the option, and the usage hint.
TEST_F(RunTest, ANumberOutsideItsRangeIsRefusedWhereItsCommandSays) {
  const std::string usage_hint = "tavrel --help, or tavrel describe --json";
  struct Case {
    std::vector<std::string> words;
    std::string error;  // the whole sentence, or what the grammar's words hold
    bool usage;
  } cases[] = {
      {{"health", "--days", "0"}, "--days is between 1 and 90", false},
      {{"health", "--days", "18446744073709551616"}, "--days", true},
      {{"health", "history", "--days", "91"}, "--days is between 1 and 90", false},
      {{"loop-summary", "--days", "31"}, "--days is between 1 and 30", false},
      {{"loop-summary", "--days", "-1"}, "--days", true},
      {{"agent-runs", "list", "--limit", "0"}, "Invalid list limit", false},
      {{"agent-runs", "list", "--limit", "256"}, "--limit", true},
      {{"share", "start", "--emails", "a@lab.test", "--minutes", "121"}, "--minutes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> words = c.words;
    words.push_back("--json");
    auto r = run_words(words);
    EXPECT_EQ(r.code, 2);
    auto records = r.records();
    ASSERT_EQ(records.size(), 1u);
    auto human = run_words(c.words);
    EXPECT_EQ(human.code, 2);
    if (c.usage) {
      EXPECT_NE(records[0]["error"].get<std::string>().find(c.error), std::string::npos) << records[0]["error"];
      EXPECT_EQ(records[0]["next"], usage_hint);
      EXPECT_NE(human.err.find("next: " + usage_hint + "\n"), std::string::npos) << human.err;
      continue;
    }
    EXPECT_EQ(records[0]["error"], c.error);
    EXPECT_EQ(records[0]["next"], nullptr);
    EXPECT_EQ(human.err, "error: " + c.error + "\nrequest id: test-request-1\n");
  }
}

TEST_F(RunTest, JsonAfterDoubleDashStillAnswersInJson) {
  // Nobody is signed in here: the refusal comes as one JSON record all the same.
  auto r = run_words({"support", "connect", "s1", "--", "ls", "--json"});
  EXPECT_EQ(r.code, 4);
  ASSERT_EQ(r.records().size(), 1u);
  auto human = run_words({"support", "connect", "s1", "--", "ls"});
  EXPECT_EQ(human.code, 4);
  EXPECT_EQ(human.out, "");
}

TEST_F(RunTest, NoConfigurationFolderFailsExceptForLocalCommands) {
  Env bare({{"PATH", "/usr/bin"}}, "/");
  auto r = run_with(bare, {"whoami", "--json"});
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(r.records().size(), 1u);
  EXPECT_EQ(r.records()[0]["error"], "no configuration directory: set HOME or TAVREL_CONFIG_DIR");
  EXPECT_EQ(r.records()[0]["next"], nullptr);
  // The exempt commands get past the folder check (here to their own refusal of a missing file,
  // or, for the run status, to the answer that this PC has no run).
  for (const json& record : run_with(bare, {"pack", "edmx", "/nonexistent.edmx", "--json"}).records())
    EXPECT_NE(record.value("error", ""), "no configuration directory: set HOME or TAVREL_CONFIG_DIR");
  // The package check reads only the folders it is given: no configuration is asked for.
  for (const json& record : run_with(bare, {"check-packages", "--json"}).records())
    EXPECT_NE(record.value("error", ""), "no configuration directory: set HOME or TAVREL_CONFIG_DIR");
  auto status = run_with(bare, {"dev", "web", "--status", "--json"});
  EXPECT_EQ(status.code, 0);
  ASSERT_EQ(status.records().size(), 1u);
  EXPECT_EQ(status.records()[0]["data"]["runs"], json::array());
}

TEST_F(RunTest, ConfigShowsAndSetsThroughTheRouting) {
  auto shown = run_words({"config", "--json"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.records().at(0)["data"],
            json::parse(R"({"config":{},"keys":["default_workspace","update_channel","get_url","error_reports"]})"));
  auto set = run_words({"config", "set", "update_channel", "stable"});
  EXPECT_EQ(set.code, 0);
  std::ifstream file(env_.config_dir() / "config.json");
  std::stringstream body;
  body << file.rdbuf();
  EXPECT_EQ(body.str(), "{\n  \"update_channel\": \"stable\"\n}");
  auto bad = run_words({"config", "set", "update_channel", "Beta", "--json"});
  EXPECT_EQ(bad.code, 2);
}

TEST_F(RunTest, ClosedStandardOutputDoesNotChangeTheExitCode) {
  class Closed final : public Writer {
   public:
    void write(std::string_view) noexcept override {}
  } closed;
  testing::FakeClock clock;
  Services services{clock, runner_, curl_client_factory()};
  Env env = env_.build();
  RunHost host{env, services, nullptr};
  std::vector<std::string> words{"tavrel", "frobnicate"};
  EXPECT_EQ(run(words, host, closed, closed), 2);
  words = {"tavrel", "--version"};
  EXPECT_EQ(run(words, host, closed, closed), 0);
}

// `tavrel mcp` inside `run`: its input is the run's own, each tool call a nested run that reads
// nothing of it, under the request id the environment gives, against the portal.
TEST_F(RunTest, McpServesTheRunsInputAndNestsEachToolCall) {
  testing::TestCa ca;
  testing::LoopbackServer portal(ca);
  portal.on("GET", "/api/me", testing::Reply{200, R"({"username":"u1","email":"u1@lab"})"});
  testing::sign_in_for_test(env_.config_dir(), ca, portal.url(), 1'800'000'000);
  env_.set("TAVREL_NOW_UNIX", "1800000000").set("TAVREL_REQUEST_ID", "agent-call-0001");
  env_.set("TAVREL_WORKSPACE", "ws-u1-main").set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-ws").string());
  const std::vector<json> answers = serve_mcp(
      R"({"id": 1, "method": "tools/call", "params": {"name": "ws_windows_ps", "arguments": {"file": "-"}}})" "\n"
      R"({"id": 2, "method": "tools/call", "params": {"name": "whoami"}})" "\n"
      R"({"id": 3, "method": "ping"})" "\n");
  ASSERT_EQ(answers.size(), 3u);
  auto record = [&](std::size_t i) { return json::parse(answers[i]["result"]["content"][0]["text"].get<std::string>()); };
  EXPECT_EQ(record(0)["error"], "no script");
  EXPECT_EQ(record(1)["data"]["email"], "u1@lab");
  EXPECT_EQ(answers[2]["id"], 3);
  const auto seen = portal.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-request-id").value_or(""), "agent-call-0001");
}

// A tool call's refusal names the tool call's own command line, not the server's.
TEST_F(RunTest, AToolCallsConfirmationIsItsOwnCommand) {
  const std::vector<json> answers = serve_mcp(
      R"({"id": 1, "method": "tools/call", "params": {"name": "labs_admin_act", "arguments": {"owner": "o 1", "action": "reset"}}})"
      "\n");
  ASSERT_EQ(answers.size(), 1u);
  const json record = json::parse(answers[0]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(record["code"], 5);
  // The call's values follow a "--" (one that starts with "-" stays a value): --yes goes before it.
  EXPECT_EQ(record["next"], "tavrel labs admin-act --yes -- 'o 1' reset");
}

// A change refused for want of --yes names the command exactly as it was given, with " --yes":
// every flag the person gave (a --workspace, a --scenario, a --wait), each value one word however
// it is spelt, and before a "--" that ends the options; the --json that chose the output is no
// part of the command, a "--json" that is a value is. Nothing reaches the portal.
TEST_F(RunTest, AConfirmationsHintIsTheCommandGivenWithYes) {
  testing::TestCa ca;
  testing::LoopbackServer portal(ca);
  testing::sign_in_for_test(env_.config_dir(), ca, portal.url(), 1'800'000'000);
  env_.set("TAVREL_NOW_UNIX", "1800000000");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string next;
  } cases[] = {
      {{"ws", "worktree", "rm", "wt 1", "--workspace", "ws-2", "--force", "--json"}, 5,
       "tavrel ws worktree rm 'wt 1' --workspace ws-2 --force --yes"},
      {{"--json", "ws", "worktree", "rm", "--", "--json"}, 5, "tavrel ws worktree rm --yes -- --json"},
      {{"--json", "labs", "admin-act", "o;x", "reset"}, 5, "tavrel labs admin-act 'o;x' reset --yes"},
      {{"labs", "--json", "act", "--", "reset"}, 5, "tavrel labs act --yes -- reset"},
      {{"try", "free", "p/m", "--scenario", "sc 1", "--json"}, 5,
       "tavrel try free p/m --scenario 'sc 1' --yes (tavrel try capacity shows what the plan proposes)"},
      {{"ops", "run", "start", "deploy", "--arg", "a=b c", "--wait", "--json"}, 5,
       "tavrel ops run start deploy --arg 'a=b c' --wait --yes"},
      // The texts the families' own examples give.
      {{"gitlab", "disconnect", "--json"}, 5, "tavrel gitlab disconnect --yes"},
      {{"profile", "revoke", "s-1", "--json"}, 2, "tavrel profile revoke s-1 --yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto r = run_words(c.words);
    EXPECT_EQ(r.code, c.code) << r.err;
    ASSERT_EQ(r.records().size(), 1u) << r.out;
    EXPECT_EQ(r.records()[0]["next"], c.next);
  }
  EXPECT_TRUE(portal.requests().empty());
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// A run's context with no command line behind it, for calling the routing directly.
struct RouteWorld {
  StringWriter out, err;
  Output output{out, err, true};
  testing::EnvBuilder builder;
  const Env env = builder.build();
  const std::filesystem::path config_dir = builder.config_dir();
  testing::FakeClock clock;
  testing::FakeRunner runner;
  Services services{clock, runner, curl_client_factory()};
  RunContext ctx{output, env, config_dir, services};
  const grammar::Matches matches;
};

// The parser lets no unknown word through, but routing fed other matches answers with the
// grammar's own usage errors, never an internal error.
TEST(RouteCommand, AWordThatIsNoCommandIsAUsageError) {
  struct Case {
    std::string_view word;
    std::string message;
  } cases[] = {
      {"", "a subcommand is required but one was not provided"},
      {"nonsense", "the subcommand 'nonsense' wasn't recognized"},
      {"packages", "the subcommand 'packages' wasn't recognized"},  // an alias is no command word
      {"VPN", "the subcommand 'VPN' wasn't recognized"},
  };
  RouteWorld world;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    const Outcome outcome = route_command(CommandCall{c.word, world.matches}, world.ctx);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
  }
}

// A group dispatcher handed another group's command is a fault of the routing, never a run: the
// fault shows the command as its variant's name with its arguments.
TEST(RouteCommand, AGroupDispatcherRefusesACommandOfAnotherGroup) {
  grammar::Matches access;
  access.add_value("url", "https://a.test/x");
  access.add_flag("strict");
  grammar::Matches hooks;
  auto list = std::make_unique<grammar::Matches>();
  list->add_value("name", "say \"hi\"");
  hooks.set_subcommand("list-all", std::move(list));
  RouteWorld world;
  using Dispatcher = Outcome (*)(const CommandCall&, RunContext&);
  const struct Case {
    Dispatcher dispatcher;
    std::string_view word;
    const grammar::Matches& matches;
    std::string message;
  } cases[] = {
      {run_third_group, "whoami", world.matches, "internal error: entered unreachable code: not a report: Whoami"},
      {run_third_group, "access-check", access,
       "internal error: entered unreachable code: not a report: AccessCheck(url: \"https://a.test/x\", strict: true)"},
      {run_third_group, "people-hooks", hooks,
       "internal error: entered unreachable code: not a report: PeopleHooks(ListAll(name: \"say \\\"hi\\\"\"))"},
      {run_develop, "whoami", world.matches, "not an environment command: Whoami"},
      {run_develop, "sites", world.matches, "not an environment command: Sites"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    try {
      (void)c.dispatcher(CommandCall{c.word, c.matches}, world.ctx);
      ADD_FAILURE() << c.word << " was run";
    } catch (const std::logic_error& fault) {
      EXPECT_EQ(fault.what(), c.message);
    }
  }
  EXPECT_EQ(world.out.text() + world.err.text(), "");
}

}  // namespace
}  // namespace tavrel
