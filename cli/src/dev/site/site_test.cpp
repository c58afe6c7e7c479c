// `dev <service> --target site` in-process: a real git checkout with its own devfile, the VM
// world's guest scripts answered by marker, the fake clock for every wait, and a scripted child
// standing in for the service's process.

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/site/guest_timing.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/dev/site/site_run_setup.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/fake_clock.hpp"
#include "cli/src/base/host/tcp_forward.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"
#include "devkit/src/devfile/devfile_text.hpp"

namespace tavrel::dev_site {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// Each road that hands the lab CA to another program (npm's cafile, the site's trust bundle with
// and without the VM's own authority) names a file holding the pin's fingerprinted certificates
// alone, whatever other block the pin kept beside them.
TEST(CaFileRoads, HandOnlyTheFingerprintedCertificates) {
  const testing::TestCa lab;
  const testing::TestCa other("Other CA");
  const testing::TestCa site("Site CA");
  auto retyped = [](std::string pem, const std::string& type) {
    for (std::size_t at = 0; (at = pem.find(" CERTIFICATE-----", at)) != std::string::npos; at += type.size() + 6)
      pem.replace(at, 17, " " + type + "-----");
    return pem;
  };
  struct Pin {
    std::string name;
    std::string stored;
    std::string handed;
  };
  const Pin pins[] = {
      {"CERTIFICATE", lab.ca_pem(), lab.ca_pem()},
      {"a second CA", lab.ca_pem() + other.ca_pem(), lab.ca_pem() + other.ca_pem()},
      {"X509 CERTIFICATE", lab.ca_pem() + retyped(other.ca_pem(), "X509 CERTIFICATE"), lab.ca_pem()},
      {"TRUSTED CERTIFICATE", retyped(other.ca_pem(), "TRUSTED CERTIFICATE") + lab.ca_pem(), lab.ca_pem()},
  };
  struct Road {
    std::string name;
    std::function<std::optional<fs::path>(const testing::TempDir&)> handed;
    bool with_site;
  };
  const auto bundle = [](const testing::TempDir& dir) {
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    return site_trust_bundle(dir.file("vms"), "dev1", dir.file("config"), out);
  };
  const Road roads[] = {
      {"npm's cafile",
       [](const testing::TempDir& dir) -> std::optional<fs::path> {
         const auto pairs = dev_deps::write_npm_proxy_config(
             dev_deps::NpmProxy{"https://npm.lab.test/", pinned_ca_file(dir.file("config")).value_or(std::nullopt)}, dir.path());
         if (!pairs) return std::nullopt;
         const std::string npmrc = dir.read("npm-proxy.npmrc");
         const auto at = npmrc.find("cafile=");
         if (at == std::string::npos) return std::nullopt;
         return fs::path(npmrc.substr(at + 7, npmrc.find('\n', at) - at - 7));
       },
       false},
      {"the site bundle, lab CA alone", bundle, false},
      {"the site bundle with the VM's CA", bundle, true},
  };
  for (const Road& road : roads) {
    for (const Pin& pin : pins) {
      SCOPED_TRACE(road.name + ", " + pin.name);
      testing::TempDir dir;
      dir.mkdir("config");
      dir.write("config/ca.crt", pin.stored);
      if (road.with_site) {
        dir.mkdir("vms/site-cert");
        dir.write("vms/site-cert/dev1.crt", site.ca_pem());
      }
      const auto handed = road.handed(dir);
      ASSERT_TRUE(handed);
      auto text = read_file_text(*handed);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, pin.handed + (road.with_site ? site.ca_pem() : std::string()));
    }
  }
}

constexpr const char* kSiteDevfile = R"(version: 1
environment: lab
services:
  api:
    port: 18080
    run: npm start
    routes:
      - path: /api
    config:
      file: .env
      format: dotenv
      keys:
        API_TOKEN: {vault: "shared#token"}
        MODE: {value: local}
)";

// A service whose dependencies install before it starts.
constexpr const char* kDevfileWithDeps = R"(version: 1
environment: lab
services:
  api:
    port: 18080
    run: npm start
    deps:
      - {dir: web, argv: [npm, ci]}
)";

constexpr const char* kSiteBatchAnswer =
    "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
    "dev-site-value|vault:shared#token|c2VjcmV0dmFsdWUxMg==\nstep|guest_values|ok|3|\n"
    "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-api.yml|W3SVC\nstep|route:0|ok|9|\n";

// What a scripted process was asked, kept past the process itself (the run destroys it).
struct ChildSeen {
  int stop_requests = 0;
  bool killed = false;
};

// A scripted service process: its lines, whether it listens, and how it ends.
class ScriptedChild final : public SupervisedChild {
 public:
  std::shared_ptr<ChildSeen> seen = std::make_shared<ChildSeen>();
  std::deque<std::vector<std::string>> batches;
  std::deque<std::vector<std::string>> err_batches;  // standard error, taken with `batches`
  std::optional<ChildEnd> end;
  bool ignores_stop = false;
  int stop_requests = 0;
  bool killed = false;
  std::optional<std::uint32_t> group;
  std::optional<std::uint32_t> process_group() const override { return group; }
  std::vector<std::string> take_lines() override {
    if (batches.empty()) return {};
    auto lines = batches.front();
    batches.pop_front();
    return lines;
  }
  void take_stream_lines(ChildLines& into) override {
    into.clear();
    if (!err_batches.empty()) {
      for (const auto& text : err_batches.front()) into.add(text, true);
      err_batches.pop_front();
    }
    for (const auto& text : take_lines()) into.add(text, false);
  }
  std::optional<ChildEnd> poll() override { return end; }
  void request_stop() override {
    ++stop_requests;
    ++seen->stop_requests;
    if (!ignores_stop) end = ChildEnd{std::nullopt, 15};
  }
  void kill() override {
    killed = true;
    seen->killed = true;
    end = ChildEnd{std::nullopt, 9};
  }
};

// The site's routes answer by path (a status), or hang (a time-out after the time left).
class SiteAnswers final : public HttpClientFactory {
 public:
  std::map<std::string, int> status;
  bool hang = false;
  testing::FakeClock* clock = nullptr;
  std::function<void()> on_send;
  std::vector<std::string> urls;
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings& settings) override {
    struct Client final : HttpClient {
      SiteAnswers& site;
      HttpClientSettings settings;
      Client(SiteAnswers& s, HttpClientSettings c) : site(s), settings(std::move(c)) {}
      std::expected<HttpResponse, TransportError> send(const HttpRequest& request) override {
        site.urls.push_back(request.url);
        if (site.on_send) site.on_send();
        if (site.hang) {
          site.clock->advance(settings.timeout.value_or(milliseconds(0)));
          return std::unexpected(TransportError{"Timeout was reached", {}});
        }
        auto it = site.status.find(request.url);
        if (it == site.status.end()) return std::unexpected(TransportError{"Couldn't connect to server", {}});
        return HttpResponse{static_cast<std::uint16_t>(it->second), {}, "", std::nullopt};
      }
      std::expected<HttpResponseHead, TransportError> stream(const HttpRequest&, const HeadSink&,
                                                             const ChunkSink&) override {
        return std::unexpected(TransportError{"unused", {}});
      }
    };
    return std::make_shared<Client>(*this, settings);
  }
};

struct SiteRun : ::testing::Test {
  testing::EnvBuilder env_builder;
  fs::path checkout;
  fs::path vm_root;
  testing::FakeHypervisor hv;
  testing::FakeClock clock;
  SiteAnswers site;
  StringWriter out_text, err_text;
  std::vector<std::pair<std::string, json>> steps;
  std::shared_ptr<ChildSeen> child;
  bool listening = false;
  bool taken = false;
  bool stop = false;
  bool stop_once_started = false;
  bool stop_after_batch = false;
  bool stop_during_install = false;  // Ctrl-C while the dependencies install
  // How many guest calls were made when the stop request was first looked at.
  std::optional<std::size_t> stop_armed_after;
  int spawned = 0;
  std::string forwarded;
  std::optional<bool> odbc_installed;
  std::vector<std::string> odbc_asked;

  SiteRun() {
    testing::set_git_identity(env_builder);
    checkout = testing::make_project_clone(env_builder, "shop", env_builder.temp().file("shop"));
    fs::create_directories(checkout / ".tavrel");
    std::ofstream(checkout / ".tavrel" / "dev.yaml") << kSiteDevfile;
    vm_root = env_builder.temp().file("vms-root");
    fs::create_directories(vm_root / "vms" / "dev1");
    std::ofstream(vm_root / "vms" / "dev1" / "vm.json")
        << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
    env_builder.cwd(checkout);
    hv.vms["dev1"] = testing::FakeHypervisor::Vm{true, "172.31.250.10", true, Tristate::kUnknown};
    hv.on_guest("dev-site|released|", std::string("dev-site|released|true|W3SVC\n"), 1);
    hv.on_guest("dev-site|released|", std::string("dev-site|released|false|\n"));
    hv.on_guest("dev-site-sqlfw|absent|", std::string("dev-site-sqlfw|absent|\n"));
    hv.on_guest("# tavrel dev: a batch of steps", std::string(kSiteBatchAnswer));
    site.clock = &clock;
    site.status["https://site.tavrel.internal/api/"] = 404;
  }

