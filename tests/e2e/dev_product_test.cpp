// `tavrel dev <product> --target site --run` as a whole process: a checkout whose own devfile
// names the product with two services (python's HTTP server each), the fake virsh answering
// one "connect" batch and one "release" batch, and the run's file read while it runs, after it
// ends and after tavrel is killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <tuple>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/dev_run/written_files.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/another_run.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> records_of(const std::string& text) {
  std::vector<json> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto record = json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return records;
}

struct Case {
  const char* name;
  const char* first_service;  // "core-api" is a catalogue app with a database; "api" is no app
  std::vector<std::string> connect_steps;
  std::vector<std::string> release_steps;
  std::string web_run = "";  // the second service's command instead of the HTTP server
  bool python_first = false;  // the first service is a Python service (its interpreter probed)
  bool web_config = false;    // the second service has a configuration file
  bool web_debug = false;     // the second service is debugged, the run asked to with --debug
};

class DevProductE2eTest : public ::testing::Test {
 protected:
  // The checkout with the product's devfile, the VM world and the fake's answers.
  void make_world(const Case& c) {
    require_program("python3");
    debug_ = c.web_debug;
    env_ = std::make_unique<EnvBuilder>();
    ports_ = {free_tcp_port(), free_tcp_port()};
    set_git_identity(*env_);
    checkout_ = make_project_clone(*env_, "shop", env_->temp().file("shop"));
    fs::create_directories(checkout_ / ".tavrel");
    const std::string first = c.first_service;
    std::ofstream devfile(checkout_ / ".tavrel" / "dev.yaml");
    devfile << "version: 1\nenvironment: shop\nservices:\n";
    const std::pair<std::string, std::string> services[] = {{first, "/api"}, {"web", "/ng/web"}};
    for (std::size_t i = 0; i < 2; ++i) {
      std::string web_run = c.web_run;
      if (const auto at = web_run.find("{port}"); at != std::string::npos)
        web_run.replace(at, 6, std::to_string(ports_[1]) + " --bind 127.0.0.1");
      const std::string run = i == 1 && !web_run.empty()
                                  ? web_run
                                  : "exec python3 -m http.server " + std::to_string(ports_[i]) + " --bind 127.0.0.1";
      devfile << "  " << services[i].first << ":\n    port: " << ports_[i] << "\n    run: ";
      // A Python service's line is the interpreter's module run alone.
      if (i == 0 && c.python_first) devfile << "python -m http.server " << ports_[i] << " --bind 127.0.0.1";
      else devfile << "echo $$ > " << shell_quote(env_->temp().file("pid-" + std::to_string(i)).string()) << "; " << run;
      devfile
              << "\n    routes:\n      - path: " << services[i].second << "\n";
      if (i == 0 && c.python_first) devfile << "    python: true\n";
      if (i == 1 && c.web_debug) devfile << "    debug: true\n";
      if (i == 1 && c.web_config)
        devfile << "    config:\n      file: web.env\n      format: dotenv\n      keys:\n"
                   "        API_TOKEN: { value: s3cr3t-value }\n        GREETING: { value: hello }\n";
    }
    devfile.close();
    const bool sql = c.connect_steps.size() == 4;
    virsh_ = env_->temp().mkdir("virsh");
    std::ofstream(virsh_ / "dev1.domstate") << "running\n";
    std::string connect = "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n";
    if (sql) connect += "dev-site-sqlfw|opened|\nstep|sql_firewall|ok|2|\n";
    connect += "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-" + first + ".yml|TavrelCoreApi\nstep|route:0|ok|9|\n"
               "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-web.yml|\nstep|route:1|ok|9|\n";
    std::string release = "dev-site|released|true|TavrelCoreApi\nstep|release:0|ok|3|\n"
                          "dev-site|released|true|\nstep|release:1|ok|3|\n";
    release += "dev-site-sqlfw|closed|\nstep|sql_firewall|ok|1|\n";
    // The route of a service that ended during the run goes back by a call of its own.
    json rules = json::array({{{"marker", "# tavrel dev: a batch of steps"}, {"answer", connect}, {"times", 1}},
                              {{"marker", "# tavrel dev: a batch of steps"}, {"answer", release}},
                              {{"marker", "dev-site|released|"}, {"answer", "dev-site|released|true|\n"}}});
    std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
    const fs::path vms = env_->temp().file("vms");
    fs::create_directories(vms / "vms" / "dev1");
    std::ofstream(vms / "vms" / "dev1" / "vm.json")
        << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
    // The catalogue's apps pin their tools: the fake mise installs them and runs the services.
    env_->set("PATH", source_dir() + "/testing/fake_programs/libvirt:" + source_dir() +
                          "/testing/fake_programs/dev_tools:/usr/bin:/bin")
        .set("FAKE_MISE_LOG", env_->temp().file("mise.log").string())
        .set("FAKE_VIRSH_DIR", virsh_.string())
        .set("TAVREL_VM_DIR", vms.string())
        .set("TAVREL_CATALOG", "builtin")
        .set("TAVREL_NO_ERROR_REPORTS", "1")
        .set("TAVREL_DEV_PC_ADDRESS", "127.0.0.2")
        .cwd(checkout_);
  }

