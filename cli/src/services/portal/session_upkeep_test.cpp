// Token renewal as the stored session sees it, and the session lock between runs.

#include <limits>

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

class SessionUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(save_pinned_ca(cfg(), ca_.ca_pem())); }
  std::filesystem::path cfg() const { return dir_.path() / "cfg"; }

  // A session due for renewal, renewed by a token endpoint that answers `status` and `body`.
  std::expected<json, CommandError> renew(std::optional<std::uint64_t> refresh_expires_at, int status,
                                          const std::string& body) {
    Session stored{server_.url(),
                   Tokens{"old-access", "old-refresh", clock_.unix_seconds(), refresh_expires_at,
                          server_.url() + "/token", std::nullopt, "tavrel-cli"},
                   "ana"};
    EXPECT_TRUE(save_session(cfg(), stored));
    server_.on("POST", "/token", Reply{status, body});
    auto client = portal_client(cfg(), Env(), PortalHost{clock_, curl_client_factory()});
    EXPECT_TRUE(client);
    return send_portal_read(*client, PortalRead::get("/api/me"));
  }
  Tokens stored_tokens() { return *(**load_session(cfg())).tokens; }

  testing::TempDir dir_;
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::FakeClock clock_;
};

TEST_F(SessionUpkeepTest, RenewedTokensKeepWhatTheAnswerLeavesOut) {
  server_.on("GET", "/api/me", Reply{200, "{}"});
  const std::uint64_t now = clock_.unix_seconds();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> refresh_end;
    json answer;
    std::string refresh;
    std::uint64_t expires_at;
    std::optional<std::uint64_t> refresh_expires_at;
  };
  const Case cases[] = {
      {"access token only", std::nullopt, json{{"access_token", "new"}}, "old-refresh", now + 300, std::nullopt},
      {"zero refresh lifetime keeps the end", now + 50, json{{"access_token", "new"}, {"refresh_expires_in", 0}},
       "old-refresh", now + 300, now + 50},
      {"everything new", now + 50,
       json{{"access_token", "new"}, {"refresh_token", "r2"}, {"expires_in", 60}, {"refresh_expires_in", 900}}, "r2",
       now + 60, now + 900},
      // A lifetime from the provider that would wrap past the largest time must not turn into an
      // expiry in the past.
      {"lifetimes past the end of time stay there", std::nullopt,
       json{{"access_token", "new"},
            {"expires_in", std::numeric_limits<std::uint64_t>::max()},
            {"refresh_expires_in", std::numeric_limits<std::uint64_t>::max() - 1}},
       "old-refresh", std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = renew(c.refresh_end, 200, c.answer.dump());
    ASSERT_TRUE(answer) << answer.error().message;
    auto tokens = stored_tokens();
    EXPECT_EQ(tokens.access_token, "new");
    EXPECT_EQ(tokens.refresh_token, c.refresh);
    EXPECT_EQ(tokens.expires_at, c.expires_at);
    EXPECT_EQ(tokens.refresh_expires_at, c.refresh_expires_at);
  }
}

TEST_F(SessionUpkeepTest, RefusedRenewalsExplainThemselvesAndKeepTheSession) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    int code;
  };
  const Case cases[] = {
      {401, R"({"error":"invalid_grant","error_description":"  Token is not active  "})",
       "the session expired (Keycloak: invalid_grant: Token is not active)", 4},
      {400, R"({"error":"invalid_grant","error_description":"   "})", "the session expired (Keycloak: invalid_grant)", 4},
      {400, "<html>", "the session expired (Keycloak: HTTP 400)", 4},
      {401, R"({"error":"x","error_description":"line\nbreak"})", "the session expired (Keycloak: x: linebreak)", 4},
      {503, "{}", "Keycloak could not renew the session (HTTP 503); the session is kept", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = renew(std::nullopt, c.status, c.body);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(stored_tokens().access_token, "old-access");
  }
  auto long_reason = renew(std::nullopt, 401, json{{"error", "e"}, {"error_description", std::string(300, 'd')}}.dump());
  ASSERT_FALSE(long_reason);
  const std::string prefix = "the session expired (Keycloak: ";
  EXPECT_EQ(long_reason.error().message.size(), prefix.size() + 200 + 1);
}

TEST(SessionLock, CreatesTheFolderKeepsTheContentAndGivesUpAfterTenSeconds) {
  testing::TempDir dir;
  const auto config = dir.path() / "fresh" / "config";
  {
    auto first = wait_session_lock(config);
    ASSERT_TRUE(first) << first.error().message;
  }
  dir.write("fresh/config/session.lock", "keep me");
  auto held = wait_session_lock(config);
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto second = wait_session_lock(config);  // not re-entrant: a second handle waits like anyone
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Session lock unavailable");
  EXPECT_EQ(second.error().code, 7);
  EXPECT_FALSE(second.error().next);
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_LT(waited, std::chrono::seconds(12));
  held = std::unexpected(CommandError{});  // released by closing
  EXPECT_EQ(dir.read("fresh/config/session.lock"), "keep me");
  EXPECT_TRUE(wait_session_lock(config));
}

}  // namespace
}  // namespace tavrel