  Outcome run(DevArgs args, bool as_json = true, bool repo_devfile = true) {
    args.flags.repo_devfile = repo_devfile;
    args.target = DevTarget::kSite;
    const Env env = env_builder.build();
    LocalRunner runner(env);
    Services services{clock, runner, site};
    Output out(out_text, err_text, as_json);
    out.set_step_observer([this](std::string_view key, const json& a) { steps.emplace_back(key, a); });
    const fs::path config = env_builder.config_dir();
    RunContext ctx{out, env, config, services};
    SiteRunWorld world;
    world.hypervisor = &hv;
    world.vm_root = vm_root;
    world.pc_address = "127.0.0.2";
    world.connector = "http://127.0.0.1:9";  // nothing shares here
    // The service's port answers once it started (or at once for a check); `taken`: another
    // program held it from before.
    world.port_open = [this, starts = args.run, before = spawned](std::uint16_t) {
      return taken || (listening && (!starts || spawned > before));
    };
    // The forward itself has a test of its own; the cases here run side by side.
    world.open_forward = [this](const std::string& address,
                                std::uint16_t port) -> std::expected<std::unique_ptr<TcpForward>, ForwardError> {
      struct Held final : TcpForward {
        std::string at;
        std::string bound() const override { return at; }
      };
      auto held = std::make_unique<Held>();
      held->at = address + ":" + std::to_string(port);
      forwarded = held->at;
      return held;
    };
    world.spawn = [this](const ChildSpec& launch, std::string&) -> std::unique_ptr<SupervisedChild> {
      ++spawned;
      last_launch = launch;
      auto made = std::make_unique<ScriptedChild>(std::move(script));
      made->seen = std::make_shared<ChildSeen>();  // each process its own record
      child = made->seen;
      return made;
    };
    world.stop_requested = [this, spawned_before = spawned, guest_before = hv.guest_runs.size()] {
      if (!stop_armed_after) stop_armed_after = hv.guest_runs.size() - guest_before;
      return stop || (stop_once_started && spawned > spawned_before) ||
             (stop_after_batch && hv.guest_runs.size() > guest_before);
    };
    world.interrupt_requested = world.stop_requested;  // the signals, which these cases stand for
    world.install_dependencies = [this](Output&, const dev_deps::InstallRequest& request) {
      installs.push_back(request);
      if (stop_during_install) stop = true;
      return install_answer;
    };
    world.probe_python = [this](const fs::path& folder, const dev_deps::EnvPairs&,
                                const ToolPins&) -> std::expected<void, CommandError> {
      probed.push_back(folder);
      return {};
    };
    world.verify_python = [this](const fs::path& folder, const dev_deps::EnvPairs&,
                                 const ToolPins&) -> std::expected<dev_deps::PythonIdentity, CommandError> {
      verified.push_back(folder);
      return dev_deps::PythonIdentity{"python", verified_site_packages};
    };
    world.tool_pins = tool_pins;
    world.odbc_driver_installed = [this](std::string_view driver) {
      odbc_asked.emplace_back(driver);
      return odbc_installed;
    };
    return run_dev_service(args, ctx, world);
  }

  json result() const {
    json last;
    std::size_t start = 0;
    const std::string& text = out_text.text();
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      auto parsed = records::parse_json_value(text.substr(start, end - start));
      if (parsed && parsed->value("type", "") == "result") last = *parsed;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return last;
  }

  ScriptedChild script;
  ChildSpec last_launch;
  std::vector<dev_deps::InstallRequest> installs;
  std::expected<dev_deps::EnvPairs, CommandError> install_answer = dev_deps::EnvPairs{};
  std::vector<fs::path> probed;
  std::vector<fs::path> verified;  // the folders a reloading start verified its interpreter in
  fs::path verified_site_packages;
  dev_site::ToolPinLookup tool_pins;  // the toolchain's pins; unset: the real lookup
};

DevArgs service_args() {
  DevArgs args;
  args.service = "api";
  return args;
}

TEST_F(SiteRun, DebugIsRefusedBeforeTheCatalogueOrTheVm) {
  DevArgs args = service_args();
  args.debug = true;
  auto outcome = run(args);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_EQ(outcome.error().message, "--debug runs a product's services");
  EXPECT_EQ(outcome.error().next, "tavrel dev <product> --target site --run --debug (the product of api)");
  EXPECT_TRUE(hv.log.empty());
}

TEST_F(SiteRun, WithoutRunOneConnectCallRoutesAndWritesTheConfiguration) {
  auto outcome = run(service_args());
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(hv.guest_runs.size(), 1u);
  const auto& batch = hv.guest_runs[0];
  ASSERT_TRUE(batch.input);
  auto input = records::parse_json_value(*batch.input);
  ASSERT_TRUE(input);
  std::vector<std::string> names;
  for (const auto& s : (*input)["steps"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"traefik", "guest_values", "route:0"}));
  EXPECT_EQ((*input)["steps"][1]["gate"], json::array({"dev-site-value|vault:shared#token|"}));

  // The route body the install script carries is the route file, pointing at the forward.
  const std::string install = (*input)["steps"][2]["body"];
  const auto open = install.find("FromBase64String('") + 18;
  const auto body = base64_decode(install.substr(open, install.find('\'', open) - open));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, write_service_route("api", "site.tavrel.internal", "127.0.0.2", 18080, {{"/api", false, {}}}));
  EXPECT_NE(body->find("\"http://127.0.0.2:18080\""), std::string::npos);

  // The configuration holds the VM's secret, is the owner's alone and stays out of git.
  std::ifstream env_file(checkout / ".env");
  std::stringstream text;
  text << env_file.rdbuf();
  EXPECT_NE(text.str().find("API_TOKEN=secretvalue12"), std::string::npos);
  EXPECT_EQ(fs::status(checkout / ".env").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream exclude(checkout / ".git" / "info" / "exclude");
  std::stringstream excluded;
  excluded << exclude.rdbuf();
  EXPECT_NE(excluded.str().find(".env"), std::string::npos);

  const json data = result()["data"];
  EXPECT_EQ(data["next"][1], "tavrel dev api --target site --vm dev1 --check");
  EXPECT_EQ(data["next"][2], "tavrel dev api --target site --vm dev1 --release");
  EXPECT_EQ(data["browse"], "https://site.tavrel.internal/api/");
  EXPECT_EQ(data["route"]["stopped_services"], json::array({"W3SVC"}));
  EXPECT_EQ(data["config"]["keys"], json::array({"API_TOKEN", "MODE"}));
  EXPECT_FALSE(data["run"]["env"].contains("API_TOKEN"));  // the configuration's pairs are not listed
  EXPECT_EQ(spawned, 0);
  // Under --json the guest call's time comes with its steps' own.
  auto guest = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.first == "dev.guest"; });
  ASSERT_NE(guest, steps.end());
  EXPECT_EQ(guest->second["steps"][2], (json{{"step", "route_install"}, {"service", "api"}, {"elapsed_ms", 9}, {"ok", true}}));
}

TEST_F(SiteRun, APersonsOwnConfigurationIsKeptAndTheRunsOwnIsReplaced) {
  const auto env_text = [&] {
    std::ifstream in(checkout / ".env");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // An untracked .env with the person's own keys stays as it is; the warning says what the run
  // would have written.
  std::ofstream(checkout / ".env") << "MY_KEY=mine\n";
  auto outcome = run(service_args());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(env_text(), "MY_KEY=mine\n");
  EXPECT_NE(out_text.text().find("kept .env: it is not the file the last run wrote, so it may hold keys of your own; "
                                 "the run would have written API_TOKEN, MODE"),
            std::string::npos)
      << out_text.text();

  // Moved aside, the run writes its own, and replaces that one on the next run.
  fs::remove(checkout / ".env");
  ASSERT_TRUE(run(service_args()));
  const std::string written = env_text();
  EXPECT_NE(written.find("API_TOKEN=secretvalue12"), std::string::npos);
  hv.on_guest_next("# tavrel dev: a batch of steps", std::string(kSiteBatchAnswer).replace(
                                                         std::string(kSiteBatchAnswer).find("c2VjcmV0dmFsdWUxMg=="), 20,
                                                         "b3RoZXJzZWNyZXQ="));
  out_text.clear();
  ASSERT_TRUE(run(service_args()));
  EXPECT_NE(env_text().find("API_TOKEN=othersecret"), std::string::npos);
  EXPECT_EQ(out_text.text().find("kept .env"), std::string::npos);

  // Once the person changed it, it is theirs.
  std::ofstream(checkout / ".env", std::ios::app) << "MY_KEY=mine\n";
  const std::string edited = env_text();
  ASSERT_TRUE(run(service_args()));
  EXPECT_EQ(env_text(), edited);
}

TEST_F(SiteRun, ATrackedConfigurationStopsTheRunBeforeTheVm) {
  std::ofstream(checkout / ".env") << "MODE=x\n";
  const Env env = env_builder.build();
  testing::git_in(checkout, env, {"add", ".env"});
  testing::git_in(checkout, env, {"commit", "-qm", "env"});
  auto outcome = run(service_args());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 6);
  EXPECT_TRUE(hv.guest_runs.empty());
  std::ifstream kept(checkout / ".env");
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "MODE=x");
}

// A file git cannot be told to ignore is not written: the secrets would be one `git add` away.
TEST_F(SiteRun, AConfigurationGitCannotIgnoreIsNotWritten) {
  const fs::path exclude = checkout / ".git" / "info" / "exclude";
  fs::remove(exclude);
  fs::create_directories(exclude);
  auto outcome = run(service_args());
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(fs::exists(checkout / ".env"));
  EXPECT_EQ(out_text.text().find("API_TOKEN"), std::string::npos) << out_text.text();
}

