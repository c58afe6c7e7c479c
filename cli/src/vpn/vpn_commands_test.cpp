/*
 * Runs the status, up, down and renew commands against a scripted Netbird and checks their exit
 * codes, JSON results and printed text. A test builds a Bench, scripts or removes netbird, may
 * record when the last login happened, and then passes the VpnRun from the Bench to a command.
 * Scripting comes first, because the command reads the answers through the runner as it goes. Time
 * stands still at kNow, so the end of a login follows from its recorded start alone: 604800
 * seconds, or seven days, later.
 */
#include "cli/src/vpn/vpn.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/netbird_status.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::EnvBuilder;
using testing::FakeAnswer;
using testing::FakeRunner;
using testing::netbird_status_json;
using testing::TempDir;

constexpr std::string_view kLab = testing::kNetbirdLab;
// Login times below are offsets from this moment, which reaches the code through TAVREL_NOW_UNIX.
// It is larger than 604800, so kNow - 604800 does not wrap around in unsigned arithmetic.
constexpr std::uint64_t kNow = 2'000'000;

// Refuses to build a client, so a command that tries to go over HTTP in these tests gets a
// ClientBuildError instead of a connection.
class NoHttp final : public HttpClientFactory {
 public:
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
    return std::unexpected(ClientBuildError{});
  }
};

// One VPN command against a fake Netbird: setup.json holds the lab's facts, no workspace.
struct Bench {
  TempDir workspace;
  EnvBuilder builder{{{"TAVREL_NOW_UNIX", std::to_string(kNow)}}};
  // Members are initialised in declaration order: runner has to stand before host, and both
  // writers before out, because the later ones are built from them.
  FakeRunner runner;
  SetupHost host{runner, "tavrel", false};
  StringWriter out_text, err_text;
  Output out;
  testing::FakeClock clock;
  NoHttp http;
  Env env;
  std::filesystem::path config;

  // With json_lines the output can be read back by result(); a test that compares plain text
  // passes false and reads out_text itself.
  explicit Bench(bool json_lines = true) : out(out_text, err_text, json_lines) {
    // The workspace variable has to be set before build(), and the config path is taken from the
    // builder's own temporary directory, so each Bench has its own setup.json.
    builder.set("TAVREL_WORKSPACE_DIR", workspace.path().string());
    env = builder.build();
    config = builder.temp().path() / "config";
    Facts facts;
    facts.portal = "https://portal.lab.example";
    facts.netbird_management_url = std::string(kLab);
    facts.gitlab_host = "git.lab.example";
    (void)write_state_file(setup_facts_path(config), encode_facts(facts));
    runner.add_program("netbird", "/usr/bin/netbird");
    runner.on("ip", {"-j", "address", "show"}, FakeAnswer::ok(R"([{"addr_info":[{"local":"10.229.0.7"}]}])"));
  }
  // Commands take VpnRun by non-const reference, so a test has to keep the returned value in a
  // named variable before passing it on.
  VpnRun run() { return VpnRun{out, env, config, host, PortalHost{clock, http}}; }
  // Goes through the output line by line and keeps the last record whose type is "result",
  // skipping other records. Without one it returns JSON null, so the comparisons of the callers
  // fail. A line that is not JSON makes json::parse throw, which is why this needs a Bench with
  // json_lines.
  json result() const {
    json last;
    std::string_view text = out_text.text();
    while (!text.empty()) {
      auto end = text.find('\n');
      json line = json::parse(text.substr(0, end));
      if (line["type"] == "result") last = line;
      // At the last line without a newline the whole rest is dropped; otherwise the newline goes
      // too, so a trailing one leaves no empty line to parse.
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return last;
  }
};

// A nullptr in the table means the field has to be JSON null. Output that is not JSON, as in the
// "daemon silent" row, has to read as disconnected rather than fail the command.
TEST(VpnStatus, EveryNetbirdState) {
  struct Case {
    std::string what;
    std::optional<std::string> status;  // none: not installed
    std::string state;
    json reason;
    json next;
  };
  const Case cases[] = {
      {"connected", netbird_status_json("Connected", true), "connected", nullptr, nullptr},
      {"needs login", netbird_status_json("NeedsLogin", false), "down", "needs_login", "tavrel vpn up"},
      {"session expired", netbird_status_json("SessionExpired", true), "expired", "session_expired", "tavrel vpn up"},
      {"disconnected", netbird_status_json("Idle", false), "down", "disconnected", "tavrel vpn up"},
      {"another profile", netbird_status_json("Connected", true, "https://other.example"), "down", "other_profile", nullptr},
      {"daemon silent", "Daemon status: Connected", "down", "disconnected", "tavrel vpn up"},
      {"not installed", std::nullopt, "down", "not_installed", "tavrel setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    if (c.status) {
      bench.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(*c.status));
    } else {
      // Assigning a new FakeRunner drops the netbird program that the constructor added, while the
      // object that host was built from stays the same.
      bench.runner = FakeRunner();
    }
    auto run = bench.run();
    // An error becomes -1 here and so cannot pass for exit code 0; status succeeds in every row,
    // even when the VPN is down.
    ASSERT_EQ(run_vpn_status(run).value_or(-1), 0);
    json data = bench.result()["data"];
    EXPECT_EQ(data["state"], c.state);
    EXPECT_EQ(data["reason"], c.reason);
    EXPECT_EQ(data["next"], c.next);
    EXPECT_EQ(data["management_url"], kLab);
    EXPECT_TRUE(data["checks"].is_array());
    EXPECT_TRUE(data.contains("renew_due"));
    if (c.reason == "other_profile") {
      EXPECT_EQ(data["other_management_url"], "https://other.example");
    }
  }
}