  // The step names of every guest batch, in the order they ran.
  std::vector<std::vector<std::string>> batches() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream log(read_file(virsh_ / "guest.log"));
    for (std::string line; std::getline(log, line);) {
      const json run = json::parse(line);
      std::vector<std::string> names;
      const json input = run["input"].is_string() ? json::parse(run["input"].get<std::string>()) : json::object();
      for (const json& step : input.value("steps", json::array())) names.push_back(step["name"]);
      out.push_back(std::move(names));
    }
    return out;
  }

  std::vector<fs::path> run_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env_->config_dir() / "dev-runs", ec)) files.push_back(e.path());
    return files;
  }

  std::vector<std::string> run_args() const {
    std::vector<std::string> args{"dev", "shop", "--target", "site", "--repo-devfile", "--run"};
    if (!human_) args.emplace_back("--json");
    if (debug_) args.emplace_back("--debug");
    return args;
  }

  // Starts the run with standard input and output on pipes: (pid, its input, its output).
  std::tuple<pid_t, int, int> start_run() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // The human text's steps are on standard error: both streams are read as one there.
    const pid_t pid = start_tavrel(run_args(), env_->build(), checkout_, in[0], out[1], human_ ? out[1] : -1);
    ::close(in[0]);
    ::close(out[1]);
    return {pid, in[1], out[0]};
  }

  // Reads the run's output into `text` until it ends, 60 s pass or `seen`, asked after each read,
  // answers true.
  static void read_output(int out, std::string& text, const std::function<bool()>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        // What a caller waits for may come from elsewhere than the output (a file).
        if (seen()) return;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) return;
      text.append(buffer, static_cast<std::size_t>(n));
      if (seen()) return;
    }
  }

  // Starts the run, reads its records until "dev.ready" (then `at_ready`, which stops or kills
  // it) and until its output ends; answers the records and the wait status.
  std::pair<std::vector<json>, int> run_until_ready(const std::function<void(pid_t, int)>& at_ready,
                                                    bool ready_expected = true) {
    const auto [pid, in, out] = start_run();
    std::string text;
    bool ready = false;
    read_output(out, text, [&] {
      if (!ready && text.find(human_ ? "\u00b7 ready: " : "\"dev.ready\"") != std::string::npos) {
        ready = true;
        // Between the steps the run file tells the phase it reached.
        const auto files = run_files();
        EXPECT_EQ(files.size(), 1u);
        if (!files.empty()) {
          const json file = json::parse(read_file(files[0]));
          EXPECT_EQ(file["phase"], "ready") << file.dump();
          EXPECT_EQ(files[0].filename().string().rfind("shop-" + std::to_string(pid) + "-", 0), 0u);
        }
        at_ready(pid, in);
      }
      return false;
    });
    ::close(in);
    ::close(out);
    const int status = wait_for_exit(pid, "the development run");
    EXPECT_EQ(ready, ready_expected) << text;
    said_ = text;
    return {records_of(text), status};
  }

  // A ready run's file in dev-runs: of this process (live) or of one without a stamp (never live).
  void write_ready_run(const std::string& product, const std::string& file, bool live,
                       std::vector<std::string> replaced = {}) {
    RunFile run;
    run.product = product;
    run.vm = "dev1";
    run.checkout = checkout_.string();
    run.pid = live ? current_process_id() : 1;
    if (live) run.process_start = *process_start_stamp(run.pid);
    run.started = run.updated = 10;
    run.phase = "ready";
    run.phase_state = "done";
    run.replaced = std::move(replaced);
    EXPECT_TRUE(write_run_file(run, dev_runs_dir(env_->config_dir()) / file));
  }

  // Doctor's site line, or null.
  json doctor_site_line() const {
    const ProgramResult doctor = run_tavrel({"doctor", "--no-workspace", "--json"}, env_->build());
    for (const json& line : doctor.json_lines())
      if (line.contains("data") && line["data"].contains("checks"))
        for (const json& check : line["data"]["checks"])
          if (check.value("id", "") == "site") return check;
    ADD_FAILURE() << doctor.out << doctor.err;
    return nullptr;
  }

  // Everything the run writes until its output ends, then its wait status.
  static std::pair<std::vector<json>, int> finish_run(pid_t pid, int in, int out) {
    const std::string text = read_until_end(out, "the development run's output");
    ::close(in);
    ::close(out);
    const int status = wait_for_exit(pid, "the development run");
    return {records_of(text), status};
  }

  // A virtual environment of this machine's python3 (without pip: nothing is installed into it).
  fs::path make_venv() {
    const fs::path venv = env_->temp().file("venv");
    LocalRunner runner(Env::from_process());
    const auto made = runner.run_program("python3", {"-m", "venv", "--without-pip", venv.string()});
    EXPECT_TRUE(made && made->success) << (made ? made->stderr_text : "python3 did not start");
    return venv;
  }

  // A run stopped with "stop" once it is ready, which ends with exit 0: its records.
  std::vector<json> run_and_stop() {
    auto [records, status] = run_until_ready([](pid_t, int in) { [[maybe_unused]] auto w = ::write(in, "stop\n", 5); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ::testing::PrintToString(records);
    return records;
  }

  void kill_services() {
    for (int i = 0; i < 2; ++i) {
      const std::string pid = read_file(env_->temp().file("pid-" + std::to_string(i)));
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  std::unique_ptr<EnvBuilder> env_;
  std::vector<int> ports_;
  fs::path checkout_;
  fs::path virsh_;
  bool debug_ = false;
  bool human_ = false;  // the run's human text instead of its records
  std::string said_;    // everything the last run printed
};

TEST_F(DevProductE2eTest, TwoServicesRunTogetherBehindOneConnectAndOneReleaseBatch) {
  const Case cases[] = {
      {"with a database", "core-api", {"traefik", "sql_firewall", "route:0", "route:1"},
       {"release:0", "release:1", "sql_firewall"}},
      {"without one", "api", {"traefik", "route:0", "route:1"}, {"release:0", "release:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_world(c);
    auto [records, status] = run_until_ready([](pid_t, int in) { [[maybe_unused]] auto w = ::write(in, "stop\n", 5); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> phases;
    json ready;
    std::vector<std::string> running;
    for (const json& r : records) {
      const std::string key = r.value("key", "");
      if (key.starts_with("dev.") && r.contains("args") && r["args"].contains("elapsed_ms") &&
          r["args"].value("state", "") == "started")
        phases.push_back(key);
      if (key == "dev.ready") ready = r;
      if (key == "dev.service" && r["args"].value("state", "") == "running") running.push_back(r["args"]["service"]);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"dev.toolchain", "dev.dependencies", "dev.route", "dev.start"}));
    // The services start side by side: each is running once its own port answers.
    std::vector<std::string> both{c.first_service, "web"};
    std::sort(running.begin(), running.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(running, both);
    // A product with a catalogue app gets the editors' files of its repository.
    const bool tooling = std::ranges::any_of(records, [](const json& r) { return r.value("key", "") == "dev.tooling"; });
    EXPECT_EQ(tooling, std::string(c.first_service) == "core-api");
    if (tooling) {
      // Written before the toolchain phase, so a run its pins stop still leaves them.
      const auto key_at = [&](std::string_view key) {
        return std::ranges::find_if(records, [key](const json& r) { return r.value("key", "") == key; });
      };
      EXPECT_LT(key_at("dev.tooling"), key_at("dev.toolchain"));
    }
    EXPECT_NE(ready.dump().find("https://site.tavrel.internal/ng/web/"), std::string::npos) << ready.dump();
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{c.connect_steps, c.release_steps}));
    // The release batch's timing names each route it put back by its service.
    const auto release = std::ranges::find_if(
        records, [](const json& r) { return r.value("key", "") == "dev.guest" && r["args"].value("call", "") == "release"; });
    ASSERT_NE(release, records.end());
    std::vector<std::string> timed;
    for (const json& step : (*release)["args"]["steps"])
      if (step.value("step", "") != "sql_firewall") timed.push_back(step.value("step", "") + " " + step.value("service", "-"));
    EXPECT_EQ(timed, (std::vector<std::string>{"route_release " + std::string(c.first_service), "route_release web"}))
        << release->dump();
    EXPECT_EQ((*release)["args"]["phase"], "release");
    const auto connect = std::ranges::find_if(
        records, [](const json& r) { return r.value("key", "") == "dev.guest" && r["args"].value("call", "") == "connect"; });
    ASSERT_NE(connect, records.end());
    EXPECT_EQ((*connect)["args"]["phase"], "route") << connect->dump();
    // And the connect batch's timing names each route it installed by its service.
    timed.clear();
    for (const json& step : (*connect)["args"]["steps"])
      if (step.value("step", "").starts_with("route")) timed.push_back(step.value("step", "") + " " + step.value("service", "-"));
    EXPECT_EQ(timed, (std::vector<std::string>{"route_install " + std::string(c.first_service), "route_install web"}))
        << connect->dump();

    const auto files = run_files();
    ASSERT_EQ(files.size(), 1u);
    const json file = json::parse(read_file(files[0]));
    EXPECT_EQ(file["phase"], "ended");
    EXPECT_EQ(file["outcome"]["ok"], true) << file.dump();
    EXPECT_EQ(file["outcome"]["message"], "stopped");
  }
}

TEST_F(DevProductE2eTest, TheHumanTextNamesTheSiteServicesTheRunReplaced) {
  make_world({"human", "api", {"traefik", "route:0", "route:1"}, {"release:0", "release:1"}});
  human_ = true;
  auto [records, status] = run_until_ready([](pid_t, int in) { [[maybe_unused]] auto w = ::write(in, "stop\n", 5); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << said_;
  // Traefik's folder as the probe found it, then one line per routed service: its paths, where
  // the site sends them and what it stopped.
  for (const std::string& line : {std::string("Traefik in local VM dev1 watches C:\\T\\dynamic\n"),
                                 "/api -> 127.0.0.2:" + std::to_string(ports_[0]) + " on dev1 (stopped: TavrelCoreApi)\n",
                                 "/ng/web -> 127.0.0.2:" + std::to_string(ports_[1]) + " on dev1 (stopped: nothing)\n"})
    EXPECT_NE(said_.find(line), std::string::npos) << line << said_;
}

TEST_F(DevProductE2eTest, AConnectStepThatFailsIsNamedTheWayTheConnectionNamesIt) {
  struct Failed {
    const char* first_service;
    const char* connect_answer;
    const char* error;
  } cases[] = {
      {"api",
       "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
       "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-api.yml|\nstep|route:0|ok|9|\nstep|route:1|fail|9|Access is denied\n",
       "the route of web failed in local VM dev1: Access is denied"},
      {"core-api", "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\nstep|sql_firewall|fail|2|no rule\n",
       "sql firewall failed in local VM dev1: no rule"},
  };
  for (const Failed& c : cases) {
    SCOPED_TRACE(c.error);
    make_world({"failed step", c.first_service, {}, {}});
    json rules = json::parse(read_file(virsh_ / "guest-rules.json"));
    rules[0]["answer"] = c.connect_answer;
    std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
    auto [records, status] = run_until_ready([](pid_t, int) {}, false);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("error", ""), c.error) << records.back().dump();
  }
}

// The start of a product's run is one act on the VM: while another run holds the VM (here the
// test, as another process would), the run waits for it, then is refused as busy before its
// connect batch changes a route or SQL Server's port.
TEST_F(DevProductE2eTest, AStartBesideAnotherRunOnTheVmChangesNothingThere) {
  make_world({"with a database", "core-api", {}, {}});
  auto held = held_by_another_run(env_->temp().file("vms"), "dev1");
  ASSERT_TRUE(held) << held.error().message;
  auto [records, status] = run_until_ready([](pid_t, int) {}, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), exit_code::kPending) << ::testing::PrintToString(records);
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.back().value("error", "").find("dev1 is busy"), std::string::npos) << records.back().dump();
  for (const auto& batch : batches())
    EXPECT_TRUE(std::ranges::none_of(batch, [](const std::string& step) { return step == "sql_firewall" || step.starts_with("route:"); }))
        << ::testing::PrintToString(batch);
}

// The site commands the desktop's Develop page runs are each one act on the VM, as the start
// is: beside another run's hold of the VM's lock each waits for it, is refused as busy as a `vm`
// word is, and leaves the VM as it was: no script ran in the guest, no call changed the domain.
TEST_F(DevProductE2eTest, TheDesktopsSiteCommandsBesideAnotherRunOnTheVmChangeNothingThere) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* untouched;  // what a run that went through changes on the VM
  } rows[] = {
      {"a database task", {"dev", "core-api", "--target", "site", "--vm", "dev1", "--task", "migrate",
                           "--param=revision=head", "--repo-devfile", "--json"},
       "the SQL port, the kept login and a restore point"},
      {"its undo", {"dev", "core-api", "--target", "site", "--vm", "dev1", "--task-undo", "--repo-devfile", "--json"},
       "the databases, reverted to a restore point"},
      {"the release", {"dev", "core-api", "--target", "site", "--vm", "dev1", "--release", "--repo-devfile", "--json"},
       "the routes and the SQL port"},
      {"regenerate", {"regenerate", "--vm", "dev1", "--only", "checkpoint", "--only", "sql-login", "--only",
                      "ruriva", "--yes", "--json"},
       "the domain's checkpoints and the kept login"},
  };
  // A virsh call that only looks: the domain's state or addresses, or the guest agent's ping.
  const auto only_reads = [](const std::string& call) {
    std::istringstream words(call);
    std::string verb;
    while (words >> verb && (verb == "-c" || verb.starts_with("qemu:"))) {}
    if (verb == "domstate" || verb == "domiflist" || verb == "dominfo") return true;
    return verb == "qemu-agent-command" && (call.ends_with(R"( {"execute":"guest-ping"})") ||
                                            call.ends_with(R"( {"execute":"guest-network-get-interfaces"})"));
  };
  make_world({"with a database", "core-api", {}, {}});
  // The database service has its database in its configuration, and the catalogue's task.
  const fs::path devfile = checkout_ / ".tavrel" / "dev.yaml";
  std::string text = read_file(devfile);
  text.insert(text.find("  web:\n"), "    config:\n      file: .env\n      format: dotenv\n      keys:\n"
                                      "        DB_URL: {db: shop, as: sqlalchemy}\n"
                                      "    tasks:\n      migrate:\n        run: python -m alembic upgrade {revision}\n"
                                      "        params:\n          - name: revision\n            label: Target revision\n"
                                      "            required: true\n        db: write\n");
  std::ofstream(devfile, std::ios::trunc) << text;
  const fs::path vms = env_->temp().file("vms");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(virsh_ / "guest.log");
    fs::remove(virsh_ / "calls.log");
    auto held = held_by_another_run(vms, "dev1");
    ASSERT_TRUE(held) << held.error().message;
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult ran = run_tavrel(row.args, env_->build());
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ran.exit_code, exit_code::kPending) << ran.out << ran.err;
    const auto lines = ran.json_lines();
    ASSERT_FALSE(lines.empty()) << ran.err;
    EXPECT_NE(lines.back().value("error", "").find("dev1 is busy"), std::string::npos) << lines.back().dump();
    EXPECT_GE(waited, kVmLockWait - std::chrono::milliseconds(100)) << "refused without waiting for the other run";
    EXPECT_EQ(read_file(virsh_ / "guest.log"), "") << row.untouched;
    std::istringstream calls(read_file(virsh_ / "calls.log"));
    for (std::string call; std::getline(calls, call);) EXPECT_TRUE(only_reads(call)) << call << ": " << row.untouched;
  }
}