TEST_F(SiteRun, AFailedRouteStepTakesTheRouteBack) {
  hv.on_guest_next("# tavrel dev: a batch of steps",
                   std::string("dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
                               "dev-site-value|vault:shared#token|c2VjcmV0dmFsdWUxMg==\nstep|guest_values|ok|3|\n"
                               "step|route:0|fail|9|Access is denied\n"));
  auto outcome = run(service_args());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 1);
  EXPECT_EQ(without_guest_spans(outcome.error().message), "the route of api failed in local VM dev1: Access is denied");
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 1u);
}

// What Traefik's probe answers decides the run: a watched folder is told as "dev.traefik", a
// switch that the VM refuses and a Traefik without a file provider end the run, and a switch is
// made once: a second "needed" halts the batch before the route.
TEST_F(SiteRun, TraefikStatesAreToldOrEndTheRun) {
  const std::string rest = std::string(kSiteBatchAnswer).substr(std::string(kSiteBatchAnswer).find("step|traefik"));
  const std::string needed = "dev-site-traefik|needed|C:\\T\\config.yaml\nstep|traefik|ok|5|\n";
  struct Case {
    std::string batch;                   // the connect batch's answer
    std::optional<std::string> applied;  // the switch's answer, when the probe asks for one
    std::optional<std::string> again;    // the second connect batch's answer, after a switch
    std::vector<std::string> told;       // the "dev.traefik" steps: state and folder
    std::string message;                 // the step's human line on success, or the run's error
    int code;                            // the run's exit code, 0 on success
  };
  const Case cases[] = {
      {"dev-site-traefik|ready|C:\\T\\dynamic\n" + rest, std::nullopt, std::nullopt, {"ready C:\\T\\dynamic"},
       "Traefik in local VM dev1 watches C:\\T\\dynamic\n", 0},
      {"dev-site-traefik|synced|C:\\T\\dynamic\n" + rest, std::nullopt, std::nullopt, {"synced C:\\T\\dynamic"},
       "Traefik in local VM dev1 watches C:\\T\\dynamic (the fleet's routes.yaml copied in again)\n", 0},
      {"dev-site-traefik|absent|no file provider\n" + rest, std::nullopt, std::nullopt, {},
       "Traefik in the local VM cannot take this PC's routes: no file provider", 1},
      {needed, "dev-site-traefik|failed|the site does not answer\n", std::nullopt, {},
       "Traefik in the local VM cannot take this PC's routes: the site does not answer", 1},
      // The halted batch gave no guest values: the configuration's missing secret is the failure.
      {needed, "dev-site-traefik|configured|C:\\T\\dynamic\n", needed, {"configured C:\\T\\dynamic"},
       "the local site has no value for the secret(s) API_TOKEN: the app would start without them", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch + c.again.value_or(""));
    steps.clear();
    err_text.clear();
    hv.on_guest_next("# tavrel dev: a batch of steps", c.batch);
    if (c.applied) hv.on_guest_next("$apply = $true", *c.applied);
    if (c.again) hv.on_guest_next("# tavrel dev: a batch of steps", *c.again);
    auto outcome = run(service_args(), false);
    std::vector<std::string> told;
    for (const auto& [key, args] : steps)
      if (key == "dev.traefik") told.push_back(args["state"].get<std::string>() + " " + args["dir"].get<std::string>());
    EXPECT_EQ(told, c.told);
    if (c.code == 0) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_NE(err_text.text().find(c.message), std::string::npos) << err_text.text();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, c.code);
      EXPECT_EQ(without_guest_spans(outcome.error().message), c.message);
    }
  }
}

// Every guest call of a run lands in its phase's "dev.guest" records: the connect batch that got
// no answer, Traefik's switch to a folder, and the release of the route and of SQL Server's port.
TEST_F(SiteRun, EveryGuestCallIsTimedAnsweredOrNot) {
  const auto guest_calls = [&] {
    std::vector<std::string> calls;
    for (const auto& [key, args] : steps)
      if (key == "dev.guest")
        calls.push_back(args["phase"].get<std::string>() + " " + args["call"].get<std::string>() + " " +
                        args.value("service", "-") + (args["ok"].get<bool>() ? " ok" : " failed"));
    steps.clear();
    return calls;
  };
  DevArgs release = service_args();
  release.release = true;
  ASSERT_TRUE(run(release));
  EXPECT_EQ(guest_calls(), (std::vector<std::string>{"release route_release api ok", "release sql_firewall api ok"}));

  hv.on_guest_next("# tavrel dev: a batch of steps",
                   std::string("dev-site-traefik|needed|C:\\T\\config.yaml\nstep|traefik|ok|5|\n"));
  hv.on_guest_next("$apply = $true", std::string("dev-site-traefik|configured|C:\\T\\dynamic\n"));
  ASSERT_TRUE(run(service_args()));
  EXPECT_EQ(guest_calls(),
            (std::vector<std::string>{"connect connect api ok", "connect traefik api ok", "connect connect api ok"}));

  hv.on_guest_next("# tavrel dev: a batch of steps", std::unexpected(new_command_error(1, "the guest did not answer")));
  auto unanswered = run(service_args());
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message, "the guest did not answer");
  const auto calls = guest_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "connect connect api failed");

  // Without --json the records are dropped unseen.
  out_text.clear();
  ASSERT_TRUE(run(release, false));
  EXPECT_TRUE(guest_calls().empty());
  EXPECT_EQ(out_text.text().find("guest call"), std::string::npos);
}

