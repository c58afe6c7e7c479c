// `tavrel errors` as a whole process: the desktop app's courier against a loopback tunnel, and
// the program's own failure report at the end of a run.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;

// Each test sets the server's answers where it needs them, runs the program once or more through
// run_tavrel, then compares exit code, output and the requests tunnel_ recorded. SetUp writes the
// configuration that points the program at the loopback server, so every report it sends under
// that configuration can be inspected. Some tests pipe an envelope into `errors send`; the last
// two make `login` fail and look at what the program does on its own account, with the same server
// playing both portal and tunnel. Answers have to be registered before the run they are meant for.
constexpr const char* kDesktopDsn = "https://pub2@errors.example/2";
// The two DSNs differ in key and project number, so the first line of a posted envelope shows
// which one the program picked.
constexpr const char* kCliDsn = "https://pub1@errors.example/1";
constexpr const char* kEventId = "0123456789abcdef0123456789abcdef";

class ErrorsSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written anew for each test because the tunnel's address comes from that test's own server.
    // The "environment" value returns in the event of the program's own report.
    env_.temp().write("config/error-reports.json",
                      nlohmann::ordered_json{{"tunnel", tunnel_.url() + "/api/errors/tunnel"},
                                             {"desktop", kDesktopDsn},
                                             {"cli", kCliDsn},
                                             {"environment", "lab"}}
                          .dump(2));
  }
  // This user name is what scrubbing has to find: the tests plant it in a message or search the
  // posted body for it.
  EnvBuilder env_{{{"USER", "jo.ann"}}};
  LoopbackServer tunnel_;
};

TEST_F(ErrorsSendTest, RelaysOneScrubbedEnvelope) {
  tunnel_.on("POST", "/api/errors/tunnel", Reply{200});
  // Two personal details go in, and each is handled differently: the name inside the message is
  // replaced by <user>, while the user object is dropped whole.
  const std::string event = std::string(R"({"event_id":")") + kEventId +
                            R"(","message":"desktop crashed for jo.ann","user":{"id":"jo"}})";
  auto result = run_tavrel({"errors", "send", "--json"}, env_.build(),
                           "{\"sdk\":{\"name\":\"d\"}}\n{\"type\":\"event\"}\n" + event +
                               "\n{\"type\":\"attachment\",\"length\":2}\nab\n");
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  auto records = result.json_lines();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["data"], (nlohmann::json{{"sent", true}}));

  auto requests = tunnel_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared as text, so key order counts too. The payload is 86 bytes long, and the length in the
  // item header must be that of the scrubbed text, not of the event piped in.
  const std::string payload =
      std::string(R"({"event_id":")") + kEventId + R"(","message":"desktop crashed for <user>"})";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
  // Equality over the whole body shows that the incoming sdk header and the attachment are gone
  // and that the envelope header was built afresh.
  EXPECT_EQ(requests[0].body, std::string(R"({"dsn":")") + kDesktopDsn + R"(","event_id":")" +
                                  kEventId + "\"}\n{\"type\":\"event\",\"length\":" +
                                  std::to_string(payload.size()) + "}\n" + payload + "\n");
}

TEST_F(ErrorsSendTest, InputLimitAndRefusals) {
  tunnel_.on("POST", "/api/errors/tunnel", Reply{502});
  struct Case {
    std::string name, input;
    int code;
    // The limit is inclusive: 1048576 bytes are read and fail only because x is no envelope
    // header, while 1048577 fail on size. Both exit with 2, so only the message tells them apart.
    // The third input is well formed and gets as far as the 502.
    std::string error;
  } cases[] = {
      {"exactly 1 MiB is read", std::string(1048576, 'x'), 2, "not a report: invalid envelope header"},
      {"one byte more", std::string(1048577, 'x'), 2, "the report is over 1 MiB"},
      {"tunnel refuses", "{}\n{\"type\":\"event\"}\n{}\n", 7,
       "the report did not leave: the tunnel answered 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_tavrel({"errors", "send", "--json"}, env_.build(), c.input);
    EXPECT_EQ(result.exit_code, c.code);
    auto records = result.json_lines();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["error"], c.error);
  }
}

