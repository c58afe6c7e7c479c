// `agent-runs` as whole processes: a report's input refused at its cap while the writer still
// holds the pipe open, a watch killed while its report waits for the portal (its lock file stays
// and refuses the next watch until it is removed; the one after sends that report first, under its
// number), and two watches of one run started together.

#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/store/state_file.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

constexpr const char* kRun = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kRunPath = "/api/agent-runs/0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kInvocation(32, 'a');

// Holds the portal's answers to reports until the test lets them go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class AgentRunsE2eTest : public ::testing::Test {
 protected:
  AgentRunsE2eTest() : server_(ca_) {
    require_program("dash");  // Debian's /bin/sh, which runs the watch's script
    require_program("head");
    sign_in_for_test(env_.config_dir(), ca_, server_.url(), static_cast<std::uint64_t>(std::time(nullptr)));
    env_.temp().mkdir("host");
    env_.set("XDG_CACHE_HOME", env_.temp().mkdir("cache").string());
    env_.set("TAVREL_FAKE_HOST", env_.temp().file("host").string());
    env_.set("PATH", source_dir() + "/testing/fake_programs/agent_host:/usr/bin:/bin");
    env_.temp().write("host/hostname", "pc\n");
    set_seen("active", kInvocation, "loaded", "running");
  }

  // What the fake host shows: the unit's properties and the run's status file.
  void set_seen(const std::string& active, const std::string& invocation, const std::string& load,
                const std::string& state) {
    env_.temp().write("host/unit", "ActiveState=" + active + "\nInvocationID=" + invocation + "\nLoadState=" + load + "\n");
    env_.temp().write(run_file("status.json"), json{{"run_id", kRun}, {"invocation_id", kInvocation},
                                                    {"phase", "working"}, {"state", state}, {"result", nullptr}}
                                                   .dump());
  }
  static std::string run_file(const std::string& name) { return "cache/tavrel/agent-runs/" + std::string(kRun) + "/" + name; }
  static std::vector<std::string> watch_line() {
    return {"agent-runs", "watch", kRun, "--host", "pc", "--agent", "codex", "--unit", "agent-7.service",
            "--invocation-id", kInvocation, "--once", "--json"};
  }
  std::vector<std::uint64_t> sent_numbers() const {
    std::vector<std::uint64_t> numbers;
    for (const auto& request : server_.requests())
      if (request.method == "PUT") numbers.push_back(json::parse(request.body).at("seq").get<std::uint64_t>());
    return numbers;
  }
  static json result_of(const ProgramResult& run) { return run.json_lines().back(); }

  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
};

TEST_F(AgentRunsE2eTest, AReportPastItsCapIsRefusedWhileItsWriterStillHoldsThePipe) {
  const ProgramResult run =
      run_tavrel({"agent-runs", "report", kRun, "--json"}, env_.build(), std::string(8193, ' '),
                 std::chrono::seconds(30), true);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(result_of(run).at("error"), "Report is too large");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentRunsE2eTest, AKilledWatchsReportIsSentFirstByTheNext) {
  Gate gate;
  server_.on("PUT", kRunPath, [&](const RecordedRequest&) {
    gate.wait();
    return Reply{204, ""};
  });
  {
    BackgroundProgram first(tavrel_program(), watch_line(), env_.build());
    // The report is in the spool before it is sent: its request arriving says so.
    ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(30)));
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    const int status = first.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  gate.release();
  EXPECT_EQ(json::parse(env_.temp().read(run_file("spool.json"))).at("pending").at("seq"), 1);

  // The run ended meanwhile. The killed watch's lock went with its process: the next watch goes
  // on and sends the kept report first, under its number.
  server_.on("PUT", kRunPath, Reply{204, ""});
  set_seen("inactive", "", "not-found", "failed");
  const ProgramResult next = run_tavrel(watch_line(), env_.build());
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(result_of(next).at("data"), json::parse(R"({"outcome":"terminal","reports":2})"));
  EXPECT_EQ(sent_numbers(), (std::vector<std::uint64_t>{1, 1, 2}));
  EXPECT_EQ(try_lock_file(env_.temp().file(run_file("watch.lock"))).take, LockTake::kHeld)
      << "a watch that ends lets its lock go";
}

TEST_F(AgentRunsE2eTest, OfTwoWatchesStartedTogetherOneGoesOn) {
  {
    Gate gate;
    server_.on("PUT", kRunPath, [&](const RecordedRequest&) {
      gate.wait();
      return Reply{204, ""};
    });
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<ProgramResult> results;
    auto start = [&] {
      ProgramResult run = run_tavrel(watch_line(), env_.build());
      std::lock_guard lock(mutex);
      results.push_back(std::move(run));
      ended.notify_all();
    };
    std::thread a(start), b(start);
    bool one_ended = false;
    {
      // The one refused ends while the other waits for the portal.
      std::unique_lock lock(mutex);
      one_ended = ended.wait_for(lock, std::chrono::seconds(30), [&] { return !results.empty(); });
    }
    gate.release();
    a.join();
    b.join();
    ASSERT_TRUE(one_ended);
    EXPECT_EQ(results[0].exit_code, 2);
    EXPECT_EQ(result_of(results[0]).at("error"), "Watch state is locked");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].exit_code, 0) << results[1].out;
    EXPECT_EQ(result_of(results[1]).at("data").at("reports"), 1);
    EXPECT_EQ(try_lock_file(env_.temp().file(run_file("watch.lock"))).take, LockTake::kHeld);
  }
}

}  // namespace
}  // namespace tavrel::testing