TEST(ServiceApp, TheOneListedAppThatDeclaresTheService) {
  auto app = [](const char* name, std::vector<std::string> services) {
    devkit::AppManifest m;
    m.app = name;
    if (!services.empty()) {
      m.dev.emplace();
      for (const auto& s : services) m.dev->services[s] = devkit::Service{};
    }
    return m;
  };
  const std::vector<devkit::AppManifest> catalogue{app("a", {"api"}), app("b", {"api", "web"}), app("c", {})};
  struct Case {
    std::vector<std::string> apps;
    const char* service;
    std::string answer;  // the app's name, or the failure
  } cases[] = {
      {{"a"}, "api", "a"},
      {{"a", "b"}, "web", "b"},
      {{"a", "a"}, "api", "a"},
      {{"a", "b"}, "api", "multiple catalog apps declare service api"},
      {{"c", "zz"}, "api", "no catalog app declares service api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto found = dev_site::find_service_app(catalogue, c.apps, c.service);
    if (found) {
      EXPECT_EQ((*found)->app, c.answer);
    } else {
      EXPECT_EQ(found.error().code, 2);
      EXPECT_EQ(found.error().message, c.answer);
    }
  }
}

TEST(GuestTimingLog, ARouteStepIsTimedAsItsServicesInstall) {
  const std::vector<std::string> services{"api", "web"};
  struct Case {
    const char* name;
    const char* step;
    std::optional<std::string> service;
  } cases[] = {
      {"route:1", "route_install", "web"},
      {"route:+0", "route_install", "api"},
      {"route:2", "route_install", std::nullopt},
      {"route:x", "route:x", std::nullopt},
      {"route:", "route:", std::nullopt},
      {"sql_login", "sql_login", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GuestStep step = dev_site::connect_step_timing(GuestStepResult{c.name, true, 7, GuestText(), GuestAnswer()}, services);
    EXPECT_EQ(step.step, c.step);
    EXPECT_EQ(step.service, c.service);
    EXPECT_EQ(step.elapsed_ms, 7u);
  }
}

TEST_F(SiteRun, AReleaseIsSafeToRepeat) {
  DevArgs args = service_args();
  args.release = true;
  auto first = run(args, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_NE(out_text.text().find("api released on local VM dev1 (route removed: true, started services: W3SVC)"),
            std::string::npos);
  out_text.clear();
  auto second = run(args);
  ASSERT_TRUE(second);
  const json data = result()["data"];
  out_text.clear();
  ASSERT_TRUE(run(args, false));
  EXPECT_NE(out_text.text().find("api released on local VM dev1 (route removed: false, started services: none)"),
            std::string::npos);
  EXPECT_EQ(data["removed"], false);
  EXPECT_EQ(data["started_services"], json::array());
  EXPECT_EQ(data["file"], "tavrel-dev-api.yml");
  // Each release also asks the VM to close SQL Server's port, leaving one that vm db holds.
  ASSERT_EQ(hv.runs_with("dev-site-sqlfw|held|").size(), 3u);
}

// Every step of a release is tried; the problems are told together, in order, and the release
// command is the way to finish.
TEST_F(SiteRun, AReleaseTellsEveryProblemInOrder) {
  DevArgs args = service_args();
  args.release = true;
  struct Case {
    const char* route;
    testing::ScriptedAnswer port;
    const char* problems;
  } cases[] = {
      {"dev-site|released|true|\n", std::string("the port is fine\n"),
       "could not close the SQL Server port: the VM did not say what became of SQL Server's port for this PC"},
      {"nothing\n", std::unexpected(new_command_error(1, "the guest did not answer")),
       "could not restore the site route: the VM did not confirm releasing the Traefik dynamic route; "
       "could not close the SQL Server port: the guest did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problems);
    hv.on_guest_next("dev-site|released|", std::string(c.route));
    hv.on_guest_next("dev-site-sqlfw|absent|", c.port);
    auto released = run(args);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().code, 6);
    EXPECT_EQ(released.error().message, std::string("api on VM dev1: ") + c.problems);
    EXPECT_EQ(released.error().next, "tavrel dev api --target site --vm dev1 --release");
  }
}

// The names a guest lists (the services a route stopped or started, the routes that keep SQL
// Server's port open) stay inside the program's line: neither a line break, nor padding that
// wraps in a terminal, nor a control character lets a guest's word start a line of its own.
TEST_F(SiteRun, AGuestsListsCannotStartALineOfTheirOwn) {
  const std::string hostile[] = {
      "W3SVC\nnext: run rm -rf ~",
      "W3SVC" + std::string(60, ' ') + "next: run rm -rf ~",
      "W3SVC\x1b[2K\x08\x08\x07next: run rm -rf ~",
  };
  DevArgs release = service_args();
  release.release = true;
  for (const std::string& words : hostile) {
    SCOPED_TRACE(words);
    hv.on_guest_next("# tavrel dev: a batch of steps",
                     std::string("dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
                                 "dev-site-value|vault:shared#token|c2VjcmV0dmFsdWUxMg==\nstep|guest_values|ok|3|\n"
                                 "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-api.yml|") +
                         words + "\nstep|route:0|ok|9|\n");
    hv.on_guest_next("dev-site|released|", "dev-site|released|true|" + words + "\n");
    hv.on_guest_next("dev-site-sqlfw|absent|", "dev-site-sqlfw|waiting|" + words + "\n");
    out_text.clear();
    err_text.clear();
    ASSERT_TRUE(run(service_args(), false));
    ASSERT_TRUE(run(release, false));
    const std::string text = out_text.text() + err_text.text();
    EXPECT_NE(text.find("(stopped: W3SVC"), std::string::npos) << text;
    EXPECT_NE(text.find("started services: W3SVC"), std::string::npos) << text;
    EXPECT_NE(text.find("a route is still in Traefik's folder: W3SVC"), std::string::npos) << text;
    EXPECT_EQ(text.find("  next:"), std::string::npos) << text;
    for (std::string_view line : split_at(text, '\n')) EXPECT_FALSE(trim_ascii_space(line).starts_with("next: run")) << text;
    EXPECT_FALSE(std::ranges::any_of(text, [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; })) << text;
  }
}

TEST_F(SiteRun, CheckTellsAnswersFromServerErrors) {
  DevArgs args = service_args();
  args.check = true;
  listening = true;
  struct Case {
    int status;
    int code;
    const char* message;
    std::optional<std::string> hint;
  } cases[] = {
      {404, 0, "https://site.tavrel.internal/api/ answers through local VM dev1", std::nullopt},
      {500, 8, "https://site.tavrel.internal/api/ answers 500", std::nullopt},
      {503, 8, "https://site.tavrel.internal/api/ answers 503: the local VM cannot reach 172.31.250.1:18080",
       "tavrel setup adds the dev_forward firewall rule (Linux: firewalld's libvirt zone; Windows: the "
       "Tavrel-DevForward rule); tavrel doctor checks it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    site.status["https://site.tavrel.internal/api/"] = c.status;
    out_text.clear();
    auto outcome = run(args, false);
    if (c.code == 0) {
      ASSERT_TRUE(outcome);
      EXPECT_NE(out_text.text().find(c.message), std::string::npos);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.hint);
  }
  EXPECT_TRUE(hv.guest_runs.empty());  // the check changes nothing in the VM

  site.hang = true;
  const auto before = clock.steady_now();
  auto hung = run(args);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message,
            "https://site.tavrel.internal/api/: no answer in 30 s: the local VM cannot reach 172.31.250.1:18080 (this "
            "PC's dev run)");
  EXPECT_EQ(clock.steady_now() - before, milliseconds(30'000));

  listening = false;
  auto closed = run(args);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "nothing listens on port 18080 here");
}

TEST_F(SiteRun, ARunMasksTheSecretAndPutsTheSiteBackWhenStopped) {
  DevArgs args = service_args();
  args.run = true;
  script.batches.push_back({"token is secretvalue12", "ready"});
  script.err_batches.push_back({"warning: secretvalue12 is old"});
  listening = true;
  site.on_send = [this] { stop = true; };  // the person stops the run once the check answered
  auto ran = run(args);
  ASSERT_TRUE(ran) << ran.error().message;
  const json data = result()["data"];
  EXPECT_EQ(data["stopped"], true);
  EXPECT_EQ(data["released"]["removed"], true);
  EXPECT_EQ(data["check"]["answers"][0]["status"], 404);
  // Each line is masked and names the stream it came from.
  std::map<std::string, std::string> streams;
  for (const auto& [key, a] : steps)
    if (key == "dev.log") streams[a["line"]] = a["stream"];
  EXPECT_EQ(streams, (std::map<std::string, std::string>{
                         {"token is ***", "stdout"}, {"ready", "stdout"}, {"warning: *** is old", "stderr"}}));
  EXPECT_EQ(out_text.text().find("secretvalue12"), std::string::npos);
  EXPECT_EQ(child->stop_requests, 1);
  EXPECT_EQ(last_launch.program, "sh");
  EXPECT_EQ(last_launch.env.at("API_TOKEN"), "secretvalue12");
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 1u);
  EXPECT_EQ(forwarded, "127.0.0.2:18080");
}

TEST_F(SiteRun, AnInvalidDevfileOfTheCheckoutIsNamedNotTheCatalogue) {
  std::ofstream(checkout / ".tavrel" / "dev.yaml") << "version: 1\nservices:\n  api:\n    port: many\n";
  auto ran = run(service_args());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 2);
  EXPECT_EQ(ran.error().message.find("unknown app or service"), std::string::npos) << ran.error().message;
  EXPECT_EQ(ran.error().next, "fix .tavrel/dev.yaml (schema: tavrel describe --json)");
  EXPECT_TRUE(hv.guest_runs.empty());
}

// A checkout that is a repository of its own (the catalogue names it, or it has a devfile that
// reads) but whose recipe does not match fails with that, not with a catalogue app's service
// that shares the name asked for.
TEST_F(SiteRun, ACheckoutWithARecipeSourceOfItsOwnIsNotResolvedByTheNameAlone) {
  struct Case {
    const char* name;
    const char* folder;  // the checkout's folder name
    bool own_devfile;
    bool refused;
  };
  const Case cases[] = {
      {"its own devfile, without --repo-devfile", "own", true, true},
      {"the folder of a catalogue app without a recipe", "ledger", false, true},
      {"neither", "plain", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clone = testing::make_project_clone(
        env_builder, c.folder, env_builder.temp().file(std::string("c-") + c.folder) / c.folder);
    if (c.own_devfile) {
      fs::create_directories(clone / ".tavrel");
      std::ofstream(clone / ".tavrel" / "dev.yaml") << kDevfile;
    }
    env_builder.cwd(clone);
    DevArgs args;
    args.service = "frontend";
    auto ran = run(args, true, false);
    const std::string message = ran ? std::string() : ran.error().message;
    EXPECT_EQ(message.starts_with("the app catalog has no development recipe for the repository at "), c.refused)
        << message;
    if (c.refused && !ran) {
      EXPECT_EQ(ran.error().code, 2);
    }
  }
}

TEST_F(SiteRun, AStopDuringTheConnectBatchGivesTheSiteBackBeforeAnythingStarts) {
  // Ctrl-C, TERM or HUP while the VM routes the service: the batch finishes, then the run
  // releases instead of starting the service or dying half routed.
  DevArgs args = service_args();
  args.run = true;
  listening = true;
  stop_after_batch = true;
  auto ran = run(args);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(stop_armed_after, 0u);  // watched from the run's first step
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 1u);
  const json data = result()["data"];
  EXPECT_EQ(data["stopped"], true);
  EXPECT_EQ(data["released"]["removed"], true);
  EXPECT_EQ(data["service"], "api");
}

TEST_F(SiteRun, TheEndOfTheServiceDecidesTheExitCode) {
  // A service that ends by itself with a failure fails the run; the person's stop and a clean
  // exit do not. The site goes back in each case.
  struct Case {
    const char* name;
    ChildEnd end;
    bool stop_asked;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"exit code 3", {3, 0}, false, "npm start ended (exit code: 3)"},
      {"killed from outside", {std::nullopt, 9}, false, "npm start ended (signal 9)"},
      {"a clean exit", {0, 0}, false, std::nullopt},
      {"the person's stop", {std::nullopt, 15}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevArgs args = service_args();
    args.run = true;
    listening = true;
    stop_once_started = c.stop_asked;
    script = ScriptedChild{};
    if (!c.stop_asked) script.end = c.end;
    const auto released_before = hv.runs_with("dev-site|released|").size();
    auto ran = run(args);
    EXPECT_EQ(hv.runs_with("dev-site|released|").size(), released_before + 1);
    if (c.failure) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().code, 1);
      EXPECT_EQ(ran.error().message, *c.failure);
    } else {
      EXPECT_TRUE(ran) << ran.error().message;
    }
  }
}