TEST_F(ErrorsSendTest, OffAnswersAtOnceWithoutReading) {
  auto result = run_tavrel({"errors", "send"}, env_.set("TAVREL_NO_ERROR_REPORTS", "1").build());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "nothing sent: turned off by TAVREL_NO_ERROR_REPORTS\n");
  EXPECT_TRUE(tunnel_.requests().empty());
}

TEST_F(ErrorsSendTest, UsageErrorsAndVersionSendNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"errors"}, {"errors", "bogus"}, {"--version"}, {"errors", "--help"}}) {
    SCOPED_TRACE(args.back());
    auto result = run_tavrel(args, env_.build());
    // Exit code 1 is the one that triggers the program's own report, so these runs must end with
    // some other code.
    EXPECT_NE(result.exit_code, 1);
  }
  EXPECT_TRUE(tunnel_.requests().empty());
}

// The program's own report: an unexpected failure (exit code 1) of a real command, here a
// portal whose lab configuration doesn't decode, leaves once, under the command-line DSN.
TEST_F(ErrorsSendTest, AnUnexpectedFailureOfTheRunIsReported) {
  tunnel_.on("GET", "/api/dev/cli", Reply{200, "[]"});
  tunnel_.on("POST", "/api/errors/tunnel", Reply{200});
  auto result = run_tavrel({"login", "--portal", tunnel_.url(), "--json"}, env_.build());
  ASSERT_EQ(result.exit_code, 1) << result.out << result.err;
  auto records = result.json_lines();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["code"], 1);

  // The configuration request comes first and the report second; the size check below guards the
  // access to requests[1].
  ASSERT_TRUE(tunnel_.wait_for_requests(2, 5s));
  auto requests = tunnel_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("content-type"), "application/x-sentry-envelope");
  const std::string& body = post.body;
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  // One check covers both newlines: if the first is missing, first + 1 wraps to 0 and the second
  // search finds nothing either.
  ASSERT_NE(second, std::string::npos);
  ASSERT_EQ(body.back(), '\n');
  // The 2 takes off the second newline and the final one. For "a\nb\ncd\n", size 7 and second 3
  // give substr(4, 2), which is "cd".
  const std::string payload = body.substr(second + 1, body.size() - second - 2);
  auto event = nlohmann::json::parse(payload);
  const std::string id = event["event_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body.substr(0, first), std::string(R"({"dsn":")") + kCliDsn + R"(","event_id":")" + id + "\"}");
  EXPECT_EQ(body.substr(first + 1, second - first - 1),
            "{\"type\":\"event\",\"length\":" + std::to_string(payload.size()) + "}");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["environment"], "lab");
  EXPECT_EQ(event["tags"], (nlohmann::json{{"command", "login"}}));
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "failure");
  EXPECT_EQ(exception["mechanism"], (nlohmann::json{{"handled", true}, {"type", "tavrel"}}));
  // The next hint stays home, and so do the home folder and the person's name.
  EXPECT_EQ(body.find("update tavrel"), std::string::npos);
  // The whole body is searched, not just the parsed event, so the two header lines are covered as
  // well.
  EXPECT_EQ(body.find(env_.home().string()), std::string::npos);
  EXPECT_EQ(body.find("jo.ann"), std::string::npos);
}

// A tunnel that takes the report and never answers holds the end of the run back by the
// shutdown time-out (2 s) at most; the run's answer and exit code are not touched.
TEST_F(ErrorsSendTest, ASilentTunnelDelaysTheEndByTheShutdownTimeoutOnly) {
  tunnel_.on("GET", "/api/dev/cli", Reply{200, "[]"});
  tunnel_.on("POST", "/api/errors/tunnel", Reply{.status = 200, .delay = 30s});
  const auto before = std::chrono::steady_clock::now();
  auto result = run_tavrel({"login", "--portal", tunnel_.url(), "--json"}, env_.build());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.json_lines().size(), 1u);
  // The report did reach the tunnel; only its answer was outstanding when the run ended.
  EXPECT_EQ(tunnel_.requests().size(), 2u);
  EXPECT_LT(took, 5s);  // the 2 s shutdown wait, not the 30 s tunnel, ends the run
  tunnel_.stop();
}

}  // namespace
}  // namespace tavrel::testing
