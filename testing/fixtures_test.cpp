/*
 * Tests the test helpers themselves: temporary folders, the environment builder, the fake clock,
 * the offline guard and the fake herdr program. Each test builds what it needs in its own scope.
 * Two go beyond the helper alone: the environment test hands the built Env to the program's own
 * folder lookup, and the guard test sends a request through the client the program builds. The
 * herdr test starts child processes that share one state file on disk.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/wait.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/request_host_check.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/offline_guard.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(TempDirTest, WritesReadsAndSetsModes) {
  TempDir dir;
  EXPECT_EQ(dir.mode(""), 0700U);
  dir.write("a/b/secret.txt", "line\n", 0600);
  EXPECT_EQ(dir.read("a/b/secret.txt"), "line\n");
  EXPECT_EQ(dir.mode("a/b/secret.txt"), 0600U);
  dir.write("a/b/secret.txt", "x");  // replaced, not appended
  EXPECT_EQ(dir.read("a/b/secret.txt"), "x");
  // `write` made the missing parent folders, and `exists` is true for a folder as well as a file.
  EXPECT_TRUE(dir.exists("a/b"));
  EXPECT_FALSE(dir.exists("missing"));
  EXPECT_THROW(dir.read("missing"), std::runtime_error);
}

TEST(TempDirTest, RemovesEverythingEvenWithoutWriteRights) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    dir.write("locked/inner/file", "data");
    // Removing an entry needs write permission on the folder that holds it, so with 0500 on both
    // levels an ordinary user's plain recursive removal would fail until the rights are given
    // back.
    dir.set_mode("locked/inner", 0500);
    dir.set_mode("locked", 0500);
    TempDir moved(std::move(dir));  // the moved-from folder must not remove it twice
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(EnvBuilderTest, OnlyNamedVariablesWithPrivateFolders) {
  EnvBuilder builder({{"TAVREL_PORTAL", "https://portal.test"}});
  // `unset` also takes out a variable given to the constructor, while an empty value still counts
  // as set.
  builder.set("EMPTY", "").unset("TAVREL_PORTAL");
  Env env = builder.build();

  EXPECT_EQ(env.vars().size(), 3U) << "HOME, TAVREL_CONFIG_DIR and EMPTY only";
  EXPECT_FALSE(env.get("PATH")) << "nothing comes from the test process unless inherited";
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.cwd(), builder.temp().path().string());
  EXPECT_TRUE(fs::is_directory(builder.home()));
  // The builder only names the configuration folder; unlike the home folder, it is not there until
  // something creates it.
  EXPECT_FALSE(fs::exists(builder.config_dir()));
  // The program's own lookup lands inside the temporary folder.
  EXPECT_EQ(config_dir(env), builder.config_dir());
  EXPECT_EQ(state_dir(env), builder.home() / ".local/state/tavrel");
}

TEST(FakeClockTest, SleepAdvancesBothClocksAndIsRecorded) {
  FakeClock clock(100);
  auto start = clock.steady_now();
  clock.sleep_for(milliseconds(1500));
  // A negative sleep is recorded but moves neither clock: 100 s plus 1500 ms is 101.5 and reads
  // 101, and the later 500 ms make exactly 102. Had the -5 ms counted, the sum would be 101.995
  // and still read 101.
  clock.sleep_for(milliseconds(-5));
  EXPECT_EQ(clock.unix_seconds(), 101U);
  clock.advance(milliseconds(500));
  EXPECT_EQ(clock.unix_seconds(), 102U) << "sub-second steps add up";
  EXPECT_EQ(clock.steady_now() - start, milliseconds(2000));
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(1500), milliseconds(-5)}));

  clock.set_unix_seconds(50);  // the wall clock may jump back; steady time never does
  EXPECT_EQ(clock.unix_seconds(), 50U);
  EXPECT_EQ(clock.steady_now() - start, milliseconds(2000));
}

TEST(OfflineGuardTest, ARequestForANameOffThisMachineFailsTheTestAndIsNeverLookedUp) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},     {"127.200.3.4", true},  {"localhost", true},       {"LocalHost", true},
      {"a.localhost", true},   {"::1", true},          {"metrics.lab.test", false}, {"128.0.0.1", false},
      {"10.0.0.1", false},     {"localhost.lab", false}, {"127.0.0.1.nip.io", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
  // User, port and IPv6 brackets are dropped, and the scheme may be absent. A URL with no host
  // gives "", which the table above holds not to be loopback.
  EXPECT_EQ(url_host("https://user@[::1]:8443/p?q"), "::1");
  EXPECT_EQ(url_host("http://metrics.lab.test/api"), "metrics.lab.test");
  EXPECT_EQ(url_host("metrics.lab.test:80/api"), "metrics.lab.test");
  EXPECT_EQ(url_host("file:///etc/passwd"), "");

  EnvBuilder env;  // what every test builds: the guard comes with it
  auto client = build_http_client(curl_client_factory(), std::nullopt);
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = "https://metrics.lab.test/api/v1/import/prometheus";
  // A default-constructed expected holds a value, so the ASSERT_FALSE below also fails if `send`
  // never assigned its error.
  std::expected<HttpResponse, TransportError> answer;
  // The guard fails the running test, so that failure is caught here and must be the only one,
  // with this text in it.
  EXPECT_NONFATAL_FAILURE(answer = (*client)->send(request), "metrics.lab.test was stopped before its lookup");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "refused before sending: metrics.lab.test is not a host of this machine");
}

TEST(FakeHerdrTest, CallsMadeAtOnceAreEachRecorded) {
  // A state large enough that reading and writing it take a while: calls that overlap then lose
  // each other's record unless they take turns.
  TempDir dir;
  nlohmann::json state{{"workspaces", nlohmann::json::array()}};
  for (int i = 0; i < 3000; ++i)
    state["workspaces"].push_back({{"workspace_id", "w" + std::to_string(i)}, {"label", "l"}, {"tabs", nlohmann::json::array()}});
  dir.write("herdr.json", state.dump());
  const Env env({{"FAKE_HERDR_STATE", dir.file("herdr.json").string()}}, ".");
  constexpr int kCalls = 16;
  std::vector<std::unique_ptr<BackgroundProgram>> calls;
  // All the programs are started before the first is waited for, so that their reads and writes of
  // the state file can overlap.
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::make_unique<BackgroundProgram>(source_dir() + "/testing/fake_herdr/herdr",
                                                        std::vector<std::string>{"--session", "s1", "agent", "list"},
                                                        env));
  for (auto& call : calls) {
    call->read_to_end();
    // The exit code means something only after a normal exit, so a child killed by a signal fails
    // here too.
    const int status = call->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto after = nlohmann::json::parse(dir.read("herdr.json"));
  // Two calls that read the same state would each write it back with only their own record added,
  // leaving fewer than 16.
  EXPECT_EQ(after["calls"].size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(after["workspaces"].size(), 3000u);
}

}  // namespace
}  // namespace tavrel::testing
