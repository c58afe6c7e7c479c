#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/host/folders.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/services/vpn_state/login_record.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"
#include "cli/src/services/vpn_state/vpn_facts.hpp"
#include "cli/src/services/vpn_state/vpn_session.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::EnvBuilder;
using testing::FakeAnswer;
using testing::FakeRunner;
using testing::TempDir;

json J(std::string_view text) { return json::parse(text); }

TEST(LoginRecord, EndFromTheRecord) {
  const std::uint64_t ttl = 604800;
  struct Case {
    std::string what;
    json record;
    std::optional<LoginEnd> end;
  };
  const Case cases[] = {
      {"nothing", nullptr, std::nullopt},
      {"an array", json::array({1}), std::nullopt},
      {"recorded login", J(R"({"logged_at_unix":1000})"), LoginEnd{"recorded_login", 1000 + ttl}},
      {"saturates", json{{"logged_at_unix", UINT64_MAX - 5}}, LoginEnd{"recorded_login", UINT64_MAX}},
      {"management wins", J(R"({"logged_at_unix":1000,"management":{"last_login":1000,"expires_at":5000}})"),
       LoginEnd{"management", 5000}},
      {"management alone", J(R"({"management":{"last_login":10,"expires_at":20}})"), LoginEnd{"management", 20}},
      {"signed in after the server's login",
       J(R"({"logged_at_unix":1000,"management":{"last_login":999,"expires_at":5000}})"),
       LoginEnd{"recorded_login", 1000 + ttl}},
      {"no last login", J(R"({"logged_at_unix":1000,"management":{"expires_at":5000}})"),
       LoginEnd{"recorded_login", 1000 + ttl}},
      {"null end", J(R"({"management":{"last_login":10,"expires_at":null}})"), std::nullopt},
      {"text time is not a record time", J(R"({"logged_at_unix":"1000"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compute_login_end(c.record, ttl), c.end);
  }
}

TEST(LoginRecord, LifetimeSetting) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"0", 604800}, {"-5", 604800}, {"abc", 604800}, {"", 604800}, {"+", 604800},
      {"+3600", 3600}, {"3600", 3600}, {"99999999999999999999999", 604800},
      // Its rule allows no blank about the number.
      {"12 ", 604800}, {" 3600", 604800},
  };
  for (const auto& [value, ttl] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(netbird_login_ttl(EnvBuilder({{"TAVREL_NETBIRD_LOGIN_TTL_SECS", value}}).build()), ttl);
  }
  EXPECT_EQ(netbird_login_ttl(EnvBuilder().build()), 604800u);
}

TEST(LoginRecord, ExpiryViewAndRenewalDue) {
  const std::uint64_t now = 1'000'000;
  Env env = EnvBuilder({{"TAVREL_NOW_UNIX", std::to_string(now)}}).build();
  EXPECT_EQ(login_expiry_view(env, std::nullopt),
            (json{{"expires_at", nullptr}, {"expires_in_secs", nullptr}, {"source", nullptr}, {"renew_due", false}}));
  struct Case {
    std::int64_t offset;
    bool due;
  };
  for (const Case c : {Case{23 * 3600, true}, Case{25 * 3600, false}, Case{86400, true}, Case{-10, true}}) {
    SCOPED_TRACE(c.offset);
    json view = login_expiry_view(env, LoginEnd{"management", now + c.offset});
    EXPECT_EQ(view["renew_due"], c.due);
    EXPECT_EQ(view["expires_in_secs"], c.offset);
    EXPECT_EQ(view["source"], "management");
  }
}

TEST(LoginRecord, FileLivesBesideSetupJsonAndKeepsOtherKeys) {
  EnvBuilder builder;
  Env env = builder.build();
  const std::filesystem::path state = login_record_dir(env);
  // The record lies in the configuration folder with setup.json, not in the state folder.
  EXPECT_EQ(netbird_login_path(state), builder.config_dir() / "netbird-login.json");
  EXPECT_EQ(read_login_record(state), nullptr);
  EXPECT_EQ(read_login_record(""), nullptr);
  record_netbird_login("", 1);  // no folder: nothing is written

  builder.temp().write("config/netbird-login.json", "[1,2]");
  set_login_record_key(state, "management_tried_at", 5);
  EXPECT_EQ(read_login_record(state), (json{{"management_tried_at", 5}}));
  set_login_record_key(state, "management", {{"checked_at", 9}});
  EXPECT_EQ(last_management_check(state), 9u);
  record_netbird_login(state, 42);
  EXPECT_EQ(read_login_record(state), (json{{"logged_at_unix", 42}}));
  EXPECT_EQ(last_management_check(state), std::nullopt);

  builder.temp().write("config/netbird-login.json", "not json");
  EXPECT_EQ(read_login_record(state), nullptr);
}