TEST(VpnStatus, LoginEndingSoonOrEndedAndTheText) {
  Bench soon;
  soon.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true)));
  // The login was recorded at 2000000 + 3600 - 604800 = 1398800, so it ends one hour from now.
  // That is inside the 24 hours in which a renewal is due, yet the state is still connected.
  record_netbird_login(login_record_dir(soon.env), kNow + 3600 - 604800);
  // The two dereferences unwrap the result without a check and rely on the facts that the Bench
  // constructor stored.
  auto [state, text] = vpn_state(soon.out, soon.env, soon.config, soon.host, **read_setup_facts(soon.config));
  EXPECT_EQ(state["state"], "connected");
  EXPECT_EQ(state["renew_due"], true);
  EXPECT_EQ(state["next"], "tavrel netbird renew --if-due");
  EXPECT_EQ(text, "Tavrel VPN: connected\nnext: tavrel netbird renew --if-due\n");

  Bench ended;
  ended.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true)));
  // This login ends exactly at kNow, which already counts as ended, and the record outweighs a
  // Netbird that still reports Connected.
  record_netbird_login(login_record_dir(ended.env), kNow - 604800);
  auto [gone, gone_text] = vpn_state(ended.out, ended.env, ended.config, ended.host, **read_setup_facts(ended.config));
  EXPECT_EQ(gone["state"], "expired");
  EXPECT_EQ(gone["reason"], "login_ended");
  EXPECT_EQ(gone_text, "Tavrel VPN: expired (login ended)\nnext: tavrel vpn up\n");

  Bench other;
  other.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true, "https://x.example")));
  auto [o, o_text] = vpn_state(other.out, other.env, other.config, other.host, **read_setup_facts(other.config));
  EXPECT_EQ(o_text, "Tavrel VPN: down (other profile); Netbird is on another profile (https://x.example), left as it is\n");
}

// Up has nothing to change when the lab's profile is connected and its address is present, refuses
// with code 12 when another profile is in use, and tries to reconnect when Netbird says Connected
// but the address is gone.
TEST(VpnUp, ConnectedAnotherProfileAndALostAddress) {
  Bench connected;
  connected.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true)));
  auto run = connected.run();
  ASSERT_EQ(run_vpn_up(run).value_or(-1), 0);
  EXPECT_EQ(connected.result()["data"]["changed"], false);
  EXPECT_EQ(connected.result()["data"]["message"], nullptr);

  Bench other;
  other.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true, "https://x.example")));
  auto other_run = other.run();
  Outcome refused = run_vpn_up(other_run);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 12);
  EXPECT_EQ((*refused.error().data)["reason"], "other_profile");
  EXPECT_TRUE(other.runner.calls_to("netbird").size() == 1);  // only the status was read

  Bench lost;
  lost.runner = FakeRunner();
  lost.runner.add_program("netbird", "/usr/bin/netbird");
  lost.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true)));
  lost.runner.on("ip", {"-j", "address", "show"}, FakeAnswer::ok(R"([{"addr_info":[{"local":"192.168.1.2"}]}])"));
  // The reconnect begins with a disconnect; its failure ends the command with code 10.
  lost.runner.on("netbird", {"down"}, FakeAnswer::exit(1));
  auto lost_run = lost.run();
  Outcome reconnect = run_vpn_up(lost_run);
  ASSERT_FALSE(reconnect);
  EXPECT_EQ(reconnect.error().code, 10);
  EXPECT_EQ(reconnect.error().message, "could not reconnect the Tavrel VPN");
  EXPECT_EQ(reconnect.error().next, "tavrel vpn up");
}

