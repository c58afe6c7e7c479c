// `worker` as a whole process with a temporary home and configuration folder, the fake portal on
// loopback HTTPS and the fake gitlab-runner, systemctl and podman on PATH: the first `on` and a
// second one, `status`, a refused `pause`, a guard run for three readings, `off` removing the
// local runner, and the refusals that come before any file or request.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kToken = "glrt-e2e-secret-0123456789";

std::string text_of(const fs::path& path) { return read_file_text(path).value_or("<missing>"); }

class WorkerE2eTest : public ::testing::Test {
 protected:
  WorkerE2eTest() : portal_(ca_) {
    fakes_ = env_.temp().mkdir("fakes");
    const std::string programs = source_dir() + "/testing/fake_programs/worker";
    env_.set("PATH", programs + ":/usr/bin:/bin")
        .set("FAKE_WORKER_DIR", fakes_.string())
        .set("FAKE_WORKER_TOKEN", kToken)
        .set("TAVREL_WORKER_OS", "linux")
        .set("TAVREL_WORKER_SYSTEMCTL", programs + "/systemctl")
        .set("TAVREL_WORKER_RUNNER_BIN", programs + "/gitlab-runner")
        .set("TAVREL_GITLAB_HOST", "gitlab.lab.test")
        .set("TAVREL_WORKER_HOSTS", "gitlab.lab.test=10.1.2.3")
        .set("XDG_RUNTIME_DIR", "/run/user/777");
    sign_in_for_test(env_.config_dir(), ca_, portal_.url(), static_cast<std::uint64_t>(std::time(nullptr)));
  }

  ProgramResult run(const std::vector<std::string>& args) { return run_tavrel(args, env_.build()); }
  static json data(const ProgramResult& result) {
    auto lines = result.json_lines();
    return lines.empty() ? json() : lines.back().at("data");
  }
  fs::path config(std::string_view name) const { return env_.config_dir() / name; }
  fs::path unit(std::string_view name) const { return env_.home() / ".config/systemd/user" / name; }

  TestCa ca_;
  LoopbackServer portal_;
  EnvBuilder env_;
  fs::path fakes_;
};

