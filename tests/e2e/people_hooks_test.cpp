// `people-hooks serve` as a whole process on 127.0.0.1 against the fake Vault, Keycloak, GitLab
// and Netbird on loopback HTTPS: each answer of the router in its order with real curl, a body
// that lies about its length, the stop on SIGTERM and SIGINT with the work in flight, a second
// service on the same port, the outbound limit, the system hook while Vault fails, and the
// service under idle, slow and concurrent clients. No credential of the fakes appears in any
// answer or line.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_people_lab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/raw_http.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kBearer = "bearer-e2e-0123456789";
constexpr std::string_view kSecretId = "secret-id-e2e-0123456789";
constexpr std::string_view kGroupToken = "glpat-group-e2e-0123456789";
constexpr std::string_view kSystemHookToken = "system-hook-e2e-0123456789";

std::string revocation(const std::string& username) {
  return json{{"schema", "tavrel.people.revocation/v1"}, {"event", "person.offboard"}, {"person", {{"username", username}}}}.dump();
}

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// One request by curl: the status and the body.
CurlAnswer curl(std::vector<std::string> args) {
  static const fs::path program = require_program("curl");
  args.insert(args.begin(), {"-s", "-S", "-w", "\n%{http_code}"});
  EnvBuilder env;
  auto result = ProgramDriver(program).run(args, env.build(), {}, 60s);
  CurlAnswer answer;
  auto cut = result.out.rfind('\n');
  if (cut == std::string::npos) return answer;
  answer.status = std::atoi(result.out.substr(cut + 1).c_str());
  answer.body = result.out.substr(0, cut);
  return answer;
}

std::size_t open_descriptors(int pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) ++count;
  return count;
}

// The fakes with one person of each kind, and the service's files and variables.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() : server_(ca_), lab_(server_), port_(free_tcp_port()) {
    std::ofstream(env_.temp().file("token")) << kBearer << "\n";
    std::ofstream(env_.temp().file("role")) << "role-1";
    std::ofstream(env_.temp().file("secret")) << kSecretId;
    lab_.accept_approle("role-1", std::string(kSecretId));
    lab_.set_secret("tavrel/people-hooks/gitlab-access",
                    {{"keycloak_client_id", "hooks"}, {"keycloak_client_secret", "kc-secret"},
                     {"keycloak_token_url", lab_.token_url()}, {"admin_token", "admin-tok"},
                     {"group_token", std::string(kGroupToken)}, {"devs_group_token", "devs-tok"},
                     {"system_hook_token", std::string(kSystemHookToken)}});
    lab_.set_secret("tavrel/services/people-hooks", {{"gitlab_token", "svc-tok"}});
    lab_.set_secret("tavrel/services/people-hooks-netbird", {{"netbird_pat", "nb-pat"}});
    lab_.add_gitlab_group("ovantis", std::string(kGroupToken));
    lab_.add_gitlab_group("tavrel-lab/tavrel", "devs-tok");
    lab_.add_gitlab_group("ovantis-lab", "svc-tok");
    lab_.add_keycloak_group("gitlab-admins", {});
    lab_.add_lab("empty", std::nullopt, {});
    const std::pair<const char*, std::string> vars[] = {
        {"HOOKS_ADDR", address()},
        {"HOOKS_TOKEN_FILE", env_.temp().file("token").string()},
        {"HOOKS_ROLE_ID_FILE", env_.temp().file("role").string()},
        {"HOOKS_SECRET_ID_FILE", env_.temp().file("secret").string()},
        {"HOOKS_VAULT_ADDR", server_.url()},
        {"HOOKS_GITLAB_URL", server_.url()},
        {"HOOKS_GITLAB_GROUP", "ovantis-lab"},
        {"HOOKS_NETBIRD_URL", server_.url()},
        {"HOOKS_VAULT_ACCESSORS", "auth_oidc_1"},
        {"HOOKS_PEOPLE_DOMAIN", "@ovantis.test"},
        {"HOOKS_CA_FILE", ca_.ca_path().string()},
    };
    for (const auto& [name, value] : vars) env_.set(name, value);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return "http://" + address() + std::string(path); }

  // Starts the service and reads its start line.
  std::unique_ptr<BackgroundProgram> start() {
    auto program = std::make_unique<BackgroundProgram>(tavrel_program(), std::vector<std::string>{"--json", "people-hooks", "serve"},
                                                       env_.build(), true);
    auto line = json::parse(program->read_line(), nullptr, false);
    EXPECT_EQ(line.value("message", ""), "tavrel-people-hooks on " + address() +
                                             ": gitlab, netbird, vault, ruriva; reconcile every 900s");
    return program;
  }

  // The next line of standard output that is a pass's report.
  static json next_report(BackgroundProgram& program) {
    for (;;) {
      std::string line = program.read_line();
      if (line.empty()) return nullptr;
      auto record = json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == "reconcile") return record;
    }
  }

  // Stops the service with `signal`; the rest of its output, checked for the final record.
  struct Stopped {
    std::string out;
    std::string err;
    int status = -1;
  };
  static Stopped stop(BackgroundProgram& program, int signal) {
    ::kill(program.pid(), signal);
    Stopped stopped;
    auto err = std::async(std::launch::async, [&] { return program.read_err_to_end(); });
    stopped.out = program.read_to_end();
    stopped.err = err.get();
    stopped.status = program.wait();
    EXPECT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) << stopped.status;
    EXPECT_NE(stopped.out.find(R"("data":{"stopped":true})"), std::string::npos) << stopped.out;
    return stopped;
  }

  std::size_t requests_to(std::string_view prefix) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests())
      if (request.target.starts_with(prefix)) ++count;
    return count;
  }

  static void expect_no_credential(const std::string& text) {
    for (std::string_view secret : {kBearer, kSecretId, kGroupToken, kSystemHookToken})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  TestCa ca_;
  LoopbackServer server_;
  FakePeopleLab lab_;
  EnvBuilder env_;
  int port_;
};

