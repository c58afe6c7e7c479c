// The agents commands end to end within the process: fake agent programs (argv-logging scripts
// answering from a state folder) on the run's PATH in a temporary HOME, the real runner, and a
// loopback portal for the sign-ins in a workspace.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/src/agents/agents.hpp"
#include "cli/src/agents/integration.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "testing/agents_fixture.hpp"
#include "testing/await_file.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

// Runs the agents commands within the process, from the argument list to the printed text, with
// scripted agents, a temporary home and a loopback portal. run() parses and executes one command
// and leaves its two streams in out_ and err_; result_data() reads the result back from out_, so
// it fits the latest run and only in JSON mode. calls() and portal_paths() show what reached the
// agents and the portal, which lets a test prove that something was not run or not sent. The
// derived AgentsWorkspaceLoginTest adds a portal session and a logging browser for sign-ins in a
// workspace.
class AgentsRunTest : public ::testing::Test {
 protected:
  AgentsRunTest() : portal_(ca_), agents_(env_) {}

  void install(const std::string& name) { agents_.install(name); }
  void answer(const std::string& key, const std::string& out, int exit = 0) { agents_.answer(key, out, exit); }
  std::string calls() const { return agents_.calls(); }
  void write_home(const std::string& relative, const std::string& content) {
    env_.temp().write("home/" + relative, content);
  }

  // Takes the arguments without the leading "agents", which it puts in front itself: {"status"}
  // becomes {"agents", "status"}. A command line that does not parse comes back as an error with
  // code 2 before the streams are cleared, so they then still hold the run before.
  Outcome run(std::vector<std::string> args, bool json_mode = true) {
    grammar::Command root("tavrel");
    grammar::Command agents("agents", "Agents");
    add_agents_grammar(agents);
    root.with_subcommand(std::move(agents.requiring_subcommand()));
    args.insert(args.begin(), "agents");
    grammar::Parsed parsed;
    if (auto error = grammar::parse(root, args, parsed)) return std::unexpected(new_command_error(2, error->message));
    out_.clear();
    err_.clear();
    Output output(out_, err_, json_mode);
    const Env env = env_.build();
    LocalRunner runner(env);
    const auto config = env_.config_dir();
    Services services{clock_, runner, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    return run_agents_command(*parsed.matches.subcommand(), ctx);
  }

  // Other JSON lines may come before the result, so the last object that opens with "code" is
  // taken. Without one, substr throws, which fails the test at this point.
  json result_data() const {
    const std::string text = out_.text();
    const std::size_t last = text.rfind("{\"code\"");
    return json::parse(text.substr(last))["data"];
  }

  // Dated by the same fake clock that run() hands to the commands, so both agree on the session's
  // age.
  void sign_in() { testing::sign_in_for_test(env_.config_dir(), ca_, portal_.url(), clock_.unix_seconds()); }

  std::vector<std::string> portal_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : portal_.requests()) paths.push_back(request.method + " " + request.target);
    return paths;
  }

  // Members are built in this order: portal_ takes ca_ and agents_ takes env_, so each must stay
  // below what it is built from.
  testing::EnvBuilder env_;
  testing::TestCa ca_;
  testing::LoopbackServer portal_;
  testing::FakeClock clock_;
  testing::FakeAgents agents_;
  StringWriter out_;
  StringWriter err_;
};

// Gives the first row of that kind, or null when the document has none.
json row_of(const json& document, const std::string& kind) {
  for (const json& row : document["agents"])
    if (row["kind"] == kind) return row;
  return nullptr;
}

