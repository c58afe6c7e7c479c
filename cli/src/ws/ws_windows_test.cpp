/*
 * Runs the `tavrel ws windows` subcommands in process against a fake portal and checks exit codes,
 * messages, printed text or JSON, and the requests that were sent. A test first prepares the
 * portal, either with a series of machine records through add_windows or with replies for one path
 * through server_.on, and then calls run. A false outcome means the command failed, and its error
 * holds code, message, next hint and data. The request list grows over the runs of a test, so
 * comparing its size before and after shows that a refused command sent nothing. Comparisons of
 * plain text pass false as run's second argument.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/src/base/text/base64.hpp"
#include "testing/ws_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeWorkspacePortal;
using testing::Reply;

constexpr const char* kId = "ws-u1-main";

// An OpenSSH Ed25519 user certificate line whose validity ends at `valid_before`.
std::string certificate_line(std::uint64_t valid_before) {
  // An SSH string: the length as four bytes, highest first, then the bytes themselves. "u1"
  // becomes 00 00 00 02 followed by the two letters.
  auto str = [](std::string_view s) {
    std::string out;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((s.size() >> shift) & 0xFF);
    return out + std::string(s);
  };
  // An SSH uint64: eight bytes, highest first.
  auto u64 = [](std::uint64_t v) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    return out;
  };
  // The order is that of the certificate format: type, nonce, public key, serial, the number 1 for
  // a user certificate, key id, principals, valid after, valid before. A reader has to step over
  // all earlier fields to reach the last one, so leaving one out would shift it. The four bytes
  // are given with their length because a zero byte would otherwise end the text. There is no
  // signature, so the line serves for reading the end of validity and not for logging in.
  std::string body = str("ssh-ed25519-cert-v01@openssh.com") + str("nonce") + str(std::string(32, 'k')) + u64(7) +
                     std::string("\0\0\0\1", 4) + str("key-id") + str("u1") + u64(0) + u64(valid_before) + str("ext");
  return "ssh-ed25519-cert-v01@openssh.com " + base64_encode(body) + " u1@ws\n";
}

class WsWindowsTest : public WsRunTest {
 protected:
  // Makes kId the workspace of commands that are run without --workspace.
  WsWindowsTest() { env_.set("TAVREL_WORKSPACE", kId); }
};

TEST_F(WsWindowsTest, StatusWhilePreparingIsRunAgainAndWaitFollowsIt) {
  json preparing = FakeWorkspacePortal::windows_record(kId, "preparing");
  preparing["environment"] = {{"progress", {{"percent", 40}, {"step", "sysprep"}}},
                              {"expires_at", clock_.unix_seconds() + 2 * 86400 + 3 * 3600 + 60}};
  json ready = FakeWorkspacePortal::windows_record(kId, "ready");
  ready["url"] = "https://win.lab";
  // The extra 60 seconds do not show in the expected text, which says 5h.
  ready["environment"] = {{"expires_at", clock_.unix_seconds() + 5 * 3600 + 60}, {"expiring", true}};
  ready["deploys"] = {{{"id", "d1"}, {"state", "installed"}, {"version", "1.2"}}};
  // The records are handed out in order: the first run uses one, and the waiting run gets the
  // second preparing record and then the ready one.
  portal_.add_windows(kId, {preparing, preparing, ready});

  auto outcome = run({"ws", "windows", "status"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 3);
  EXPECT_EQ(outcome.error().message, "ws-u1-main Windows machine is preparing");
  EXPECT_EQ(outcome.error().next, "tavrel ws windows status --wait --json");
  // The record must arrive unchanged as error data, so a caller can still read the progress from a
  // pending machine.
  EXPECT_EQ(outcome.error().data, preparing);

  ASSERT_EQ(run({"ws", "windows", "status", "--wait"}, false), 0);
  // One step line, because a single preparing answer comes before the ready one.
  EXPECT_EQ(err_.text(), "· ws-u1-main: preparing\n");
  EXPECT_EQ(out_.text(),
            "ws-u1-main Windows machine: ready\n"
            "  url   https://win.lab\n"
            "  expires in 5h: tavrel ws windows recreate\n"
            "  logs  tavrel ws windows logs\n"
            "  deploy d1 installed 1.2\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/workspaces/ws-u1-main/windows",
                                                  "GET /api/workspaces/ws-u1-main/windows",
                                                  "GET /api/workspaces/ws-u1-main/windows"}));
}

// The machine is queued at first, so writing `ssh win` has to wait for the poll that finds it
// ready.
TEST_F(WsWindowsTest, AttachWritesSshWinOnceTheMachineIsReady) {
  portal_.add_windows(kId, {FakeWorkspacePortal::windows_record(kId, "queued"),
                            FakeWorkspacePortal::windows_record(kId, "ready")});
  ASSERT_EQ(run({"--json", "ws", "windows", "attach", "--wait"}), 0);
  auto all = lines();
  // In JSON mode the action is a line of its own ahead of the result.
  EXPECT_EQ(all.front(), json({{"type", "action"}, {"message", "ws-u1-main: Windows machine attached"},
                               {"data", {{"workspace", kId}}}}));
  EXPECT_EQ(all.back().at("data").at("ssh").at("command"), "ssh win");
  // The second GET shows that the first one still found the machine queued. The POST to /ssh comes
  // last, after the ready record.
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/workspaces/ws-u1-main/windows",
                                                  "GET /api/workspaces/ws-u1-main/windows",
                                                  "GET /api/workspaces/ws-u1-main/windows",
                                                  "POST /api/workspaces/ws-u1-main/windows/ssh"}));
  // The body is that of the first request, the attach itself; no_wait is sent as false when the
  // flag is not given.
  EXPECT_EQ(json::parse(server_.requests().front().body), json({{"no_wait", false}}));
}

TEST_F(WsWindowsTest, DetachAndTouchShowTheMachineWhateverItsState) {
  portal_.add_windows(kId, {FakeWorkspacePortal::windows_record(kId, "queued")});
  // A queued machine would be exit 3 for status, but the detach has been carried out, so it is 0.
  // Both options are accepted together and both show up in the query checked below.
  ASSERT_EQ(run({"ws", "windows", "detach", "--now", "--grace-minutes", "30"}, false), 0);
  auto outcome = run({"ws", "windows", "touch", "--workspace", "ws-u1-other"}, false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "ws-u1-other has no Windows machine");
  ASSERT_EQ(run({"ws", "windows", "touch"}, false), 0);
  // One record although two runs succeeded: the text is that of the last run, while requests()
  // still begins with the detach.
  EXPECT_EQ(out_.text(), "ws-u1-main Windows machine: queued\n  logs  tavrel ws windows logs\n");
  EXPECT_EQ(requests().front(), "DELETE /api/workspaces/ws-u1-main/windows?now=true&grace_minutes=30");
}

TEST_F(WsWindowsTest, PsSendsTheScriptInTheBodyAndMapsItsStatus) {
  server_.on("POST", "/api/workspaces/ws-u1-main/windows/ps", Reply{200, R"({"code":0,"stdout":"Running\n","stderr":""})"});
  ASSERT_EQ(run({"ws", "windows", "ps", "--", "Get-Service", "-Name", "W3SVC"}, false), 0);
  EXPECT_EQ(out_.text(), "Running\n");
  // The three words after -- arrive as one script joined by spaces, with 60 seconds as the timeout
  // when none is given.
  EXPECT_EQ(json::parse(server_.requests().back().body), json({{"script", "Get-Service -Name W3SVC"}, {"timeout_seconds", 60}}));

  // The script comes from the reader passed to run, and its final line break has to reach the
  // portal untouched.
  ASSERT_EQ(run({"ws", "windows", "ps", "--file", "-", "--timeout", "5"}, false,
                [] { return std::expected<std::string, std::string>("Get-Date\n"); }),
            0);
  EXPECT_EQ(json::parse(server_.requests().back().body), json({{"script", "Get-Date\n"}, {"timeout_seconds", 5}}));

  struct Case {
    std::string answer;
    std::string message;
  };
  // In the first case an empty and a blank line are passed over and the carriage return is cut.
  // The second keeps the sign of a negative code. The last two have no integer code, as 0.0 is a
  // fraction, so they count as exit 1 even though there is output; with no stderr the message ends
  // after the colon.
  const Case cases[] = {
      {R"({"code":3,"stderr":"\n  \r\nAccess denied\r\nmore"})", "PowerShell exited 3: Access denied"},
      {R"({"code":-2,"stderr":""})", "PowerShell exited -2: "},
      {R"({"code":0.0,"stdout":"x"})", "PowerShell exited 1: "},
      {R"({"stdout":"x"})", "PowerShell exited 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    server_.on("POST", "/api/workspaces/ws-u1-main/windows/ps", Reply{200, c.answer});
    auto outcome = run({"ws", "windows", "ps", "--", "x"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, c.message);
  }

  // Taken before the two refused scripts, so the comparison at the end proves that neither was
  // sent.
  const std::size_t before = server_.requests().size();
  auto outcome = run({"ws", "windows", "ps", "--file", "-"}, true,
                     [] { return std::expected<std::string, std::string>("\n  \n"); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "no script");
  // The byte E9 followed by a line break is not valid UTF-8; it is how Latin-1 writes an accented
  // e.
  auto latin = run({"ws", "windows", "ps", "--file", "-"}, true,
                   [] { return std::expected<std::string, std::string>("Write-Host caf\xe9\n"); });
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().code, 2);
  EXPECT_EQ(latin.error().message, "standard input: not UTF-8 text");
  EXPECT_EQ(server_.requests().size(), before);
}

// A named script file that is no regular file, none at all or no UTF-8 text is refused naming
// the path as given and why, with no next hint, before anything waits on it or is sent.
TEST_F(WsWindowsTest, PsScriptFileThatCannotBeReadIsRefused) {
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. If
  // the kind of file were not checked first, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(env_.temp().file("f").c_str(), 0600), 0);
  env_.temp().mkdir("d");
  env_.temp().write("latin", "Write-Host caf\xe9\n");
  struct Case {
    std::string name;
    std::string why;
  };
  // The reason for the missing file is taken from strerror, so the test follows the platform's own
  // wording.
  const Case cases[] = {
      {"f", "a FIFO, not a regular file"},
      {"d", "a folder, not a regular file"},
      {"none", std::strerror(ENOENT)},
      {"latin", "not UTF-8 text"},
  };
  const std::size_t before = server_.requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = env_.temp().file(c.name).string();
    auto outcome = run({"ws", "windows", "ps", "--file", path});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, path + ": " + c.why);
    // A bad file gets no hint and no data, unlike a machine that is still preparing, which carries
    // both.
    EXPECT_FALSE(outcome.error().next);
    EXPECT_FALSE(outcome.error().data);
  }
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(WsWindowsTest, SshRenewReadsTheCertificateAndRenewsThroughThePortal) {
  const auto cert = env_.home() / ".ssh" / "tavrel" / "win-cert.pub";
  std::filesystem::create_directories(cert.parent_path());
  portal_.add_windows(kId, {FakeWorkspacePortal::windows_record(kId, "ready")});
  struct Case {
    std::optional<std::int64_t> ends_in;  // seconds from now; none: no file
    bool renewed;
  };
  // No window is given, so the default applies: 45 minutes left lies outside it, 30 and 20 inside.
  // Without a file there is no end to read, which also means a renewal.
  const Case cases[] = {{45 * 60, false}, {30 * 60, true}, {20 * 60, true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ends_in.value_or(-1));
    // Clears what the previous case wrote; otherwise the case without a file would find the
    // 20-minute certificate.
    std::filesystem::remove(cert);
    if (c.ends_in) env_.temp().write("home/.ssh/tavrel/win-cert.pub", certificate_line(clock_.unix_seconds() + *c.ends_in));
    const std::size_t before = server_.requests().size();
    ASSERT_EQ(run({"--json", "ws", "windows", "ssh-renew"}), 0);
    EXPECT_EQ(result().at("data").at("renewed"), c.renewed);
    // A certificate that is still valid must cost no request at all, and a renewal exactly one.
    EXPECT_EQ(server_.requests().size(), before + (c.renewed ? 1 : 0));
    if (!c.renewed) {
      EXPECT_EQ(result().at("data").at("expires_at"), clock_.unix_seconds() + *c.ends_in);
    }
  }
  EXPECT_EQ(requests().back(), "POST /api/workspaces/ws-u1-main/windows/ssh");

  // The quiet form that ssh runs prints nothing and never fails a connection, unless asked for JSON.
  server_.on("POST", "/api/workspaces/ws-u1-main/windows/ssh", Reply{503, R"({"error":"down"})"});
  // The last case left no certificate, so this run and the next are both due and meet the 503.
  // Here the failure is swallowed; with --json the same failure comes out as code 7.
  ASSERT_EQ(run({"ws", "windows", "ssh-renew", "--quiet"}, false), 0);
  EXPECT_EQ(out_.text() + err_.text(), "");
  auto outcome = run({"--json", "ws", "windows", "ssh-renew", "--quiet"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 7);
}

TEST_F(WsWindowsTest, DeployFollowsItsStepsUntilInstalled) {
  // Builds a deploy record with one running step and marks the others done, later ones included.
  // An empty name leaves no step running, as in the installed record.
  auto deploy = [](std::string state, std::string running) {
    json steps = json::array();
    for (const char* name : {"mr", "build", "install"}) {
      steps.push_back({{"name", name}, {"state", name == running ? "running" : "done"}, {"detail", ""}});
    }
    return json{{"id", "d-1"}, {"state", state}, {"version", "1.2.3"}, {"steps", steps}};
  };
  json started = deploy("building", "mr");
  started["ref"] = "main";
  started["pipeline"] = {{"id", 77}};
  server_.on("POST", "/api/workspaces/ws-u1-main/windows/deploys", Reply{201, started.dump()});
  std::vector<json> rounds = {deploy("building", "mr"), deploy("building", "build"), deploy("installing", "install"),
                              deploy("installed", "")};
  // The position is held through a shared pointer so that copies of the handler advance the same
  // counter.
  auto round = std::make_shared<std::size_t>(0);
  server_.on("GET", "/api/workspaces/ws-u1-main/windows/deploys/d-1", [rounds, round](const testing::RecordedRequest&) {
    // The index stops at the last record, so further polls would keep getting the installed one.
    return Reply{200, rounds[std::min((*round)++, rounds.size() - 1)].dump()};
  });
  ASSERT_EQ(run({"--json", "ws", "windows", "deploy", "app1", "--branch", "main", "--wait"}), 0);
  std::vector<std::string> messages;
  for (const auto& line : lines()) messages.push_back(line.value("message", ""));
  // The mr step appears once although both the answer to the POST and the first poll report it,
  // since an unchanged label is not repeated. The empty text at the end is the result line, which
  // has no message.
  EXPECT_EQ(messages, (std::vector<std::string>{"app1: build started (main, pipeline 77)",
                                                "d-1: mr (reading the merge request)",
                                                "d-1: build (ov:package:mr on the Windows runner)",
                                                "d-1: install (ov host install, then the check)", ""}));
  EXPECT_EQ(json::parse(server_.requests().front().body), json({{"app", "app1"}, {"branch", "main"}, {"mr", nullptr}}));

  // Without --wait a running deploy is "run it again".
  auto outcome = run({"ws", "windows", "deploy", "app1", "--mr", "42"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 3);
  EXPECT_EQ(outcome.error().next, "tavrel ws windows deploy-status d-1 --wait --json");

  // The record has neither error nor next, so the message and the hint below are the built-in
  // ones. The code not_implemented makes it 7 instead of 1.
  server_.on("GET", "/api/workspaces/ws-u1-main/windows/deploys/d-2",
             Reply{200, R"({"id":"d-2","state":"failed","code":"not_implemented"})"});
  outcome = run({"ws", "windows", "deploy-status", "d-2"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 7);
  EXPECT_EQ(outcome.error().message, "d-2: not_implemented: the deploy failed");
  EXPECT_EQ(outcome.error().next, "tavrel ws windows status --json");

  const std::size_t before = server_.requests().size();
  // The capital letter breaks the form of an id, so the command ends before a request is made.
  outcome = run({"ws", "windows", "deploy-status", "Deploy-1"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Deploy-1 is not a deploy id");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(WsWindowsTest, LogsChecksTheSourceAgainstTheMachine) {
  portal_.add_windows(kId, {FakeWorkspacePortal::windows_record(kId, "ready")});
  auto outcome = run({"ws", "windows", "logs", "--source", "x"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_EQ(outcome.error().message, R"(--source x: one of ["iis","eventlog"])");
  // The machine's record is read to learn its sources, and the log query is not sent.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/workspaces/ws-u1-main/windows"});

  outcome = run({"ws", "windows", "logs", "--workspace", "ws-u1-none"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
}

// The machine's log lines come from the lab's log query, under the environment the machine
// record names, with the source as the application filter.
TEST_F(WsWindowsTest, LogsQueryTheMachinesLogEnvironment) {
  portal_.add_windows(kId, {FakeWorkspacePortal::windows_record(kId, "ready")});
  // The reply lists the newest line first, and the expected output has the oldest first. It also
  // holds an info line although errors were asked for: both are printed, so choosing the level is
  // left to the server.
  server_.on("GET", "/api/observability/logs",
             Reply{200, R"({"lines":[{"_time":"t2","level":"error","application":"iis","_msg":"second"},)"
                        R"({"_time":"t1","level":"info","application":"iis","_msg":"first"}]})"});
  ASSERT_EQ(run({"ws", "windows", "logs", "--source", "iis", "--level", "error", "--grep", "a b", "--since", "2h",
                 "--limit", "5"},
                false),
            0);
  // The environment is win-ws-u1-main, taken from the machine's record and not from the workspace
  // id. The space in the search text is sent as %20.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET /api/workspaces/ws-u1-main/windows",
                            "GET /api/observability/logs?environment=win-ws-u1-main&application=iis&level=error&"
                            "contains=a%20b&since=2h&limit=5"}));
  EXPECT_EQ(out_.text(), "t1 info    iis first\nt2 error   iis second\n");
}

TEST_F(WsWindowsTest, TheWorkspaceIsResolvedBeforeAnyCall) {
  auto outcome = run({"ws", "windows", "status", "--workspace", "Main"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_EQ(outcome.error().message, R"("Main" is not a workspace id)");
  server_.on("GET", "/api/workspaces/windows/describe", Reply{200, R"({"operations":[{"cli":"tavrel ws windows status"},{}]})"});
  // With no workspace set, describe must still work, because its path names none.
  env_.unset("TAVREL_WORKSPACE");
  ASSERT_EQ(run({"ws", "windows", "describe"}, false), 0);
  // The second operation has no cli member and gives an empty line.
  EXPECT_EQ(out_.text(), "tavrel ws windows status\n\n");
  // A single request in total, so the refused status at the top sent none.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/workspaces/windows/describe"});
}

}  // namespace
}  // namespace tavrel