TEST_F(ServeTest, AnswersInTheRouterOrderAndStopsOnSigterm) {
  auto program = start();
  const std::string bearer = "Authorization: Bearer " + std::string(kBearer);
  auto big = env_.temp().file("big");
  auto bigger = env_.temp().file("bigger");
  std::ofstream(big) << std::string(1048576, ' ');
  std::ofstream(bigger) << std::string(1048577, ' ');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"-X", "POST", url("/hooks/%67itlab")}, 404, R"({"error":"unknown hook"})"},
      {{"-I", url("/check/gitlab-labs")}, 405, ""},
      {{url("/hooks/gitlab")}, 405, R"({"error":"POST only"})"},
      {{"-X", "POST", url("/check/gitlab-grants")}, 405, R"({"error":"GET only"})"},
      {{"-H", "Authorization: Bearer  " + std::string(kBearer), url("/check/gitlab-labs")}, 401, R"({"error":"unauthorized"})"},
      {{"-H", bearer, "--data-binary", "@" + big.string(), url("/hooks/vault")}, 400,
       R"({"error":"expected tavrel.people.revocation/v1 person.offboard"})"},
      {{"-H", bearer, "--data-binary", "@" + bigger.string(), url("/hooks/vault")}, 413, R"({"error":"body too large"})"},
      {{"-H", bearer, "-d", revocation("alice"), url("/hooks/ruriva")}, 200, ""},
      {{"-H", bearer, url("/check/gitlab-labs?x=1")}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto answer = curl(c.args);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // A length the client does not keep before it closes.
  RawHttpClient liar(static_cast<std::uint16_t>(port_));
  liar.send("POST /hooks/vault HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\nContent-Length: 100\r\n\r\n{\"schema\"");
  liar.end_sending();
  std::string lied = liar.read_all();
  EXPECT_EQ(status_of(lied), 400) << lied;

  auto stopped = stop(*program, SIGTERM);
  EXPECT_NE(stopped.err.find("hook ruriva for alice: nothing_to_revoke ()\n"), std::string::npos) << stopped.err;
  expect_no_credential(stopped.out + stopped.err);
  // Once stopped, nothing listens there.
  EXPECT_EQ(curl({url("/check/gitlab-labs")}).status, 0);
}

