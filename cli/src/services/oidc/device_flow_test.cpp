/*
 * Runs the device sign-in end to end against a loopback HTTP server and a fake clock, so that
 * requests, waits and errors can be checked exactly without real time passing. The start tests
 * read a discovery document and then ask for a device code; the poll tests begin from a ready-made
 * start and check how long the client waits, when it asks and how it ends. Most of them are tables
 * of rows run in one loop against a shared server, which is why requests are counted relative to a
 * row's beginning or by a counter made for the row. The last tests need no server: they cover the
 * challenge, token lifetimes, audience claims and the stored form of a started sign-in.
 */
#include "cli/src/services/oidc/device_flow.hpp"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/base64.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel::oidc {
namespace {

using testing::FakeClock;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;

// Splits a form body at '&' and '=' and undoes the percent escapes in the values; names are kept
// as sent. For example, "a=b%20c&d=1" gives a as "b c" and d as "1". When a name comes twice, the
// later value replaces the earlier one.
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t pos = 0;
  // The end position counts too, so an empty body still gives one field with an empty name, and so
  // does a trailing '&'. The loop ends because pos moves to one past the '&' or past the end of
  // the body.
  while (pos <= body.size()) {
    auto end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(pos, end - pos);
    auto eq = pair.find('=');
    // Without a '=', eq is npos and eq + 1 wraps to 0, so the whole pair becomes both the name and
    // the value.
    std::string value = pair.substr(eq + 1);
    std::string decoded;
    // A '+' stays a '+', so a test that expects a space, as the scope check does, also requires
    // the client to send it as %20.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size() + 1) {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    fields[pair.substr(0, eq)] = decoded;
    pos = end + 1;
  }
  return fields;
}

