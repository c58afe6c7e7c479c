// The watches with real programs: curl posting to a fake ntfy, df and du on temporary folders,
// the fake glab against the kit's fake GitLab, and children killed with their group at their
// time limits.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"
#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/proc_listing.hpp"
#include "testing/proxy_stand_in.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeGitlab;
using testing::LoopbackServer;
using testing::ProxyStandIn;
using testing::Reply;
using testing::TempDir;

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether a live (not yet reaped is fine: a zombie runs nothing) process has this command line.
bool process_running(const std::string& cmdline) {
  for (const auto& process : testing::listed_processes()) {
    if (process.file("cmdline") != cmdline) continue;
    const std::string stat = process.file("stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return true;
  }
  return false;
}

// Whether no live process has this command line within a few seconds. A group's SIGKILL is
// delivered at once but taken by each member only when it next runs, so on a loaded machine a
// killed grandchild can still be listed for a moment after its parent was reaped.
bool process_ends(const std::string& cmdline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_running(cmdline)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The run's environment: the test's own, the fake glab first on PATH, talking to `gitlab`.
struct WatchWorld {
  TempDir dir{"watch"};
  LoopbackServer server;
  FakeGitlab gitlab{server};
  Env::Vars vars = Env::from_process().vars();

  WatchWorld() {
    testing::require_program("curl");
    testing::require_program("python3");
    vars["PATH"] = testing::source_dir() + "/testing/fake_programs/watches:" + vars["PATH"];
    vars["FAKE_GLAB_URL"] = server.url();
    vars["FAKE_GLAB_LOG"] = dir.file("glab.log").string();
    vars["DISK_WATCH_PROJECT"] = "lab/infra";
    vars.erase("DISK_WATCH_PROBES");
    vars.erase("DISK_WATCH_NTFY_URL");
  }
  Env env() const { return Env(vars, dir.path().string()); }
};

TEST(WatchPrograms, NtfyConfigArrivesAsOneHeaderAndOneBody) {
  testing::require_program("curl");
  LoopbackServer ntfy;
  ntfy.on("POST", "/alerts", Reply{});
  LocalRunner runner(Env::from_process());
  send_ntfy(runner, {}, ntfy.url() + "/alerts", "Disk \"full\" \\ on\r\nhost", "93% used\r\nsee \"x\" \\y");
  const auto requests = ntfy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Title"), "Disk \"full\" \\ on  host");
  EXPECT_EQ(requests[0].body, "93% used  see \"x\" \\y");
}

// The real curl, with the person's proxy set for every scheme: a probe's password in clear goes
// straight to this computer as the probe's own Basic credential, and the proxy sees nothing.
TEST(WatchPrograms, AProbesPasswordInClearGoesAroundTheProxy) {
  testing::require_program("curl");
  ProxyStandIn proxy;
  LoopbackServer probed;
  probed.on("GET", "/health", Reply{});
  Env::Vars vars = Env::from_process().vars();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"}) vars[name] = proxy.url();
  vars.erase("no_proxy");
  vars.erase("NO_PROXY");
  vars["DISK_WATCH_PROBES"] = "http://probe:s3cret@" + probed.url().substr(7) + "/health";
  const Env env(vars, "/");
  LocalRunner runner(env);
  const auto result = run_probes(runner, "h", env);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->data["down"], json::array());
  ASSERT_EQ(probed.requests().size(), 1u);
  EXPECT_EQ(probed.requests()[0].header("authorization"), "Basic " + base64_encode("probe:s3cret"));
  EXPECT_TRUE(proxy.heads().empty());
}

TEST(WatchPrograms, DiskAlertCreatedThenUpdatedWithRealDfAndDu) {
  WatchWorld world;
  LoopbackServer ntfy;
  ntfy.on("POST", "/t", Reply{});
  world.vars["DISK_WATCH_NTFY_URL"] = ntfy.url() + "/t";
  world.dir.write("big/data", std::string(4 << 20, 'x'));
  world.dir.write("small/data", "x");
  world.vars["DISK_WATCH_PATHS"] = world.dir.file("small").string() + ":" + world.dir.file("big").string() + ":";
  LocalRunner runner(world.env());
  const DiskWatchArgs over{-1, world.dir.path().string()};  // any usage is over -1%

  const auto first = run_disk_watch(runner, "h1", world.env(), over);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->data["issue"], "created");
  const auto second = run_disk_watch(runner, "h1", world.env(), over);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->data["issue"], "updated");

  const auto issues = world.gitlab.issues_of("lab/infra");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["title"], "Disk full soon: " + over.path + " on h1 is over -1%");
  EXPECT_EQ(issues[0]["labels"], json({"alert"}));
  const std::string description = issues[0]["description"];
  const auto big = description.find("/big`");
  ASSERT_NE(big, std::string::npos) << description;
  EXPECT_LT(big, description.find("/small`"));
  EXPECT_EQ(ntfy.requests().size(), 1u);  // the rewrite does not notify again

  // Within the limit nothing is raised and nothing closed, the alert is a person's to close; the
  // real df agrees with its own parse.
  const auto within = run_disk_watch(runner, "h1", world.env(), DiskWatchArgs{100, over.path});
  ASSERT_TRUE(within);
  EXPECT_GE(within->data["used_percent"], 0);
  EXPECT_GT(within->data["available_bytes"], 0u);
  EXPECT_EQ(world.gitlab.issues_of("lab/infra").size(), 1u);
  EXPECT_EQ(world.gitlab.issue_now("lab/infra", 1)["state"], "opened");
}