TEST_F(DevProductE2eTest, AConfigurationFileGitTracksFailsTheRoutePhaseOfItsService) {
  Case c{"tracked", "api", {}, {}};
  c.web_config = true;
  make_world(c);
  std::ofstream(checkout_ / "web.env") << "GREETING=kept\n";
  git_in(checkout_, env_->build(), {"add", "web.env"});
  auto [records, status] = run_until_ready([](pid_t, int) {}, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const auto failed = std::ranges::find_if(records, [](const json& r) {
    return r.value("key", "") == "dev.route" && r.value("message", "") == "route failed: web";
  });
  EXPECT_NE(failed, records.end()) << ::testing::PrintToString(records);
}

TEST_F(DevProductE2eTest, AServiceWithAConfigurationFileRunsWithItsValues) {
  Case c{"config", "api", {}, {}, "echo \"greeting=$GREETING token=$API_TOKEN\"; exec python3 -m http.server {port}"};
  c.web_config = true;
  make_world(c);
  // Left by an earlier run of the program, which recorded it: the run's own to replace.
  auto earlier = look_at_checkout_file(env_->config_dir(), checkout_, "web.env",
                                       "# Written by `tavrel dev web --target site` for local VM dev1.\nGREETING=old\n",
                                       kConfigFileMarker);
  ASSERT_TRUE(earlier && write_checkout_file(*earlier));
  const std::vector<json> records = run_and_stop();
  // The file was kept out of git at the start, before the run touched the VM.
  const auto excluded = std::ranges::find_if(records, [](const json& r) {
    return r.value("message", "") == "web.env holds secrets: excluded from git (.git/info/exclude)";
  });
  const auto route = std::ranges::find_if(records, [](const json& r) { return r.value("key", "") == "dev.route"; });
  EXPECT_LT(excluded - records.begin(), route - records.begin()) << ::testing::PrintToString(records);
  // The process has the file's values; the secret one reaches the output masked.
  bool logged = false;
  for (const json& r : records) {
    logged = logged || r.dump().find("greeting=hello token=") != std::string::npos;
    EXPECT_EQ(r.dump().find("s3cr3t-value"), std::string::npos) << r.dump();
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(records);
  const std::string file = read_file(checkout_ / "web.env");
  EXPECT_NE(file.find("GREETING=hello"), std::string::npos) << file;
  LocalRunner git(env_->build());
  const auto ignored = git.run_program("git", {"-C", checkout_.string(), "check-ignore", "-q", "web.env"});
  EXPECT_TRUE(ignored && ignored->success) << "git does not ignore the file that holds the service's values";
}

TEST_F(DevProductE2eTest, DebugOpensTheNodeInspectorOfADebuggedService) {
  Case c{"debug", "api", {}, {}, "echo \"options=$NODE_OPTIONS\"; exec python3 -m http.server {port}"};
  c.web_debug = true;
  make_world(c);
  const std::vector<json> records = run_and_stop();
  const std::string listen = std::to_string(ports_[1] + 10000);
  json debug;
  bool inspected = false;
  for (const json& r : records) {
    if (r.value("key", "") == "dev.debug") debug = r;
    inspected = inspected || r.dump().find("options=--inspect=127.0.0.1:" + listen) != std::string::npos;
  }
  EXPECT_TRUE(inspected) << ::testing::PrintToString(records);
  ASSERT_TRUE(debug.is_object()) << ::testing::PrintToString(records);
  EXPECT_EQ(debug["args"]["debuggers"],
            (json::array({{{"address", "127.0.0.1"}, {"attach", ports_[1] + 10000}, {"listen", ports_[1] + 10000},
                           {"port", ports_[1]}, {"runtime", "node"}}})));
  // The run file keeps the debugger with its service.
  const json file = json::parse(read_file(run_files().at(0)));
  EXPECT_EQ(file["services"][1]["debug"]["listen"], ports_[1] + 10000) << file.dump();
}

TEST_F(DevProductE2eTest, FailuresEndTheRunWithTheirCodeAndTheSiteGoesBack) {
  // A service that ends while the other waits: exit 8, the other stopped, the routes put back.
  make_world({"exit", "api", {}, {}, "exit 3"});
  auto [records, status] = run_until_ready([](pid_t, int) {}, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 8);
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.back().value("error", "").find("failed before development was ready"), std::string::npos)
      << records.back().dump();
  // The ended service's route goes back at once by a guest call of its own, timed under its
  // name, the other's at the end.
  const auto ran = batches();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_TRUE(ran[1].empty());
  EXPECT_EQ(ran[2], (std::vector<std::string>{"release:0"}));
  EXPECT_TRUE(std::ranges::any_of(records, [](const json& r) {
    return r.value("key", "") == "dev.guest" && r["args"].value("call", "") == "route_release" &&
           r["args"].value("service", "") == "web" && r["args"].value("phase", "") == "release";
  }));
  const std::string first = read_file(env_->temp().file("pid-0"));
  ASSERT_FALSE(first.empty());
  EXPECT_NE(::kill(std::stoi(first), 0), 0) << "the waiting service still runs";
  ASSERT_EQ(run_files().size(), 1u);
  EXPECT_EQ(json::parse(read_file(run_files()[0]))["outcome"]["code"], 8);

  // A product of the catalogue alone has no checkout here: exit 6 before anything reaches the VM.
  const fs::path elsewhere = env_->temp().mkdir("elsewhere");
  env_->cwd(elsewhere);
  fs::remove_all(env_->config_dir() / "dev-runs");
  const std::size_t calls = batches().size();
  const ProgramResult missing = run_tavrel({"dev", "tavrelng", "--target", "site", "--run", "--json"}, env_->build());
  EXPECT_EQ(missing.exit_code, 6) << missing.out << missing.err;
  EXPECT_EQ(batches().size(), calls);
  ASSERT_EQ(run_files().size(), 1u);
  EXPECT_NE(read_file(run_files()[0]).find("checkout_required"), std::string::npos) << read_file(run_files()[0]);
}

TEST_F(DevProductE2eTest, ARouteTheVmKeepsEndsACleanRunStopIncompleteWithoutACause) {
  struct Kept {
    const char* name;
    const char* release_answer;
    const char* why;  // what the warning and the end give for the second service
  } cases[] = {
      {"a step that fails", "dev-site|released|true|TavrelCoreApi\nstep|release:0|ok|3|\nstep|release:1|fail|3|access denied\n",
       "access denied"},
      {"a step the VM never reached", "dev-site|released|true|TavrelCoreApi\nstep|release:0|ok|3|\n",
       "the VM stopped before this step"},
  };
  for (const Kept& c : cases) {
    SCOPED_TRACE(c.name);
    make_world({"kept", "api", {}, {}});
    json rules = json::parse(read_file(virsh_ / "guest-rules.json"));
    rules[1]["answer"] = c.release_answer;
    std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
    auto [records, status] = run_until_ready([](pid_t, int in) { [[maybe_unused]] auto w = ::write(in, "stop\n", 5); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6);
    ASSERT_FALSE(records.empty());
    const std::string warning = std::string("the route of web could not be put back on local VM dev1 (") + c.why + ")";
    EXPECT_EQ(std::ranges::count_if(records, [&](const json& r) { return r.value("type", "") == "warning" &&
                                                                        r.value("message", "") == warning; }),
              1)
        << ::testing::PrintToString(records);
    const json& end = records.back();
    EXPECT_EQ(end["data"]["state"], "stop_incomplete") << end.dump();
    EXPECT_FALSE(end["data"].contains("cause")) << end.dump();
    EXPECT_NE(end.dump().find(c.why), std::string::npos) << end.dump();
    ASSERT_EQ(run_files().size(), 1u);
    EXPECT_EQ(json::parse(read_file(run_files()[0]))["outcome"]["code"], 6);
  }
}

TEST_F(DevProductE2eTest, ATraefikOfOneFileIsSwitchedOnceAndTheConnectBatchRunsAgain) {
  make_world({"needed", "api", {}, {}});
  json rules = json::parse(read_file(virsh_ / "guest-rules.json"));
  rules.insert(rules.begin(), json{{"marker", "'configured|'"}, {"answer", "dev-site-traefik|configured|C:\\T\\dynamic\n"}});
  rules.insert(rules.begin(), json{{"marker", "# tavrel dev: a batch of steps"},
                                   {"answer", "dev-site-traefik|needed|config.yaml\nstep|traefik|ok|1|\n"},
                                   {"times", 1}});
  std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
  auto [records, status] = run_until_ready([](pid_t, int in) { [[maybe_unused]] auto w = ::write(in, "stop\n", 5); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  bool configured = false;
  int connects = 0;
  for (const json& r : records) {
    if (r.value("key", "") == "dev.traefik" && r["args"]["state"] == "configured") configured = true;
    if (r.value("key", "") == "dev.guest" && r["args"]["call"] == "connect") ++connects;
  }
  EXPECT_TRUE(configured);
  EXPECT_EQ(connects, 2);
}

TEST_F(DevProductE2eTest, AProductIsRefusedForAMissingActionBeforeItsInSiteFlag) {
  make_world({"refusals", "api", {}, {}});
  struct Case {
    std::vector<std::string> flags;
    std::string error;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {{}, "shop is a product: --run starts all its services (api, web), --check and --release act on all of them; "
           "name one service to work on it alone", std::nullopt},
      {{"--in-site"}, "shop is a product: --run starts all its services (api, web), --check and --release act on "
                      "all of them; name one service to work on it alone", std::nullopt},
      {{"--in-site", "--run"}, "--in-site runs one service, not the product shop",
       "tavrel dev <service> --target site --in-site --run (a service of shop whose recipe has in_site)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args{"dev", "shop", "--target", "site", "--repo-devfile", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ProgramResult refused = run_tavrel(args, env_->build());
    EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
    const json end = refused.json_lines().back();
    EXPECT_EQ(end.value("error", ""), c.error) << end.dump();
    EXPECT_EQ(end.contains("next") && end["next"].is_string() ? std::optional(end["next"].get<std::string>()) : std::nullopt,
              c.next)
        << end.dump();
  }
  EXPECT_TRUE(batches().empty());
}

TEST_F(DevProductE2eTest, CheckNamesEveryServiceThatDoesNotAnswer) {
  make_world({"check", "api", {}, {}});
  const ProgramResult checked =
      run_tavrel({"dev", "shop", "--target", "site", "--repo-devfile", "--check", "--json"}, env_->build());
  EXPECT_EQ(checked.exit_code, 8) << checked.out << checked.err;
  const json end = checked.json_lines().back();
  EXPECT_EQ(end.value("error", "").rfind("shop does not answer whole: api: ", 0), 0u) << end.dump();
  EXPECT_NE(end.value("error", "").find("; web: "), std::string::npos) << end.dump();
  ASSERT_EQ(end["data"]["services"].size(), 2u);
  EXPECT_EQ(end["data"]["services"][1]["ok"], false);
  EXPECT_TRUE(batches().empty());  // a check only reads
}

// Opens a FIFO's read end without waiting for a writer and waits up to a minute for a line.
bool fifo_line_arrives(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool arrived = ::poll(&p, 1, 20'000) > 0 && (p.revents & POLLIN) != 0;
  ::close(fd);
  return arrived;
}

TEST_F(DevProductE2eTest, CtrlCWhileDependenciesAreReadiedStartsNothingAndFinishesTheFile) {
  // The first service is a Python service: its job probes the interpreter, a real virtual
  // environment's behind a wrapper that says it started and waits for the test's word.
  make_world({"ctrl-c", "api", {}, {}, "", true});
  const fs::path venv = make_venv();
  const fs::path wrappers = env_->temp().mkdir("wrappers");
  const fs::path started = env_->temp().file("probe-started"), go = env_->temp().file("probe-go");
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::ofstream(wrappers / "python") << "#!/bin/sh\necho started > '" << started.string() << "'\nread word < '"
                                     << go.string() << "'\nexec '" << (venv / "bin" / "python").string()
                                     << "' \"$@\"\n";
  fs::permissions(wrappers / "python", fs::perms::owner_all);
  env_->set("PATH", wrappers.string() + ":" + std::string(*env_->build().get("PATH")));

  auto [pid, in, out] = start_run();
  if (!fifo_line_arrives(started)) {
    ::kill(pid, SIGKILL);
    auto [records, status] = finish_run(pid, in, out);
    FAIL() << "the interpreter probe did not start: " << ::testing::PrintToString(records);
  }
  ::kill(pid, SIGINT);
  {
    std::ofstream word(go);
    word << "go\n";
  }
  auto [records, status] = finish_run(pid, in, out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> keys;
  for (const json& r : records) keys.push_back(r.value("key", ""));
  EXPECT_NE(std::ranges::find(keys, "dev.dependencies"), keys.end());
  EXPECT_EQ(std::ranges::find(keys, "dev.route"), keys.end());
  EXPECT_EQ(std::ranges::find(keys, "dev.start"), keys.end());
  EXPECT_TRUE(batches().empty());

  const auto files = run_files();
  ASSERT_EQ(files.size(), 1u);
  const json file = json::parse(read_file(files[0]));
  EXPECT_EQ(file["phase"], "ended");
  EXPECT_EQ(file["outcome"]["ok"], true) << file.dump();
  for (const json& s : file["services"]) EXPECT_EQ(s["state"], "stopped");
}

// A termination request or a closed terminal while the services start (web is slow to listen)
// ends their groups and gives the site back, as Ctrl-C does.
TEST_F(DevProductE2eTest, AnEndingSignalDuringTheStartStopsTheServicesAndReleases) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    make_world({"signal", "api", {}, {}, "sleep 30; exec python3 -m http.server {port}"});
    auto [pid, in, out] = start_run();
    std::string text;
    bool sent = false;
    read_output(out, text, [&] {
      // Once web's shell has written its process id: a signal before would end it unrecorded.
      std::error_code ec;
      const bool web_recorded = std::filesystem::file_size(env_->temp().file("pid-1"), ec) > 0 && !ec;
      if (text.find("\"web starting\"") != std::string::npos && web_recorded) sent = ::kill(pid, signal) == 0;
      return sent;
    });
    if (!sent) ::kill(pid, SIGKILL);
    auto [records, status] = finish_run(pid, in, out);
    ASSERT_TRUE(sent) << text;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::ranges::any_of(records, [](const json& r) { return r.value("key", "") == "dev.ready"; }));
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"traefik", "route:0", "route:1"},
                                                                 {"release:0", "release:1"}}));
    const std::string web = read_file(env_->temp().file("pid-1"));
    ASSERT_FALSE(web.empty());
    EXPECT_FALSE(process_start_stamp(static_cast<std::uint32_t>(std::stoul(web)))) << "web's shell still runs";
    const auto files = run_files();
    ASSERT_EQ(files.size(), 1u);
    const json file = json::parse(read_file(files[0]));
    EXPECT_EQ(file["outcome"]["ok"], true) << file.dump();
  }
}