// Two runs that each set their keys at once (a status check beside a sign-in's management
// check) keep every key of both: neither writes back a record read before the other's change.
TEST(LoginRecord, TwoWritersAtOnceKeepEachOthersKeys) {
  EnvBuilder builder;
  const std::filesystem::path state = login_record_dir(builder.build());
  std::filesystem::create_directories(state);
  constexpr int kKeys = 100;
  pid_t writers[2] = {};
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      for (int i = 0; i < kKeys; ++i) set_login_record_key(state, std::string(1, char('a' + w)) + std::to_string(i), i);
      ::_exit(0);
    }
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const json record = read_login_record(state);
  ASSERT_TRUE(record.is_object()) << record;
  std::vector<std::string> lost;
  for (char writer : {'a', 'b'})
    for (int i = 0; i < kKeys; ++i)
      if (!record.contains(std::string(1, writer) + std::to_string(i))) lost.push_back(std::string(1, writer) + std::to_string(i));
  EXPECT_TRUE(lost.empty()) << "lost: " << lost.front() << " and " << lost.size() - 1 << " more";
}

TEST(LoginRecord, ARecordAnEarlierBuildKeptInTheStateFolderIsCarriedOverOnce) {
  EnvBuilder builder;
  const std::filesystem::path old_dir = builder.temp().mkdir("state");
  builder.set("XDG_STATE_HOME", old_dir.string());
  Env env = builder.build();
  const std::filesystem::path old = netbird_login_path(*state_dir(env));
  std::filesystem::create_directories(old.parent_path());
  std::ofstream(old) << R"({"logged_at_unix":42})";
  const std::filesystem::path dir = login_record_dir(env);
  EXPECT_EQ(read_login_record(dir), (json{{"logged_at_unix", 42}}));
  EXPECT_FALSE(std::filesystem::exists(old));
  // A record already in its place wins over one left in the old place, which stays untouched.
  std::ofstream(old) << R"({"logged_at_unix":7})";
  EXPECT_EQ(read_login_record(login_record_dir(env)), (json{{"logged_at_unix", 42}}));
  EXPECT_TRUE(std::filesystem::exists(old));
}

TEST(LoginRecord, LoginEndPrefersNetbirdsOwnFigure) {
  EnvBuilder builder;
  Env env = builder.build();
  const std::filesystem::path state = login_record_dir(env);
  record_netbird_login(state, 100);
  FakeRunner runner;
  runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(R"({"management":{"loginExpiresAt":777}})"), 1);
  EXPECT_EQ(login_end(env, state, runner), (LoginEnd{"netbird_status", 777}));
  runner.on("netbird", {"status", "--json"}, FakeAnswer::not_started());
  EXPECT_EQ(login_end(env, state, runner), (LoginEnd{"recorded_login", 100 + 604800}));
}

TEST(LoginRecord, BrowserStepFailure) {
  CommandError with_url = needs_browser_error(std::string("https://idp/device"), "netbird up");
  EXPECT_EQ(with_url.code, 13);
  EXPECT_EQ(with_url.message, "your Tavrel VPN login needs a browser step: open https://idp/device and sign in; or run: netbird up");
  EXPECT_EQ(with_url.next, "netbird up");
  EXPECT_EQ((*with_url.data)["url"], "https://idp/device");
  CommandError without = needs_browser_error(std::nullopt, "netbird up");
  EXPECT_EQ(*without.data, (json{{"needs_browser", true}, {"url", nullptr},
                                 {"instruction", "run in a terminal and sign in on the page it opens: netbird up"},
                                 {"command", "netbird up"}}));
}

