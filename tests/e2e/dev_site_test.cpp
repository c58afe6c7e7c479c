// `tavrel dev <service> --target site` as a whole process: a real git checkout with its own
// devfile, the fake virsh answering the guest agent's scripts by marker and recording each, a
// temporary HOME, and the service run as python's own HTTP server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/base64.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The service's port: a free one per case, so that cases run side by side.
int kPort = 0;

// The status of one GET sent through the forward at 127.0.0.2 (0 when nothing answered): what
// the site's Traefik does with a routed path.
int status_through_forward(const std::string& path) {
  // The request asks for HTTP/1.0, so the server closes the connection after its reply and the
  // blocking read below ends even when the reply is shorter than the buffer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(kPort));
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: site.tavrel.internal\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[64] = {};
    // In a status line such as "HTTP/1.0 404 File not found" the code starts at offset 9, after
    // "HTTP/1.0 ", and atoi stops at the space behind it. More than 12 bytes must have arrived for
    // the three digits to be complete. The buffer starts zeroed and its last byte is never filled,
    // so the text stays terminated.
    if (::recv(fd, buffer, sizeof buffer - 1, MSG_WAITALL) > 12) status = std::atoi(buffer + 9);
  }
  ::close(fd);
  return status;
}

// The constructor prepares everything a run needs, and each test then starts the program with
// env_.build(). A test that needs another devfile or other guest answers overwrites those files
// before its first run.
class DevSiteE2eTest : public ::testing::Test {
 protected:
  DevSiteE2eTest() {
    require_program("python3");
    // Chosen before the devfile is written, because the number goes into its port and run lines
    // and status_through_forward reads it later.
    kPort = free_tcp_port();
    set_git_identity(env_);
    checkout_ = make_project_clone(env_, "shop", env_.temp().file("shop"));
    fs::create_directories(checkout_ / ".tavrel");
    // The run line prints API_TOKEN, which gives the masking tests a secret in the service's own
    // log to look for. The exec makes python replace the shell, so no shell stays between the
    // program and the server. API_TOKEN comes from the vault and MODE is a plain local value, so
    // both kinds of key are covered.
    std::ofstream(checkout_ / ".tavrel" / "dev.yaml")
        << "version: 1\nenvironment: lab\nservices:\n  api:\n    port: " << kPort
        << "\n    run: echo token $API_TOKEN; exec python3 -m http.server " << kPort
        << " --bind 127.0.0.1\n    routes:\n      - path: /api\n    config:\n      file: .env\n      format: dotenv\n"
           "      keys:\n        API_TOKEN: {vault: \"shared#token\"}\n        MODE: {value: local}\n";
    virsh_ = env_.temp().mkdir("virsh");
    std::ofstream(virsh_ / "dev1.domstate") << "running\n";
    // Two rules share the release marker. The first is limited by times to one use, so the first
    // release reports a removed route and W3SVC, and later ones fall to the next rule, which
    // reports false and no service. Swapping the two would break the test that releases twice. In
    // the batch answer, each step's output comes before its own "step|name|ok" line.
    json rules = json::array(
        {{{"marker", "# tavrel dev: a batch of steps"},
          {"answer", "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
                     "dev-site-value|vault:shared#token|c2VjcmV0dmFsdWUxMg==\nstep|guest_values|ok|3|\n"
                     "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-api.yml|W3SVC\nstep|route:0|ok|9|\n"}},
         {{"marker", "dev-site|released|"}, {"answer", "dev-site|released|true|W3SVC\n"}, {"times", 1}},
         {{"marker", "dev-site|released|"}, {"answer", "dev-site|released|false|\n"}},
         {{"marker", "dev-site-sqlfw|absent|"}, {"answer", "dev-site-sqlfw|absent|\n"}}});
    std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
    const fs::path vms = env_.temp().file("vms");
    fs::create_directories(vms / "vms" / "dev1");
    fs::create_directories(vms / "site-cert");
    std::ofstream(vms / "site-cert" / "dev1.crt") << ca_.ca_pem();
    // The reply carries whatever status the forward gave. For the path /api/ python's server finds
    // no such folder in the checkout and says 404, which the tests read as proof that the service
    // itself answered.
    site_.on_prefix("GET", "/", [](const RecordedRequest& request) {
      return Reply{status_through_forward(request.path), "", "text/plain"};
    });
    std::ofstream(vms / "vms" / "dev1" / "vm.json")
        << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
    env_.set("PATH", source_dir() + "/testing/fake_programs/libvirt:/usr/bin:/bin")
        .set("FAKE_VIRSH_DIR", virsh_.string())
        .set("TAVREL_VM_DIR", vms.string())
        .set("TAVREL_NO_ERROR_REPORTS", "1")
        .set("TAVREL_DEV_PC_ADDRESS", "127.0.0.2")
        .set("TAVREL_DEV_SITE_CONNECT_TO", "site.tavrel.internal:443:127.0.0.3:" + std::to_string(site_.port()))
        .cwd(checkout_);
  }