TEST_F(ServeTest, ASecondServiceOnThePortEndsWithExit7) {
  auto first = start();
  auto second = run_tavrel({"people-hooks", "serve"}, env_.build());
  EXPECT_EQ(second.exit_code, 7);
  EXPECT_NE(second.err.find("cannot listen on " + address() + ": address in use"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("tavrel-people-hooks on"), std::string::npos);
  stop(*first, SIGTERM);
}

TEST_F(ServeTest, AHookOutlivesItsCallerAndTheStopWaitsForIt) {
  lab_.add_netbird_user({{"id", "nb-carol"}, {"name", "carol"}, {"email", "carol@ovantis.test"}, {"role", "user"}});
  lab_.add_netbird_peer("peer-1", "nb-carol");
  // Netbird takes 2 s to list its users; the caller gives up after 1 s.
  lab_.fault("GET", "/api/users", Reply{200, json::array({{{"id", "nb-carol"}, {"name", "carol"}, {"role", "user"}}}).dump(),
                                        "application/json", {}, 2s});
  auto program = start();
  const std::string bearer = "Authorization: Bearer " + std::string(kBearer);
  auto gone = curl({"--max-time", "1", "-H", bearer, "-d", revocation("carol"), url("/hooks/netbird")});
  EXPECT_EQ(gone.status, 0);
  // The hook still runs; the stop comes while it waits for Netbird and waits for its end.
  auto stopped = stop(*program, SIGTERM);
  EXPECT_NE(stopped.err.find("hook netbird for carol: revoked ()\n"), std::string::npos) << stopped.err;
  EXPECT_EQ(lab_.netbird_user("nb-carol").value("is_blocked", false), true);
  EXPECT_TRUE(lab_.netbird_peers().empty());
}

TEST_F(ServeTest, AHungGitlabIsReportedAsTimedOut) {
  lab_.fault("GET", "/api/v4/users", Reply{200, "[]", "application/json", {}, 30s});
  auto program = start();
  auto answer = curl({"-H", "Authorization: Bearer " + std::string(kBearer), "-d", revocation("dave"), url("/hooks/gitlab")});
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, json({{"error", "GET " + server_.url() + "/api/v4/users: timed out"}}).dump());
  stop(*program, SIGINT);
}

TEST_F(ServeTest, WrongBearersNeverReachVaultAndTheSystemHookReadsItOnceAMinute) {
  auto program = start();
  ASSERT_TRUE(next_report(*program).is_object());
  std::size_t vault_before = requests_to("/v1/");
  std::vector<std::future<CurlAnswer>> burst;
  for (int i = 0; i < 20; ++i)
    burst.push_back(std::async(std::launch::async, [&, i] {
      return curl({"-H", "Authorization: Bearer wrong-" + std::to_string(i), "-d", revocation("erin"), url("/hooks/vault")});
    }));
  for (auto& one : burst) EXPECT_EQ(one.get().status, 401);
  EXPECT_EQ(requests_to("/v1/"), vault_before);

  std::size_t kv_before = requests_to("/v1/kv/");
  for (int i = 0; i < 3; ++i) {
    auto answer = curl({"-H", "x-gitlab-token: " + std::string(kSystemHookToken), "-d", R"({"event_name":"project_create"})",
                        url("/events/gitlab")});
    EXPECT_EQ(answer.body, R"({"status":"ignored"})");
  }
  EXPECT_EQ(curl({"-H", "x-gitlab-token: other", "-d", "{}", url("/events/gitlab")}).status, 401);
  // One read of the three secrets for all four requests.
  EXPECT_EQ(requests_to("/v1/kv/"), kv_before + 3);
  auto stopped = stop(*program, SIGTERM);
  expect_no_credential(stopped.out + stopped.err);
}