TEST_F(DevProductE2eTest, APythonServiceRunsInItsGuardedVirtualEnvironment) {
  make_world({"python", "api", {}, {}, "", true});
  const fs::path venv = make_venv();
  env_->set("PATH", (venv / "bin").string() + ":" + std::string(*env_->build().get("PATH")));
  const std::vector<json> records = run_and_stop();
  std::vector<std::string> running;
  for (const json& r : records)
    if (r.value("key", "") == "dev.service" && r["args"].value("state", "") == "running")
      running.push_back(r["args"]["service"]);
  // The two services start side by side: each is running once its own port answers.
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::string>{"api", "web"})) << ::testing::PrintToString(records);
  // The probe put the guard into the environment's own site-packages.
  bool guarded = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(venv / "lib", ec))
    guarded = guarded || e.path().filename() == "tavrel_dev_guard.pth";
  EXPECT_TRUE(guarded);
}

TEST_F(DevProductE2eTest, TwoRunsInTwoProcessesKeepTheirOwnFiles) {
  make_world({"two runs", "api", {}, {}});
  // Left by earlier runs: one of this product, VM and checkout (no process stamp: never live),
  // one of another product.
  write_ready_run("shop", "shop-1-10.json", false);
  write_ready_run("blog", "blog-1-10.json", false);

  auto [first, first_in, first_out] = start_run();
  // The first run is ready once its file says so; the second one starts beside it.
  std::string text;
  char buffer[4096];
  while (text.find("\"dev.ready\"") == std::string::npos) {
    const ssize_t n = ::read(first_out, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(text.find("\"dev.ready\""), std::string::npos) << text;
  auto [second, second_in, second_out] = start_run();
  auto [second_records, second_status] = finish_run(second, second_in, second_out);
  ASSERT_TRUE(WIFEXITED(second_status));
  EXPECT_NE(WEXITSTATUS(second_status), 0);  // the VM routes the first run: the second one's connect fails

  std::vector<std::string> names;
  for (const auto& f : run_files()) names.push_back(f.filename().string());
  std::ranges::sort(names);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "blog-1-10.json");
  const std::string first_prefix = "shop-" + std::to_string(first) + "-";
  const std::string second_prefix = "shop-" + std::to_string(second) + "-";
  EXPECT_TRUE(names[1].starts_with(first_prefix) || names[2].starts_with(first_prefix));
  EXPECT_TRUE(names[1].starts_with(second_prefix) || names[2].starts_with(second_prefix));
  for (const auto& f : run_files())
    if (f.filename().string().starts_with(first_prefix)) {
      EXPECT_EQ(json::parse(read_file(f))["phase"], "ready");
    }

  [[maybe_unused]] auto w = ::write(first_in, "stop\n", 5);
  auto [first_records, first_status] = finish_run(first, first_in, first_out);
  ASSERT_TRUE(WIFEXITED(first_status));
  EXPECT_EQ(WEXITSTATUS(first_status), 0);
}

TEST_F(DevProductE2eTest, AKilledRunReadsAsCrashedAndItsReleasePutsTheSiteBack) {
  make_world({"crash", "api", {}, {}});
  auto [records, status] = run_until_ready([](pid_t pid, int) { ::kill(pid, SIGKILL); });
  kill_services();
  ASSERT_TRUE(WIFSIGNALED(status));

  const Env env = env_->build();
  const ProgramResult listed = run_tavrel({"dev", "shop", "--status", "--json"}, env);
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  const json data = listed.json_lines().back()["data"];
  ASSERT_EQ(data["runs"].size(), 1u) << data.dump();
  EXPECT_EQ(data["runs"][0]["status"], "crashed");
  EXPECT_EQ(data["runs"][0]["next"], "tavrel dev shop --target site --vm dev1 --release");

  const ProgramResult released = run_tavrel({"dev", "shop", "--target", "site", "--repo-devfile", "--release", "--repo-devfile", "--json"}, env);
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  EXPECT_EQ(batches().back(), (std::vector<std::string>{"release:0", "release:1", "sql_firewall"}));
  EXPECT_TRUE(run_files().empty());
}

// Doctor's site line of a running VM one of whose site services is stopped, beside the live
// runs of this PC.
TEST_F(DevProductE2eTest, DoctorWordsItsRepairByTheLiveRunsOfTheVm) {
  struct RunCase {
    const char* name;
    std::vector<std::string> replaced;  // what the live ready run stopped
    std::string state, message_end, next, hint;
  };
  const RunCase cases[] = {
      {"the run replaced it", {"OvantisCoreApi"}, "warn", " while shop is served from this PC",
       "tavrel dev shop --target site --vm dev1 --check",
       "Check the development session. Stopping it restores the installed services."},
      {"another run of the VM", {"OvantisOther"}, "fail", "",
       "tavrel dev shop --target site --vm dev1 --check",
       "Check the active development session before repairing Windows services."},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    make_world({"doctor", "api", {}, {}});
    const json rules = json::array({{{"marker", "svc|stopped|"}, {"answer", "svc|stopped|OvantisCoreApi\n"}}});
    std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
    write_ready_run("shop", "shop-1-10.json", true, c.replaced);
    const json site = doctor_site_line();
    EXPECT_EQ(site["state"], c.state) << site.dump();
    EXPECT_EQ(site["message"], "CoreApi is stopped" + c.message_end) << site.dump();
    EXPECT_EQ(site["next"], c.next);
    EXPECT_EQ(site["hint"], c.hint);
    EXPECT_EQ(site["args"]["fix"], json::array()) << site.dump();
  }
}

TEST_F(DevProductE2eTest, DoctorKeepsTheVmOffWhileARunOfItLives) {
  make_world({"doctor", "api", {}, {}});
  std::ofstream(virsh_ / "dev1.domstate") << "shut off\n";
  write_ready_run("shop", "shop-1-10.json", true);
  const json site = doctor_site_line();
  EXPECT_EQ(site["hint"], "Stop development on this PC before starting the VM again.");
  EXPECT_EQ(site["state"], "fail");
  EXPECT_EQ(site["next"], "tavrel dev shop --target site --vm dev1 --status") << site.dump();
  EXPECT_NE(site["message"].get<std::string>().find("while shop is still running on this PC"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::testing
