// `errors status` and `errors send` with a private configuration folder and a loopback tunnel.

#include "cli/src/services/errors/errors.hpp"

#include <gtest/gtest.h>

#include "cli/src/services/errors/reporting.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

constexpr const char* kCliDsn = "https://pub1@errors.example/1";
constexpr const char* kDesktopDsn = "https://pub2@errors.example/2";
constexpr const char* kEventId = "0123456789abcdef0123456789abcdef";

class ErrorsCommandTest : public ::testing::Test {
 protected:
  // The order is desktop, then CLI, as in Reporting's fields. Both have the same type, so swapped
  // arguments would still compile.
  void write_settings(std::optional<std::string> desktop, std::optional<std::string> cli) {
    env_.temp().write("config/error-reports.json",
                      reporting_file_text({server_.url() + "/api/errors/tunnel", desktop, cli, "lab"}));
  }
  // Uses writers of its own, so `out_` keeps what the last send() printed.
  nlohmann::json status() {
    StringWriter out, err;
    Output output(out, err, true);
    EXPECT_EQ(run_errors_command(output, env_.build(), env_.config_dir()), 0);
    return nlohmann::json::parse(out.text())["data"];
  }
  Outcome send(std::string input, bool json = true) {
    // A test may send several times through the same writer; without clearing, the JSON of two
    // results would run together and fail to parse.
    out_.clear();
    Output output(out_, err_, json);
    // The reader counts its calls and honours the cap by cutting the input, as a capped read from
    // a descriptor would.
    return run_errors_send(
        output, env_.build(), env_.config_dir(),
        [&](std::size_t max) {
          ++reads_;
          return input.substr(0, max);
        },
        curl_client_factory());
  }

  // The user name set here is the one that the relay test expects to see masked in the message.
  testing::EnvBuilder env_{{{"USER", "jo.ann"}}};
  testing::LoopbackServer server_;
  StringWriter out_, err_;
  int reads_ = 0;
};

// Walks one folder through four states, each adding to the one before: no file, a desktop DSN, the
// setting turned off, then the variable as well.
TEST_F(ErrorsCommandTest, StatusData) {
  EXPECT_EQ(status(), (nlohmann::json{{"available", false}, {"cli", nullptr}, {"desktop", nullptr},
                                      {"environment", nullptr}, {"on", false}, {"setting", true},
                                      {"tunnel", nullptr}, {"why", kOffNoTracker}}));
  // With a desktop DSN alone, `on` is true although `cli` is null, and environment and tunnel come
  // from the desktop side.
  write_settings(kDesktopDsn, std::nullopt);
  EXPECT_EQ(status(), (nlohmann::json{{"available", true}, {"cli", nullptr}, {"desktop", kDesktopDsn},
                                      {"environment", "lab"}, {"on", true}, {"setting", true},
                                      {"tunnel", server_.url() + "/api/errors/tunnel"}, {"why", nullptr}}));
  // The stored settings remain in place, so `available` stays true while `setting` and `why`
  // change: it tells whether the file loads, not whether reports are on.
  env_.temp().write("config/config.json", R"({"error_reports":false})");
  auto off = status();
  EXPECT_EQ(off["setting"], false);
  EXPECT_EQ(off["available"], true);
  EXPECT_EQ(off["why"], kOffBySetting);
  // Both switches are off now, and the variable is checked first, so its reason replaces the
  // setting's.
  env_.set("TAVREL_NO_ERROR_REPORTS", "1");
  EXPECT_EQ(status()["why"], kOffByVariable);

  StringWriter out, err;
  // The last argument switches from JSON to the plain text line.
  Output human(out, err, false);
  EXPECT_EQ(run_errors_command(human, env_.build(), env_.config_dir()), 0);
  EXPECT_EQ(out.text(), "error reports: off (turned off by TAVREL_NO_ERROR_REPORTS)\n");
}

TEST_F(ErrorsCommandTest, SendTurnedAwayWithoutReading) {
  // Only the CLI has a DSN here. The desktop side decides for send, so the call succeeds with
  // `sent` false and the reader is never called.
  write_settings(std::nullopt, kCliDsn);
  auto outcome = send("never read");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(nlohmann::json::parse(out_.text())["data"],
            (nlohmann::json{{"sent", false}, {"why", kOffNoDsn}}));
}

TEST_F(ErrorsCommandTest, SendRelaysTheScrubbedEventToTheTunnel) {
  write_settings(kDesktopDsn, kCliDsn);
  server_.on("POST", "/api/errors/tunnel", testing::Reply{200});
  // The event carries two things that must not arrive: the user name inside the message, and the
  // `server_name` member.
  const std::string event = std::string(R"({"event_id":")") + kEventId +
                            R"(","level":"fatal","message":"crash for jo.ann","server_name":"pc"})";
  // The envelope header is empty, the event item gives no length and a one-byte attachment
  // follows, so the expected body shows what the relay adds and drops.
  auto outcome = send("{}\n{\"type\":\"event\"}\n" + event + "\n{\"type\":\"attachment\",\"length\":1}\nx\n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(nlohmann::json::parse(out_.text())["data"], (nlohmann::json{{"sent", true}}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The payload keeps its member order, loses `server_name` and has `<user>` for the name. Its
  // size is the length expected in the item header, so that length must be computed after masking.
  const std::string payload =
      std::string(R"({"event_id":")") + kEventId + R"(","level":"fatal","message":"crash for <user>"})";
  EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(requests[0].body, std::string(R"({"dsn":")") + kDesktopDsn + R"(","event_id":")" + kEventId +
                                  "\"}\n{\"type\":\"event\",\"length\":" + std::to_string(payload.size()) +
                                  "}\n" + payload + "\n");
}

// Each row stops at a different step, and the message shows which. 1048576 bytes pass the size
// check and fail in the parser, while 1048577 bytes are refused before parsing.
TEST_F(ErrorsCommandTest, SendFailures) {
  write_settings(kDesktopDsn, std::nullopt);
  server_.on("POST", "/api/errors/tunnel", testing::Reply{404});
  // An empty object is enough of an event to be relayed, so this input gets as far as the tunnel
  // and its 404.
  const std::string with_event = "{}\n{\"type\":\"event\"}\n{}\n";
  struct Case {
    std::string name, input;
    std::optional<int> code;  // none: exit 0
    std::string message;
  } cases[] = {
      {"exactly 1 MiB goes on to the reader", std::string(1048576, 'x'), 2, "not a report: invalid envelope header"},
      {"one byte more", std::string(1048577, 'x'), 2, "the report is over 1 MiB"},
      {"no envelope", "", 2, "not a report: missing envelope header"},
      {"only an attachment", "{}\n{\"type\":\"attachment\",\"length\":1}\nx\n", std::nullopt, ""},
      {"tunnel refuses", with_event, 7, "the report did not leave: the tunnel answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = send(c.input);
    // An envelope without an event is no failure: the outcome is a success that says nothing was
    // sent.
    if (!c.code) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(nlohmann::json::parse(out_.text())["data"],
                (nlohmann::json{{"sent", false}, {"why", "no event in it"}}));
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, *c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, std::nullopt);
  }
}

}  // namespace
}  // namespace tavrel