TEST(NetbirdStatus, LoginEndAndTimeValues) {
  struct Case {
    std::string output;
    std::optional<std::uint64_t> end;
  };
  const Case cases[] = {
      {R"({"sessionExpiresAt":10,"management":{"loginExpiresAt":20}})", 10},
      {R"({"management":{"loginExpiresAt":20},"localPeer":{"loginExpiresAt":30}})", 20},
      {R"({"localPeer":{"loginExpiration":"2026-01-01T00:00:00Z"}})", 1767225600},
      {R"({"loginExpiresAt":"+99"})", 99},
      {R"({"loginExpiresAt":-1,"sessionExpiresAt":"soon","loginExpiration":"5"})", 5},
      {R"({"loginExpiresAt":"1970-01-01T00:00:00Z"})", std::nullopt},
      {R"({"loginExpiresAt":1.5})", std::nullopt},
      {"Daemon status: Connected", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(netbird_status_login_end(c.output), c.end);
  }
}

TEST(NetbirdStatus, ManagementUrlsCompareNormalised) {
  struct Case {
    std::string url;
    std::string normal;
  };
  const Case cases[] = {
      {" HTTPS://NB.Lab.Example:443/ ", "nb.lab.example"},
      {"https://nb.lab.example:8443", "nb.lab.example:8443"},
      {"http://nb.lab.example:80", "nb.lab.example"},
      {"https://nb.lab.example:443//", "nb.lab.example"},
      {"https://nb.lab.example/:443", "nb.lab.example/"},
      {"nb.lab.example", "nb.lab.example"},
      {"https://nb.lab.example:443:80", "nb.lab.example:443"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(normalize_management_url(c.url), c.normal);
  }
}

TEST(NetbirdStatus, AddressAndDeviceRecord) {
  FakeRunner runner;
  SetupHost host{runner, "tavrel", false};
  EXPECT_EQ(netbird_ip(runner), std::nullopt);
  EXPECT_EQ(read_netbird_state(host, "https://nb.lab", false, 100), (DeviceVpn{false, false, std::nullopt, "unknown"}));
  EXPECT_EQ(read_netbird_state(host, "https://nb.lab", true, 100),
            (DeviceVpn{std::nullopt, std::nullopt, std::nullopt, "not_applicable"}));

  runner.add_program("netbird", "/opt/netbird/bin/netbird");
  const std::string connected =
      R"({"daemonStatus":"Connected","netbirdIp":"100.64.0.7/16","management":{"connected":true,"url":"https://NB.lab:443/"},"loginExpiresAt":50})";
  runner.on_any("netbird", FakeAnswer::ok(connected));
  EXPECT_EQ(netbird_ip(runner), "100.64.0.7");
  EXPECT_EQ(read_netbird_state(host, "https://nb.lab", false, 100), (DeviceVpn{true, true, true, "expired"}));
  EXPECT_EQ(read_netbird_state(host, "https://other", false, 10), (DeviceVpn{true, true, false, "unknown"}));
  EXPECT_EQ(read_netbird_state(host, std::nullopt, false, 10), (DeviceVpn{true, true, std::nullopt, "valid"}));

  FakeRunner expired;
  SetupHost host2{expired, "tavrel", false};
  expired.add_program("netbird", "/usr/bin/netbird");
  expired.on_any("netbird", FakeAnswer::exit(1, R"({"daemonStatus":"SessionExpired","netbirdIp":"x"})"));
  EXPECT_EQ(netbird_ip(expired), std::nullopt);
  EXPECT_EQ(read_netbird_state(host2, "", false, 10), (DeviceVpn{true, std::nullopt, std::nullopt, "expired"}));
}

TEST(VpnFacts, WorkspaceEnvironmentFile) {
  TempDir dir;
  Env env = EnvBuilder({{"TAVREL_WORKSPACE_DIR", dir.path().string()}}).build();
  EXPECT_EQ(workspace_lab_facts(env), std::nullopt);
  dir.write("workspace.env", "TAVREL_PORTAL_URL=https://portal.lab//\n");
  EXPECT_EQ(workspace_lab_facts(env), std::nullopt);
  dir.write("workspace.env", "X=1\n TAVREL_PORTAL_URL = https://portal.lab// \nTAVREL_GITLAB_HOST=git.lab\n");
  auto facts = workspace_lab_facts(env);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->portal, "https://portal.lab");
  EXPECT_EQ(facts->gitlab_host, "git.lab");
  EXPECT_EQ(facts->netbird_management_url, "");
  EXPECT_FALSE(facts->lab_networks);
}

TEST(VpnFacts, WorkspaceEnvironmentFileRefusesWhatIsNoLabAddress) {
  // The doctor sends requests to the portal and asks for a token for the GitLab host: a user or
  // token before the host, another scheme or a second line would change what is sent or shown.
  TempDir dir;
  Env env = EnvBuilder({{"TAVREL_WORKSPACE_DIR", dir.path().string()}}).build();
  const struct {
    const char* portal;
    const char* gitlab;
  } refused[] = {
      {"https://user:token@portal.lab", "git.lab"},
      {"http://portal.lab", "git.lab"},
      {"file:///etc/passwd", "git.lab"},
      {"https://portal.lab/a b", "git.lab"},
      {"https://portal.lab", "user:token@git.lab"},
      {"https://portal.lab", "git.lab/x"},
      {"https://portal.lab", "-git.lab"},
      {"https://portal.lab", "git.lab:99999"},
  };
  for (const auto& c : refused) {
    dir.write("workspace.env", std::string("TAVREL_PORTAL_URL=") + c.portal + "\nTAVREL_GITLAB_HOST=" + c.gitlab + "\n");
    EXPECT_EQ(workspace_lab_facts(env), std::nullopt) << c.portal << " " << c.gitlab;
  }
  dir.write("workspace.env", "TAVREL_PORTAL_URL=https://portal.lab:8443/base/\nTAVREL_GITLAB_HOST=git.lab:2222\n");
  auto facts = workspace_lab_facts(env);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->portal, "https://portal.lab:8443/base");
  EXPECT_EQ(facts->gitlab_host, "git.lab:2222");
}

