// The schedule, installers, recipes and apps commands as whole processes against the fake fleet
// portal on loopback HTTPS: one --json result per request command, the build watch's JSON lines
// with no result record, and a silent build stream ended by Ctrl-C with nothing of the run left.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

class InstallersE2eTest : public ::testing::Test {
 protected:
  InstallersE2eTest() : server_(ca_), portal_(server_) {
    sign_in_for_test(env_.config_dir(), ca_, server_.url(), static_cast<std::uint64_t>(std::time(nullptr)));
  }

  TestCa ca_;
  LoopbackServer server_;
  FakeFleetPortal portal_;
  EnvBuilder env_;
};

TEST_F(InstallersE2eTest, EachCommandAnswersOneJsonResult) {
  struct Case {
    std::vector<std::string> words;
    std::string method;
    std::string target;
  } cases[] = {
      {{"fleet", "calendar", "lab", "--from", "2026-12-01T00:00:00Z"}, "GET",
       "/api/fleet/environments/lab/calendar?from=2026-12-01T00%3A00%3A00Z"},
      {{"fleet", "freeze", "remove", "lab", "f 1"}, "DELETE", "/api/fleet/environments/lab/freezes/f%201"},
      {{"packages", "show", "a/b"}, "GET", "/api/installers/a%2Fb"},
      {{"recipes", "follow", "nginx", "7"}, "GET", "/api/recipes/nginx/versions/7"},
      {{"apps", "timeline", "lab", "h", "web", "--kind", "health,error"}, "GET",
       "/api/applications/servers/lab/h/apps/web/timeline?kind=health%2Cerror"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // A freeze's removal says which freeze it ended.
    portal_.answer(c.method, c.target, Reply{200, R"({"seen":true,"id":"f 1"})"});
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const ProgramResult result = run_tavrel(args, env_.build());
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto lines = result.json_lines();
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_EQ(lines[0]["type"], "result");
    EXPECT_EQ(lines[0]["data"], json::parse(R"({"seen":true,"id":"f 1"})"));
    EXPECT_EQ(portal_.fleet_calls().back().target, c.target);
  }
}

// A proposal is reported done only by an answer whose state says what the portal did: an empty
// 2xx answer is one failure record and exit 1, never a result of null.
TEST_F(InstallersE2eTest, AProposalIsDoneOnlyWhenItsAnswerSaysSo) {
  const std::string target = "/api/recipes/nginx/versions";
  struct Case {
    Reply reply;
    int exit_code;
  } cases[] = {
      {Reply{200, ""}, 1},
      {Reply{204, ""}, 1},
      {Reply{201, R"({"state":"opened","mr_url":"u","merge":"asked"})"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    portal_.answer("POST", target, c.reply);
    const ProgramResult result = run_tavrel(
        {"--json", "recipes", "new-version", "nginx", "--source", "app", "--ref", "abc", "--version", "2"}, env_.build());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    const auto lines = result.json_lines();
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_EQ(lines[0]["type"], "result");
    EXPECT_EQ(lines[0]["ok"], c.exit_code == 0) << result.out;
  }
}

TEST_F(InstallersE2eTest, TheWatchPrintsOneJsonLinePerEventAndNoResult) {
  Reply stream{200, "", "text/event-stream"};
  stream.chunks = {"event: build\ndata: {\"pipeline\":{\"id\":1}}\n\n", "event: message\ndata: x\n\n",
                   "event: done\ndata: {\"state\":\"failed\"}\n\n"};
  portal_.answer("GET", "/api/installers/my%20app/live", stream);
  const ProgramResult result = run_tavrel({"--json", "installers", "watch", "my app"}, env_.build());
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // Every event that is not ignored is one line, one of another name too.
  EXPECT_EQ(result.out, "{\"data\":{\"pipeline\":{\"id\":1}},\"event\":\"build\"}\n"
                        "{\"data\":\"x\",\"event\":\"message\"}\n"
                        "{\"data\":{\"state\":\"failed\"},\"event\":\"done\"}\n");
}

TEST_F(InstallersE2eTest, CtrlCEndsASilentWatchWithNothingLeft) {
  Reply silent{200, "", "text/event-stream"};
  silent.chunks = {": connected\n\n"};
  silent.hold_open = true;
  portal_.answer("GET", "/api/installers/web/live", silent);
  BackgroundProgram watch(tavrel_program(), {"installers", "watch", "web"}, env_.build());
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(30)));
  const pid_t group = watch.pid();
  ASSERT_EQ(::kill(-group, SIGINT), 0);
  const int status = watch.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(watch.read_to_end(), "");
  // The run's process group is gone: no child of it outlives the interrupt.
  errno = 0;
  EXPECT_EQ(::kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tavrel::testing
