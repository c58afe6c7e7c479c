// The workspace commands, `labs` and `machines` as a whole process against an HTTPS fake portal
// with a workspace state machine: the records passed through, the waiting, the exit codes and
// the refusals that send nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/fake_workspaces.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// The sign-in and the program's own clock both get this fixed time in Unix seconds, so a text
// counted from now, such as "expires in 3d 2h", comes out the same on each run.
constexpr std::uint64_t kNow = 1'800'000'000;

class WsE2eTest : public ::testing::Test {
 protected:
  // server_ needs ca_ and portal_ needs server_, and C++ builds members in the order of their
  // declaration, so the fields below must stay in this order.
  WsE2eTest() : server_(ca_), portal_(server_) {
    sign_in_for_test(env_.config_dir(), ca_, server_.url(), kNow);
    env_.set("TAVREL_POLL_SECONDS", "0").set("TAVREL_NOW_UNIX", std::to_string(kNow)).set("HOSTNAME", "laptop");
  }

  // The environment is built anew for each run, so a variable set in the middle of a test reaches
  // the next program started.
  ProgramResult run(const std::vector<std::string>& args) { return run_tavrel(args, env_.build()); }

  TestCa ca_;
  LoopbackServer server_;
  FakeWorkspacePortal portal_;
  EnvBuilder env_;
};