// The test framework builds a new fixture for each test, so no route, request or clock time
// carries over from one test to another. Rows within one test do share server_, and its request
// list keeps growing across them.
class DeviceFlowTest : public ::testing::Test {
 protected:
  // Goes through the program's own client builder, so the tests use real HTTP. Callers write
  // *client() inside the call itself: the temporary pointer lives until that full expression ends,
  // which keeps the client alive for the whole sign-in or poll.
  std::shared_ptr<HttpClient> client() {
    auto built = build_http_client(curl_client_factory(), std::nullopt);
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  // The issuer is the caller's choice, so that it can differ from the address the document is
  // fetched from, while the endpoints point at server_. No revocation endpoint is named, and
  // with_device = false leaves out the device endpoint as well.
  std::string discovery(std::string issuer, bool with_device = true) {
    nlohmann::json doc{{"issuer", issuer}, {"token_endpoint", server_.url() + "/token"}};
    if (with_device) doc["device_authorization_endpoint"] = server_.url() + "/device";
    return doc.dump();
  }

  // Builds a sign-in as if the start had already succeeded, so poll tests need neither discovery
  // nor a device request. The deadline is absolute and taken from clock_, 600 seconds ahead, also
  // in tests that poll on a clock of their own.
  DeviceStart started(std::uint64_t interval = 5) {
    DeviceStart s;
    s.token_endpoint = server_.url() + "/token";
    s.client_id = "tavrel-cli";
    s.device_code = "dev-code";
    s.verifier = "v";
    s.user_code = "ABCD-EFGH";
    s.verification_uri = "https://id.example/device";
    s.expires_in = 600;
    s.interval = interval;
    s.deadline = clock_.unix_seconds() + 600;
    return s;
  }

  LoopbackServer server_;
  FakeClock clock_;
};

// Trailing slashes on either side do not make two issuers differ, but letter case does. An
// accepted start must also fill in what the provider left out.
TEST_F(DeviceFlowTest, StartChecksTheIssuerAndSendsAnS256Challenge) {
  struct Case {
    std::string name;
    std::string given_suffix;     // appended to the issuer given to start_device_login
    std::string document_suffix;  // appended to the issuer the document names
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"same", "", "", true},
      {"given with slashes", "//", "", true},
      {"document with a slash", "", "/", true},
      {"another case", "", "UPPER", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string issuer = server_.url() + "/realms/lab";
    // The route is the same for every row, so the row given with "//" passes only if those slashes
    // are dropped before the well-known path is appended. "UPPER" is a marker rather than a real
    // suffix: it makes the document name /REALMS/LAB.
    server_.on("GET", "/realms/lab/.well-known/openid-configuration",
               Reply{200, discovery(c.document_suffix == "UPPER" ? server_.url() + "/REALMS/LAB"
                                                                 : issuer + c.document_suffix)});
    server_.on("POST", "/device",
               Reply{200, R"({"device_code":"dc","user_code":"UC","verification_uri":"https://v","expires_in":599})"});
    // Earlier rows have left their requests in the list, so the refused row compares against this
    // count: one more is the discovery alone, two would mean a device code had been asked for.
    const std::size_t before = server_.requests().size();
    auto start = start_device_login(*client(), clock_, issuer + c.given_suffix, "tavrel-cli");
    if (!c.accepted) {
      ASSERT_FALSE(start.has_value());
      EXPECT_EQ(start.error().code, exit_code::kUnavailable);
      EXPECT_NE(start.error().message.find("is for another issuer"), std::string::npos);
      EXPECT_EQ(server_.requests().size(), before + 1);  // no device request
      continue;
    }
    ASSERT_TRUE(start.has_value()) << start.error().message;
    // The device reply has no interval, so the default of 5 seconds applies.
    EXPECT_EQ(start->interval, 5u);
    // The reply's lifetime of 599 seconds becomes an absolute time on the given clock.
    EXPECT_EQ(start->deadline, clock_.unix_seconds() + 599);
    EXPECT_FALSE(start->revocation_endpoint.has_value());
    // 32 bytes in base64url without padding take 43 characters.
    EXPECT_EQ(start->verifier.size(), 43u);
    const auto request = server_.requests().back();
    auto fields = form_fields(request.body);
    EXPECT_EQ(fields["client_id"], "tavrel-cli");
    EXPECT_EQ(fields["scope"], "openid offline_access");
    EXPECT_EQ(fields["code_challenge_method"], "S256");
    // Recomputed from the verifier kept in the result, so the challenge sent must belong to the
    // verifier that the poll will later show.
    EXPECT_EQ(fields["code_challenge"], pkce_challenge(start->verifier));
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  }
}

TEST_F(DeviceFlowTest, StartFailures) {
  struct Case {
    std::string name;
    Reply discovery;
    // Empty where the sign-in has to fail before the device request; the row then registers no
    // reply for /device. Those rows come first, since nothing in the loop takes an earlier row's
    // /device route away.
    std::optional<Reply> device;
    std::string message;
    std::optional<std::string> next;
  };
  const std::string issuer = server_.url() + "/realms/lab";
  // The refusal rows fix the order in which a reason is chosen: the description if there is one
  // ("grant off" rather than invalid_client), else the error code, else "no reason" when the body
  // is not JSON. Only refusals of the device request carry a hint; failures of discovery have
  // none.
  const std::vector<Case> cases = {
      {"discovery refused", Reply{404, "nope"}, std::nullopt,
       "Keycloak answered 404 Not Found for " + issuer + "/.well-known/openid-configuration", std::nullopt},
      {"no device endpoint", Reply{200, discovery(issuer, false)}, std::nullopt,
       "Keycloak offers no device authorization endpoint", std::nullopt},
      {"refusal not JSON", Reply{200, discovery(issuer)}, Reply{400, "<html>"},
       "Keycloak refused the device login for tavrel-cli: no reason",
       "the client must allow the device grant (corvexa)"},
      {"refusal with code only", Reply{200, discovery(issuer)}, Reply{401, R"({"error":"unauthorized_client"})"},
       "Keycloak refused the device login for tavrel-cli: unauthorized_client",
       "the client must allow the device grant (corvexa)"},
      {"refusal with description", Reply{200, discovery(issuer)},
       Reply{400, R"({"error":"invalid_client","error_description":"grant off"})"},
       "Keycloak refused the device login for tavrel-cli: grant off",
       "the client must allow the device grant (corvexa)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/realms/lab/.well-known/openid-configuration", c.discovery);
    if (c.device) server_.on("POST", "/device", *c.device);
    auto start = start_device_login(*client(), clock_, issuer, "tavrel-cli");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().code, exit_code::kUnavailable);
    EXPECT_EQ(start.error().message, c.message);
    EXPECT_EQ(start.error().next, c.next);
  }
}

// The discovery's endpoints meet the secrets rule as they are read: one in clear off this computer
// (127.0.0.2 stands in) or on a name fails the sign-in before the device code is asked for.
TEST_F(DeviceFlowTest, StartRefusesEndpointsTheSecretsRuleRefuses) {
  const std::string issuer = server_.url() + "/realms/lab";
  const std::string off = "http://127.0.0.2:9/realms/lab/protocol";
  struct Case {
    const char* member;
    std::string value;
  };
  // Each row spoils one endpoint of an otherwise good document. The revocation endpoint is judged
  // although the sign-in itself does not call it, and localhost is refused because it is a name,
  // whatever it resolves to.
  const Case cases[] = {
      {"token_endpoint", off + "/token"},
      {"device_authorization_endpoint", off + "/device"},
      {"revocation_endpoint", off + "/revoke"},
      {"token_endpoint", "http://localhost:9/token"},
  };
  server_.on("POST", "/device",
             Reply{200, R"({"device_code":"dc","user_code":"UC","verification_uri":"https://v","expires_in":599})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.value);
    nlohmann::json doc = nlohmann::json::parse(discovery(issuer));
    // Replaces the member, or adds it in the case of revocation_endpoint, which discovery() does
    // not write.
    doc[c.member] = c.value;
    server_.on("GET", "/realms/lab/.well-known/openid-configuration", Reply{200, doc.dump()});
    const std::size_t before = server_.requests().size();
    auto start = start_device_login(*client(), clock_, issuer, "tavrel-cli");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().code, exit_code::kRefused);
    EXPECT_EQ(start.error().message, "Keycloak at " + c.value +
                                         " is not an https:// address: the token is only sent over TLS (or in clear to "
                                         "127.0.0.1 or [::1])");
    EXPECT_EQ(server_.requests().size(), before + 1) << "no device request";
  }
}

TEST_F(DeviceFlowTest, StartReportsAnUnreachableProvider) {
  // Nothing is expected to listen on port 1, so the connection itself fails. Only the start of the
  // message is compared, as the rest is the transport's own wording.
  auto start = start_device_login(*client(), clock_, "http://127.0.0.1:1/realms/lab", "c");
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().code, exit_code::kUnavailable);
  EXPECT_TRUE(start.error().message.starts_with(
      "Keycloak (http://127.0.0.1:1/realms/lab/.well-known/openid-configuration) is unreachable: "));
}

TEST_F(DeviceFlowTest, PollFollowsTheProvidersAnswers) {
  const std::string token_ok = R"({"access_token":"at","refresh_token":"rt","expires_in":60})";
  struct Case {
    std::string name;
    // Given out in order, one for each request. The number of requests must equal the number of
    // answers, so a row also fails when the poll asks once too often or stops early.
    std::vector<Reply> answers;
    std::uint64_t until_after;  // seconds from now; 0: already there, kNoUntil: the deadline
    std::optional<int> code;        // failure exit code; none for success or pending
    std::string message;
    bool pending;
    // The waits in order, including the one before the first request: a fresh sign-in waits a
    // whole interval before it asks.
    std::vector<long> sleeps_s;
  };
  // All bits set, because 0 is already a meaningful value in the table: an end that has been
  // reached.
  constexpr std::uint64_t kNoUntil = ~std::uint64_t{0};
  // In the row with two slow downs, the waits are 5, then 5 + 5 = 10, then 10 + 5 = 15, and the
  // pending answer after them keeps 15. In the row that ends at 7, the request at second 5 is told
  // to slow down, the next is due at 15, so the poll sleeps the 2 seconds left and reports
  // pending. An end equal to the due time still lets the request through, as the row ending at 5
  // shows.
  const std::vector<Case> cases = {
      {"pending then tokens",
       {{400, R"({"error":"authorization_pending"})"}, {400, R"({"error":"authorization_pending"})"}, {200, token_ok}},
       kNoUntil, std::nullopt, "", false, {5, 5, 5}},
      {"slow down twice adds ten seconds for good",
       {{400, R"({"error":"slow_down"})"}, {400, R"({"error":"slow_down"})"},
        {400, R"({"error":"authorization_pending"})"}, {200, token_ok}},
       kNoUntil, std::nullopt, "", false, {5, 10, 15, 15}},
      {"denied", {{400, R"({"error":"access_denied"})"}}, kNoUntil, 4, "the login was refused", false, {5}},
      {"expired", {{400, R"({"error":"expired_token"})"}}, kNoUntil, 4, "the code expired", false, {5}},
      {"empty refusal", {{400, ""}}, kNoUntil, 4, "Keycloak: unknown", false, {5}},
      {"other error with description", {{400, R"({"error":"invalid_grant","error_description":"bad code"})"}},
       kNoUntil, 4, "Keycloak: invalid_grant (bad code)", false, {5}},
      {"case matters", {{400, R"({"error":"Authorization_Pending"})"}}, kNoUntil, 4, "Keycloak: Authorization_Pending",
       false, {5}},
      {"an end before the first request is due ends the wait there, pending, with no request", {}, 0,
       std::nullopt, "", true, {}},
      {"a near end is waited for, not past", {}, 2, std::nullopt, "", true, {2}},
      {"a request due at the end is made", {{400, R"({"error":"access_denied"})"}}, 5, 4, "the login was refused",
       false, {5}},
      {"after a slow down the end comes before the next request", {{400, R"({"error":"slow_down"})"}}, 7,
       std::nullopt, "", true, {5, 2}},
      {"success without access token", {{200, R"({"refresh_token":"rt"})"}}, kNoUntil, 7, "token response: ", false, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock for each row, so that its list of sleeps holds this row's waits and nothing else.
    FakeClock clock;
    // The handler stays registered in the server after this round of the loop, so it shares
    // ownership of the counter and keeps its own copy of the answers. The counter is atomic
    // because the handler answers while this thread is blocked in the poll.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    auto answers = c.answers;
    server_.on("POST", "/token", [count, answers](const RecordedRequest&) {
      std::size_t i = (*count)++;
      return answers[std::min(i, answers.size() - 1)];
    });
    DeviceStart start = started();
    const std::uint64_t until = c.until_after == kNoUntil ? start.deadline : clock.unix_seconds() + c.until_after;
    auto result = poll_device_login(*client(), clock, start, until);

    std::vector<long> sleeps;
    // Turns the recorded counts into whole seconds, 5000 into 5; a remainder below a second is
    // dropped.
    for (auto d : clock.sleeps()) sleeps.push_back(static_cast<long>(d.count() / 1000));
    EXPECT_EQ(sleeps, c.sleeps_s);
    EXPECT_EQ(*count, c.answers.size());
    if (c.code) {
      // A failed ASSERT leaves the whole test, not just this row, so the rows after it do not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, *c.code);
      // A prefix is enough, because the "token response: " row goes on with the reader's own
      // description of what is absent.
      EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
      // These failures can be cured by signing in again, so they carry that command as the hint.
      // The malformed success has another code and is not checked for one.
      if (*c.code == 4) {
        EXPECT_EQ(result.error().next, "tavrel login");
      }
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Reaching the end of the wait is a result, not an error: the sign-in is still open and can be
    // polled again.
    if (c.pending) {
      EXPECT_TRUE(std::holds_alternative<StillPending>(*result));
      continue;
    }
    const auto& tokens = std::get<Tokens>(*result);
    EXPECT_EQ(tokens.access_token, "at");
    // The lifetime counts from the time of the answer, after the sleeps, not from the start of the
    // poll.
    EXPECT_EQ(tokens.expires_at, clock.unix_seconds() + 60);
    // The last request is the one that was granted. With at(), a field that was not sent throws
    // and fails the test instead of reading as empty.
    const auto fields = form_fields(server_.requests().back().body);
    EXPECT_EQ(fields.at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(fields.at("device_code"), "dev-code");
    EXPECT_EQ(fields.at("code_verifier"), "v");
  }
}

// Requests on one sign-in keep a whole interval apart across runs: the next is due an interval
// after the last one an earlier run made, at once when that has passed, and an end before it ends
// the wait without a request. Each request's time is handed on.
TEST_F(DeviceFlowTest, RequestsKeepAnIntervalApartAcrossRuns) {
  struct Case {
    std::string name;
    std::uint64_t last_ago;
    std::uint64_t until_after;
    std::vector<long> sleeps_s;
    std::size_t requests;
  };
  // With an interval of 5, a request made 3 seconds ago puts the next one 2 seconds ahead, and one
  // made 10 seconds ago is already overdue. In the last row the next is due in 2 seconds but the
  // end comes after 1, so the poll sleeps 1 and asks nothing.
  const Case cases[] = {
      {"three seconds ago: two more to wait", 3, 60, {2}, 1},
      {"ten seconds ago: at once", 10, 60, {}, 1},
      {"the end comes first", 3, 1, {1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    // The denial ends the poll at its first request, so a row makes one request at most and the
    // sleeps show just the wait before it.
    server_.on("POST", "/token", [count](const RecordedRequest&) {
      ++*count;
      return Reply{400, R"({"error":"access_denied"})"};
    });
    const DeviceStart start = started();
    std::vector<std::uint64_t> told;
    (void)poll_device_login(*client(), clock, start, clock.unix_seconds() + c.until_after,
                            clock.unix_seconds() - c.last_ago, [&](std::uint64_t at) { told.push_back(at); });
    std::vector<long> sleeps;
    for (auto d : clock.sleeps()) sleeps.push_back(static_cast<long>(d.count() / 1000));
    EXPECT_EQ(sleeps, c.sleeps_s);
    EXPECT_EQ(*count, c.requests);
    EXPECT_EQ(told.size(), c.requests);
    if (!told.empty()) {
      // Nothing moves the fake clock after the request, so the time reported for it must still be
      // the current time.
      EXPECT_EQ(told[0], clock.unix_seconds());
    }
  }
}

// An interval of 0 (or none below a second) waits a second between requests, so that a wait of
// three seconds makes three; a slow down adds its five seconds to the interval as given. The
// provider ends a flood with a refusal, so that a poll that never waits fails rather than hangs.
TEST_F(DeviceFlowTest, AnIntervalOfZeroWaitsASecondBetweenRequests) {
  struct Case {
    std::string name;
    std::vector<Reply> answers;
    std::uint64_t until_after;
    std::vector<long> sleeps_s;
    std::size_t requests;
  };
  const Reply pending{400, R"({"error":"authorization_pending"})"};
  // The first row asks at seconds 1, 2 and 3, the last of these exactly at the end. In the second,
  // the slow down at second 1 makes the interval 0 + 5 = 5, not 1 + 5 = 6, so the next request
  // comes at 6; the one after would be due at 11, and the poll sleeps the 2 seconds left until 8.
  const Case cases[] = {
      {"pending for three seconds", {pending}, 3, {1, 1, 1}, 3},
      {"a slow down, then pending", {{400, R"({"error":"slow_down"})"}, pending}, 8, {1, 5, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    server_.on("POST", "/token", [count, answers = c.answers](const RecordedRequest&) {
      const std::size_t i = (*count)++;
      if (i >= 20) return Reply{400, R"({"error":"access_denied"})"};
      return answers[std::min(i, answers.size() - 1)];
    });
    auto result = poll_device_login(*client(), clock, started(0), clock.unix_seconds() + c.until_after);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(std::holds_alternative<StillPending>(*result));
    std::vector<long> sleeps;
    for (auto d : clock.sleeps()) sleeps.push_back(static_cast<long>(d.count() / 1000));
    EXPECT_EQ(sleeps, c.sleeps_s);
    EXPECT_EQ(*count, c.requests);
  }
}

// A pending sign-in's token endpoint is judged again where the device code and the verifier
// leave: one in clear off this computer (127.0.0.2, which fails the test on any request) is sent
// nothing.
TEST_F(DeviceFlowTest, PollSendsNothingWhereTheSecretsRuleRefuses) {
  LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  DeviceStart start = started(1);
  start.token_endpoint = "http://127.0.0.2:" + std::to_string(off_computer.port()) + "/token";
  // The end lies 600 seconds ahead and the interval is 1, so running out of time cannot be the
  // reason that no request arrives.
  auto result = poll_device_login(*client(), clock_, start, start.deadline);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, exit_code::kRefused);
  EXPECT_TRUE(result.error().message.starts_with("Keycloak at " + start.token_endpoint + " is not an https:// address"))
      << result.error().message;
  EXPECT_TRUE(off_computer.requests().empty());
}

TEST_F(DeviceFlowTest, PollPastTheDeadlineFailsWithoutAsking) {
  DeviceStart start = started();
  start.deadline = clock_.unix_seconds() + 4;  // passes during the first 5 s wait
  // The caller's end is set a minute past the deadline, so it is the deadline that stops the poll.
  // Unlike reaching the caller's end, this is a failure, because the device code can no longer be
  // redeemed.
  auto result = poll_device_login(*client(), clock_, start, start.deadline + 60);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, exit_code::kNotLoggedIn);
  EXPECT_EQ(result.error().message, "the code expired before it was confirmed");
  EXPECT_TRUE(server_.requests().empty());
}

TEST(Pkce, ChallengeIsTheUnpaddedBase64UrlOfTheVerifiersSha256) {
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A new verifier is random, so its shape is checked instead of its value: the length, the
  // base64url alphabet without '=', and that a second one differs.
  const PkcePair pair = new_pkce_pair();
  EXPECT_EQ(pair.verifier.size(), 43u);
  EXPECT_EQ(pair.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(pair.verifier, new_pkce_pair().verifier);
}

TEST(TokensFromResponse, LifetimesBecomeAbsoluteTimes) {
  struct Case {
    std::string name;
    TokenResponse answer;
    std::uint64_t expires_at;
    std::optional<std::uint64_t> refresh_expires_at;
  };
  // The answers are read as if received at second 1000. Lifetimes of 60 and 1800 give 1060 and
  // 2800; a missing expires_in counts as 300 seconds and gives 1300. A refresh lifetime of 0 gives
  // no end at all, the same as a missing one, rather than a token that has already ended at 1000.
  const std::vector<Case> cases = {
      {"both lifetimes", {"a", "r", 60, 1800}, 1060, 2800},
      {"no expires_in", {"a", "r", std::nullopt, std::nullopt}, 1300, std::nullopt},
      {"refresh lifetime 0 never ends", {"a", std::nullopt, 10, 0}, 1010, std::nullopt},
  };
  // The answer itself does not name the endpoints or the client, so they have to be carried over
  // from the start.
  DeviceStart start;
  start.token_endpoint = "https://id/token";
  start.revocation_endpoint = "https://id/revoke";
  start.client_id = "cli";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tokens t = tokens_from_response(start, c.answer, 1000);
    EXPECT_EQ(t.expires_at, c.expires_at);
    EXPECT_EQ(t.refresh_expires_at, c.refresh_expires_at);
    EXPECT_EQ(t.refresh_token, c.answer.refresh_token);
    EXPECT_EQ(t.token_endpoint, "https://id/token");
    EXPECT_EQ(t.revocation_endpoint, "https://id/revoke");
    EXPECT_EQ(t.client_id, "cli");
  }
}

TEST(TokenAudience, ClaimsAndAudience) {
  // Only the middle segment has content; "h" and "s" are plain filler, so the claims must be
  // readable without looking at the header or the signature.
  auto token = [](const std::string& claims) { return "h." + base64url_encode(claims) + ".s"; };
  struct Case {
    std::string name;
    std::string token;
    bool has_portal;
  };
  // The audience may be a text or a list, in which the number 7 is passed over, and it has to
  // match whole, so "portal-x" does not count. A payload needs a dot before it but no third
  // segment after it, and '=' padding makes it unreadable.
  const std::vector<Case> cases = {
      {"text", token(R"({"aud":"portal"})"), true},
      {"array with others", token(R"({"aud":[7,"account","portal"]})"), true},
      {"other text", token(R"({"aud":"account"})"), false},
      {"prefix only", token(R"({"aud":"portal-x"})"), false},
      {"array without", token(R"({"aud":["account"]})"), false},
      {"two segments", "h." + base64url_encode(R"({"aud":"portal"})"), true},
      {"no dot", base64url_encode(R"({"aud":"portal"})"), false},
      {"padded payload", "h." + base64url_encode(R"({"aud":"portal"})") + "=.s", false},
      {"not JSON", "h." + base64url_encode("aud") + ".s", false},
      {"not an object", token(R"(["portal"])"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The claims go straight into the check, so a token whose claims cannot be read must come out
    // as lacking the audience, not as an error.
    EXPECT_EQ(token_has_audience(jwt_claims(c.token), "portal"), c.has_portal);
  }
}

TEST(DeviceStartRecord, WritesElevenKeysAndReadsThemBack) {
  DeviceStart s;
  s.token_endpoint = "t";
  s.client_id = "c";
  s.device_code = "d";
  s.verifier = "v";
  s.user_code = "u";
  s.verification_uri = "p";
  s.expires_in = 600;
  s.interval = 5;
  s.deadline = 99;
  const auto encoded = encode_device_start(s);
  // The whole text is compared, which fixes the order of the keys as well as their names, and
  // shows that absent optional members are written as null instead of being left out.
  EXPECT_EQ(encoded.dump(),
            R"({"token_endpoint":"t","revocation_endpoint":null,"client_id":"c","device_code":"d","verifier":"v","user_code":"u","verification_uri":"p","verification_uri_complete":null,"expires_in":600,"interval":5,"deadline":99})");
  nlohmann::json value = nlohmann::json::parse(encoded.dump());
  // An optional member may be missing as well as null: this one is removed while
  // revocation_endpoint stays null, and both must read back as empty for the records to be equal.
  value.erase("verification_uri_complete");
  auto back = records::read_record(value, read_device_start);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // The deadline is required: without it the read fails and names the field, instead of filling in
  // a value.
  value.erase("deadline");
  auto missing = records::read_record(value, read_device_start);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `deadline`");
}

}  // namespace
}  // namespace tavrel::oidc