  // Gives one object per guest call, in the order made, read from a log with one JSON document per
  // line. The tests use its "input" (the batch as JSON text, which needs a second parse) and its
  // "script". The log covers the whole test, so a count includes the calls of earlier runs.
  std::vector<json> guest_runs() const {
    std::vector<json> runs;
    std::istringstream log(read_file(virsh_ / "guest.log"));
    for (std::string line; std::getline(log, line);) runs.push_back(json::parse(line));
    return runs;
  }

  // What a run said and how it ended.
  struct StoppedRun {
    std::string text;
    // Set only when the check's answer was seen and the stop was sent. Callers assert it first,
    // since the exit status of a run that never got that far says nothing about stopping.
    bool stopped = false;
    // The raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS; it stays -1 when no
    // process was started.
    int status = -1;
  };
  // Runs `dev api --target site --run --json` and, once the check's answer shows, stops it with
  // `stop` (given its process and the write end of its standard input); standard error joins
  // the output `with_errors`. A run that says nothing for two minutes is killed, so a broken one
  // cannot hang the suite.
  StoppedRun run_and_stop(const std::function<void(pid_t, int)>& stop, bool with_errors) const {
    StoppedRun run;
    // The child reads in[0] and writes out[1]; this side keeps in[1] to send the stop line and
    // out[0] to collect the output.
    int in[2], out[2];
    if (::pipe(in) != 0) return run;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return run;
    }
    const pid_t pid = start_tavrel({"dev", "api", "--target", "site", "--repo-devfile", "--run", "--json"}, env_.build(),
                                   checkout_, in[0], out[1], with_errors ? out[1] : -1);
    ::close(in[0]);
    ::close(out[1]);
    // Both of the child's ends are closed on this side by now. If out[1] stayed open here, the
    // read below would never see the end of the output, because a writer would still exist.
    bool ended = false;
    char buffer[4096];
    pollfd readable{out[0], POLLIN, 0};
    // The limit counts silence and not the whole run: each chunk of output starts a new two
    // minutes. A timeout or a poll error leaves the loop with ended still false, which leads to
    // the kill below.
    while (pid > 0 && ::poll(&readable, 1, 120000) == 1) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        ended = true;
        break;
      }
      run.text.append(buffer, static_cast<std::size_t>(n));
      // The search covers all text so far and not just the new chunk, since the phrase may be
      // split across two reads. The flag makes sure that stop is called once, although the phrase
      // stays in the text.
      if (!run.stopped && run.text.find("answers through dev1") != std::string::npos) {
        run.stopped = true;
        stop(pid, in[1]);
      }
    }
    // Must come before waitpid, which would otherwise wait on a hung process without limit. The
    // test for a positive pid matters: kill with -1 would signal every process the user may reach,
    // and waitpid with -1 would take any child.
    if (pid > 0 && !ended) ::kill(pid, SIGKILL);
    ::close(in[1]);
    ::close(out[0]);
    if (pid > 0) ::waitpid(pid, &run.status, 0);
    return run;
  }

  // Returns the first record that is a result or a failure, so it also serves runs that end with a
  // non-zero code. Without such a record the answer is a null json, and comparisons against
  // expected fields then fail.
  static json result_of(const ProgramResult& run) {
    for (const json& line : run.json_lines())
      if (line.value("type", "") == "result" || line.value("type", "") == "failure") return line;
    return {};
  }

  // Has to stay above site_: members are initialised in the order of declaration, and site_ is
  // built from this one.
  TestCa ca_;
  LoopbackServer site_{ca_, "127.0.0.3"};  // the site's Traefik: routed paths go to the forward
  EnvBuilder env_;
  fs::path checkout_;
  fs::path virsh_;
};