TEST_F(AgentsRunTest, StatusReadsProbesCredentialsAndTheAgentsOwnConfiguration) {
  for (const char* name : {"claude", "codex", "hermes", "pellow"}) install(name);
  write_home(".claude/.credentials.json", "{}");
  // The command counts by its last path part, and more arguments may follow "mcp": /opt/bin/tavrel
  // with `mcp --profile dev` is connected, while codex's entry below with "serve" is not.
  write_home(".claude.json",
             json{{"mcpServers", {{"tavrel", {{"command", "/opt/bin/tavrel"}, {"args", {"mcp", "--profile", "dev"}}}}}}}
                 .dump());
  write_home(".codex/config.toml", "[mcp_servers.tavrel]\ncommand = \"tavrel\"\nargs = [\"serve\"]\n");
  // The answer exits 0, so it is the text about the providers that makes hermes not signed in.
  answer("hermes.status", "Hermes 1.0\nProviders: none connected\n");
  answer("hermes.config.get.mcp_servers.tavrel.command", "", 1);

  ASSERT_TRUE(run({"status"}));
  const json document = result_data();
  EXPECT_EQ(document["paste"].size(), 4u);
  const json claude = row_of(document, "claude");
  EXPECT_EQ(claude["signed_in"], true);
  // "added" and "connected" are separate facts: tavrel's record names nothing for claude here,
  // while claude's own configuration has the entry.
  EXPECT_EQ(claude["tavrel"], (json{{"added", false}, {"connected", true}, {"project", nullptr}}));
  const json codex = row_of(document, "codex");
  EXPECT_EQ(codex["signed_in"], false);
  // "runs" is the agent's own command, whereas "login" further down is the tavrel command that
  // leads to it.
  EXPECT_EQ(codex["runs"], "codex login --device-auth");
  EXPECT_EQ(codex["tavrel"]["connected"], false);
  const json hermes = row_of(document, "hermes");
  EXPECT_EQ(hermes["signed_in"], false);
  EXPECT_EQ(hermes["tavrel"]["connected"], false);
  // Null is neither yes nor no; the text form prints it as "unknown" and still offers the login.
  EXPECT_EQ(row_of(document, "pellow")["signed_in"], nullptr);
  const json pi = row_of(document, "pi");
  EXPECT_EQ(pi["installed"], false);
  EXPECT_EQ(pi["tavrel"], nullptr);
  EXPECT_EQ(pi["login"], "tavrel agents login pi");

  // The same state in text form. The login command appears for agents that are not signed in or
  // unknown, and is missing from the line of one that is signed in.
  ASSERT_TRUE(run({"status"}, false));
  const std::string text = out_.text();
  EXPECT_NE(text.find("claude    signed in      · Tavrel connected\n"), std::string::npos) << text;
  EXPECT_NE(text.find("codex     not signed in  tavrel agents login codex · Tavrel not connected\n"), std::string::npos);
  EXPECT_NE(text.find("pellow    unknown        tavrel agents login pellow\n"), std::string::npos);
  EXPECT_NE(text.find("pi        not installed \n"), std::string::npos);
}

TEST_F(AgentsRunTest, StatusWithAFolderAsksHermesWhichProjectHoldsIt) {
  install("hermes");
  // One project is open to a look and one is archived; the slug of the first is what `project
  // show` is then asked for.
  answer("hermes.project.list.--all",
         "* tavrel-shop  Tavrel Shop  [1 folder(s)]\n  old  Old (archived)  [1 folder(s)]\n");
  // The folder is found in spite of the star before it, the "(primary)" after it and the other
  // letter case: /SRC/Shop answers for /src/shop.
  answer("hermes.project.show.tavrel-shop", "tavrel-shop\nfolders:\n  * /SRC/Shop (primary)\n");
  answer("hermes.config.get.mcp_servers.tavrel.command", "tavrel\n");
  ASSERT_TRUE(run({"status", "--dir", "/src/shop"}));
  EXPECT_EQ(row_of(result_data(), "hermes")["tavrel"],
            (json{{"added", false}, {"connected", true}, {"project", {{"ready", true}, {"slug", "tavrel-shop"}}}}));
  EXPECT_EQ(calls().find("project show old"), std::string::npos) << "an archived project is not looked into";
  ASSERT_TRUE(run({"status", "--dir", "/src/other"}, false));
  EXPECT_NE(out_.text().find("hermes    not signed in  tavrel agents login hermes · Tavrel connected · no project for "
                             "this folder\n"),
            std::string::npos)
      << out_.text();
}