// Facts no setup would have stored (an older one kept them unchecked, or another program wrote
// them) end every VPN command before Netbird is asked anything.
TEST(VpnCommands, StoredFactsThatFailTheChecksAreNeverActedOn) {
  using Command = Outcome (*)(VpnRun&);
  const std::pair<const char*, Command> commands[] = {
      {"status", run_vpn_status}, {"up", run_vpn_up}, {"down", run_vpn_down}};
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    Bench bench;
    Facts facts = **read_setup_facts(bench.config);
    // The space, semicolon and shell characters make this a value that has to be refused before it
    // could become a command argument.
    facts.netbird_management_url = "http://127.0.0.1:9/x y;$(id)";
    ASSERT_TRUE(write_state_file(setup_facts_path(bench.config), encode_facts(facts)));
    // Netbird would answer if asked, and with a state that calls for a login, so the empty call
    // list at the end shows that the command stopped earlier.
    bench.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("NeedsLogin", false)));
    auto run = bench.run();
    Outcome refused = command(run);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, exit_code::kUnavailable);
    EXPECT_TRUE(refused.error().message.starts_with("setup.json's netbird_management_url \"")) << refused.error().message;
    EXPECT_EQ(refused.error().next, "tavrel setup");
    EXPECT_TRUE(bench.runner.calls_to("netbird").empty());
  }
}

TEST(VpnDown, DisconnectsOnlyTheLabsProfile) {
  Bench up;
  // The limit of 1 makes this answer serve the first status call only; the call after the
  // disconnect gets Idle, which is how down learns that it worked.
  up.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true)), 1);
  up.runner.on("netbird", {"down"}, FakeAnswer::ok());
  up.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Idle", false)));
  auto run = up.run();
  ASSERT_EQ(run_vpn_down(run).value_or(-1), 0);
  EXPECT_EQ(up.result()["data"]["changed"], true);
  EXPECT_EQ(up.result()["data"]["state"], "down");

  Bench other;
  other.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true, "https://x.example")));
  auto other_run = other.run();
  ASSERT_EQ(run_vpn_down(other_run).value_or(-1), 0);
  EXPECT_EQ(other.result()["data"]["changed"], false);
  EXPECT_EQ(other.result()["data"]["reason"], "other_profile");
  for (const auto& call : other.runner.calls_to("netbird")) EXPECT_NE(call.args, std::vector<std::string>{"down"});

  Bench stuck;
  // Without a limit, status stays Connected even after a successful netbird down, so the command
  // has to report code 10 instead of trusting the exit code.
  stuck.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true)));
  stuck.runner.on("netbird", {"down"}, FakeAnswer::ok());
  auto stuck_run = stuck.run();
  Outcome still = run_vpn_down(stuck_run);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().code, 10);
  EXPECT_EQ(still.error().next, "netbird down");
  EXPECT_EQ((*still.error().data)["state"], "connected");
}

TEST(NetbirdRenew, DecisionBeforeAnySignIn) {
  struct Case {
    std::string what;
    std::string status;
    std::optional<std::int64_t> ends_in;  // from now, through the login record
    bool if_due;
    std::string text;
    json renew_due;
  };
  const Case cases[] = {
      {"ends in 25 hours", netbird_status_json("Connected", true), 25 * 3600, true,
       "no renewal needed: the login ends in more than 24 hours\n", false},
      {"end unknown", netbird_status_json("Connected", true), std::nullopt, true,
       "no renewal needed (when the login ends is not known yet)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench(false);
    bench.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(c.status));
    // For 25 hours the record is 2000000 + 90000 - 604800 = 1485200, one hour outside the 24-hour
    // window. Without a record the end is unknown, and --if-due then does nothing.
    if (c.ends_in) record_netbird_login(login_record_dir(bench.env), kNow + *c.ends_in - 604800);
    auto run = bench.run();
    ASSERT_EQ(run_netbird_renew(run, RenewArgs{c.if_due, false}).value_or(-1), 0);
    EXPECT_EQ(bench.out_text.text(), c.text);
  }

  Bench other;
  other.runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(netbird_status_json("Connected", true, "https://x.example")));
  auto run = other.run();
  // The wrong profile is an error even with if_due set, where a login that is not due would end in
  // success.
  Outcome refused = run_netbird_renew(run, RenewArgs{true, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 10);
  EXPECT_EQ(refused.error().message, "Netbird is connected to https://x.example, not https://nb.lab.example");
  EXPECT_EQ(refused.error().next, "netbird up --management-url https://nb.lab.example");

  Bench missing;
  missing.runner = FakeRunner();
  auto missing_run = missing.run();
  Outcome none = run_netbird_renew(missing_run, RenewArgs{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 10);
  EXPECT_EQ(none.error().next, "tavrel setup");
}

}  // namespace
}  // namespace tavrel
