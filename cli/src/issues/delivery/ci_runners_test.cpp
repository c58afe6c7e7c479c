#include <gtest/gtest.h>

#include "testing/issues_lab_fixture.hpp"
#include "testing/program_driver.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// `tavrel issues ci-runners` as the pre-push hook runs it: the built program against one
// loopback server playing the portal, Vault and GitLab, with GitLab's runner look-ups as
// routes of the test.
class CiRunnersTest : public issues_lab::IssuesLab {
 public:
  CiRunnersTest() { env_.set("HOME", env_.home().string()); }
  void TestBody() override {}
  using IssuesLab::env_;
  using IssuesLab::install_machine;
  using IssuesLab::server_;
  using IssuesLab::sign_in_person;

  void runner(std::uint64_t id, Reply reply) { server_.on("GET", "/api/v4/runners/" + std::to_string(id), reply); }
  static Reply status(std::string_view word) { return Reply{200, json{{"status", word}}.dump()}; }

  testing::ProgramResult run() {
    return testing::ProgramDriver(testing::tavrel_program())
        .run({"issues", "ci-runners", "--project", "g/p", "--json"}, env_.build());
  }
  std::vector<std::string> paths(std::string_view prefix) const {
    std::vector<std::string> seen;
    for (const auto& r : server_.requests())
      if (r.path.starts_with(prefix)) seen.push_back(r.path);
    return seen;
  }
};

TEST_F(CiRunnersTest, AnswersFromTheTrustedRunnersGitLabOrThePortalReportsOnline) {
  struct Case {
    const char* what;
    bool machine;
    const char* configured;
    std::optional<json> portal;  ///< the portal's trusted-runner answer
    std::vector<std::pair<std::uint64_t, Reply>> runners;
    std::vector<std::string> looked_up;
    json online;
  } cases[] = {
      {"no runner and no dispatcher file", false, "", std::nullopt, {}, {}, json::array()},
      {"runners 12, 5 and 12 with 12 online",
       false,
       "12, 5,12",
       std::nullopt,
       {{5, status("offline")}, {12, status("online")}},
       {"/api/v4/runners/5", "/api/v4/runners/12"},
       {12}},
      {"a status that is not exactly online",
       false,
       "5,12",
       std::nullopt,
       {{5, status("Online")}, {12, status("paused")}},
       {"/api/v4/runners/5", "/api/v4/runners/12"},
       json::array()},
      {"the second look-up refused after the first was online",
       false,
       "5,12",
       std::nullopt,
       {{5, status("online")}, {12, Reply{502, "{}"}}},
       {"/api/v4/runners/5", "/api/v4/runners/12"},
       json::array()},
      {"the portal's online ids count without a look-up",
       true,
       "7,3",
       json{{"runner_ids", {7, 9}}, {"online", {9}}},
       {{3, status("online")}, {7, status("online")}},
       {"/api/v4/runners/3"},
       {9, 3}},
      {"the portal's ids without an online list are looked up with the configured ones",
       true,
       "5",
       json{{"runner_ids", {5, 8}}},
       {{5, status("paused")}, {8, status("online")}},
       {"/api/v4/runners/5", "/api/v4/runners/8"},
       {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CiRunnersTest scene;
    if (c.machine)
      scene.install_machine();
    else
      scene.sign_in_person();
    scene.env_.set("TAVREL_GATE_TRUSTED_RUNNERS", c.configured);
    if (c.portal) scene.server_.on("GET", "/api/workers/trusted", Reply{200, c.portal->dump()});
    for (const auto& [id, reply] : c.runners) scene.runner(id, reply);

    const auto result = scene.run();
    const bool online = !c.online.empty();
    EXPECT_EQ(result.exit_code, online ? 0 : 1) << result.err;
    const auto lines = result.json_lines();
    ASSERT_EQ(lines.size(), 1u) << result.out;
    // The answer is a result for both exit codes, not an error.
    EXPECT_EQ(lines[0].value("type", json()), "result") << lines[0].dump();
    EXPECT_EQ(lines[0].value("data", json()), (json{{"project", "g/p"}, {"online", c.online}}));
    EXPECT_EQ(scene.paths("/api/v4/runners/"), c.looked_up);
    EXPECT_EQ(scene.paths("/api/workers/").size(), c.machine ? 1u : 0u);
    if (!c.machine) {
      EXPECT_TRUE(scene.paths("/token").empty());
    }
  }
}

TEST_F(CiRunnersTest, TheHumanLineSaysWhereToVerify) {
  sign_in_person();
  env_.set("TAVREL_GATE_TRUSTED_RUNNERS", "4");
  runner(4, status("online"));
  auto plain = [&] {
    return testing::ProgramDriver(testing::tavrel_program())
        .run({"issues", "ci-runners", "--project", "g/p"}, env_.build());
  };
  auto yes = plain();
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_EQ(yes.out, "verify: in CI on a trusted runner\n");
  env_.set("TAVREL_GATE_TRUSTED_RUNNERS", "");
  auto no = plain();
  EXPECT_EQ(no.exit_code, 1) << no.err;
  EXPECT_EQ(no.out, "verify: local, no trusted runner online\n");
}

TEST_F(CiRunnersTest, UnreadableDispatcherCredentialsAnswerLocalWithoutAsking) {
  env_.temp().write("config/dispatcher.json", "[1, 2]", 0600);
  env_.set("TAVREL_GATE_TRUSTED_RUNNERS", "5");
  runner(5, status("online"));
  const auto result = run();
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const auto lines = result.json_lines();
  ASSERT_EQ(lines.size(), 1u) << result.out;
  EXPECT_EQ(lines[0].value("data", json()), (json{{"project", "g/p"}, {"online", json::array()}}));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tavrel