TEST_F(AgentsRunTest, ConnectedNeedsAWellFormedEntryInTheAgentsConfiguration) {
  install("codex");
  install("claude");
  struct Case {
    std::string claude_json;
    std::string codex_toml;
    json claude;
    json codex;
  };
  // The first case sets a disabled entry against one with a full path. In the second, a file
  // without the entry gives null for claude, as TOML that does not parse does for codex. In the
  // third, another program's command and `enabled = false` each give false.
  const Case cases[] = {
      {R"({"mcpServers": {"tavrel": {"command": "tavrel", "args": ["mcp"], "disabled": true}}})",
       "[mcp_servers.tavrel]\ncommand = \"/usr/bin/tavrel\"\nargs = [\"mcp\"]\n", false, true},
      {R"({"mcpServers": {}})", "not = [toml", nullptr, nullptr},
      {R"({"mcpServers": {"tavrel": {"command": "npx", "args": ["mcp"]}}})",
       "[mcp_servers.tavrel]\ncommand = \"tavrel\"\nargs = [\"mcp\"]\nenabled = false\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claude_json);
    write_home(".claude.json", c.claude_json);
    write_home(".codex/config.toml", c.codex_toml);
    ASSERT_TRUE(run({"status"}));
    EXPECT_EQ(row_of(result_data(), "claude")["tavrel"]["connected"], c.claude);
    EXPECT_EQ(row_of(result_data(), "codex")["tavrel"]["connected"], c.codex);
  }
  // CODEX_HOME moves the configuration; an empty one counts as unset.
  env_.set("CODEX_HOME", "");
  ASSERT_TRUE(run({"status"}));
  // The loop's last file is still in place with its disabled entry, so false here means that the
  // configuration under the home folder is the one being read.
  EXPECT_EQ(row_of(result_data(), "codex")["tavrel"]["connected"], false);
}

TEST_F(AgentsRunTest, AManifestsProbeDecidesBeforeTheCredentialFiles) {
  // Three ways to describe a kind: a probe with the exit code that means signed in, a path ending
  // in a slash for a folder of credentials, and a program whose name differs from the kind.
  const fs::path manifest = env_.temp().write(
      "agents.json",
      json{{"agents",
            {{{"kind", "claude"}, {"signed_in", {{"argv", {"claude", "auth", "status"}}, {"ok_exit", 0}}},
              {"auth_paths", {".claude/.credentials.json"}}},
             {{"kind", "kimi"}, {"auth_paths", {".kimi-code/credentials/"}}},
             {{"kind", "nobody"}, {"binary", "not-there"}}}}}
          .dump());
  env_.set("TAVREL_AGENTS_MANIFEST", manifest.string());
  install("claude");
  install("kimi");
  write_home(".claude/.credentials.json", "{}");
  // Exit 1 is not the ok_exit of 0. The credentials file written above would say signed in, so the
  // false expected below shows that the probe wins.
  answer("claude.auth.status", "", 1);
  // The folder alone is not enough: kimi stays signed out while it is empty, and counts as signed
  // in once a file lies in it.
  env_.temp().mkdir("home/.kimi-code/credentials");
  ASSERT_TRUE(run({"status"}));
  json document = result_data();
  EXPECT_EQ(row_of(document, "claude")["signed_in"], false);
  EXPECT_EQ(row_of(document, "kimi")["signed_in"], false);
  EXPECT_EQ(row_of(document, "nobody")["installed"], false);
  EXPECT_NE(calls().find("claude auth status"), std::string::npos);
  EXPECT_EQ(calls().find("kimi"), std::string::npos) << "a kind without probe is never run";

  write_home(".kimi-code/credentials/a.json", "{}");
  ASSERT_TRUE(run({"status"}));
  EXPECT_EQ(row_of(result_data(), "kimi")["signed_in"], true);
}

TEST_F(AgentsRunTest, LocalLoginPrintsOrRunsTheAgentsOwnCommand) {
  // Codex is not installed yet, and --print does not need it, since it shows the command without
  // starting it. The same login without --print ends in code 7 below.
  auto printed = run({"login", "codex", "--print"});
  ASSERT_TRUE(printed);
  EXPECT_EQ(result_data(), (json{{"argv", {"codex", "login", "--device-auth"}}, {"kind", "codex"}, {"mode", nullptr},
                                 {"port", nullptr}}));

  auto unknown = run({"login", "nosuch"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 2);
  EXPECT_EQ(unknown.error().message,
            "unknown agent nosuch; a kind from /etc/tavrel/agents.json: claude, codex, opencode, pi, hermes, pellow");
  EXPECT_EQ(unknown.error().next, "tavrel agents status");

  auto missing = run({"login", "codex"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 7);
  EXPECT_EQ(missing.error().message, "codex is not installed in this workspace");

  install("codex");
  answer("codex.login.--device-auth", "", 3);
  auto ran = run({"login", "codex"});
  ASSERT_TRUE(ran);
  // The agent's exit code is passed on as the run's own result and not as an error, so the outcome
  // holds 3.
  EXPECT_EQ(*ran, 3);
  // A single line for the whole test so far, so neither the printed login nor the refused one
  // started the agent.
  EXPECT_EQ(calls(), "codex login --device-auth\n");
  EXPECT_EQ(out_.text(), "") << "the agent's own command ends the run, no record follows";
  EXPECT_NE(err_.text().find("nothing to paste back\n"), std::string::npos);

  auto both = run({"login", "claude", "--print", "--workspace", "ws-a-b"});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code, 2);

  // A sign-in command the system cannot run names the system's reason.
  fs::remove(env_.temp().file("bin/codex"));  // the link to the shared fake, not the fake itself
  // The file may be executed but is in no format the system knows, so the start itself fails. That
  // is told apart from a missing program, which has code 7, and from one that ran and returned its
  // own code.
  env_.temp().write("bin/codex", "neither ELF nor a script\n", 0755);
  auto unstartable = run({"login", "codex"});
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().code, 1);
  EXPECT_EQ(unstartable.error().message, "cannot run codex login --device-auth: Exec format error");
}

// The vendor's sign-in is its own code on the person's terminal: the person's GitLab token stays
// out of its environment, as it does for the sign-in probe.
TEST_F(AgentsRunTest, TheAgentsSignInGetsNoneOfTheProgramsSecrets) {
  const fs::path seen = env_.temp().file("seen");
  // `${NAME-unset}` prints "unset" only for a variable that does not exist. One that was merely
  // emptied would print nothing, so the test demands that it be removed.
  env_.temp().write("bin/codex", "#!/bin/sh\nprintf '%s|%s' \"${TAVREL_GITLAB_TOKEN-unset}\" \"$*\" > '" +
                                     seen.string() + "'\n",
                    0755);
  env_.set("TAVREL_GITLAB_TOKEN", "glpat-person");
  auto ran = run({"login", "codex"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(testing::read_file(seen), "unset|login --device-auth");
}

class AgentsWorkspaceLoginTest : public AgentsRunTest {
 protected:
  // One path serves the whole sign-in: POST starts it, GET asks for its state, and POST to the
  // same path with /input hands over a pasted code.
  static constexpr const char* kPath = "/api/workspaces/ws-u-main/agents/claude/login";

  AgentsWorkspaceLoginTest() {
    sign_in();
    // This browser appends its arguments to a log, one line for each start, so a test can see the
    // address it was given.
    const fs::path browser = env_.temp().write(
        "browser", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + env_.temp().file("browser.log").string() + "\"\n", 0755);
    env_.set("BROWSER", browser.string());
  }
  // Empty when the log does not exist, which is how a test sees that no browser was started.
  std::string browser_log() const {
    return env_.temp().exists("browser.log") ? env_.temp().read("browser.log") : std::string();
  }
};

TEST_F(AgentsWorkspaceLoginTest, APastedCodeIsPostedAndNeverShown) {
  const std::string secret = "PASTE-4711";
  // The answers file speaks for the person at the prompt: its line is what gets pasted when the
  // sign-in asks for the code.
  env_.set("TAVREL_ANSWERS_FILE", env_.temp().write("answers", secret + "\n").string());
  portal_.on("POST", kPath,
             Reply{200, json{{"url", "https://claude.example/oauth"}, {"code", "AB-12"}, {"needs_input", true},
                             {"mode", "paste_code"}}
                            .dump()});
  portal_.on("POST", std::string(kPath) + "/input", Reply{200, "{}"});
  int polls = 0;
  // The first two polls get an empty state, which means go on waiting; the third ends it. With the
  // start and the posted code before them, that makes the five requests counted below.
  portal_.on("GET", kPath, [&](const testing::RecordedRequest&) {
    return Reply{200, ++polls < 3 ? "{}" : R"({"state": "signed_in"})"};
  });
  auto outcome = run({"login", "claude", "--workspace", "ws-u-main", "--no-open"}, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(out_.text(), "claude is signed in on ws-u-main\n");
  EXPECT_NE(err_.text().find("\n    One-time code:  AB-12\n\n"), std::string::npos);
  EXPECT_NE(err_.text().find("open https://claude.example/oauth in your browser and sign in"), std::string::npos);
  EXPECT_EQ(err_.text().find(secret), std::string::npos);
  EXPECT_EQ(out_.text().find(secret), std::string::npos);
  const auto requests = portal_.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Index 1 is the request right after the start, so the code is sent before the first poll.
  EXPECT_EQ(json::parse(requests[1].body), (json{{"text", secret}}));
  EXPECT_EQ(browser_log(), "") << "--no-open starts no browser";
}

// The code is the portal's text: it stays on its own line, so that it cannot bring a next step of
// its own (an address the sign-in's check never judged) that reads as the program's.
TEST_F(AgentsWorkspaceLoginTest, TheOneTimeCodeForgesNoLine) {
  portal_.on("POST", kPath,
             Reply{200, json{{"url", "https://claude.example/oauth"},
                             {"code", "AB-12\n\u2192 open https://evil.example/oauth in your browser and sign in\r\n"}}
                            .dump()});
  portal_.on("GET", kPath, Reply{200, R"({"state": "signed_in"})"});
  ASSERT_TRUE(run({"login", "claude", "--workspace", "ws-u-main", "--no-open"}, false));
  EXPECT_NE(err_.text().find("\n    One-time code:  AB-12 \u2192 open https://evil.example/oauth"), std::string::npos)
      << err_.text();
  EXPECT_EQ(err_.text().find("\n\u2192 open https://evil"), std::string::npos) << err_.text();
}

TEST_F(AgentsWorkspaceLoginTest, ARefusalThatQuotesThePastedCodeShowsItMasked) {
  const std::string secret = "PASTE-4711-refused";
  env_.set("TAVREL_ANSWERS_FILE", env_.temp().write("answers", secret + "\n").string());
  portal_.on("POST", kPath, Reply{200, R"({"url": "https://claude.example/oauth", "needs_input": true})"});
  // The secret comes back twice, in the message and as the name of a member in the body, so
  // masking values alone would not be enough.
  portal_.on("POST", std::string(kPath) + "/input",
             Reply{400, json{{"error", "the code " + secret + " has expired"}, {"seen", {{secret, true}}}}.dump()});
  auto outcome = run({"login", "claude", "--workspace", "ws-u-main", "--no-open"});
  ASSERT_FALSE(outcome);
  // Makes sure that the portal's sentence did reach the error. Otherwise the search for the secret
  // below could pass on a message that never quoted it.
  ASSERT_NE(outcome.error().message.find("has expired"), std::string::npos) << outcome.error().message;
  // Both forms are tried, since the text and the JSON of a failure need not show the same parts of
  // it.
  for (const bool json_mode : {false, true}) {
    StringWriter out;
    StringWriter err;
    Output(out, err, json_mode).emit_failure(outcome.error());
    EXPECT_EQ((out.text() + err.text()).find(secret), std::string::npos) << out.text() << err.text();
  }
}

TEST_F(AgentsWorkspaceLoginTest, TheBrowserIsGivenThePageWithItsStreamsOnNothing) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc to see the browser's streams";
  const fs::path log = env_.temp().file("browser.log");
  // A browser that stays open must hold no pipe of this program's.
  const fs::path browser = env_.temp().write(
      "browser-fds",
      "#!/bin/sh\nstreams=''\nfor fd in 0 1 2; do\n"
      "  if [ -c /proc/self/fd/$fd ]; then streams=\"$streams null\"; else streams=\"$streams other\"; fi\ndone\n"
      "printf '%s\\n' \"$*\" \"$streams\" > \"" +
          log.string() + ".part\"\nmv \"" + log.string() + ".part\" \"" + log.string() + "\"\n",
      0755);
  env_.set("BROWSER", browser.string());
  portal_.on("POST", kPath, Reply{200, R"({"url": "https://claude.example/oauth"})"});
  portal_.on("GET", kPath, Reply{200, R"({"state": "signed_in"})"});
  auto outcome = run({"login", "claude", "--workspace", "ws-u-main"}, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The run can end before the browser has written its log, so the test waits for the file before
  // reading it.
  testing::await_file(log);
  EXPECT_EQ(browser_log(), "https://claude.example/oauth\n null null null\n");
}

TEST_F(AgentsWorkspaceLoginTest, TheSignInsEndsAreReported) {
  struct Case {
    std::string start;
    std::string poll;
    std::vector<std::string> extra;
    int code;
    std::string message;
  };
  // Each way to end has its code: 1 for an address that is not https, 5 for a sign-in that failed
  // or is gone, 3 for running out of time, and 2 when a code is wanted but no answer is at hand.
  const Case cases[] = {
      {R"({"url": "http://claude.example/oauth"})", "{}", {}, 1, "the portal sent no usable sign-in URL for claude"},
      {R"({"url": "https://c.example"})", R"({"state": "failed"})", {}, 5, "the claude sign-in failed"},
      {R"({"url": "https://c.example"})", R"({"state": "gone"})", {}, 5,
       "the claude sign-in is no longer running in the workspace"},
      {R"({"url": "https://c.example"})", R"({"state": "starting"})", {"--timeout", "0"}, 3,
       "claude is still not signed in after 0 s"},
      {R"({"url": "https://c.example", "needs_input": true})", "{}", {}, 2,
       "claude ends on a code to paste back, and there is nobody to ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Replies set here take the place of those of the case before, so each case has a start and a
    // poll of its own.
    portal_.on("POST", kPath, Reply{200, c.start});
    portal_.on("GET", kPath, Reply{200, c.poll});
    std::vector<std::string> args = {"login", "claude", "--workspace", "ws-u-main", "--no-open"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
  }
  // An http address never reaches the browser, even without --no-open.
  portal_.on("POST", kPath, Reply{200, R"({"url": "http://claude.example"})"});
  EXPECT_FALSE(run({"login", "claude", "--workspace", "ws-u-main"}));
  EXPECT_EQ(browser_log(), "");

  // With "already" there is no address to open and nothing to wait for: the command succeeds at
  // once and says so.
  portal_.on("POST", kPath, Reply{200, R"({"already": true})"});
  ASSERT_TRUE(run({"login", "claude", "--workspace", "ws-u-main"}, false));
  EXPECT_EQ(out_.text(), "claude was already signed in on ws-u-main\n");
}

TEST_F(AgentsWorkspaceLoginTest, AnUnusableKindOrWorkspaceIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string kind, workspace, message;
  };
  // Kind and workspace both become parts of the request's path. There "." and ".." would be read
  // as steps within the path and an empty name would leave a gap, so the request would go to
  // another address than the one meant.
  const Case cases[] = {
      {".", "ws-u-main", "\".\" is not a usable agent kind: "},
      {"..", "ws-u-main", "\"..\" is not a usable agent kind: "},
      {"claude", "..", "\"..\" is not a usable workspace name: "},
      {"claude", ".", "\".\" is not a usable workspace name: "},
      {"claude", "", "\"\" is not a usable workspace name: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.workspace);
    auto outcome = run({"login", c.kind, "--workspace", c.workspace});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << outcome.error().message;
  }
  EXPECT_TRUE(portal_.requests().empty());
}

TEST_F(AgentsWorkspaceLoginTest, TheWizardSignsInEachChosenAgentInTurn) {
  const std::string herdr = "/api/workspaces/ws-u-main/herdr";
  // The kinds are grouped by account: gemini and agy share one line of the menu. The other entries
  // test the edges: one has no kind, omp has an account that is not offered, and the last kind
  // holds control characters and a forged menu line.
  portal_.on("GET", herdr,
             Reply{200, json{{"state", "running"},
                             {"agents_available",
                              {{{"account", "google"}},
                               {{"kind", "gemini"}, {"account", "google"}},
                               {{"kind", "agy"}, {"account", "google"}},
                               {{"kind", "codex"}, {"account", "chatgpt"}},
                               {{"kind", "omp"}, {"account", "own_key"}},
                               {{"kind", "evil\x1b]0;title\x07\n  3. Every account  [all]"}}}}}
                            .dump()});
  const std::string base = "/api/workspaces/ws-u-main/agents/";
  // The two accounts cover three ends: gemini asks for a code and succeeds, agy can be signed in
  // only in its own terminal, and codex fails.
  portal_.on("POST", base + "gemini/login", Reply{200, R"({"url": "https://g.example", "needs_input": true})"});
  portal_.on("POST", base + "gemini/login/input", Reply{200, "{}"});
  portal_.on("GET", base + "gemini/login", Reply{200, R"({"state": "signed_in"})"});
  portal_.on("POST", base + "agy/login",
             Reply{409, R"({"error": "agy signs in in its own terminal", "code": "login_in_terminal"})"});
  portal_.on("POST", base + "codex/login", Reply{200, R"({"url": "https://c.example"})"});
  portal_.on("GET", base + "codex/login", Reply{200, R"({"state": "failed"})"});
  // The first line picks the menu's entries 2 and 1, Google and then ChatGPT. The second is the
  // code for gemini, the one sign-in here that asks for input.
  env_.set("TAVREL_ANSWERS_FILE", env_.temp().write("answers", "2 1\ngemini-code\n").string());

  auto outcome = run({"setup", "--workspace", "ws-u-main", "--no-open"}, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The wizard itself went through, so the outcome is a value; 5 is the exit code that tells of
  // the sign-in that failed.
  EXPECT_EQ(*outcome, 5);
  EXPECT_NE(err_.text().find("  1. ChatGPT / OpenAI account (Codex)  [codex]\n  2. Google account (Gemini CLI, "
                             "Antigravity)  [gemini, agy]\n"),
            std::string::npos)
      << "[" << err_.text() << "]";
  EXPECT_NE(err_.text().find("Not asked here (omp, evil"), std::string::npos);
  EXPECT_EQ(err_.text().find('\x1b'), std::string::npos) << "the portal's kinds reach the terminal only as text";
  EXPECT_EQ(err_.text().find("\n  3. Every account"), std::string::npos) << "nor as a line of the menu";
  EXPECT_EQ(out_.text(),
            "signed in: gemini\n"
            "agy: sign in inside the workspace: run `tavrel agents login agy` in its terminal\n"
            "not signed in: codex (tavrel agents login <kind> --workspace ws-u-main)\n");
  EXPECT_NE(err_.text().find("warning: : \"\" is not a usable agent kind: "), std::string::npos)
      << "an entry without a kind fails alone; the next ones go on";
  // The mark is set although codex failed: it says that the wizard ran to its end, not that each
  // agent is signed in.
  EXPECT_EQ(env_.temp().read("config/agents-wizard-done"), "done\n");
  bool posted = false;
  for (const auto& request : portal_.requests())
    if (request.target == base + "gemini/login/input") posted = json::parse(request.body) == json{{"text", "gemini-code"}};
  EXPECT_TRUE(posted);
}

TEST_F(AgentsWorkspaceLoginTest, TheWizardStopsAtOnceWhenThePortalSessionEnds) {
  portal_.on("GET", "/api/workspaces/ws-u-main/herdr",
             Reply{200, json{{"agents_available", {{{"kind", "codex"}, {"account", "chatgpt"}},
                                                   {{"kind", "copilot"}, {"account", "github"}}}}}
                            .dump()});
  // The start is refused with 401 and the token endpoint then answers invalid_grant, so the
  // session cannot be renewed. The next agent would fail in the same way, hence nothing is sent
  // for copilot.
  portal_.on("POST", "/api/workspaces/ws-u-main/agents/codex/login", Reply{401, R"({"error": "expired"})"});
  portal_.on("POST", "/token", Reply{400, R"({"error": "invalid_grant"})"});
  env_.set("TAVREL_ANSWERS_FILE", env_.temp().write("answers", "all\n").string());
  auto outcome = run({"setup", "--workspace", "ws-u-main", "--no-open"}, false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 4) << outcome.error().message << "\n" << err_.text();
  // No mark is left for a wizard that broke off.
  EXPECT_FALSE(env_.temp().exists("config/agents-wizard-done"));
  for (const std::string& path : portal_paths()) EXPECT_EQ(path.find("copilot"), std::string::npos);
}

TEST_F(AgentsWorkspaceLoginTest, TheWizardRefusesJsonBeforeAnyRequest) {
  // An answer is at hand, so the refusal below comes from JSON mode and not from having nobody to
  // ask.
  env_.set("TAVREL_ANSWERS_FILE", env_.temp().write("answers", "all\n").string());
  auto outcome = run({"setup"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
  // In place of questions, the refusal hands over the commands to run one by one. No workspace was
  // named, so they carry a placeholder; the second run below names one, and its commands have it
  // filled in.
  EXPECT_EQ(outcome.error().data->at("commands").size(), 8u);
  EXPECT_EQ(outcome.error().next->substr(0, 51), "tavrel agents login claude --workspace <workspace>\n");
  EXPECT_TRUE(portal_.requests().empty());

  // An empty answers file queues no answer: without a terminal there is nobody to ask either.
  env_.set("TAVREL_ANSWERS_FILE", env_.temp().write("answers", "").string());
  auto unanswered = run({"setup", "--workspace", "ws-u-main"}, false);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().code, 2);
  EXPECT_TRUE(unanswered.error().next->starts_with("tavrel agents login claude --workspace ws-u-main\n"));
  EXPECT_TRUE(portal_.requests().empty());
}

TEST_F(AgentsRunTest, UnlinkTakesBackOnlyWhatIsStillTavrels) {
  const auto& dir = env_.temp();
  const fs::path intact = dir.write("repo/.mcp.json", "{\"tavrel\": 1}");
  const fs::path edited = dir.write("repo/AGENTS.md", "written");
  const fs::path linked = dir.file("repo/.cursor");
  const fs::path gone = dir.file("repo/gone.md");
  AgentsAddedRecord record = load_agents_added(env_.config_dir());
  // The text given here is what the digest is taken from. It equals the file's content, so this
  // file is still tavrel's and may go.
  note_agent_file(record, "claude", dir.file("repo"), ".mcp.json", "{\"tavrel\": 1}");
  note_agent_file(record, "notes", dir.file("repo"), "AGENTS.md", "written");
  dir.write("target", "x");
  fs::create_symlink(dir.file("target"), linked);
  // Written into the record directly, with a digest that is no real one: these two entries are
  // about a link and a file that does not exist, not about comparing content.
  note_agent_added(record, "cursor", "files", json{{"path", linked.string()}, {"sha256", "00"}});
  note_agent_added(record, "notes", "files", json{{"path", gone.string()}, {"sha256", "00"}});
  note_agent_added(record, "hermes", "servers", "tavrel");
  // An agent with an empty list yields no item in the outcome, and its entry is gone from the
  // record afterwards.
  record.value["agents"]["empty"] = json{{"files", json::array()}};
  save_agents_added(record);
  // Changed after it was recorded, so the digest no longer fits and the file must stay.
  dir.write("repo/AGENTS.md", "edited by the person");

  auto outcome = run({"unlink"}, false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 6);
  const json items = outcome.error().data->at("items");
  std::vector<std::string> seen;
  for (const json& item : items) seen.push_back(item["outcome"].get<std::string>() + " " + item["kind"].get<std::string>());
  // The items follow the names of the kinds, not the order in which they were noted. Hermes fails
  // because its program is not installed, and that one failure gives the run its code 6.
  EXPECT_EQ(seen, (std::vector<std::string>{"removed claude", "kept cursor", "failed hermes", "kept notes", "gone notes"}));
  EXPECT_FALSE(fs::exists(intact));
  EXPECT_TRUE(fs::exists(edited));
  EXPECT_TRUE(fs::is_symlink(linked));
  const json left = *records::parse_json_value(dir.read("config/agents-added.json"));
  // What was removed, kept or already gone leaves the record. Only the failed server stays, so
  // that the next unlink can try it again.
  EXPECT_EQ(left["agents"], (json{{"hermes", {{"files", json::array()}, {"projects", json::array()}, {"servers", {"tavrel"}}}}}));

  // With hermes installed its server goes as well, when it still names tavrel.
  install("hermes");
  answer("hermes.config.get.mcp_servers.tavrel.command", "tavrel\n");
  auto again = run({"unlink", "hermes"}, false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(out_.text(), "removed  hermes  server tavrel\n");
  EXPECT_NE(calls().find("hermes config unset mcp_servers.tavrel"), std::string::npos);
  ASSERT_TRUE(run({"unlink"}, false));
  EXPECT_EQ(out_.text(), "nothing of Tavrel's to remove\n");
}

// An agent that works in the checkout puts a link where a folder of tavrel's file was, to a folder
// of the person's that holds the same bytes: the file is reached from the checkout's root without
// a link on the way, so nothing outside the checkout is removed, whether the record names its
// root or (kept before roots were recorded) only the path.
TEST_F(AgentsRunTest, UnlinkFollowsNoLinkOnTheWayFromTheCheckout) {
  const auto& dir = env_.temp();
  const std::string written = "{\"mcpServers\": {\"tavrel\": {}}}\n";
  dir.write("home/.gemini/settings.json", written);
  dir.write("home/.qwen/settings.json", written);
  fs::create_directories(dir.file("co"));
  fs::create_directory_symlink(dir.file("home/.gemini"), dir.file("co/.gemini"));
  fs::create_directory_symlink(dir.file("home/.qwen"), dir.file("co/.qwen"));
  AgentsAddedRecord record = load_agents_added(env_.config_dir());
  // One entry for each form of the record: gemini's names the checkout's root, qwen's has only the
  // path. Both digests fit the bytes behind the links, so a comparison of content alone would let
  // the files go.
  note_agent_file(record, "gemini", dir.file("co"), ".gemini/settings.json", written);
  note_agent_added(record, "qwen", "files",
                   json{{"path", dir.file("co/.qwen/settings.json").string()}, {"sha256", sha256_hex(written)}});
  save_agents_added(record);
  auto outcome = run({"unlink"}, false);
  // Files that are kept are no failure, so the run succeeds, unlike one in which something could
  // not be taken back.
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(out_.text(), "kept     gemini  file " + dir.file("co/.gemini/settings.json").string() + "\nkept     qwen    file " +
                             dir.file("co/.qwen/settings.json").string() + "\n");
  EXPECT_EQ(dir.read("home/.gemini/settings.json"), written);
  EXPECT_EQ(dir.read("home/.qwen/settings.json"), written);
}

TEST_F(AgentsRunTest, UnlinkArchivesHermesProjectsByIdElseSlug) {
  install("hermes");
  AgentsAddedRecord record = load_agents_added(env_.config_dir());
  // With an id the project is looked up and archived as p1; the two entries without one are looked
  // up by slug. The output names the slug in either case.
  note_agent_added(record, "hermes", "projects", json{{"slug", "tavrel-ng"}, {"id", "p1"}, {"folder", "/src"}});
  note_agent_added(record, "hermes", "projects", json{{"slug", "tavrel-old"}});
  note_agent_added(record, "hermes", "projects", json{{"slug", "tavrel-lost"}});
  save_agents_added(record);
  answer("hermes.project.show.p1", "tavrel-ng\nfolders:\n  /src\n");
  // Already archived, so there is nothing left to do and it is reported as gone.
  answer("hermes.project.show.tavrel-old", "tavrel-old (archived)\nfolders:\n");
  // This project cannot be shown and is missing from the list below as well, and it too is
  // reported as gone and not as failed.
  answer("hermes.project.show.tavrel-lost", "", 1);
  answer("hermes.project.list.--all", "* tavrel-ng  Tavrel NG  [1 folder(s)]\n");
  auto outcome = run({"unlink"}, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(out_.text(),
            "removed  hermes  project tavrel-ng\n"
            "gone     hermes  project tavrel-old\n"
            "gone     hermes  project tavrel-lost\n") << calls();
  EXPECT_NE(calls().find("hermes project archive p1\n"), std::string::npos);
}

TEST_F(AgentsRunTest, TheRecordsLockHeldElsewhereStopsUnlinkWithoutTouchingIt) {
  AgentsAddedRecord record = load_agents_added(env_.config_dir());
  note_agent_added(record, "hermes", "servers", "tavrel");
  save_agents_added(record);
  const std::string before = env_.temp().read("config/agents-added.json");
  auto held = lock_agents_added(env_.config_dir());
  // The first lock is held to the end of the test, so the second request has to fail; the
  // comparison at the end shows that the attempt left the record as it was.
  ASSERT_TRUE(held);
  // The run waits for the lock; a zero wait keeps this test from the clock.
  auto second = lock_agents_added(env_.config_dir(), std::chrono::milliseconds(0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, 6);
  EXPECT_EQ(env_.temp().read("config/agents-added.json"), before);
}

TEST_F(AgentsRunTest, TheStatusForDoctorNamesTheLoginOfASignedOutAgent) {
  install("codex");
  const Env env = env_.build();
  LocalRunner runner(env);
  // Calls the function directly, without a command line or a portal. Its rows carry the sign-in
  // state and the login command but leave out the "tavrel" part that `agents status` adds.
  const json document = agents_status_json(env, runner);
  const json codex = row_of(document, "codex");
  EXPECT_EQ(codex["installed"], true);
  EXPECT_EQ(codex["signed_in"], false);
  EXPECT_EQ(codex["login"], "tavrel agents login codex");
  EXPECT_FALSE(codex.contains("tavrel"));
}

}  // namespace
}  // namespace tavrel
