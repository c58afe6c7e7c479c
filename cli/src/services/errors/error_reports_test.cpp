// The program's own report client: what it sends for a failure and for a crash, and when it
// stays silent.

#include "cli/src/services/errors/error_reports.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <stdexcept>
#include <thread>

#include "cli/src/services/errors/reporting.hpp"
#include "cli/src/top_commands/top_commands.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(CommandPathTest, OnlyTheCommandWords) {
  const auto root = cli_command();
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> path;
  } cases[] = {
      {{"errors", "status", "--json"}, "errors status"},
      {{"--json", "config", "set", "get_url", "https://x"}, "config set"},
      {{"whoami"}, "whoami"},
      {{"vm", "up", "--name", "secret-vm"}, "vm up"},  // a stand-in keeps its words unparsed
      {{"--version"}, std::nullopt},
      {{"errors", "--help"}, std::nullopt},
      {{"frobnicate"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last case has no words, and indexing an empty vector is undefined, hence the substitute
    // name.
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
    EXPECT_EQ(command_path(root, c.words), c.path);
  }
}

// Backslashes are turned before the beginnings are compared, so "devkit\src\x.cpp" first becomes
// "devkit/src/x.cpp" and then gets "portal/". Only "src/..." takes the repository argument:
// "src/main.cpp" becomes "portal/cli/src/main.cpp".
TEST(RewritePanicLocationTest, RepositoryPaths) {
  struct Case {
    std::string file, filename;
  } cases[] = {
      {"cli/src/app/run.cpp", "portal/cli/src/app/run.cpp"},
      {"src/main.cpp", "portal/cli/src/main.cpp"},
      {"devkit\\src\\x.cpp", "portal/devkit/src/x.cpp"},
      {"api/src/a", "portal/api/src/a"},
      {"/usr/include/c++/12/bits/x.h", "/usr/include/c++/12/bits/x.h"},
      // Only the exact beginnings count, "/" after "src" included.
      {"devkit/src", "devkit/src"},
      {"Src/x", "Src/x"},
      {"sr", "sr"},
      {"C:\\work\\src\\x", "C:/work/src/x"},
  };
  // The exception has no stack trace yet, so the rewrite has to create the frame list before it
  // can add to it.
  const nlohmann::json event = {{"exception", {{"values", {{{"type", "panic"}}}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto rewritten = rewrite_panic_location("portal/cli", event, {c.file, 12, 5});
    EXPECT_EQ(rewritten["exception"]["values"][0]["stacktrace"]["frames"],
              nlohmann::json::array({{{"colno", 5}, {"filename", c.filename}, {"function", "panic"},
                                      {"in_app", true}, {"lineno", 12}}}));
  }
  EXPECT_EQ(rewrite_panic_location("portal/cli", {{"level", "fatal"}}, {"src/a", 1, 1}),
            (nlohmann::json{{"level", "fatal"}}));
  // The frame goes after the first exception's own frames; a second exception is not touched.
  const nlohmann::json two = {
      {"exception", {{"values", {{{"stacktrace", {{"frames", {{{"function", "main"}}}}}}}, {{"type", "other"}}}}}}};
  // auto copies the array out of the returned temporary, which is gone after this statement.
  const auto both = rewrite_panic_location("portal/cli", two, {"src/a", 1, 2})["exception"]["values"];
  EXPECT_EQ(both[0]["stacktrace"]["frames"].size(), 2u);
  EXPECT_EQ(both[0]["stacktrace"]["frames"][0]["function"], "main");
  EXPECT_EQ(both[0]["stacktrace"]["frames"][1]["filename"], "portal/cli/src/a");
  EXPECT_EQ(both[1], (nlohmann::json{{"type", "other"}}));
}

class ErrorReportsTest : public ::testing::Test {
 protected:
  ErrorReportsTest() {
    // A crash report first finds the crash's source line in this test's own debug information
    // (a large binary: seconds of reading on a busy machine), and only then sends. The program's
    // limits leave the forked child too little time for that under load; the report still goes
    // out as soon as it can, so a generous limit costs nothing when all is well.
    set_crash_report_time_limit(120s);
    server_.on("POST", "/tunnel", testing::Reply{200});
    env_.temp().write("config/error-reports.json",
                      reporting_file_text({server_.url() + "/tunnel", std::nullopt,
                                           "https://pub@errors.example/5", "lab"}));
  }
  // The limit is process-wide and would otherwise carry over into tests that run later in the same
  // process.
  ~ErrorReportsTest() override { set_crash_report_time_limit(kErrorReportShutdownTimeout); }
  // Expects a body with one event, as the client sends it: envelope header, item header, event.
  // Despite its name, third is the position of the second line feed, so parsing starts one past
  // it; the line feed after the event is plain white space to the JSON parser. A missing request
  // makes at() throw.
  nlohmann::json posted_event(std::size_t index) {
    auto body = server_.requests().at(index).body;
    auto third = body.find('\n', body.find('\n') + 1);
    return nlohmann::json::parse(body.substr(third + 1));
  }
  // The user name the client takes from here when it starts is what scrubbing replaces with
  // "<user>".
  testing::EnvBuilder env_{{{"USER", "jo.ann"}}};
  testing::LoopbackServer server_;
};

// The settings written by the fixture would turn reports on, so the variable alone decides here.
// Code 1 is the one that capture_failure sends, which leaves the missing client as the only reason
// for silence.
TEST_F(ErrorReportsTest, OffMeansNoClientAndNothingSent) {
  env_.set("TAVREL_NO_ERROR_REPORTS", "1");
  auto guard = init_error_reports(env_.build());
  EXPECT_FALSE(guard);
  EXPECT_FALSE(error_reports_active());
  capture_failure(new_command_error(1, "boom"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ErrorReportsTest, AnUnreadableSettingsFileStartsNoClient) {
  // The file has to go first, since a directory can't be created under a name that a file holds.
  // Reading a directory as the settings file then fails.
  std::filesystem::remove(env_.config_dir() / "error-reports.json");
  std::filesystem::create_directories(env_.config_dir() / "error-reports.json");
  ErrorReportsGuard guard;
  ASSERT_NO_THROW(guard = init_error_reports(env_.build()));
  EXPECT_FALSE(guard);
}

TEST_F(ErrorReportsTest, OnlyUnexpectedFailuresAreSent) {
  auto guard = init_error_reports(env_.build());
  ASSERT_TRUE(guard);
  EXPECT_TRUE(error_reports_active());
  const std::vector<std::string> args = {"tavrel", "errors", "status", "--json"};
  // Must come after the client has started, or the path is dropped, and before the captures,
  // because send copies the stored path into each event as it builds it. The first argument is
  // skipped as the program path.
  record_command_path(cli_command(), args);
  capture_failure(new_command_error(exit_code::kUsage, "usage"));
  capture_failure(new_command_error(exit_code::kRefused, "refused"));
  capture_failure(new_command_error(exit_code::kUnavailable, "unavailable"));
  capture_failure(with_next_hint(new_command_error(1, "cannot write " + env_.home().string() +
                                                         "/x for jo.ann"),
                                 "a hint that stays home"));
  // Captures only queue a report; release waits for the queue to empty, so the requests can be
  // counted right after it.
  EXPECT_TRUE(guard.release());
  EXPECT_FALSE(error_reports_active());
  ASSERT_EQ(server_.requests().size(), 1u);
  auto event = posted_event(0);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["environment"], "lab");
  EXPECT_EQ(event["tags"], (nlohmann::json{{"command", "errors status"}}));
  EXPECT_EQ(event["exception"]["values"],
            nlohmann::json::array({{{"type", "failure"},
                                    {"value", "cannot write <path> for <user>"},
                                    {"mechanism", {{"type", "tavrel"}, {"handled", true}}}}}));
  // Searches the whole raw body, so the hint can't have slipped into another field either.
  EXPECT_EQ(server_.requests()[0].body.find("hint"), std::string::npos);
}

// The reply takes 30 s against the 2 s that release waits, so the post is still in flight when it
// gives up and returns false.
TEST_F(ErrorReportsTest, ReleaseWaitsAtMostTheShutdownTimeout) {
  server_.on("POST", "/tunnel", testing::Reply{.status = 200, .delay = 30s});
  auto guard = init_error_reports(env_.build());
  ASSERT_TRUE(guard);
  capture_failure(new_command_error(1, "boom"));
  // Taken after the capture, so only the wait inside release is measured. The lower bound leaves
  // 100 ms of slack under the 2000 ms limit.
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(guard.release());
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3s);
  server_.stop();
}

// An exception that leaves a thread's function calls std::terminate, so the client's handler runs
// on the worker thread, sends the event and waits for it. It then calls the previous handler, and
// the process ends before join returns.
void crash_on_another_thread(const Env& env) {
  auto guard = init_error_reports(env);
  // Ends without the text "worker gave up", so a client that failed to start fails the death tests
  // instead of passing as the expected crash.
  if (!guard) std::abort();
  std::thread([] { throw std::runtime_error("worker gave up"); }).join();
}

TEST_F(ErrorReportsTest, UncaughtExceptionIsSentAsACrashBeforeTheProcessEnds) {
  // Forked, so that the child posts to this process's loopback tunnel.
  GTEST_FLAG_SET(death_test_style, "fast");
  const Env env = env_.build();
  // The client starts only in the forked child; this process keeps the server, and so can read the
  // request after the child has died.
  EXPECT_DEATH(crash_on_another_thread(env), "worker gave up");
  ASSERT_TRUE(server_.wait_for_requests(1, 5s));
  auto event = posted_event(0);
  EXPECT_EQ(event["level"], "fatal");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "panic");
  // The demangled type name, then ": " and the what() text, as crash_message joins them.
  EXPECT_EQ(exception["value"], "std::runtime_error: worker gave up");
  EXPECT_EQ(exception["mechanism"], (nlohmann::json{{"type", "panic"}, {"handled", false}}));
#ifdef TAVREL_CRASH_LOCATIONS
  const auto& frames = exception.at("stacktrace").at("frames");
  ASSERT_EQ(frames.size(), 1u) << event.dump();
  // The recorded path begins with "cli/src/", so it gets "portal/" in front.
  EXPECT_EQ(frames[0]["filename"], "portal/cli/src/services/errors/error_reports_test.cpp");
  EXPECT_EQ(frames[0]["function"], "panic");
  EXPECT_GT(frames[0]["lineno"].get<int>(), 0);
#else
  // Without debug information there is no source line to name, and no made-up frame.
  EXPECT_FALSE(exception.contains("stacktrace")) << event.dump();
#endif
}

// The store through null is the point: a real fault, not the sanitizer's report of it.
[[noreturn]] __attribute__((noinline, no_sanitize("null"))) void fault_after_reports_start(const Env& env) {
  auto guard = init_error_reports(env);
  if (!guard) std::abort();
  // volatile keeps the compiler from dropping a store whose result nothing reads.
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  // Reached only if the store did not fault; the process then dies of SIGABRT, which the test does
  // not accept as SIGSEGV.
  std::abort();
}

TEST_F(ErrorReportsTest, AFatalSignalIsSentOnceAndTheProcessStillDiesOfIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const Env env = env_.build();
  // The client handles the signal, yet the process must still be seen to die of SIGSEGV and not
  // exit normally. The empty pattern accepts whatever is on standard error.
  EXPECT_EXIT(fault_after_reports_start(env), ::testing::KilledBySignal(SIGSEGV), "");
  ASSERT_TRUE(server_.wait_for_requests(1, 5s));
  auto event = posted_event(0);
  EXPECT_EQ(event["level"], "fatal");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "panic");
  EXPECT_EQ(exception["value"], "fatal signal SIGSEGV (invalid memory reference)");
  EXPECT_EQ(exception["mechanism"], (nlohmann::json{{"type", "panic"}, {"handled", false}}));
}

// The terminate handler ends in abort(), whose SIGABRT reaches the fatal signal handler as well.
// The flag set by the first report makes that handler return without sending.
TEST_F(ErrorReportsTest, AnUncaughtExceptionIsNotReportedAgainAsItsAbort) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const Env env = env_.build();
  EXPECT_EXIT(crash_on_another_thread(env), ::testing::KilledBySignal(SIGABRT), "worker gave up");
  ASSERT_TRUE(server_.wait_for_requests(1, 5s));
  // wait_for_requests is satisfied by the first report, so this pause gives a second one time to
  // show up before the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace tavrel