TEST(WatchPrograms, AWatchedPathThatIsALinkIsMeasuredAtItsTarget) {
  WatchWorld world;
  world.dir.write("big/data", std::string(4 << 20, 'x'));
  world.dir.write("small/data", "x");
  std::filesystem::create_symlink(world.dir.file("big"), world.dir.file("link"));
  std::filesystem::create_directory_symlink(world.dir.path(), world.dir.file("parent-link"));
  const std::string link = world.dir.file("link").string();
  const std::string small = world.dir.file("parent-link").string() + "/small";
  world.vars["DISK_WATCH_PATHS"] = small + ":" + link;
  LocalRunner runner(world.env());
  const auto result = run_disk_watch(runner, "h1", world.env(), DiskWatchArgs{-1, world.dir.path().string()});
  ASSERT_TRUE(result) << result.error().message;
  const std::string description = world.gitlab.issues_of("lab/infra").at(0)["description"];
  // Sorted by size: the link's four megabytes before the one block of the small folder.
  const auto at_link = description.find("| `" + link + "` |");
  const auto at_small = description.find("| `" + small + "` |");
  ASSERT_NE(at_link, std::string::npos) << description;
  ASSERT_NE(at_small, std::string::npos) << description;
  EXPECT_LT(at_link, at_small);
}

TEST(WatchPrograms, ProbesRaiseThenCloseTheirAlert) {
  WatchWorld world;
  LoopbackServer observability;
  observability.on("GET", "/health", Reply{});
  const std::string url = observability.url() + "/health";
  world.vars["FAKE_INCUS_LOG"] = world.dir.file("incus.log").string();
  world.vars["FAKE_INCUS_MISSING"] = "gone";
  world.vars["DISK_WATCH_PROBES"] = url + "\n incus:obs/observability:" + url + "\tincus:obs/gone:" + url;
  LocalRunner runner(world.env());
  auto result = run_probes(runner, "h1", world.env());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->human, "probes: 1 of 3 down (incus:obs/gone:" + url + "), issue created\n");
  EXPECT_EQ(read_all(world.dir.file("incus.log")).substr(0, 48), "exec --project obs observability -- curl -fsS -o");
  auto issues = world.gitlab.issues_of("lab/infra");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["title"], "Observability not answering on h1");

  world.vars["FAKE_INCUS_MISSING"] = "";
  LocalRunner healed(world.env());
  result = run_probes(healed, "h1", world.env());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->human, "probes: 3 ok, alert closed\n");
  EXPECT_EQ(world.gitlab.issue_now("lab/infra", 1)["state"], "closed");
}

TEST(WatchPrograms, AProbeAddressHandsItsCredentialsToCurlOnItsInputOnly) {
  WatchWorld world;
  LoopbackServer observability;
  observability.on("GET", "/health", [](const testing::RecordedRequest& request) {
    // "probe:s3cr@t", the password percent-encoded in the address.
    return request.header("Authorization") == "Basic cHJvYmU6czNjckB0" ? Reply{} : Reply{401, ""};
  });
  const std::string url = "http://probe:s3cr%40t@" + observability.url().substr(7) + "/health";
  world.vars["FAKE_INCUS_LOG"] = world.dir.file("incus.log").string();
  world.vars["DISK_WATCH_PROBES"] = url + " incus:obs/observability:" + url;
  LocalRunner runner(world.env());
  const auto result = run_probes(runner, "h1", world.env());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->human, "probes: 2 ok\n");
  EXPECT_EQ(observability.requests().size(), 2u);
  const std::string incus_args = read_all(world.dir.file("incus.log"));
  EXPECT_NE(incus_args.find("-- curl -fsS"), std::string::npos) << incus_args;
  EXPECT_EQ(incus_args.find("s3cr"), std::string::npos) << incus_args;
}

