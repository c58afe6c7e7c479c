/*
 * Runs `inspect_portal_path` against a loopback TLS server with a real pin and session on disk,
 * and checks what is printed on success and which words and exit code a refusal carries. The
 * fixture prepares the login once; each test then sets the server's reply and calls `inspect`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/portal_paths.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::LoopbackServer;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;

class PortalInspectTest : public ::testing::Test {
 protected:
  PortalInspectTest() : server_(ca_), config_(dir_.mkdir("config")) {
    // The pin lets the client trust the server's certificate, which comes from the test's own
    // authority.
    EXPECT_TRUE(save_pinned_ca(config_, ca_.ca_pem()));
    // The access token runs out an hour after the fake clock's time, so it is still valid when the
    // request is sent.
    Tokens tokens{"t", "r", clock_.unix_seconds() + 3600, std::nullopt, server_.url() + "/token", std::nullopt, "c"};
    EXPECT_TRUE(save_session(config_, Session{server_.url(), tokens, "ann"}));
  }

  Outcome inspect(bool json_mode) {
    // Tests call this more than once, and the text has to hold the output of the latest call
    // alone.
    out_.clear();
    Output output(out_, err_, json_mode);
    return inspect_portal_path(output, Env(), config_, PortalHost{clock_, curl_client_factory()}, "/api/links",
                               [](const json& answer) { return "rendered " + answer.dump(); });
  }

  // Members are built in this order: `server_` needs `ca_`, and `config_` is a folder made by
  // `dir_`, so each has to stay below what it uses.
  TestCa ca_;
  LoopbackServer server_;
  TempDir dir_;
  std::filesystem::path config_;
  testing::FakeClock clock_;
  StringWriter out_;
  StringWriter err_;
};

TEST_F(PortalInspectTest, TheAnswerIsTheDataAndTheRendererTheText) {
  server_.on("GET", "/api/links", Reply{200, R"({"links":[{"id":"gitlab"}]})"});
  ASSERT_TRUE(inspect(false));
  EXPECT_EQ(out_.text(), "rendered {\"links\":[{\"id\":\"gitlab\"}]}\n");
  ASSERT_TRUE(inspect(true));
  auto record = json::parse(out_.text());
  EXPECT_EQ(record["data"], json::parse(R"({"links":[{"id":"gitlab"}]})"));
  EXPECT_EQ(out_.text().find("rendered"), std::string::npos);

  // A success with an empty body is still a success, with null as its data.
  server_.on("GET", "/api/links", Reply{200, ""});
  ASSERT_TRUE(inspect(true));
  EXPECT_EQ(json::parse(out_.text())["data"], nullptr);
}

TEST_F(PortalInspectTest, RefusalsPreferThePortalsOwnWords) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::optional<std::string> next;
    int code;
  };
  // The rows show that message and hint are replaced separately: both by the body, neither, only
  // `error`, then only `next`. In the third row the first hint of the 403 stays, because the role
  // hint is set only when `error` is missing.
  const Case cases[] = {
      {404, R"({"error":"no links here","next":"ask the lab"})", "no links here", "ask the lab", 5},
      {403, "{}", "the portal refused: your role may not do this", "ask an admin for the role this needs", 5},
      {403, R"({"error":"admins only"})", "admins only",
       "ask an admin for the group or role this route needs (tavrel-devs for development routes)", 5},
      {403, R"({"next":"join the group"})", "the portal refused: your role may not do this", "join the group", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.on("GET", "/api/links", Reply{c.status, c.body});
    auto outcome = inspect(true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.next);
    EXPECT_EQ(outcome.error().code, c.code);
  }
}

}  // namespace
}  // namespace tavrel
