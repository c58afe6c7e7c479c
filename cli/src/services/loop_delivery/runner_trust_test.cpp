/*
 * Checks the reading of id lists and of the wait setting, the choice of ids to look up, and the
 * portal exchange over a loopback HTTP server. The tables run under SCOPED_TRACE, so a failure
 * names its row. In the fixture one server plays both the token endpoint and the portal, and the
 * credentials file written by the constructor points at it. Each trust() call builds a new client
 * and a context without an answer, and asked() counts the portal requests that the server saw.
 */
#include "cli/src/services/loop_delivery/runner_trust.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

TEST(RunnerTrust, RunnerIdsAndTheVerifyWaitReadLikeTheOperatorWritesThem) {
  // Parsing keeps order and repeats: " 12 , +5,,12 " gives 12, 5, 12. In the third row
  // 18446744073709551616 is 2^64, one more than 64 bits hold, so it is ignored like plain text,
  // while the last row's 2^64 - 1 is still an id.
  struct Case {
    std::string text;
    std::vector<std::uint64_t> ids;
    std::vector<std::string> ignored;
  } cases[] = {
      {"", {}, {}},
      {" 12 , +5,,12 ", {12, 5, 12}, {}},
      {"7,runner-3,-4,18446744073709551616, 9 x", {7}, {"runner-3", "-4", "18446744073709551616", "9 x"}},
      {"18446744073709551615", {18446744073709551615u}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RunnerIdList list = parse_runner_ids(c.text);
    EXPECT_EQ(list.ids, c.ids);
    EXPECT_EQ(list.ignored, c.ignored);
  }
  EXPECT_EQ(read_configured_runner_ids(Env({{"TAVREL_GATE_TRUSTED_RUNNERS", "3,1"}}, ".")).ids,
            (std::vector<std::uint64_t>{3, 1}));
  EXPECT_TRUE(read_configured_runner_ids(Env()).ids.empty());

  // Unset, empty, non-numeric, negative and too large values fall back to 600, but "0" is a valid
  // setting and stays 0.
  struct Wait {
    std::optional<std::string> value;
    std::uint64_t seconds;
  } waits[] = {{std::nullopt, 600}, {"", 600}, {"abc", 600}, {"+30", 30}, {" 45 ", 45},
               {"0", 0},            {"-5", 600}, {"99999999999999999999", 600},
               {"18446744073709551615", 18446744073709551615u}};
  for (const auto& w : waits) {
    SCOPED_TRACE(w.value.value_or("(unset)"));
    const Env env = w.value ? Env({{"TAVREL_CI_VERIFY_WAIT", *w.value}}, ".") : Env();
    EXPECT_EQ(ci_verify_wait_seconds(env), w.seconds);
  }
}

TEST(RunnerTrust, OnlyTheIdsThePortalCannotVouchForAreLookedUp) {
  // The repeated 12 and the unsorted order show that the result is made unique and ascending,
  // whatever order the operator used.
  const std::vector<std::uint64_t> configured = {12, 5, 12, 40};
  struct Case {
    const char* what;
    TrustedRunners portal;
    std::vector<std::uint64_t> look_up;
  } cases[] = {
      {"no portal answer", {}, {5, 12, 40}},
      {"lent ids without an online list", {{40, 3}, std::nullopt}, {3, 5, 12, 40}},
      {"an online list", {{40, 3}, std::vector<std::uint64_t>{3}}, {5, 12}},
      {"an empty online list still vouches", {{5, 12, 40}, std::vector<std::uint64_t>{}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runner_ids_to_look_up(configured, c.portal), c.look_up);
  }
  EXPECT_TRUE(head_pipeline_succeeded(std::string("success")));
  // Case and a trailing blank both count: the status is compared exactly, without trimming.
  for (const auto& status : {std::optional<std::string>(), std::optional<std::string>("Success"),
                             std::optional<std::string>("success "), std::optional<std::string>("failed")})
    EXPECT_FALSE(head_pipeline_succeeded(status));
}

// The portal and its identity provider on one loopback server, with the lab authority pinned.
class PortalTrustTest : public ::testing::Test {
 protected:
  PortalTrustTest() : server_(ca_) {
    credentials_ = dir_.write("dispatcher.json",
                              json{{"client_id", "dispatcher"}, {"client_secret", "s3cret"},
                                   {"token_url", server_.url() + "/token"}}.dump(),
                              0600);
    server_.on("POST", "/token", Reply{200, R"({"access_token":"machine-access","expires_in":300})"});
  }
  RunnerTrust trust() {
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(client);
    // The base ends in two extra slashes, so the tests also show that joining the path still
    // reaches "/api/workers/trusted".
    return new_runner_trust({1}, RunnerPortalAccess{*SecretDestination::check(server_.url() + "//"), *client, credentials_}, "grp/my repo");
  }
  std::size_t asked() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == "/api/workers/trusted";
    return n;
  }

  // Members are built in this order: ca_ has to exist before server_, which takes it, and both
  // server_ and dir_ before the constructor body writes the credentials file with the server's
  // address.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::TempDir dir_;
  std::filesystem::path credentials_;
};

TEST_F(PortalTrustTest, TheAnswerIsAskedOnceWithTheMachineTokenAndKept) {
  // Of runner_ids only 3 and 7 are unsigned integers, and of online only 7; the texts "4" and "3"
  // are dropped, not converted.
  server_.on("GET", "/api/workers/trusted", Reply{200, R"({"runner_ids":[3,"4",-1,7,1.5],"online":[7,"3"]})"});
  RunnerTrust context = trust();
  const TrustedRunners expected{{3, 7}, std::vector<std::uint64_t>{7}};
  EXPECT_EQ(check_trusted_runner(context), expected);
  EXPECT_EQ(check_trusted_runner(context), expected);
  EXPECT_EQ(asked(), 1u);
  for (const auto& r : server_.requests()) {
    if (r.path != "/api/workers/trusted") continue;
    // The slash and the blank of "grp/my repo" have to arrive escaped, as one query value.
    EXPECT_EQ(r.query, "project=grp%2Fmy%20repo");
    EXPECT_EQ(r.header("authorization"), "Bearer machine-access");
  }
}

TEST_F(PortalTrustTest, EveryFailureIsTheEmptyAnswer) {
  // The rows with a refused token and a server error still serve usable ids, so their empty result
  // can only come from the failure. The first row is no failure: the lent id stays and only the
  // online list is unset.
  struct Case {
    const char* what;
    Reply token;
    Reply trusted;
    TrustedRunners expected;
  } cases[] = {
      {"no online member", {200, R"({"access_token":"a"})"}, {200, R"({"runner_ids":[2]})"}, {{2}, std::nullopt}},
      {"online that is no list", {200, R"({"access_token":"a"})"}, {200, R"({"runner_ids":"2","online":{}})"}, {}},
      {"a refused token", {401, R"({"error":"invalid_client"})"}, {200, R"({"runner_ids":[2],"online":[2]})"}, {}},
      {"a server error", {200, R"({"access_token":"a"})"}, {502, R"({"runner_ids":[2],"online":[2]})"}, {}},
      {"a body that is no JSON", {200, R"({"access_token":"a"})"}, {200, "runner_ids: [2]"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.on("POST", "/token", c.token);
    server_.on("GET", "/api/workers/trusted", c.trusted);
    // A new context for each row, since a used one would return the answer it kept.
    RunnerTrust context = trust();
    EXPECT_EQ(check_trusted_runner(context), c.expected);
  }

  RunnerTrust unreadable = trust();
  unreadable.portal_access->credentials_file = dir_.file("missing.json");
  EXPECT_EQ(check_trusted_runner(unreadable), TrustedRunners{});
  RunnerTrust without_portal = new_runner_trust({1}, std::nullopt, "g/p");
  // Counted after the earlier contexts have sent their requests, so an equal count afterwards
  // shows that a context without portal access sends nothing at all.
  const std::size_t before = server_.requests().size();
  EXPECT_EQ(check_trusted_runner(without_portal), TrustedRunners{});
  EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace tavrel