TEST_F(DevSiteE2eTest, ConnectWithoutRunRoutesAndWritesThenReleasesTwice) {
  const Env env = env_.build();
  auto connected = run_tavrel({"dev", "api", "--target", "site", "--repo-devfile", "--json"}, env);
  ASSERT_EQ(connected.exit_code, 0) << connected.out << connected.err;
  auto runs = guest_runs();
  // All the steps travel in one guest call, so a second entry here would mean that the batch was
  // split.
  ASSERT_EQ(runs.size(), 1u);
  const json steps = json::parse(runs[0]["input"].get<std::string>())["steps"];
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["name"], "traefik");
  EXPECT_EQ(steps[2]["name"], "route:0");
  const std::string install = steps[2]["body"];
  // The searched text "FromBase64String('" is 18 characters long, so open is the index of the
  // first base64 character. The next single quote ends the value.
  const auto open = install.find("FromBase64String('") + 18;
  auto body = base64_decode(install.substr(open, install.find('\'', open) - open));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, write_service_route("api", "site.tavrel.internal", "127.0.0.2", static_cast<std::uint16_t>(kPort),
                                        {{"/api", false, {}}}));

  struct stat info {};
  ASSERT_EQ(::stat((checkout_ / ".env").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. Only the owner may read the
  // file, because it holds a vault value in plain text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(checkout_ / ".env").find("API_TOKEN=secretvalue12"), std::string::npos);
  // The entry goes into the clone's private exclude list, which git does not track, so ignoring
  // .env leaves no change to commit.
  EXPECT_NE(read_file(checkout_ / ".git" / "info" / "exclude").find(".env"), std::string::npos);
  EXPECT_EQ(result_of(connected)["data"]["next"][2], "tavrel dev api --target site --vm dev1 --release");

  auto first = run_tavrel({"dev", "api", "--target", "site", "--repo-devfile", "--release", "--json"}, env);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(result_of(first)["data"]["removed"], true);
  EXPECT_EQ(result_of(first)["data"]["started_services"], json::array({"W3SVC"}));
  // A release with nothing left to remove must still succeed. Run without --json, it also covers
  // the human wording, where an empty service list reads "none".
  auto second = run_tavrel({"dev", "api", "--target", "site", "--repo-devfile", "--stop"}, env);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("(route removed: false, started services: none)"), std::string::npos) << second.out;
}

TEST_F(DevSiteE2eTest, ClosedStandardInputEndsTheRunAndTheSiteGoesBack) {
  const Env env = env_.build();
  auto ran = run_tavrel({"dev", "api", "--target", "site", "--repo-devfile", "--run", "--json"}, env, "",
                        std::chrono::seconds(60));
  const json result = result_of(ran);
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_EQ(result["data"]["stopped"], true);
  EXPECT_EQ(result["data"]["released"]["removed"], true);
  // When the service listened before the stop, the site's check went through the forward.
  if (result["data"].contains("check")) {
    // The route /api is checked as /api/. The 404 comes from python's server; a forward that
    // nobody answered would have given 0.
    EXPECT_EQ(result["data"]["check"]["answers"][0], (json{{"path", "/api/"}, {"status", 404}}));
  }
  // The absence of the secret would also hold if the service's log never arrived, so the loop
  // below also demands a dev.log record in which the token shows as "***".
  EXPECT_EQ(ran.out.find("secretvalue12"), std::string::npos);
  bool masked = false;
  for (const json& line : ran.json_lines())
    if (line.value("key", "") == "dev.log" && line.dump().find("token ***") != std::string::npos) masked = true;
  EXPECT_TRUE(masked) << ran.out;
  // The service's port closed with the run.
  auto again = run_tavrel({"dev", "api", "--target", "site", "--repo-devfile", "--check"}, env);
  EXPECT_EQ(again.exit_code, 8);
}