TEST_F(WsE2eTest, ListPassesTheAnswerThroughAndCreateWaitsUntilRunning) {
  // The fake portal turns the short name into the id: "main" becomes "ws-u1-main".
  portal_.add("main", "running");
  auto listed = run({"ws", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto lines = listed.json_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("data").at("workspaces").at(0), portal_.record("ws-u1-main"));
  EXPECT_EQ(lines[0].at("data").at("max_per_owner"), 3);

  // The new workspace is reported as creating first and as running afterwards, which gives
  // `--wait` one change of state to follow.
  portal_.create_goes_through({"creating", "running"});
  auto created = run({"ws", "create", "review", "--wait", "--json"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  lines = created.json_lines();
  // The action comes first, then the progress message, and the last line holds the final record;
  // the third line is only counted.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].at("type"), "action");
  EXPECT_EQ(lines[1].at("message"), "ws-u1-review: creating (pulling the image)");
  EXPECT_EQ(lines[3].at("data").at("state"), "running");

  // The workspace made by `create` is listed too, because the fake portal keeps its state between
  // runs.
  auto human = run({"ws", "list"});
  EXPECT_EQ(human.out,
            "ws-u1-main               running  standard  host1.lab\n"
            "ws-u1-review             running  standard  host1.lab\n");
}

TEST_F(WsE2eTest, TheDeadlineUndecodableAnswersAndBodyCodes) {
  // With creating as the one scripted state the workspace can't reach running, so the zero timeout
  // has to end the wait, with exit code 3 and the last state seen.
  portal_.create_goes_through({"creating"});
  auto late = run({"ws", "create", "main", "--wait", "--timeout", "0", "--json"});
  EXPECT_EQ(late.exit_code, 3);
  auto record = late.json_lines().back();
  EXPECT_EQ(record.at("next"), "tavrel ws describe ws-u1-main --json");
  EXPECT_EQ(record.at("data").at("state"), "creating");

  // An answer with nothing but an id can't be decoded as a workspace; that gives 7 and points to
  // an update.
  portal_.answer_with("ws-u1-main", json{{"id", "ws-u1-main"}});
  auto odd = run({"ws", "describe", "ws-u1-main", "--json"});
  EXPECT_EQ(odd.exit_code, 7);
  EXPECT_EQ(odd.json_lines().back().at("next"), "tavrel update");

  // An unfinished boot ends with 3, like the missed deadline above, and a feature the portal lacks
  // ends with 7, like the undecodable answer.
  portal_.answer_with("ws-u1-main", json{{"error", "still booting"}, {"code", "not_ready"}}, 409);
  EXPECT_EQ(run({"ws", "ssh", "ws-u1-main"}).exit_code, 3);
  portal_.answer_with("ws-u1-main", json{{"error", "later"}, {"code", "not_implemented"}}, 501);
  auto later = run({"ws", "describe", "ws-u1-main"});
  EXPECT_EQ(later.exit_code, 7);
  EXPECT_NE(later.err.find("error: later\n"), std::string::npos) << later.err;
}

TEST_F(WsE2eTest, RefusalsSendNothingAndRemovalIsAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The first three would remove or reset something and are refused with 5; the last three are
  // incomplete command lines and give 2, "web" for instance lacking the "lab/" part.
  const Case cases[] = {{{"ws", "worktree", "rm", "wt-1", "--workspace", "ws-u1-main"}, 5},
                        {{"ws", "credential", "rm", "--workspace", "ws-u1-main"}, 5},
                        {{"labs", "act", "reset"}, 5},
                        {{"ws"}, 2},
                        {{"ws", "ssh", "--exec"}, 2},
                        {{"machines", "apps", "web"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(run(c.args).exit_code, c.code);
  }
  // This has to come before the removal below, whose own request would be recorded as well.
  EXPECT_TRUE(server_.requests().empty());

  portal_.add("main", "running");
  auto removed = run({"ws", "rm", "main"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "ws-u1-main removed\n");
  // DELETE being the last request shows that nothing is polled after it.
  EXPECT_EQ(server_.requests().back().method, "DELETE");
}

TEST_F(WsE2eTest, TheWindowsMachineIsReachedThroughThePortalOnly) {
  // The commands below name no workspace, so they take it from this variable.
  env_.set("TAVREL_WORKSPACE", "ws-u1-main");
  json ready = FakeWorkspacePortal::windows_record("ws-u1-main", "ready");
  // Three days of 86400 seconds plus 7200 seconds is the "3d 2h" expected below.
  ready["environment"] = {{"expires_at", kNow + 3 * 86400 + 7200}};
  // The records are answered in turn: the first status run sees preparing, the second ready.
  portal_.add_windows("ws-u1-main", {FakeWorkspacePortal::windows_record("ws-u1-main", "preparing"), ready});
  auto preparing = run({"ws", "windows", "status"});
  EXPECT_EQ(preparing.exit_code, 3);
  EXPECT_NE(preparing.err.find("next: tavrel ws windows status --wait --json\n"), std::string::npos);
  auto shown = run({"ws", "windows", "status"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, "ws-u1-main Windows machine: ready\n  expires in 3d 2h\n  logs  tavrel ws windows logs\n");

  server_.on("POST", "/api/workspaces/ws-u1-main/windows/ps", Reply{200, R"({"code":0,"stdout":"ok\n"})"});
  auto ps = run({"ws", "windows", "ps", "--json", "--", "Get-Service", "W3SVC"});
  EXPECT_EQ(ps.exit_code, 0) << ps.err;
  // The words after `--` reach the portal joined by a space as one script.
  EXPECT_EQ(json::parse(server_.requests().back().body).at("script"), "Get-Service W3SVC");

  // No certificate yet: the renewal is due and goes through the portal.
  auto renewed = run({"ws", "windows", "ssh-renew", "--quiet"});
  EXPECT_EQ(renewed.exit_code, 0);
  EXPECT_EQ(renewed.out + renewed.err, "");
  // A quiet run prints nothing, so the request is what proves the renewal.
  EXPECT_EQ(server_.requests().back().target, "/api/workspaces/ws-u1-main/windows/ssh");
}

TEST_F(WsE2eTest, MachinesAppsRefresh) {
  server_.on("GET", "/api/machines/lab/web/apps", Reply{200, R"({"collected_at":"2024-05-01T10:00:00Z"})"});
  auto apps = run({"machines", "apps", "lab/web", "--refresh"});
  EXPECT_EQ(apps.exit_code, 0) << apps.err;
  EXPECT_EQ(server_.requests().back().target, "/api/machines/lab/web/apps?refresh=1");
  EXPECT_EQ(apps.lines.at(0), "lab/web (collected 2024-05-01T10:00:00Z)");
}

}  // namespace
}  // namespace tavrel::testing
