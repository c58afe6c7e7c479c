// The one read of Netbird's status of a command, over the fake runner.

#include "cli/src/services/checks/netbird_status_once.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

const std::vector<std::string> kStatus{"status", "--json"};

TEST(NetbirdStatusOnce, OneReadUntilSomethingMayChangeNetbird) {
  struct Case {
    const char* what;
    std::function<void(CommandRunner&)> between;
    std::size_t reads;  // of three questions with the start after the first: 1 kept, 3 asked again
  } cases[] = {
      {"nothing", [](CommandRunner&) {}, 1},
      {"the interface listing", [](CommandRunner& r) { r.run_program("ip", {"-j", "address", "show"}); }, 1},
      {"netbird version", [](CommandRunner& r) { r.run_program("netbird", {"version"}); }, 1},
      {"netbird down", [](CommandRunner& r) { r.run_program("netbird", {"down"}); }, 3},
      {"a command naming netbird", [](CommandRunner& r) { r.run_program("sudo", {"-n", "netbird", "profile", "claim"}); }, 3},
      {"netbird up, streamed", [](CommandRunner& r) { r.spawn_streaming("netbird", {"up"}); }, 3},
      {"a program with the console", [](CommandRunner& r) { r.run_attached("ssh", {"-t", "tavrel-dev"}); }, 3},
      {"a detached program", [](CommandRunner& r) { r.spawn_detached("xdg-open", {"https://x"}, std::nullopt); }, 3},
      {"a detached program kept in hand", [](CommandRunner& r) { r.start_detached("xdg-open", {"https://x"}, std::nullopt); }, 3},
      {"a new search folder", [](CommandRunner& r) { r.prepend_to_path("/opt/netbird"); }, 3},
      {"a shell held for a dialogue", [](CommandRunner& r) { EXPECT_TRUE(r.start_dialogue(RunRequest{.program = "sh"})); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner fake;
    fake.on("netbird", kStatus, FakeAnswer::ok(R"({"daemonStatus":"Connected"})"));
    fake.on_any("netbird", FakeAnswer::ok());
    for (const char* program : {"ip", "sudo", "ssh", "xdg-open"}) fake.on_any(program, FakeAnswer::ok());
    NetbirdStatusOnce once(fake);
    auto first = once.run_program("netbird", kStatus);
    c.between(once);
    auto second = once.run_program("netbird", kStatus);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->stdout_text, first->stdout_text);
    // Once asked again, always asked again: a wait for Netbird to come up must see it come up.
    once.run_program("netbird", kStatus);
    std::size_t reads = 0;
    for (const auto& call : fake.calls_to("netbird")) reads += call.args == kStatus;
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(NetbirdStatusOnce, ADaemonThatDoesNotAnswerCostsOneWait) {
  FakeRunner fake;
  FakeAnswer hung = FakeAnswer::exit(0);
  hung.times_out = true;
  fake.on("netbird", kStatus, hung);
  NetbirdStatusOnce once(fake);
  for (int i = 0; i < 5; ++i) {
    auto answer = once.run_program("netbird", kStatus);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
  }
  EXPECT_EQ(fake.calls_to("netbird").size(), 1u);
}

}  // namespace
}  // namespace tavrel