TEST_F(DevSiteE2eTest, CtrlCOrAStopLineEndsTheRunAfterTheCheckThroughTheForward) {
  for (const bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt ? "SIGINT" : "stop");
    // The check's answer step shows, then the run is stopped the chosen way.
    const StoppedRun run = run_and_stop(
        [interrupt](pid_t pid, int in) {
          if (interrupt) {
            ::kill(pid, SIGINT);
          } else {
            // Sends a line with another word before "stop", so the program has to read past it to
            // the one that counts. The length is 6 bytes for "other" and 5 for "stop", each with
            // its newline.
            [[maybe_unused]] auto w = ::write(in, "other\nstop\n", 11);
          }
        },
        false);
    const std::string& text = run.text;
    ASSERT_TRUE(run.stopped) << text;
    ASSERT_TRUE(WIFEXITED(run.status)) << text;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << text;
    json result;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which is
      // skipped and does not abort the test.
      auto record = json::parse(line, nullptr, false);
      if (!record.is_discarded() && record.value("type", "") == "result") result = record;
    }
    EXPECT_EQ(result["data"]["stopped"], true);
    EXPECT_EQ(result["data"]["check"]["answers"][0], (json{{"path", "/api/"}, {"status", 404}}));
    EXPECT_EQ(text.find("secretvalue12"), std::string::npos);
    EXPECT_NE(text.find("token ***"), std::string::npos);
  }
}

// A service that names a telemetry identifier runs with the relay: its Node process (the
// instrumentation already installed under the configuration folder, so no npm starts) posts one
// export, which reaches the ingest with the session's bearer; the ingest refuses it, and the run
// says so once at its end.
TEST_F(DevSiteE2eTest, ANodeServiceExportsThroughTheRelayAndTheRunEndsWithTheIngestsRefusal) {
  require_program("node");
  // One server plays the portal, the ingest, the vault and the app catalog; the telemetry reply
  // points the ingest back at this same address under /otlp.
  LoopbackServer portal(ca_);
  sign_in_for_test(env_.config_dir(), ca_, portal.url(), static_cast<std::uint64_t>(std::time(nullptr)));
  portal.on("GET", "/api/dev/telemetry", Reply{200, R"({"environment":"dev","ingest":")" + portal.url() + "/otlp\"}"});
  portal.on("POST", "/otlp/v1/traces", Reply{403, "denied", "text/plain"});
  portal.on("GET", "/api/catalog/apps", Reply{404, "", "text/plain"});
  serve_dev_vault(portal);
  // Vault's version 2 key-value store wraps the secret in two levels of "data". The key "api" is
  // the one the devfile names under errors.
  portal.on("GET", "/v1/kv/data/tavrel/dev/errors", Reply{200, R"({"data":{"data":{"api":"https://k@sentry.test/1"}}})"});
  const fs::path package = env_.config_dir() / "node/otel/node_modules/@opentelemetry/auto-instrumentations-node";
  fs::create_directories(package);
  std::ofstream(package / "package.json") << R"({"name":"@opentelemetry/auto-instrumentations-node","version":"0.83.1"})";
  // A small substitute for the real package. It splits the header variable at commas and each pair
  // at its first "=", so a value may contain further "=" signs, then posts one body. Draining the
  // answer lets the process end.
  std::ofstream(package / "register.js") << R"js("use strict";
const endpoint = new URL(process.env.OTEL_EXPORTER_OTLP_ENDPOINT + "/v1/traces");
const headers = { "content-type": "application/x-protobuf" };
for (const pair of (process.env.OTEL_EXPORTER_OTLP_HEADERS || "").split(",")) {
  const at = pair.indexOf("=");
  if (at > 0) headers[pair.slice(0, at)] = pair.slice(at + 1);
}
require("http").request(endpoint, { method: "POST", headers }, (answer) => answer.resume()).end("spans");
)js";
  // The service's node ends once its export is answered; then the service listens.
  std::ofstream(checkout_ / ".tavrel" / "dev.yaml")
      << "version: 1\nenvironment: lab\nservices:\n  api:\n    port: " << kPort
      << "\n    run: node -e '' && exec python3 -m http.server " << kPort
      << " --bind 127.0.0.1\n    routes:\n      - path: /api\n    observability:\n      errors: api\n"
         "      telemetry: api\n";

  // The stop goes out only after the check was answered. By then python listens, which the &&
  // allows only once node has ended with 0, so the export is already over. Standard error is
  // joined so that the checks for absent text below cover both streams.
  const StoppedRun run = run_and_stop(
      [](pid_t, int in) { [[maybe_unused]] auto w = ::write(in, "stop\n", 5); }, true);
  const std::string& text = run.text;
  ASSERT_TRUE(run.stopped) << text;
  ASSERT_TRUE(WIFEXITED(run.status)) << text;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << text;

  std::vector<RecordedRequest> exports;
  for (const RecordedRequest& r : portal.requests())
    if (r.path == "/otlp/v1/traces") exports.push_back(r);
  // The ingest answers 403, so a second request here would mean that a refused export was sent
  // again.
  ASSERT_EQ(exports.size(), 1u) << text;
  EXPECT_EQ(exports[0].header("authorization"), "Bearer access-secret");
  EXPECT_FALSE(exports[0].header("x-tavrel-run"));
  EXPECT_EQ(exports[0].body, "spans");
  // One warning of the lost export, at the end; error tracking read its DSN from Vault.
  std::vector<std::string> warnings;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const json record = json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.value("type", "") == "warning") warnings.push_back(record["message"]);
  }
  // Comparing the whole list also fails on any other warning and on a repeated one.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "some telemetry of this run did not reach the lab: the ingest refused the developer's token "
                          "(403 Forbidden)"}))
      << text;
  EXPECT_EQ(text.find("https://k@sentry.test/1"), std::string::npos) << text;
  // This message would mean that the package placed above was not recognised as installed.
  EXPECT_EQ(text.find("installing OpenTelemetry for Node"), std::string::npos) << text;
}