TEST(WatchPrograms, MainWatchOpensThenClosesThroughGlab) {
  WatchWorld world;
  world.gitlab.add_pipeline("lab/infra", {{"id", 200}, {"web_url", "https://gl/p/200"}});
  world.gitlab.add_job("lab/infra", 200, {{"id", 20}, {"name", "unit"}, {"status", "failed"}},
                       "2026-01-01T00:00:00.000000Z 00O   FAIL Suite.Case\n");
  world.gitlab.add_job("lab/infra", 200, {{"id", 21}, {"name", "lint"}, {"status", "failed"}, {"allow_failure", true}}, "");
  LocalRunner runner(world.env());
  const auto red = run_main_watch(runner, world.env(), MainWatchArgs{});
  ASSERT_TRUE(red) << red.error().message;
  EXPECT_EQ(red->data["red"], json::parse(R"([{"job":"unit","job_id":20,"pipeline":200,"tests":["Suite.Case"]}])"));
  auto issues = world.gitlab.issues_of("lab/infra");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["title"], "Main is red: unit failed");
  EXPECT_EQ(issues[0]["labels"], json({"alert", "owner::corvexa", "severity::P2"}));

  // A newer pipeline where unit passed closes the alert.
  world.gitlab.add_job("lab/infra", 300, {{"id", 30}, {"name", "unit"}, {"status", "success"}}, "");
  Reply newer;
  newer.body = json::parse(R"([{"id":300},{"id":200}])").dump();
  world.gitlab.fault("GET", "/pipelines", newer);
  const auto green = run_main_watch(runner, world.env(), MainWatchArgs{});
  ASSERT_TRUE(green) << green.error().message;
  EXPECT_EQ(green->human, "main-watch: main is green (2 pipelines read), alert #1 closed\n");
  EXPECT_EQ(world.gitlab.issue_now("lab/infra", 1)["state"], "closed");
}

TEST(WatchPrograms, ChildrenPastTheirLimitAreKilledWithTheirGroup) {
  WatchWorld world;
  // A glab that hangs in a child of its own. It is a shell script, which starts in a few
  // milliseconds, and its limit leaves it ample time to start the child even on a loaded machine.
  const auto hang_bin = world.dir.mkdir("hang-bin");
  world.dir.write("hang-bin/glab", "#!/bin/sh\necho started >\"$FAKE_GLAB_LOG\"\nsleep 299.25 &\nwait\n", 0755);
  auto hang_vars = world.vars;
  hang_vars["PATH"] = hang_bin.string() + ":" + hang_vars["PATH"];
  LocalRunner runner(Env(hang_vars, world.dir.path().string()));
  const WatchRun hung = run_watch_command(runner, {"glab", "api", "projects/x/pipelines"}, std::nullopt,
                                          std::chrono::milliseconds(4000));
  EXPECT_FALSE(hung.ok);
  EXPECT_EQ(hung.out, "");
  EXPECT_TRUE(process_ends(std::string("sleep\0" "299.25\0", 13)));
  EXPECT_NE(read_all(world.dir.file("glab.log")), "");  // it did start

  // A du that hangs: the size budget (shortened here) ends it and the entries after it; the
  // alert stands with what was measured.
  const auto bin = world.dir.mkdir("bin");
  world.dir.write("bin/du", "#!/bin/sh\nsleep 298.75 &\nwait\n", 0755);
  world.vars["PATH"] = bin.string() + ":" + world.vars["PATH"];
  world.vars["DISK_WATCH_PATHS"] = "/first:/second";
  WatchSettings settings;
  settings.size_budget = std::chrono::milliseconds(500);
  LocalRunner slow(world.env());
  const auto result = run_disk_watch(slow, "h", world.env(), DiskWatchArgs{-1, world.dir.path().string()}, settings);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(process_ends(std::string("sleep\0" "298.75\0", 13)));
  const std::string description = world.gitlab.issues_of("lab/infra").at(0)["description"];
  EXPECT_NE(description.find("| (nothing measurable) | |"), std::string::npos);
}

// A program that is not there, and one that ends without taking its whole input (a curl that
// read half its configuration): neither answers, whatever it printed or its exit code.
TEST(WatchPrograms, MissingProgramOrInputNotTakenAnswersNothing) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::string> argv;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent", {"glab", "issue", "list"}, std::nullopt},
      {"input not taken", "/usr/bin:/bin", {"sh", "-c", "exec 0<&-; sleep 0.2; echo sent"}, std::string(4 << 20, 'c')},
  };
  for (const auto& c : cases) {
    LocalRunner runner(Env({{"PATH", c.path}}, "/"));
    const WatchRun run = run_watch_command(runner, c.argv, c.input, std::chrono::seconds(10));
    EXPECT_FALSE(run.ok) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
}

}  // namespace
}  // namespace tavrel