// Strangers guessing the system hook's secret while Vault fails: each failed read stands for its
// few seconds, so the flood costs the secret store a login (and the log a line) for each of
// them, not one for each guess.
TEST_F(ServeTest, WhileVaultFailsAFloodOfGuessesCostsOneLoginAndLineAFailure) {
  lab_.fault("POST", "/v1/auth/approle/login", Reply{500, R"({"errors":["sealed"]})"});
  auto program = start();
  // The timer's first pass has made its own login by the time it reports.
  ASSERT_TRUE(next_report(*program).is_object());
  const std::size_t logins_before = requests_to("/v1/auth/approle/login");
  const auto began = std::chrono::steady_clock::now();
  auto answer = curl({"-H", "x-gitlab-token: anything", "-d", "{}", url("/events/gitlab")});
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"error":"credentials unavailable"})");
  const auto flood = run_load(static_cast<std::uint16_t>(port_),
                              "POST /events/gitlab HTTP/1.1\r\nHost: x\r\nx-gitlab-token: a-guess\r\n"
                              "Content-Length: 2\r\n\r\n{}",
                              30, 10);
  EXPECT_EQ(flood.statuses, std::vector<int>(300, 503));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(curl({"-d", "{}", url("/events/gitlab")}).status, 401);
  const std::size_t logins = requests_to("/v1/auth/approle/login") - logins_before;
  // One read, then one more at most each time a failure has stood its five seconds, however
  // slowly the flood went.
  EXPECT_GE(logins, 1u);
  EXPECT_LE(logins, 1 + static_cast<std::size_t>(took / std::chrono::seconds(5)));
  auto stopped = stop(*program, SIGTERM);
  std::size_t lines = 0;
  for (std::size_t at = stopped.err.find("system hook: POST "); at != std::string::npos; at = stopped.err.find("system hook: POST ", at + 1)) ++lines;
  EXPECT_EQ(lines, logins) << stopped.err;
}

TEST_F(ServeTest, AFloodWithoutTheSecretNeverHoldsTheHooks) {
  // Vault hangs: the service's first login never comes back while the test runs.
  lab_.fault("POST", "/v1/auth/approle/login", Reply{200, "{}", "application/json", {}, 120s});
  auto program = start();
  std::vector<std::future<CurlAnswer>> flood;
  for (int i = 0; i < 40; ++i)
    flood.push_back(std::async(std::launch::async, [&, i] {
      return curl({"-H", "x-gitlab-token: wrong-" + std::to_string(i), "-d", "{}", url("/events/gitlab")});
    }));
  // The first answer of the flood comes while a read is under way, which one of the flood waits on.
  std::optional<CurlAnswer> first;
  while (!first)
    for (auto& one : flood)
      if (!first && one.valid() && one.wait_for(10ms) == std::future_status::ready) first = one.get();
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, R"({"error":"credentials unavailable"})");
  // Meanwhile an authorised hook and an unknown route are answered...
  auto hook = curl({"-H", "Authorization: Bearer " + std::string(kBearer), "-d", revocation("erin"), url("/hooks/ruriva")});
  EXPECT_EQ(hook.status, 200) << hook.body;
  EXPECT_EQ(curl({url("/nowhere")}).status, 404);
  // ...while the flood's request that reads the secret still waits for Vault.
  std::size_t waiting = 0;
  for (auto& one : flood)
    if (one.valid() && one.wait_for(0ms) != std::future_status::ready) ++waiting;
  EXPECT_GE(waiting, 1u);
  stop(*program, SIGTERM);
  for (auto& one : flood)
    if (one.valid()) one.get();
}

TEST_F(ServeTest, IdleAndSlowClientsGiveWayAtTheCapAndAreClosedAtTheLimit) {
  auto program = start();
  ASSERT_TRUE(next_report(*program).is_object());
  std::size_t baseline = open_descriptors(program->pid());
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<RawHttpClient>(static_cast<std::uint16_t>(port_)));
    // Half send a head slowly and never finish it.
    if (i % 2 == 1) idle.back()->send("GET /check/gitlab-labs HTTP/1.1\r\nHost:");
  }
  while (open_descriptors(program->pid()) < baseline + 256) std::this_thread::sleep_for(5ms);
  // At the cap a hook that sends its request takes the place of the oldest silent client, which
  // is closed unanswered at once.
  auto hook = curl({"-H", "Authorization: Bearer " + std::string(kBearer), "-d", revocation("carol"), url("/hooks/vault")});
  EXPECT_EQ(hook.status, 200) << hook.body;
  EXPECT_EQ(idle.front()->read_all(), "");
  EXPECT_GE(open_descriptors(program->pid()), baseline + 255);
  // Each of the others is closed by the service, unanswered, once its 10 s are up.
  for (auto& client : idle) EXPECT_EQ(client->read_all(), "");
  idle.clear();
  auto answer = curl({"-H", "Authorization: Bearer " + std::string(kBearer), url("/check/gitlab-labs")});
  EXPECT_EQ(answer.status, 200) << answer.body;
  // The closes are done by the time the service has answered the check on a new connection;
  // only the service's own outbound connections may differ by a few.
  EXPECT_LT(open_descriptors(program->pid()), baseline + 8);
  stop(*program, SIGTERM);
}