TEST_F(DevSiteE2eTest, ExecEndsWithTheCommandsCodeMaskedAndWithoutARoute) {
  const Env env = env_.build();
  auto ran = run_tavrel({"dev", "api", "--target", "site", "--repo-devfile", "--json", "--exec", "--", "python3", "-c",
                         "import sys; print('token', sys.argv[1]); sys.exit(3)", "secretvalue12"},
                        env);
  ASSERT_EQ(ran.exit_code, 3) << ran.out << ran.err;
  const json data = result_of(ran)["data"];
  for (const char* key : {"target", "mode", "vm", "service", "dir", "argv", "task", "db", "config", "exit_status",
                          "stopped", "output", "restore_point", "generated", "task_files_kept", "next"})
    EXPECT_TRUE(data.contains(key)) << key;
  EXPECT_EQ(data["exit_status"], 3);
  // The secret is passed as an argument and printed by the command, so both the argv in the result
  // and the output have to be masked.
  EXPECT_EQ(ran.out.find("secretvalue12"), std::string::npos) << ran.out;
  const auto runs = guest_runs();
  ASSERT_EQ(runs.size(), 1u);  // the batch only: nothing released, no Windows service started again
  const json batch = json::parse(runs[0]["input"].get<std::string>());
  for (const json& step : batch["steps"]) EXPECT_NE(step["name"], "route:0");
}

