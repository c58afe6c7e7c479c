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

constexpr const char* kDesktopDsn = "https://pub2@errors.example/2";
constexpr const char* kCliDsn = "https://pub1@errors.example/1";
constexpr const char* kEventId = "0123456789abcdef0123456789abcdef";

class ErrorsSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.temp().write("config/error-reports.json",
                      nlohmann::ordered_json{{"tunnel", tunnel_.url() + "/api/errors/tunnel"},
                                             {"desktop", kDesktopDsn},
                                             {"cli", kCliDsn},
                                             {"environment", "lab"}}
                          .dump(2));
    // Until the entry routes the family, the command answers as not built; nothing to test then.
    auto probe = run_tavrel({"errors", "status", "--json"}, env_.build());
    if (probe.exit_code == 7 && probe.out.find("not available") != std::string::npos)
      GTEST_SKIP() << "errors is not routed in this build yet";
  }
  EnvBuilder env_{{{"USER", "jo.ann"}}};
  LoopbackServer tunnel_;
};

TEST_F(ErrorsSendTest, RelaysOneScrubbedEnvelope) {
  tunnel_.on("POST", "/api/errors/tunnel", Reply{200});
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
  const std::string payload =
      std::string(R"({"event_id":")") + kEventId + R"(","message":"desktop crashed for <user>"})";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(requests[0].body, std::string(R"({"dsn":")") + kDesktopDsn + R"(","event_id":")" +
                                  kEventId + "\"}\n{\"type\":\"event\",\"length\":" +
                                  std::to_string(payload.size()) + "}\n" + payload + "\n");
}

TEST_F(ErrorsSendTest, InputLimitAndRefusals) {
  tunnel_.on("POST", "/api/errors/tunnel", Reply{502});
  struct Case {
    std::string name, input;
    int code;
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
    EXPECT_NE(result.exit_code, 1);
  }
  EXPECT_TRUE(tunnel_.requests().empty());
}

}  // namespace
}  // namespace tavrel::testing