TEST_F(WorkerE2eTest, LendPauseGuardAndTakeBack) {
  portal_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":41,"token":")" + std::string(kToken) + R"("})"});
  portal_.on("GET", "/api/workers",
             Reply{200, R"([{"runner_id":41,"host":"box","os":"linux","projects":["g/app"],"status":"online",
                             "paused":true,"jobs_7d":4,"job_seconds_7d":3600}])"});

  auto on = run({"worker", "on", "--project", "g/app", "--memory", "2g", "--json"});
  ASSERT_EQ(on.exit_code, 0) << on.out << on.err;
  EXPECT_EQ(data(on), json::parse(R"({"installed":false,"projects":["g/app"],"runner_id":41,"service":"tavrel-worker.service"})"));
  const std::string log = text_of(fakes_ / "gitlab-runner.log");
  EXPECT_EQ(log.find("TOKEN IN ARGV"), std::string::npos) << log;
  EXPECT_NE(log.find("--docker-memory 2g --request-concurrency 1 --docker-host unix:///run/user/777/podman/podman.sock "
                     "--docker-extra-hosts gitlab.lab.test:10.1.2.3 | CI_SERVER_TOKEN=" + std::string(kToken)),
            std::string::npos)
      << log;
  EXPECT_EQ(on.out.find(kToken), std::string::npos);
  EXPECT_EQ(text_of(config("worker.json")), R"({"runner_id":41})");
  const std::string config_toml = text_of(config("worker/config.toml"));
  EXPECT_NE(config_toml.find("[[runners]]\n  tls-ca-file = \""), std::string::npos) << config_toml;

  // A second `on`: the same files byte for byte (the lab's names already written once).
  auto again = run({"worker", "on", "--project", "g/app", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string settled = text_of(config("worker/config.toml"));
  const std::string units = text_of(unit("tavrel-worker.service")) + text_of(unit("tavrel-worker-guard.service"));
  ASSERT_EQ(run({"worker", "on", "--project", "g/app", "--json"}).exit_code, 0);
  EXPECT_EQ(text_of(config("worker/config.toml")), settled);
  EXPECT_EQ(text_of(unit("tavrel-worker.service")) + text_of(unit("tavrel-worker-guard.service")), units);

  // status: the golden lines, the service as systemctl says.
  std::ofstream(fakes_ / "is-active.tavrel-worker.service") << "active\n";
  auto status = run({"worker", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out,
            "runner 41 on box (linux): g/app [online, paused], 4 jobs, 1h 00m in the last 7 days\n"
            "this machine: runner 41, service active\n");

  // A guard on battery: one pause for three readings, then a refused manual pause puts the
  // guard's reason back.
  const fs::path power = env_.temp().mkdir("power/BAT1");
  env_.temp().write("power/BAT1/type", "Battery\n");
  env_.temp().write("power/BAT1/status", "Discharging\n");
  env_.temp().write("loadavg", "0.20 0.10 0.05 1/10 7\n");
  env_.set("TAVREL_WORKER_POWER_DIR", power.parent_path().string())
      .set("TAVREL_WORKER_LOADAVG", env_.temp().file("loadavg").string());
  portal_.on("POST", "/api/workers/pause", Reply{200, "{}"});
  auto guard = run({"worker", "guard", "--ticks", "3", "--interval", "1", "--json"});
  ASSERT_EQ(guard.exit_code, 0) << guard.err;
  EXPECT_EQ(data(guard), json::parse(R"({"runner_id":41,"ticks":3})"));
  EXPECT_EQ(text_of(config("worker-pause.json")), R"({"reason":"battery"})");
  portal_.on("POST", "/api/workers/pause", Reply{409, R"({"error":"GitLab is busy"})"});
  auto refused = run({"worker", "pause", "--json"});
  EXPECT_EQ(refused.exit_code, 5);
  EXPECT_NE(refused.out.find("GitLab is busy"), std::string::npos) << refused.out;
  EXPECT_EQ(text_of(config("worker-pause.json")), R"({"reason":"battery"})");

  // off: the last project removes the local runner and every file the worker wrote.
  portal_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":true,"projects":[]})"});
  std::ofstream(fakes_ / "volumes") << "runner-glrt-e2e-x\nother\n";
  auto off = run({"worker", "off", "--json"});
  ASSERT_EQ(off.exit_code, 0) << off.out << off.err;
  EXPECT_EQ(data(off), json::parse(R"({"deleted":true,"projects":[],"runner_id":41})"));
  EXPECT_EQ(text_of(fakes_ / "volumes"), "other\n");
  EXPECT_NE(text_of(fakes_ / "gitlab-runner.log").find("unregister --config"), std::string::npos);
  for (const fs::path& gone : {config("worker.json"), config("worker-pause.json"), config("worker/config.toml"),
                               unit("tavrel-worker.service"), unit("tavrel-worker-guard.service")}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

// A guard resuming while the person pauses: the guard holds the pause record's lock across its
// portal call, so the pause (started from inside that call) waits, and then wins.
TEST_F(WorkerE2eTest, APauseDuringTheGuardsResumeWaitsAndWins) {
  env_.temp().write("config/worker.json", R"({"runner_id":41})");
  env_.temp().write("config/worker-pause.json", R"({"reason":"load"})");
  env_.temp().mkdir("power");
  env_.temp().write("loadavg", "0.00 0.00 0.00 1/10 7\n");
  env_.set("TAVREL_WORKER_POWER_DIR", env_.temp().file("power").string())
      .set("TAVREL_WORKER_LOADAVG", env_.temp().file("loadavg").string())
      .set("TAVREL_WORKER_GUARD_HOLD", "0");
  std::thread pause;
  ProgramResult paused;
  bool lock_was_held = false;
  portal_.on("DELETE", "/api/workers/pause", [&](const RecordedRequest&) {
    lock_was_held = try_lock_file(config("worker-pause.lock")).take == LockTake::kBusy;
    pause = std::thread([&] { paused = run({"worker", "pause", "--json"}); });
    return Reply{200, "{}"};
  });
  portal_.on("POST", "/api/workers/pause", Reply{200, "{}"});
  auto guard = run({"worker", "guard", "--ticks", "1", "--json"});
  ASSERT_EQ(guard.exit_code, 0) << guard.out << guard.err;
  ASSERT_TRUE(pause.joinable());
  pause.join();
  EXPECT_TRUE(lock_was_held);
  EXPECT_EQ(paused.exit_code, 0) << paused.out;
  EXPECT_EQ(text_of(config("worker-pause.json")), R"({"reason":"manual"})");
  const auto requests = portal_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().body, R"({"reason":"manual","runner_id":41})");
}

// A `worker on` stopped while the runner registers: Ctrl-C or a termination request ends the
// registration at once (the fake one would wait 20 s for its go) and undoes it; a kill -9 leaves
// the runner recorded as registering, which `status` shows and `off` undoes, and which the next
// `on` undoes before it registers again.
TEST_F(WorkerE2eTest, ARegistrationStoppedPartWayIsUndone) {
  portal_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":77,"token":")" + std::string(kToken) + R"("})"});
  portal_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":true,"projects":[]})"});
  portal_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":77,"projects":["g/app"],"status":"online"}])"});
  std::ofstream(fakes_ / "register-waits") << "";
  const auto wait_for = [&](std::string_view marker) {
    for (int i = 0; i < 400 && !fs::exists(fakes_ / marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(fakes_ / marker);
  };
  const auto deletes = [&] {
    std::vector<std::string> targets;
    for (const auto& request : portal_.requests())
      if (request.method == "DELETE") targets.push_back(request.target);
    return targets;
  };
  const std::string undo_target = "/api/workers/projects?project=g%2Fapp&runner_id=77";
  for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    for (const char* marker : {"register-started", "register-go", "register-done"}) fs::remove(fakes_ / marker);
    const std::size_t undone_before = deletes().size();
    BackgroundProgram on(tavrel_program(), {"worker", "on", "--project", "g/app", "--json"}, env_.build());
    ASSERT_TRUE(wait_for("register-started"));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(on.pid(), signal), 0);
    const int status = on.wait();
    const std::string out = on.read_to_end();
    if (signal == SIGKILL) {
      ASSERT_TRUE(WIFSIGNALED(status));
      // The registration is a bounded child: it ends with the program, leaving the record.
      break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(8)) << out;
    EXPECT_FALSE(fs::exists(fakes_ / "register-done"));
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("interrupted while runner 77 registered"), std::string::npos) << out;
    EXPECT_EQ(deletes().size(), undone_before + 1);
    EXPECT_EQ(deletes().back(), undo_target);
    EXPECT_FALSE(fs::exists(config("worker.json")));
    EXPECT_FALSE(fs::exists(config("worker/config.toml")));
  }
  // After the kill: the runner recorded as registering, no lent machine.
  EXPECT_EQ(json::parse(text_of(config("worker.json"))),
            json::parse(R"({"project":"g/app","runner_id":77,"state":"registering"})"));
  auto status = run({"worker", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("this machine: not lent; runner 77 for g/app did not finish registering: tavrel worker off"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(run({"worker", "pause", "--json"}).exit_code, 12);
  const std::size_t undone_before = deletes().size();
  auto off = run({"worker", "off", "--json"});
  ASSERT_EQ(off.exit_code, 0) << off.out << off.err;
  EXPECT_EQ(data(off), json::parse(R"({"deleted":true,"projects":[],"runner_id":77})"));
  EXPECT_EQ(deletes().size(), undone_before + 1);
  EXPECT_FALSE(fs::exists(config("worker.json")));
  EXPECT_FALSE(fs::exists(config("worker/config.toml")));

  // A kill again, then `on`: the runner left registering is taken back, then one registered.
  fs::remove(fakes_ / "register-started");
  fs::remove(fakes_ / "register-done");
  fs::remove(fakes_ / "register-go");
  {
    BackgroundProgram killed(tavrel_program(), {"worker", "on", "--project", "g/app", "--json"}, env_.build());
    ASSERT_TRUE(wait_for("register-started"));
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    killed.wait();
  }
  fs::remove(fakes_ / "register-waits");
  const std::size_t before_on = deletes().size();
  auto on = run({"worker", "on", "--project", "g/app", "--json"});
  ASSERT_EQ(on.exit_code, 0) << on.out << on.err;
  EXPECT_EQ(deletes().size(), before_on + 1);
  EXPECT_EQ(text_of(config("worker.json")), R"({"runner_id":77})");
}

TEST_F(WorkerE2eTest, RefusalsBeforeAnyFileOrRequest) {
  env_.set("TAVREL_WORKER_OS", "windows");
  auto windows = run({"worker", "on", "--project", "g/app", "--json"});
  EXPECT_EQ(windows.exit_code, 12);

  // The binary's own pinned digest: a download that does not match places nothing.
  env_.set("TAVREL_WORKER_OS", "linux").unset("TAVREL_WORKER_RUNNER_BIN");
  LoopbackServer download;
  download.on("GET", "/v18.6.0/binaries/gitlab-runner-linux-amd64", Reply{200, "not the runner", "application/octet-stream"});
  env_.set("TAVREL_WORKER_DOWNLOAD_BASE", download.url());
  auto mismatch = run({"worker", "on", "--project", "g/app", "--json"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_NE(mismatch.out.find("sha256 of gitlab-runner 18.6.0 is "), std::string::npos) << mismatch.out;
  EXPECT_FALSE(fs::exists(env_.home() / ".local/share/tavrel/worker/gitlab-runner-18.6.0"));
  EXPECT_TRUE(portal_.requests().empty());
  EXPECT_EQ(run({"worker", "pause", "--json"}).exit_code, 12);
}

}  // namespace
}  // namespace tavrel::testing