TEST_F(ServeTest, FiftyOffboardingCallsAtOnceAreAllAnswered) {
  json users = json::array();
  for (int i = 0; i < 50; ++i) users.push_back({{"id", "nb-" + std::to_string(i)}, {"name", "p" + std::to_string(i)}, {"role", "user"}});
  for (const auto& user : users) lab_.add_netbird_user(user);
  lab_.fault("GET", "/api/users", Reply{200, users.dump(), "application/json", {}, 2s});
  auto program = start();
  std::vector<std::future<CurlAnswer>> calls;
  for (int i = 0; i < 50; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return curl({"-H", "Authorization: Bearer " + std::string(kBearer), "-d", revocation("p" + std::to_string(i)), url("/hooks/netbird")});
    }));
  for (auto& call : calls) {
    auto answer = call.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  auto stopped = stop(*program, SIGTERM);
  std::size_t lines = 0;
  for (std::size_t at = stopped.err.find("hook netbird for p"); at != std::string::npos; at = stopped.err.find("hook netbird for p", at + 1)) ++lines;
  EXPECT_EQ(lines, 50u);
  for (const auto& user : users) EXPECT_EQ(lab_.netbird_user(user["id"]).value("is_blocked", false), true) << user;
}

TEST_F(ServeTest, ProbesOfTheLabsCheckShareOneReadWithinTheWindow) {
  env_.set("HOOKS_CHECK_WINDOW", "1");
  auto program = start();
  ASSERT_TRUE(next_report(*program).is_object());
  const std::string token_path = "/realms/lab/protocol/openid-connect/token";
  const std::size_t before = requests_to(token_path);
  const std::string probe =
      "GET /check/gitlab-labs HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer " + std::string(kBearer) + "\r\n\r\n";
  auto began = std::chrono::steady_clock::now();
  auto load = run_load(static_cast<std::uint16_t>(port_), probe, 50, 1);
  const bool within_window = std::chrono::steady_clock::now() - began < 1s;
  EXPECT_EQ(load.statuses, std::vector<int>(50, 200));
  // One Keycloak token, so one read, for all fifty (when the machine was not too slow for the
  // window; a probe after it must read again).
  if (within_window) {
    EXPECT_EQ(requests_to(token_path), before + 1);
  }
  std::this_thread::sleep_for(1100ms);
  const std::size_t after_window = requests_to(token_path);
  std::string again = raw_exchange(static_cast<std::uint16_t>(port_), probe);
  EXPECT_EQ(status_of(again), 200);
  EXPECT_EQ(json::parse(body_of(again), nullptr, false).value("status", ""), "ok") << again;
  EXPECT_EQ(requests_to(token_path), after_window + 1);
  stop(*program, SIGTERM);
}

// A Keycloak (or a proxy before it) that ignores `first` answers every page with the same users:
// the labs check stops at the second page, so probes that gave up hold no connection and an
// offboarding call still gets in under a small connection cap.
TEST_F(ServeTest, ProbesOfAKeycloakThatRepeatsItsPageLeaveRoomForTheOffboarding) {
  env_.set("HOOKS_MAX_CONNECTIONS", "4");
  json users = json::array();
  for (int i = 0; i < 100; ++i) users.push_back({{"id", "kc-" + std::to_string(i)}, {"username", "u" + std::to_string(i)}});
  lab_.fault("GET", "/admin/realms/lab/users", Reply{200, users.dump()});
  auto program = start();
  const std::string bearer = "Authorization: Bearer " + std::string(kBearer);
  std::vector<std::future<CurlAnswer>> probes;
  for (int i = 0; i < 8; ++i)
    probes.push_back(std::async(std::launch::async, [&] { return curl({"--max-time", "1", "-H", bearer, url("/check/gitlab-labs")}); }));
  for (auto& probe : probes) probe.get();
  const std::size_t pages = requests_to("/admin/realms/lab/users");
  auto offboarding = curl({"-H", bearer, "-d", revocation("carol"), url("/hooks/vault")});
  EXPECT_NE(offboarding.status, 503) << offboarding.body;
  EXPECT_NE(offboarding.status, 0);
  auto labs = curl({"-H", bearer, url("/check/gitlab-labs")});
  EXPECT_NE(labs.body.find("page 2 brings nothing the walk had not read"), std::string::npos) << labs.body;
  // No read goes on behind the answers.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(requests_to("/admin/realms/lab/users"), pages + 2);
  stop(*program, SIGTERM);
}