TEST(VpnFacts, GateRefusesWorkspacesAndUnsetMachines) {
  TempDir ws;
  ws.write("workspace.env", "TAVREL_PORTAL_URL=https://p\n");
  EnvBuilder inside({{"TAVREL_WORKSPACE_DIR", ws.path().string()}});
  auto refused = require_setup_facts(inside.build(), inside.temp().path() / "config");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_EQ(refused.error().message, "inside a workspace Netbird is managed by the workspace");
  EXPECT_FALSE(refused.error().next);

  TempDir empty;
  EnvBuilder outside({{"TAVREL_WORKSPACE_DIR", empty.path().string()}});
  auto unset = require_setup_facts(outside.build(), outside.temp().path() / "config");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().code, 12);
  EXPECT_EQ(unset.error().message, "this machine is not set up for the lab (no setup.json)");
  EXPECT_EQ(unset.error().next, "tavrel setup --from https://<get-server>");
}

TEST(VpnSession, PeerLinesAndThisPeer) {
  const std::uint64_t now = 10'000;
  struct Case {
    json peer;
    std::string line;
  };
  const Case cases[] = {
      {{{"name", "laptop"}, {"id", "p1"}, {"expires_at", now + 3601}}, "laptop (this machine): login ends in 2 h\n"},
      {{{"name", "pc"}, {"id", "p2"}, {"expires_at", now + 3600}}, "pc: login ends in 1 h\n"},
      {{{"name", "pc"}, {"expires_at", now}}, "pc: its login has ended: tavrel vpn up\n"},
      {{{"id", "p1"}, {"expires_at", nullptr}}, "? (this machine): its login does not expire\n"},
      {{{"name", 5}, {"expires_at", -3}}, "?: its login does not expire\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.dump());
    EXPECT_EQ(peer_line(now, std::string("p1"), c.peer), c.line);
  }
  json peers = json::array({{{"ip", "10.0.0.1"}, {"id", "a"}}, {{"ip", "10.0.0.2"}, {"id", "b"}},
                            {{"ip", "10.0.0.2"}, {"id", "c"}}});
  EXPECT_EQ(find_peer_by_ip(peers, std::string("10.0.0.2")).value()["id"], "b");
  EXPECT_EQ(find_peer_by_ip(peers, std::nullopt), std::nullopt);
  EXPECT_EQ(find_peer_by_ip(json::object(), std::string("10.0.0.2")), std::nullopt);
  EXPECT_EQ(render_vpn_session(json{{"peers", json::array()}}, now),
            "no VPN device of yours is known to the management server\n");
  EXPECT_EQ(render_vpn_session(json::object(), now), "no VPN device of yours is known to the management server\n");
  EXPECT_EQ(management_entry(json{{"last_login", 5}}, 9),
            (json{{"last_login", 5}, {"expires_at", nullptr}, {"checked_at", 9}}));
}

}  // namespace
}  // namespace tavrel