// A service with a database: the batch opens the SQL port for this run, and the run closes it
// again once the command ended, whatever its code.
TEST_F(DevSiteE2eTest, ExecOfADatabaseServiceClosesThePortItOpened) {
  std::ofstream(checkout_ / ".tavrel" / "dev.yaml")
      << "version: 1\nenvironment: lab\nservices:\n  api:\n    port: 18080\n    run: npm start\n    routes:\n"
         "      - path: /api\n    config:\n      file: .env\n      format: dotenv\n      keys:\n"
         "        API_TOKEN: {vault: \"shared#token\"}\n        DB_URL: {db: shop, as: sqlalchemy}\n";
  // The word "opened" tells the run that the port was not open before, which makes closing it this
  // run's duty. The three step lines follow the order of the batch that is checked below.
  const json rules = json::array(
      {{{"marker", "# tavrel dev: a batch of steps"},
        {"answer", "dev-site-sqlfw|opened|\nstep|sql_firewall|ok|1|\n"
                   "dev-site-value|vault:shared#token|c2VjcmV0dmFsdWUxMg==\nstep|guest_values|ok|3|\n"
                   R"(tavrel-sql|{"created":true,"restarted":false,"granted":["shop"],"missing":[],"owned":["shop"]})"
                   "\nstep|sql_login|ok|2|\n"}},
       {{"marker", "dev-site-sqlfw|absent|"}, {"answer", "dev-site-sqlfw|absent|\n"}}});
  std::ofstream(virsh_ / "guest-rules.json", std::ios::trunc) << rules.dump();
  auto ran = run_tavrel({"dev", "api", "--target", "site", "--repo-devfile", "--json", "--exec", "--", "python3", "-c",
                         "import sys; sys.exit(4)"},
                        env_.build());
  ASSERT_EQ(ran.exit_code, 4) << ran.out << ran.err;
  const auto runs = guest_runs();
  // The first call is the batch and the second closes the port. No route was installed, so the
  // closing script must not contain the release marker.
  ASSERT_EQ(runs.size(), 2u) << ran.out;
  const json batch = json::parse(runs[0]["input"].get<std::string>());
  std::vector<std::string> steps;
  for (const json& step : batch["steps"]) steps.push_back(step["name"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"sql_firewall", "guest_values", "sql_login"}));
  EXPECT_NE(runs[1]["script"].get<std::string>().find("dev-site-sqlfw|absent|"), std::string::npos);
  EXPECT_EQ(runs[1]["script"].get<std::string>().find("dev-site|released|"), std::string::npos);
}

TEST_F(DevSiteE2eTest, CtrlCStopsAnExecInHumanForm) {
  // The flush matters: python buffers its output when it goes to a pipe, so "ready" would
  // otherwise stay hidden during the sleep. The sleep is long enough that the interrupt, not the
  // command's own end, finishes the run.
  BackgroundProgram run(tavrel_program(),
                        {"dev", "api", "--target", "site", "--repo-devfile", "--exec", "--", "python3", "-c",
                         "import time; print('ready', flush=True); time.sleep(600)"},
                        env_.build(), true);
  // The command's line is the readiness signal; the interrupt follows it.
  std::string text;
  bool interrupted = false;
  // An empty line counts as the end of the output, so a program that dies early leaves the loop
  // with interrupted false, and the assertion below prints what it said.
  for (std::string line; !interrupted && !(line = run.read_line()).empty();) {
    text += line + "\n";
    if (line == "ready") interrupted = ::kill(run.pid(), SIGINT) == 0;
  }
  text += run.read_to_end();
  const std::string errors = run.read_err_to_end();
  const int status = run.wait();
  ASSERT_TRUE(interrupted) << text << errors;
  ASSERT_TRUE(WIFEXITED(status)) << text << errors;
  // Unlike a --run, which ends with 0 after an interrupt, a stopped --exec reports 1, as the
  // command did not finish.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(errors.find("was stopped"), std::string::npos) << errors;
}

}  // namespace
}  // namespace tavrel::testing

namespace tavrel::testing {
namespace {

TEST(ShareE2eTest, StartWithoutTheTestDataConfirmationOrWithBadMinutesSendsNothing) {
  EnvBuilder env;
  env.set("TAVREL_NO_ERROR_REPORTS", "1");
  auto unconfirmed = run_tavrel({"share", "start", "--emails", "a@x,b@y", "--json"}, env.build());
  EXPECT_EQ(unconfirmed.exit_code, 2);
  EXPECT_NE(unconfirmed.out.find("Confirm test data only with --confirm-test-data."), std::string::npos);
  for (const char* minutes : {"0", "121"}) {
    SCOPED_TRACE(minutes);
    // The confirmation is given here, so that the minutes, one value too low and one too high, are
    // what gets refused.
    auto bad = run_tavrel({"share", "start", "--emails", "a", "--minutes", minutes, "--confirm-test-data"}, env.build());
    EXPECT_EQ(bad.exit_code, 2);
  }
}

}  // namespace
}  // namespace tavrel::testing