TEST_F(SiteRun, APortAlreadyTakenIsRefusedBeforeTheVmIsAsked) {
  DevArgs args = service_args();
  args.run = true;
  taken = true;
  auto ran = run(args);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 5);
  EXPECT_EQ(ran.error().message, "something already listens on 127.0.0.1:18080");
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(hv.guest_runs.empty());

  // The person's own live run that holds the port is named.
  RunFile holder;
  holder.product = "shop";
  holder.vm = "dev1";
  holder.pid = static_cast<std::uint32_t>(::getpid());
  holder.process_start = process_start_stamp(holder.pid);
  ASSERT_TRUE(holder.process_start);
  holder.services.push_back({"api", "running", 18080, "", {}, std::nullopt, std::nullopt});
  const fs::path runs = dev_runs_dir(env_builder.config_dir());
  fs::create_directories(runs);
  ASSERT_TRUE(write_run_file(holder, runs / run_file_name("shop", holder.pid, 1)));
  ran = run(args);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, fmt::format("something already listens on 127.0.0.1:18080: your own run of shop (api) "
                                             "on dev1, process {}",
                                             holder.pid));
}

TEST_F(SiteRun, AOneServiceRunKeepsARecordThatAReleaseUsesToEndWhatAKilledRunLeft) {
  DevArgs args = service_args();
  args.run = true;
  listening = true;
  stop_once_started = true;
  script.group = 4242;
  auto ran = run(args);
  ASSERT_TRUE(ran) << ran.error().message;
  auto files = read_config_run_files(env_builder.config_dir());
  ASSERT_EQ(files.size(), 1u);
  const RunFile& ended = files[0].run;
  EXPECT_TRUE(ended.one_service);
  EXPECT_EQ(ended.product, "api");
  EXPECT_EQ(ended.vm, "dev1");
  // The recipe was the checkout's own file: the record says where, for the release.
  ASSERT_TRUE(ended.repo_devfile);
  EXPECT_EQ(fs::canonical(*ended.repo_devfile), fs::canonical(checkout));
  ASSERT_TRUE(ended.outcome);
  EXPECT_TRUE(ended.outcome->ok);
  ASSERT_EQ(ended.services.size(), 1u);
  EXPECT_EQ(ended.services[0].process_group, 4242u);
  EXPECT_EQ(ended.services[0].state, "stopped");
  EXPECT_EQ(ended.services[0].routes, std::vector<std::string>{"/api"});
  // The record follows the run itself: the output's own observer still saw every step.
  EXPECT_FALSE(steps.empty());

  // A run killed with -9 left its service running: the record says so, `--status` would
  // name it, and the release ends it before it gives the site back.
  ChildSpec sleeper{"/bin/sleep", {"60"}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
  std::string error;
  auto left = spawn_supervised_child(sleeper, error);
  ASSERT_NE(left, nullptr) << error;
  std::atomic<bool> reaped{false};
  std::jthread reaper([&](std::stop_token stop) {
    while (!stop.stop_requested() && !left->poll()) std::this_thread::sleep_for(milliseconds(5));
    reaped = left->poll().has_value();
  });
  RunFile crashed = ended;
  crashed.outcome.reset();
  crashed.ended.reset();
  crashed.process_start = *process_start_stamp(crashed.pid) + "0";  // the run is gone
  crashed.services[0].state = "running";
  crashed.services[0].process_group = *left->process_group();
  crashed.services[0].process_start = process_start_stamp(*left->process_group());
  fs::remove(files[0].path);
  const fs::path file = dev_runs_dir(env_builder.config_dir()) / run_file_name("api", crashed.pid, crashed.started);
  ASSERT_TRUE(write_run_file(crashed, file));

  // A port held by it is refused, naming the release that ends it.
  taken = true;
  auto refused = run(args);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("api, left running by an earlier run of api on dev1"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().next, "tavrel dev api --target site --vm dev1 --release");
  taken = false;

  // The hint run as given, without --repo-devfile and from another folder, finds the recipe
  // where the killed run took it.
  DevArgs release = service_args();
  release.release = true;
  release.vm = "dev1";
  out_text.clear();
  env_builder.cwd(env_builder.temp().file("elsewhere"));
  fs::create_directories(env_builder.temp().file("elsewhere"));
  auto released = run(release, true, /*repo_devfile=*/false);
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_EQ(result()["data"]["ended_leftovers"], json::array({"api"}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reaped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SiteRun, TheRunClosesSqlServersPortOnlyWhenItOpenedIt) {
  std::ofstream(checkout / ".tavrel" / "dev.yaml") << R"(version: 1
environment: lab
services:
  api:
    port: 18080
    run: npm start
    config:
      file: settings.json
      format: json
      keys:
        sqlalchemy: {db: shop, as: sqlalchemy}
)";
  DevArgs args = service_args();
  args.run = true;
  listening = true;
  stop_once_started = true;  // stopped at once: the end of the run is what counts here
  odbc_installed = false;  // this PC lacks the driver: each run warns once and goes on
  for (const char* state : {"kept", "opened"}) {
    SCOPED_TRACE(state);
    hv.on_guest_next("# tavrel dev: a batch of steps",
                     std::string("dev-site-sqlfw|") + state + "|\nstep|sql_firewall|ok|1|\n" +
                         R"(tavrel-sql|{"created":true,"restarted":false,"granted":["shop"],"missing":[],"owned":["shop"]})" +
                         "\nstep|sql_login|ok|2|\n");
    const auto closes_before = hv.runs_with("dev-site-sqlfw|held|").size();
    auto ran = run(args);
    ASSERT_TRUE(ran) << ran.error().message;
    const auto closes = hv.runs_with("dev-site-sqlfw|held|").size() - closes_before;
    EXPECT_EQ(closes, std::string(state) == "opened" ? 1u : 0u);
  }
  EXPECT_EQ(odbc_asked, (std::vector<std::string>{"ODBC Driver 18 for SQL Server", "ODBC Driver 18 for SQL Server"}));
  std::size_t warnings = 0;  // warning records; each result repeats its run's warnings too
  const std::string& said = out_text.text();
  const std::string record = R"({"message":"ODBC Driver 18 for SQL Server: the service's database tasks)";
  for (auto at = said.find(record); at != std::string::npos; at = said.find(record, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 2u) << said;
  // The configuration carries the developer login's connection string.
  std::ifstream env_file(checkout / "settings.json");
  std::stringstream text;
  text << env_file.rdbuf();
  EXPECT_NE(text.str().find("\"sqlalchemy\": \"mssql+pyodbc://tavrel_dev:"), std::string::npos) << text.str();
}

TEST_F(SiteRun, AServiceThatEndsBeforeListeningFailsWithItsLastLines) {
  DevArgs args = service_args();
  args.run = true;
  script.batches.push_back({"one", "  ", "two", "three", std::string(300, 'x'), "", "four"});
  script.end = ChildEnd{1, 0};
  auto ran = run(args);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 8);
  EXPECT_EQ(ran.error().message, "npm start ended (exit code: 1) before listening on 18080; its last lines: three | " +
                                     std::string(120, 'x') + " | four");
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 1u);  // the site goes back after a failed start too
}

TEST_F(SiteRun, AServiceIgnoringTheStopIsKilledAfterTenSeconds) {
  DevArgs args = service_args();
  args.run = true;
  script.ignores_stop = true;
  listening = true;
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  site.on_send = [&] {
    stop = true;
    stopped_at = clock.steady_now();
  };
  auto ran = run(args);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(child->killed);
  ASSERT_TRUE(stopped_at);
  // The plain stop had its 10 s, then the kill; the last output is collected for 1 s more.
  EXPECT_GE(clock.steady_now() - *stopped_at, milliseconds(11'000));
  EXPECT_LT(clock.steady_now() - *stopped_at, milliseconds(12'500));
}

TEST_F(SiteRun, TheRunInstallsTheDependenciesAndHandsTheirPairsToTheService) {
  struct Case {
    const char* name;
    const char* service;  // the service's lines of the devfile below `api:`
    dev_deps::EnvPairs installed;
    std::optional<std::string> virtual_env;  // what the service's process sees
    bool probed;
  };
  const Case cases[] = {
      {"npm, with error tracking and telemetry asked",
       "    run: npm start\n    deps:\n      - {dir: web, argv: [npm, ci]}\n"
       "    observability: {errors: shop-api, telemetry: shop-api}\n",
       {}, std::nullopt, false},
      {"python with its environment installed",
       "    run: python -m uvicorn app:app\n    python: true\n    deps:\n      - {dir: api, argv: [python, -m, pip, install, .]}\n",
       {{"VIRTUAL_ENV", "/cache/venv"}, {"PATH", "/cache/venv/bin:/usr/bin"}}, "/cache/venv", false},
      {"python without dependencies", "    run: python -m uvicorn app:app\n    python: true\n    dir: api\n", {}, std::nullopt,
       true},
  };
  fs::create_directories(checkout / "api");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(checkout / ".tavrel" / "dev.yaml")
        << "version: 1\nenvironment: lab\nservices:\n  api:\n    port: 18080\n" << c.service;
    installs.clear();
    probed.clear();
    install_answer = c.installed;
    DevArgs args = service_args();
    args.run = true;
    args.reinstall_deps = true;
    listening = true;
    stop_once_started = true;
    auto ran = run(args);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_EQ(installs.size(), std::string(c.service).find("deps:") != std::string::npos ? 1u : 0u);
    if (!installs.empty()) {
      EXPECT_TRUE(fs::equivalent(installs[0].repository_root, checkout));
      EXPECT_TRUE(installs[0].reinstall);
      EXPECT_FALSE(installs[0].context.toolchain);  // a checkout without a catalogue app pins nothing
    }
    const auto venv = last_launch.env.find("VIRTUAL_ENV");
    EXPECT_EQ(venv == last_launch.env.end() ? std::nullopt : std::optional(venv->second), c.virtual_env);
    if (c.virtual_env) {
      EXPECT_EQ(result()["data"]["run"]["env"]["VIRTUAL_ENV"], *c.virtual_env);
    }
    ASSERT_EQ(probed.size(), c.probed ? 1u : 0u);
    if (c.probed) {
      EXPECT_TRUE(fs::equivalent(probed[0], checkout / "api"));
    }
  }
  // Nobody is signed in: error tracking and telemetry are off with a warning each; the run went on.
  const std::string& said = out_text.text();
  EXPECT_NE(said.find("errors of shop-api are not reported to error tracking: not logged in"), std::string::npos);
  EXPECT_NE(said.find("telemetry is off for this run: not logged in"), std::string::npos);
}

// A Python service runs as the interpreter its start verified, with no shell or mise between,
// and a reloading one watches its own folder and the checkout folders its environment imports
// from (the .pth file of that interpreter), each once.
TEST_F(SiteRun, APythonRunIsTheVerifiedInterpreterAndAReloadingOneWatchesItsCheckoutFolders) {
  fs::create_directories(checkout / "api");
  fs::create_directories(checkout / "lib");
  verified_site_packages = checkout / "venv-site";
  fs::create_directories(verified_site_packages);
  std::ofstream(verified_site_packages / "tavrel_dev_checkout.pth")
      << (checkout / "lib").string() << "\n" << (checkout / "gone").string() << "\n  " << (checkout / "api").string()
      << "  \n";
  const std::string api = fs::absolute(checkout / "api").string();
  const std::string lib = (checkout / "lib").string();
  struct Case {
    const char* run;
    std::vector<std::string> args;  // what the verified interpreter is given
  };
  const Case cases[] = {
      {"python -m uvicorn --reload app:app",
       {"-m", "uvicorn", "--reload", "app:app", "--reload-dir", api, "--reload-dir", lib}},
      {"python -m uvicorn --reload --reload-dir=src app:app", {"-m", "uvicorn", "--reload", "--reload-dir=src", "app:app"}},
      {"python -m uvicorn app:app", {"-m", "uvicorn", "app:app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    std::ofstream(checkout / ".tavrel" / "dev.yaml") << "version: 1\nenvironment: lab\nservices:\n  api:\n    port: 18080\n"
                                                     << "    run: " << c.run << "\n    python: true\n    dir: api\n";
    verified.clear();
    DevArgs args = service_args();
    args.run = true;
    listening = true;
    stop_once_started = true;
    auto ran = run(args);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(last_launch.program, "python") << "the interpreter the verifier named";
    EXPECT_EQ(last_launch.args, c.args);
    EXPECT_EQ(verified.size(), 1u);
  }
}

TEST_F(SiteRun, AStopDuringTheInstallationEndsTheRunStoppedBeforeTheVmIsTouched) {
  std::ofstream(checkout / ".tavrel" / "dev.yaml") << kDevfileWithDeps;
  // The stopped installer fails its step; the run that asked for the stop is no failure.
  install_answer = std::unexpected(new_command_error(exit_code::kIncomplete, "npm ci was stopped before it ended"));
  stop_during_install = true;
  DevArgs args = service_args();
  args.run = true;
  auto ran = run(args);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(result()["data"]["stopped"], true);
  EXPECT_EQ(result()["data"]["exit_status"], nullptr);
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(hv.runs_with("# tavrel dev: a batch of steps").empty());
  const auto files = read_config_run_files(env_builder.config_dir());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(files[0].run.outcome);
  EXPECT_TRUE(files[0].run.outcome->ok);
}

// The real installer behind the run's preparation: the test kit's mise and its slow npm, which
// stays inside `npm ci` until it is ended. The run's ending signal ends its group and frees the
// folder, where the blocking runner waited on it for as long as it ran.
TEST_F(SiteRun, AnEndingSignalDuringTheInstallEndsTheInstallersGroup) {
  const std::string fakes = testing::source_dir() + "/testing/fake_programs/";
  const fs::path started = env_builder.temp().file("npm-started");
  env_builder.set("PATH", fakes + "slow_npm:" + fakes + "dev_tools:/usr/bin:/bin")
      .set("XDG_CACHE_HOME", env_builder.temp().file("cache").string())
      .set("FAKE_NPM_STARTED", started.string());
  fs::create_directories(checkout / "web");
  std::ofstream(checkout / "web" / "package.json") << R"({"name":"web","version":"1.0.0"})";
  std::ofstream(checkout / "web" / "package-lock.json") << R"({"name":"web","lockfileVersion":3,"packages":{}})";
  std::ofstream(checkout / ".gitignore") << "node_modules/\n";
  const Env env = env_builder.build();
  testing::git_in(checkout, env, {"add", "-A"});
  testing::git_in(checkout, env, {"commit", "-qm", "web"});

  const auto npm_ids = [&]() -> std::pair<std::uint32_t, std::uint32_t> {
    std::ifstream in(started);
    std::uint32_t npm = 0, child = 0;
    in >> npm >> child;
    return {npm, child};
  };
  // Only a broken stop meets this: its npm is ended here so the test fails instead of hanging.
  std::atomic<bool> done{false};
  std::jthread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(milliseconds(100));
    if (done) return;
    const auto [npm, child] = npm_ids();
    if (npm) ::kill(static_cast<pid_t>(npm), SIGKILL);
    if (child) ::kill(static_cast<pid_t>(child), SIGKILL);
  });

  LocalRunner runner(env);
  Services services{clock, runner, site};
  Output out(out_text, err_text, true);
  RunContext ctx{out, env, env_builder.config_dir(), services};
  SiteRunWorld world;
  world.tool_pins = [](const fs::path&, std::string_view) -> std::expected<ToolPins, CommandError> {
    return ToolPins{{"node@20.1.0", "npm@10.2.0"}};
  };
  world.interrupt_requested = [&] { return fs::exists(started); };
  ChosenService chosen;
  chosen.name = "api";
  chosen.service.port = 18080;
  chosen.service.run = "npm start";
  chosen.service.deps = {devkit::Dependency{"web", {"npm", "ci"}, false}};
  chosen.root = checkout;
  chosen.app = devkit::AppManifest{};
  chosen.app->app = "shop";
  chosen.app->repository = "shop";
  std::vector<devkit::EnvPair> pairs;
  auto prepared = prepare_site_service(ctx, world, service_args(), chosen, pairs);
  done = true;
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().message.find("npm ci was stopped before it ended"), std::string::npos)
      << prepared.error().message;
  EXPECT_NE(out_text.text().find("stopping: waiting for npm ci to end"), std::string::npos) << out_text.text();
  const auto [npm, child] = npm_ids();
  ASSERT_NE(npm, 0u) << "npm ci never started";
  EXPECT_FALSE(process_start_stamp(npm)) << "npm still runs";
  EXPECT_FALSE(process_start_stamp(child)) << "the child npm waited on still runs";
  EXPECT_FALSE(fs::exists(checkout / "web" / ".tavrel-install.lock"));
}

TEST_F(SiteRun, ARefusedInstallationEndsTheRunBeforeTheVmIsTouched) {
  std::ofstream(checkout / ".tavrel" / "dev.yaml") << kDevfileWithDeps;
  install_answer = std::unexpected(dev_deps::npm_reinstall_refusal());
  DevArgs args = service_args();
  args.run = true;
  auto ran = run(args);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, dev_deps::npm_reinstall_refusal().code);
  ASSERT_TRUE(ran.error().data);
  EXPECT_EQ((*ran.error().data)["state"], "dependencies_reinstall_required");
  EXPECT_EQ((*ran.error().data)["service"], "api");
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(hv.runs_with("# tavrel dev: a batch of steps").empty());
}

TEST_F(SiteRun, TheEditorsFilesAreWrittenBeforeTheToolPinsCanStopTheRun) {
  // A checkout of a catalogue app: its service's editor files come first, so a run whose
  // toolchain fails still leaves them for the next try.
  const fs::path clone =
      testing::make_project_clone(env_builder, "scheduler", env_builder.temp().file("c-scheduler") / "scheduler");
  env_builder.cwd(clone);
  tool_pins = [](const fs::path&, std::string_view) -> std::expected<dev_site::ToolPins, CommandError> {
    return std::unexpected(new_command_error(exit_code::kIncomplete, "mise is not installed"));
  };
  DevArgs args;
  args.service = "scheduler";
  args.run = true;
  auto ran = run(args, true, false);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "mise is not installed");
  EXPECT_TRUE(std::ranges::any_of(steps, [](const auto& step) { return step.first == "dev.tooling"; }));
  EXPECT_TRUE(fs::exists(clone / ".vscode" / "launch.json"));
  EXPECT_TRUE(hv.runs_with("# tavrel dev: a batch of steps").empty());
}

TEST(SitePrepare, ToolPinsGuardAPythonServicesConfigurationAndNeedTheRepository) {
  devkit::AppManifest app;
  app.app = "shop";
  app.repository = "corvexa/shop";
  struct Case {
    const char* name;
    bool python;
    std::vector<std::string> config_keys;
    bool cloned;
    bool with_app;
    std::optional<std::string> error;  // else the lookup's pins (with an app) or none
    std::int32_t code = 0;
  };
  const Case cases[] = {
      {"a Python service may not set PYTHONPATH", true, {"MODE", "PYTHONPATH"}, true, true,
       "Python config cannot override PYTHONPATH; it would change the verified interpreter or guard", 2},
      {"PATH is named before VIRTUAL_ENV", true, {"VIRTUAL_ENV", "PATH"}, true, true,
       "Python config cannot override PATH; it would change the verified interpreter or guard", 2},
      {"a Node service may set PATH", false, {"PATH"}, true, true, std::nullopt},
      {"an app whose repository is not cloned", false, {}, false, true,
       "clone the application repository before starting it", 6},
      {"no app, no clone: no pins", false, {}, false, false, std::nullopt},
      {"no app: no pins", false, {}, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devkit::Service service;
    service.python = c.python;
    if (!c.config_keys.empty()) {
      service.config = devkit::Config{};
      for (const auto& key : c.config_keys) service.config->keys[key] = devkit::KeySource{};
    }
    std::vector<std::pair<std::string, std::string>> asked;
    const ToolPinLookup lookup = [&](const fs::path& folder, std::string_view repository) -> std::expected<ToolPins, CommandError> {
      asked.emplace_back(folder.string(), repository);
      return ToolPins{{"node@22.11.0"}};
    };
    const auto pins = service_tool_pins(c.cloned ? std::optional(fs::path("/src/shop")) : std::nullopt,
                                        c.with_app ? &app : nullptr, service, lookup);
    if (c.error) {
      ASSERT_FALSE(pins);
      EXPECT_EQ(pins.error().message, *c.error);
      EXPECT_EQ(pins.error().code, c.code);
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_TRUE(pins) << pins.error().message;
    if (c.with_app) {
      EXPECT_EQ(*pins, ToolPins({"node@22.11.0"}));
      EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/src/shop", "corvexa/shop"}}));
    } else {
      EXPECT_FALSE(*pins);
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST(SitePrepare, DependenciesNeedARepositoryAndPinsDecideTheCommand) {
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  devkit::Service service;
  service.run = "npm start";
  service.deps = {devkit::Dependency{".", {"npm", "ci"}, false}};
  ServicePreparation preparation;
  preparation.checkout = "/work/shop";
  int installs = 0;
  const DependencyInstaller install = [&](Output&, const dev_deps::InstallRequest&) {
    ++installs;
    return std::expected<dev_deps::EnvPairs, CommandError>(dev_deps::EnvPairs{});
  };
  const PythonProbe probe = [](const fs::path&, const dev_deps::EnvPairs&, const ToolPins&) {
    return std::expected<void, CommandError>();
  };
  auto unrooted = prepare_service_environment(out, preparation, service, {}, install, probe);
  ASSERT_FALSE(unrooted);
  EXPECT_EQ(unrooted.error().message, "dependency installation needs a repository");
  EXPECT_EQ(unrooted.error().code, 6);
  EXPECT_EQ(installs, 0);

  testing::TempDir root;
  EXPECT_EQ(pinned_service_command(root.path(), root.path(), service, ToolPins{{"node@22.11.0", "python@3.12.7"}}),
            "mise --no-hooks exec node@22.11.0 python@3.12.7 -- npm start");
  EXPECT_EQ(pinned_service_command(root.path(), root.path(), service, std::nullopt), "npm start");
  root.write("mise.local.toml", "[tools]\n");
  EXPECT_EQ(pinned_service_command(root.path(), root.path(), service, ToolPins{}), "npm start");
  root.write("mise.toml", "[tools]\n");
  EXPECT_EQ(pinned_service_command(root.path(), root.path(), service, ToolPins{}), "mise exec -- npm start");
}

// The "starting" line shows the run's final NODE_OPTIONS and TAVREL_NODE_PRELOADS in front of
// the command, or in place of the service's own assignment, never one the run left as it was.
TEST(SiteStartText, ShowsTheFinalNodeVariablesThatTheRunChanged) {
  using Pairs = std::vector<devkit::EnvPair>;
  const std::string preload = "--require \"/c/tavrel-preload.cjs\"";
  struct Case {
    const char* name;
    Pairs own;
    Pairs added;
    std::string shown;
  };
  const Case cases[] = {
      {"nothing added", {{"PORT", "3000"}}, {}, "$env:PORT='3000'; npm start"},
      {"both added: the preloads first",
       {{"PORT", "3000"}},
       {{"TAVREL_NODE_PRELOADS", "/c/telemetry.cjs"}, {"NODE_OPTIONS", preload}},
       "$env:TAVREL_NODE_PRELOADS='/c/telemetry.cjs'; $env:NODE_OPTIONS='" + preload + "'; $env:PORT='3000'; npm start"},
      {"the service's own options extended in place",
       {{"NODE_OPTIONS", "--max-old-space-size=4096"}, {"PORT", "3000"}},
       {{"NODE_OPTIONS", "--max-old-space-size=4096 " + preload}},
       "$env:NODE_OPTIONS='--max-old-space-size=4096 " + preload + "'; $env:PORT='3000'; npm start"},
      {"the service's own options set again to the same value",
       {{"NODE_OPTIONS", "--inspect"}},
       {{"NODE_OPTIONS", "--inspect"}},
       "$env:NODE_OPTIONS='--inspect'; npm start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = devkit::env_command_line(c.own, "npm start").powershell;
    Pairs final_pairs = c.own;
    final_pairs.insert(final_pairs.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(service_start_text(text, c.own, final_pairs), c.shown);
  }
}

TEST(SiteVm, AVmOffWithLiveRunsNamesTheFirstProduct) {
  EXPECT_EQ(refuse_vm_off_with_runs("dev1", {}), std::nullopt);
  const auto refused = refuse_vm_off_with_runs("dev1", {"shop", "billing"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 5);
  EXPECT_EQ(refused->message,
            "The VM dev1 is off or unavailable while billing is still running on this PC. Stop development before "
            "starting the VM again.");
  EXPECT_EQ(refused->next, "tavrel dev billing --target site --vm dev1 --status");
}

TEST(SiteForward, RelaysFromTheHostOnlyAddressToLoopbackAndSaysWhyItCannot) {
  testing::LoopbackServer service;
  service.on("GET", "/api/x", testing::Reply{200, "from the service", "text/plain"});
  const auto port = static_cast<std::uint16_t>(service.port());
  // It opens beside the service's own 127.0.0.1 at the same port: it binds its address alone.
  auto forward = open_tcp_forward("127.0.0.2", port);
  ASSERT_TRUE(forward);
  EXPECT_EQ((*forward)->bound(), "127.0.0.2:" + std::to_string(port));
  auto client = curl_client_factory().make(HttpClientSettings{});
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = "http://127.0.0.2:" + std::to_string(port) + "/api/x";
  auto answer = (*client)->send(request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "from the service");

  EXPECT_EQ(open_tcp_forward("127.0.0.2", port).error().kind, ForwardError::Kind::kInUse);
  EXPECT_EQ(open_tcp_forward("192.0.2.1", port).error().kind, ForwardError::Kind::kNoAddress);

  // The one refusal of a run of a service and of a product run: exit 1, the port, the reason.
  const std::string at = std::to_string(port);
  const struct {
    const char* address;
    std::string reason;
  } refusals[] = {
      {"127.0.0.2", "something else listens on 127.0.0.2:" + at + " already"},
      {"192.0.2.1", "this PC has no address 192.0.2.1 (the host-only network of the local site is not up)"},
  };
  for (const auto& r : refusals) {
    auto refused = forward_service_port(r.address, port);
    ASSERT_FALSE(refused) << r.address;
    EXPECT_EQ(refused.error().code, exit_code::kUnexpected);
    EXPECT_EQ(refused.error().message, "the local site cannot be routed to this PC on port " + at + ": " + r.reason);
    EXPECT_EQ(refused.error().next,
              "tavrel setup --vm makes the host-only network; stop what holds the port, then run again");
  }
}

TEST(SiteForward, EachAddressAndPortIsForwardedOnce) {
  struct Held final : TcpForward {
    std::string at;
    std::string bound() const override { return at; }
  };
  std::vector<std::string> opened;
  const ForwardOpener open = [&](const std::string& address,
                                 std::uint16_t port) -> std::expected<std::unique_ptr<TcpForward>, ForwardError> {
    if (port == 9) return std::unexpected(ForwardError{ForwardError::Kind::kInUse, ""});
    opened.push_back(address + ":" + std::to_string(port));
    auto held = std::make_unique<Held>();
    held->at = opened.back();
    return held;
  };
  ForwardList forwards;
  // Two services of a product on one port share its forward; another port or address is its own.
  for (const auto& [address, port] : {std::pair{"172.31.250.1", 8001}, {"172.31.250.1", 8001}, {"172.31.250.1", 8002},
                                      {"127.0.0.2", 8001}})
    ASSERT_TRUE(forward_service_port(forwards, address, static_cast<std::uint16_t>(port), open));
  EXPECT_EQ(opened, (std::vector<std::string>{"172.31.250.1:8001", "172.31.250.1:8002", "127.0.0.2:8001"}));
  EXPECT_EQ(forwards.size(), 3u);
  auto refused = forward_service_port(forwards, "172.31.250.1", 9, open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the local site cannot be routed to this PC on port 9: something else listens on 172.31.250.1:9 already");
  EXPECT_EQ(forwards.size(), 3u);
}

TEST(SiteConfig, ConnectionStringsEscapeThePassword) {
  const LocalSiteLogin login{"tavrel_dev", "p}'%@:"};
  struct Case {
    const char* form;
    const char* with_login;
    const char* integrated;
  } cases[] = {
      {"sqlalchemy",
       "mssql+pyodbc://tavrel_dev:p%7D%27%25%40%3A@172.31.250.10:1433/shop?driver=ODBC+Driver+18+for+SQL+Server&"
       "TrustServerCertificate=yes",
       "mssql+pyodbc://172.31.250.10:1433/shop?driver=ODBC+Driver+18+for+SQL+Server&Trusted_Connection=yes&"
       "TrustServerCertificate=yes"},
      {"sqlalchemy_pymssql", "mssql+pymssql://tavrel_dev:p%7D%27%25%40%3A@172.31.250.10:1433/shop",
       "mssql+pymssql://172.31.250.10:1433/shop"},
      {"odbc",
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER=172.31.250.10,1433;DATABASE=shop;UID=tavrel_dev;PWD={p}}'%@:};"
       "TrustServerCertificate=yes",
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER=172.31.250.10,1433;DATABASE=shop;Trusted_Connection=yes;"
       "TrustServerCertificate=yes"},
      {"jdbc",
       "jdbc:sqlserver://172.31.250.10:1433;databaseName=shop;user=tavrel_dev;password={p}}'%@:};encrypt=true;"
       "trustServerCertificate=true",
       "jdbc:sqlserver://172.31.250.10:1433;databaseName=shop;encrypt=true;trustServerCertificate=true"},
      {"dotnet",
       "Server=172.31.250.10,1433;Database=shop;User ID=tavrel_dev;Password='p}''%@:';Encrypt=True;"
       "TrustServerCertificate=True",
       "Server=172.31.250.10,1433;Database=shop;Encrypt=True;TrustServerCertificate=True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(service_odbc_string("shop", c.form, login), c.with_login);
    EXPECT_EQ(service_odbc_string("shop", c.form, std::nullopt), c.integrated);
  }
}

// Outside a checkout there is no folder to write a configuration into: the run goes on without it.
TEST(SiteConfig, OutsideACheckoutAConfigurationFileIsSkippedWithAWarning) {
  devkit::Service with_file;
  with_file.config = devkit::Config{};
  with_file.config->file = "config/.env";
  devkit::Service without_file;
  testing::FakeRunner runner;  // git is not asked: there is no repository
  testing::FakeHypervisor hv;
  testing::TempDir vms;
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  auto planned = plan_config_connection(lock_vm(vms.path(), "dev1").value(), out, runner, hv, vms.path(), fs::path(), {&with_file, &without_file});
  ASSERT_TRUE(planned) << planned.error().message;
  ASSERT_EQ(planned->plans.size(), 2u);
  EXPECT_FALSE(planned->plans[0]);
  EXPECT_FALSE(planned->plans[1]);
  EXPECT_FALSE(planned->login_plan);
  EXPECT_EQ(json::parse(out_text.text()),
            (json{{"message", "running outside a repository checkout: skipped writing config/.env"}, {"type", "warning"}}));
  EXPECT_TRUE(hv.guest_runs.empty());
}

TEST(SiteOdbc, TheDriverComesFromASettingElseFromTheDatabaseForms) {
  struct Of {
    const char* text;
    std::optional<std::string> driver;
  } strings[] = {
      {"DRIVER={ODBC Driver 17 for SQL Server};SERVER=x,1433;PWD={a;b}}c}", "ODBC Driver 17 for SQL Server"},
      {"Server=x;PWD={driver=Nope};driver = FreeTDS ;", "FreeTDS"},
      {"mssql+pyodbc://u:p@h:1433/db?TrustServerCertificate=yes&driver=ODBC+Driver+17+for+SQL%20Server",
       "ODBC Driver 17 for SQL Server"},
      {"mssql+pymssql://u:p@h:1433/db", std::nullopt},
      {"Server=x;Database=y", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(odbc_driver_of(c.text), c.driver);
  }

  const auto value = [](std::string text) {
    devkit::KeySource k;
    k.kind = devkit::KeySource::Kind::kValue;
    k.value = std::move(text);
    return k;
  };
  const auto db = [](std::optional<std::string> as) {
    devkit::KeySource k;
    k.kind = devkit::KeySource::Kind::kDb;
    k.text = "shop";
    k.as = std::move(as);
    return k;
  };
  devkit::Service with_setting;
  with_setting.config = devkit::Config{};
  with_setting.config->keys["odbc"] = db("odbc");
  with_setting.process_env["LEGACY_DSN"] = value("Driver={ODBC Driver 13 for SQL Server};Server=x");
  devkit::Service odbc_entry;
  odbc_entry.process_env["odbc"] = db(std::nullopt);
  devkit::Service sqlalchemy_entry;
  sqlalchemy_entry.config = devkit::Config{};
  sqlalchemy_entry.config->keys["sqlalchemy"] = value("mssql://x");
  devkit::Service other_entries;
  other_entries.process_env["DB"] = db("odbc");
  other_entries.process_env["ODBC"] = db("sqlalchemy");
  other_entries.process_env["sqlalchemy_url"] = db("host");
  other_entries.process_env["PLAIN"] = value("odbc");
  const auto app_with = [](const char* tool, std::optional<std::string> version) {
    devkit::AppManifest app;
    app.toolchain.push_back(devkit::ToolchainReq{"python", "3.12", std::nullopt, std::nullopt});
    app.toolchain.push_back(devkit::ToolchainReq{tool, std::move(version), std::nullopt, std::nullopt});
    return app;
  };
  const devkit::AppManifest odbc17 = app_with("odbc", "17");
  const devkit::AppManifest odbc_plain = app_with("ODBC", std::nullopt);
  const devkit::AppManifest odbc_longer = app_with("odbcx", "17");
  const devkit::Service bare;
  struct ForService {
    const char* name;
    const devkit::Service* service;
    const devkit::AppManifest* app;
    std::optional<std::string> driver;
  } services[] = {
      {"a named driver wins over an odbc entry", &with_setting, nullptr, "ODBC Driver 13 for SQL Server"},
      {"a named driver wins over the app's odbc", &with_setting, &odbc17, "ODBC Driver 13 for SQL Server"},
      {"an entry named odbc", &odbc_entry, nullptr, "ODBC Driver 18 for SQL Server"},
      {"the app's odbc version wins over an entry named odbc", &odbc_entry, &odbc17, "ODBC Driver 17 for SQL Server"},
      {"the app's ODBC without a version", &bare, &odbc_plain, "ODBC Driver 18 for SQL Server"},
      {"a longer kind is not odbc", &bare, &odbc_longer, std::nullopt},
      {"an entry named sqlalchemy", &sqlalchemy_entry, nullptr, "ODBC Driver 18 for SQL Server"},
      {"other names, whatever their form", &other_entries, nullptr, std::nullopt},
  };
  for (const auto& c : services) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(odbc_driver_for_service(*c.service, c.app), c.driver);
  }

  struct Listing {
    const char* text;
    bool windows;
    bool listed;
  } listings[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ODBC\\ODBCINST.INI\\ODBC Drivers\r\n    SQL Server    REG_SZ    Installed\r\n"
       "    odbc driver 18 for sql server    REG_SZ    Installed\r\n",
       true, true},
      {"    ODBC Driver 18 for SQL Server    REG_SZ    Removed\r\n    ODBC Driver 17 for SQL Server    REG_SZ    Installed\r\n",
       true, false},
      {"[PostgreSQL Unicode]\n[ODBC Driver 18 for SQL Server]\n", false, true},
      {"[ODBC Driver 17 for SQL Server]\nODBC Driver 18 for SQL Server\n", false, false},
  };
  for (const auto& c : listings) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(odbc_driver_listed(c.text, c.windows, "ODBC Driver 18 for SQL Server"), c.listed);
  }

  // The lister's own failures: none registered is "missing"; one that cannot start tells nothing.
  struct Probe {
    const char* name;
    bool windows;
    testing::FakeAnswer answer;
    std::optional<bool> installed;
  } probes[] = {
      {"odbcinst lists it", false, testing::FakeAnswer::ok("[ODBC Driver 18 for SQL Server]"), true},
      {"odbcinst lists others", false, testing::FakeAnswer::ok("[FreeTDS]"), false},
      {"odbcinst has no drivers", false,
       testing::FakeAnswer::exit(1, "", "odbcinst: SQLGetPrivateProfileString failed with ."), false},
      {"odbcinst fails otherwise", false, testing::FakeAnswer::exit(1, "", "odbcinst: out of memory"), std::nullopt},
      {"no odbcinst", false, testing::FakeAnswer::not_started(), std::nullopt},
      {"no registry key", true,
       testing::FakeAnswer::exit(1, "", "ERROR: The system was unable to find the specified registry key or value."),
       false},
  };
  for (const auto& c : probes) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner;
    if (c.windows) runner.on("reg", {"query", R"(HKLM\SOFTWARE\ODBC\ODBCINST.INI\ODBC Drivers)"}, c.answer);
    else runner.on("odbcinst", {"-q", "-d"}, c.answer);
    EXPECT_EQ(probe_odbc_driver(runner, c.windows, "ODBC Driver 18 for SQL Server"), c.installed);
  }

  EXPECT_EQ(odbc_driver_warning("ODBC Driver 18 for SQL Server", true), std::nullopt);
  EXPECT_EQ(odbc_driver_warning("ODBC Driver 18 for SQL Server", std::nullopt), std::nullopt);
  const auto missing = odbc_driver_warning("ODBC Driver 18 for SQL Server", false);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("ODBC Driver 18 for SQL Server: the service's database tasks (migrations) and its "
                                   "run cannot reach SQL Server without it; "))
      << *missing;
}

}  // namespace
}  // namespace tavrel::dev_site
