// The doctor's workspace part against a loopback portal, with connect's steps played by a fake
// way: which lines it writes, in which states, and when it writes none.

#include <gtest/gtest.h>

#include "cli/src/doctor/workspace_checks.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::Reply;

// connect's steps as the test scripts them; records what it was asked.
struct ScriptedWay final : WorkspaceWay {
  std::vector<WayStep> ssh;
  std::optional<WayStep> no_choice;
  WayStep ready{"workspace", "ok", "ws-u1-dev is running and ready", std::nullopt, false};
  std::optional<json> record;
  std::vector<std::string> asked;

  std::vector<WayStep> ssh_steps(PortalClient&, const json&) override {
    asked.push_back("ssh");
    return ssh;
  }
  std::variant<json, WayStep> select(const json& workspaces) override {
    asked.push_back("select");
    if (no_choice) return *no_choice;
    return workspaces["workspaces"][0];
  }
  std::pair<WayStep, std::optional<json>> wait_ready(PortalClient&, const json& workspace) override {
    asked.push_back("wait " + workspace.value("id", ""));
    return {ready, record};
  }
};

class WorkspacePartTest : public ::testing::Test {
 protected:
  WorkspacePartTest() : server_(ca_) {
    env_.set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string());
    env_.set("TAVREL_VM_DIR", env_.temp().file("vms").string());
    testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds());
  }
  void workspaces(json list) { server_.on("GET", "/api/workspaces", Reply{200, json{{"workspaces", list}}.dump()}); }
  std::vector<std::string> run(WorkspaceWay* way) {
    const Env env = env_.build();
    CheckContext context = build_check_context(env, env_.config_dir(), host_);
    StepList steps;
    check_workspace_part(out_, context, steps, PortalHost{clock_, curl_client_factory()}, way);
    std::vector<std::string> lines;
    for (const auto& step : steps)
      lines.push_back(step["key"].get<std::string>() + ": " + step["message"].get<std::string>() +
                      (step["next"].is_string() ? " → " + step["next"].get<std::string>() : ""));
    return lines;
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  SetupHost host_{runner_, "tavrel", false};
  StringWriter out_text_, err_text_;
  Output out_{out_text_, err_text_, true};
};

TEST_F(WorkspacePartTest, EachStepBecomesALineInItsState) {
  workspaces(json::array({{{"id", "ws-u1-dev"}, {"name", "dev"}}}));
  ScriptedWay way;
  way.ssh = {{"device_key", "ok", "the device key is in place", std::nullopt, false},
             {"ssh_config", "fixed", "the SSH configuration was brought up to date", std::nullopt, false}};
  way.ready = {"workspace", "needs_you", "dev is stopped", "tavrel ws start dev", false};
  EXPECT_EQ(run(&way), (std::vector<std::string>{"device_key.ok: the device key is in place",
                                                 "ssh_config.ok: the SSH configuration was brought up to date",
                                                 "workspace.fail: dev is stopped → tavrel ws start dev"}));
  EXPECT_EQ(way.asked, (std::vector<std::string>{"ssh", "select", "wait ws-u1-dev"}));

  ScriptedWay several;
  several.ssh = {{"device_key", "skip", "no device key yet", std::nullopt, false}};
  several.no_choice = WayStep{"workspace", "needs_you", "you have several workspaces", "tavrel connect <name>", true};
  EXPECT_EQ(run(&several), (std::vector<std::string>{"device_key.skip: no device key yet",
                                                     "workspace.warn: you have several workspaces → tavrel connect <name>"}));
  EXPECT_EQ(several.asked, (std::vector<std::string>{"ssh", "select"}));
}

TEST_F(WorkspacePartTest, HerdrAgainstTheWorkspacesVersion) {
  workspaces(json::array({{{"id", "ws-u1-dev"}}}));
  struct Case {
    const char* what;
    bool installed;
    std::string local;
    json record;
    std::vector<std::string> herdr_lines;
  };
  const Case cases[] = {
      {"same version", true, "herdr 0.9.1\n", {{"herdr_version", "0.9.1"}}, {"herdr.ok: herdr 0.9.1 matches the workspace"}},
      {"older here", true, "herdr 0.9.1\n", {{"herdr_version", "0.9.2"}},
       {"herdr.warn: the workspace runs herdr 0.9.2; your herdr says herdr 0.9.1 → tavrel herdr"}},
      {"no local herdr", false, "", {{"herdr_version", "0.9.2"}}, {}},
      {"the workspace names no version", true, "herdr 0.9.1\n", json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_ = testing::FakeRunner();
    if (c.installed) runner_.add_program("herdr", "/usr/bin/herdr").on("herdr", {"--version"}, FakeAnswer::ok(c.local));
    ScriptedWay way;
    way.record = c.record;
    auto lines = run(&way);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "workspace.ok: ws-u1-dev is running and ready");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.herdr_lines);
  }
}

TEST_F(WorkspacePartTest, ADevelopersVmComputerWithoutWorkspacesSkipsOnce) {
  workspaces(json::array());
  std::filesystem::create_directories(env_.temp().file("vms"));
  ScriptedWay way;
  EXPECT_EQ(run(&way), (std::vector<std::string>{
                           "workspace.skip: you have no workspace and this PC was set up for the developers' VM "
                           "(tavrel setup --vm): the workspace checks are skipped"}));
  EXPECT_TRUE(way.asked.empty());
}

TEST_F(WorkspacePartTest, NoLineWhenTheListFailsOrThereIsNoWay) {
  server_.on("GET", "/api/workspaces", Reply{503, R"({"error":"down"})"});
  ScriptedWay way;
  EXPECT_TRUE(run(&way).empty());
  EXPECT_TRUE(way.asked.empty());

  workspaces(json::array({{{"id", "ws-u1-dev"}}}));
  EXPECT_TRUE(run(nullptr).empty());
}

}  // namespace
}  // namespace tavrel