TEST_F(ServeTest, ALabsProbeNeverWaitsBehindHungGrantsChecks) {
  lab_.fault("GET", "/api/v4/projects/", Reply{200, "{}", "application/json", {}, 30s});
  auto program = start();
  ASSERT_TRUE(next_report(*program).is_object());
  const std::string bearer = "Authorization: Bearer " + std::string(kBearer);
  std::vector<std::future<CurlAnswer>> grants;
  for (int i = 0; i < 6; ++i)
    grants.push_back(std::async(std::launch::async, [&, i] {
      return curl({"-H", bearer, url("/check/gitlab-grants?project=ovantis/app" + std::to_string(i) + "&allow=ann")});
    }));
  // The grants lane's every thread waits for GitLab, which holds the reads.
  for (auto limit = std::chrono::steady_clock::now() + 20s; requests_to("/api/v4/projects/") < 4;) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(10ms);
  }
  auto began = std::chrono::steady_clock::now();
  auto labs = curl({"-H", bearer, url("/check/gitlab-labs")});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(labs.status, 200) << labs.body;
  EXPECT_EQ(json::parse(labs.body, nullptr, false).value("status", ""), "ok") << labs.body;
  for (auto& one : grants) EXPECT_NE(one.get().body.find("timed out"), std::string::npos);
  stop(*program, SIGTERM);
}

TEST_F(ServeTest, SigintDuringAPassEndsWithinTheDrain) {
  lab_.fault("GET", "/admin/realms/", Reply{200, "[]", "application/json", {}, 60s});
  auto program = start();
  // The pass's Vault login, its three secrets, Keycloak's token, then the first Keycloak read,
  // which hangs.
  ASSERT_TRUE(server_.wait_for_requests(6, 30s));
  ASSERT_EQ(requests_to("/admin/realms/"), 1u);
  auto began = std::chrono::steady_clock::now();
  auto stopped = stop(*program, SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // The abandoned pass prints no report.
  EXPECT_EQ(stopped.out.find(R"("event":"reconcile")"), std::string::npos);
}

// The stop waits for an offboarding hook still talking to Netbird, whose caller gets its answer;
// the timed pass under way at the interrupt is abandoned then, not resumed while the hook ends.
TEST_F(ServeTest, AnInterruptAbandonsThePassUnderWayWhileTheDrainWaits) {
  lab_.add_netbird_user({{"id", "nb-carol"}, {"name", "carol"}, {"email", "carol@ovantis.test"}, {"role", "user"}});
  lab_.fault("GET", "/admin/realms/", Reply{200, "[]", "application/json", {}, 2s});
  lab_.fault("GET", "/api/users", Reply{200, json::array({{{"id", "nb-carol"}, {"name", "carol"}, {"role", "user"}}}).dump(),
                                        "application/json", {}, 4s});
  auto program = start();
  const auto wait_for = [&](std::string_view prefix) {
    for (auto limit = std::chrono::steady_clock::now() + 30s; requests_to(prefix) == 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << prefix;
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_for("/admin/realms/");
  const std::string bearer = "Authorization: Bearer " + std::string(kBearer);
  auto hook = std::async(std::launch::async, [&] { return curl({"-H", bearer, "-d", revocation("carol"), url("/hooks/netbird")}); });
  wait_for("/api/users");
  const auto pass_requests = [&] { return requests_to("/admin/realms/") + requests_to("/api/v4/"); };
  const std::size_t at_the_stop = pass_requests();
  auto stopped = stop(*program, SIGINT);
  EXPECT_EQ(hook.get().status, 200);
  EXPECT_NE(stopped.err.find("hook netbird for carol: revoked"), std::string::npos) << stopped.err;
  EXPECT_EQ(pass_requests(), at_the_stop);
  EXPECT_EQ(stopped.out.find(R"("event":"reconcile")"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::testing
