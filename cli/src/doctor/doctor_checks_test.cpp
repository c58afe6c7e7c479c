/*
 * Checks the doctor's per-computer checks against faked programs, files and environment, and so
 * pins the exact key, state, message and next command they report. A test prepares its bench first
 * (runner answers, files, variables), then builds an Env, from it a CheckContext, and passes both
 * the context and the bench's step list to the check functions, which append their lines. Order
 * matters, because settings and files have to be in place before the context is built. The
 * table-driven tests make a fresh bench or runner for each case, so no answer leaks into the next.
 * The last tests feed the same fakes to the component list instead.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "cli/src/doctor/machine_checks.hpp"
#include "cli/src/services/machine_checks/netbird_checks.hpp"
#include "cli/src/doctor/prerequisite_components.hpp"
#include "cli/src/setup/lab_ca.hpp"
#include "cli/src/setup/setup.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/services/hypervisor/hyperv.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/vpn_state/login_record.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/netbird_status.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::EnvBuilder;
using testing::FakeAnswer;
using testing::FakeRunner;
using testing::netbird_status_json;
using testing::TempDir;

// The management URL that the bench's facts expect. The fake client's status reports the same one
// unless a test passes another, so "connected to the lab" holds by default and a mismatch has to
// be asked for.
constexpr std::string_view kLab = testing::kNetbirdLab;

// A doctor-like run: the workspace folder is empty, setup.json holds the lab's facts (unless
// told otherwise), netbird answers `status` with the given text.
struct Bench {
  // Empty means the run counts as outside a workspace. A test that writes `workspace.env` here
  // turns the same bench into one inside a workspace.
  TempDir workspace;
  EnvBuilder builder;
  // Declared before `host`, which is built on it and sees the answers a test adds later; `out`
  // depends on the two writers in the same way. Keep this order, since members are built from top
  // to bottom.
  FakeRunner runner;
  SetupHost host{runner, "tavrel", false};
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  // Filled by the checks in call order. A step is a JSON object whose `key` joins the check's name
  // and its state, as in `os.fail`, beside `message`, `next` and, for some checks, `args`.
  StepList steps;

  // With `with_facts` false the config folder gets no `setup.json`, which is how a test plays a
  // computer where setup has not run, or writes facts of its own. `vars` reach the builder first,
  // so the workspace folder set below wins over a value given there.
  explicit Bench(bool with_facts = true, EnvBuilder::Vars vars = {})
      : builder(vars) {
    builder.set("TAVREL_WORKSPACE_DIR", workspace.path().string());
    if (with_facts) {
      Facts facts;
      facts.portal = "https://portal.lab.example";
      facts.netbird_management_url = std::string(kLab);
      facts.gitlab_host = "git.lab.example";
      facts.lab_networks = std::vector<std::string>{"10.30.0.0/16"};
      (void)write_state_file(setup_facts_path(config_dir()), encode_facts(facts));
    }
  }
  // Has to stay `config` under the builder's temporary folder: tests write files such as
  // `config/ca.crt` through the builder and expect the checks to find them here.
  std::filesystem::path config_dir() const { return builder.temp().path() / "config"; }
  // Builds from the variables as they are at the call, so `builder.set` has to come before it; a
  // later change does not belong to an Env already handed out.
  Env env() const { return builder.build(); }
  // Registers both halves of an installed client: the program, so that looking it up succeeds, and
  // its answer to `status --json`. A bench that never calls this has no Netbird at all.
  void netbird(std::string status) {
    runner.add_program("netbird", "/usr/bin/netbird");
    runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(std::move(status)));
  }
  // Flattens the steps to `key: message`, for example `os.skip: managed by the workspace`.
  // Comparing the whole vector checks the order and the absence of extra lines as well as the
  // texts. Both members have to be strings, because `get` throws on anything else.
  std::vector<std::string> lines() const {
    std::vector<std::string> keys;
    for (const auto& s : steps) keys.push_back(s["key"].get<std::string>() + ": " + s["message"].get<std::string>());
    return keys;
  }
};

// Walks the client from missing to connected and checks how one state shapes the later lines. A
// client that is missing, down or on another server makes the session line a skip, while one that
// wants a login makes it a fail, because there the session itself is the trouble.
TEST(NetbirdChecks, EachStateOfTheClient) {
  struct Case {
    std::string what;
    std::optional<std::string> status;  // none: netbird missing
    std::vector<std::string> lines;
    bool connected;
  };
  // Only the connected case has a fourth line, for the expiry. It is a skip there, since no login
  // has been recorded on this bench and so no end can be worked out.
  const Case cases[] = {
      {"missing", std::nullopt,
       {"netbird_installed.fail: Netbird is not installed", "netbird_connected.fail: Netbird is not installed",
        "netbird_session.skip: needs Netbird running"},
       false},
      {"needs login", netbird_status_json("NeedsLogin", false),
       {"netbird_installed.ok: Netbird is installed", "netbird_connected.fail: Netbird is not signed in (NeedsLogin)",
        "netbird_session.fail: your Tavrel VPN needs a login (NeedsLogin)"},
       false},
      {"session expired", netbird_status_json("SessionExpired", true),
       {"netbird_installed.ok: Netbird is installed",
        "netbird_connected.fail: Netbird is not signed in (SessionExpired)",
        "netbird_session.fail: your Tavrel VPN session expired (it lasts 7 days)"},
       false},
      {"down", netbird_status_json("Idle", false),
       {"netbird_installed.ok: Netbird is installed", "netbird_connected.fail: Netbird is not connected",
        "netbird_session.skip: needs Netbird running"},
       false},
      {"another server", netbird_status_json("Connected", true, "https://other.example"),
       {"netbird_installed.ok: Netbird is installed",
        "netbird_connected.fail: Netbird is connected to https://other.example, not https://nb.lab.example",
        "netbird_session.skip: needs Netbird running"},
       false},
      {"connected", netbird_status_json("Connected", true),
       {"netbird_installed.ok: Netbird is installed", "netbird_connected.ok: Netbird is connected to the lab",
        "netbird_session.ok: your Tavrel VPN session is valid",
        "netbird_expiry.skip: when your Tavrel VPN login ends is not known yet (it is after the next sign-in)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    if (c.status) bench.netbird(*c.status);
    bench.runner.on("ip", {"-j", "address", "show"}, FakeAnswer::ok(R"([{"addr_info":[{"local":"10.229.0.7"}]}])"));
    Env env = bench.env();
    CheckContext context = build_check_context(env, bench.config_dir(), bench.host, setup_probes());
    NetbirdCheckOutcome outcome = check_netbird(bench.out, context, bench.steps);
    EXPECT_EQ(bench.lines(), c.lines);
    EXPECT_EQ(outcome.connected, c.connected);
    // The expiry is JSON null exactly when the client is not connected. In the connected case it
    // is an object even though the end of the login is still unknown, so null cannot be read as
    // "unknown date".
    EXPECT_EQ(outcome.expiry.is_null(), !c.connected);
  }
}

// Fixes the clock through `TAVREL_NOW_UNIX`, so the remaining time is exact and does not depend on
// how long the test takes. The login is taken to last 604800 seconds, which is 7 days, from the
// moment it was recorded.
TEST(NetbirdChecks, ExpiryLineFromTheLoginRecord) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    std::int64_t left;
    std::string key;
    std::string message;
  };
  // The first value comes to 3661 seconds, as 7 * 86400 equals 604800, and prints as 1 h 1 min
  // with the odd second dropped. 59 seconds prints as 0 h 0 min and still counts as running, while
  // 0 counts as ended. 25 hours is shown in hours, not days, and is far enough off to be ok.
  const Case cases[] = {
      {3661 + 7 * 86400 - 604800, "netbird_expiry.warn",
       "your Tavrel VPN login ends in 1 h 1 min (an estimate: 7 days after the last login tavrel saw)"},
      {59, "netbird_expiry.warn", "your Tavrel VPN login ends in 0 h 0 min (an estimate: 7 days after the last login tavrel saw)"},
      {0, "netbird_expiry.warn", "your Tavrel VPN login has ended"},
      {25 * 3600, "netbird_expiry.ok",
       "your Tavrel VPN login ends in 25 h 0 min (an estimate: 7 days after the last login tavrel saw)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Bench bench(true, {{"TAVREL_NOW_UNIX", std::to_string(now)}});
    bench.netbird(netbird_status_json("Connected", true));
    bench.runner.on("ip", {"-j", "address", "show"}, FakeAnswer::ok(R"([{"addr_info":[{"local":"10.229.0.7"}]}])"));
    Env env = bench.env();
    // Places the login so that it ends `left` seconds from now: with 0 left it was recorded at
    // 1000000 - 604800 = 395200. The sum is unsigned, so `now + left` must not be smaller than
    // 604800. The record has to exist before the check runs, which reads it for the estimate.
    record_netbird_login(login_record_dir(env), now + c.left - 604800);
    CheckContext context = build_check_context(env, bench.config_dir(), bench.host, setup_probes());
    NetbirdCheckOutcome outcome = check_netbird(bench.out, context, bench.steps);
    // Stops here if a line is missing, because the expectations below index the fourth step
    // directly.
    ASSERT_EQ(bench.steps.size(), 4u);
    EXPECT_EQ(bench.lines()[3], c.key + ": " + c.message);
    // A login that has ended gets the same renew command as one about to end; an ok line offers no
    // command.
    EXPECT_EQ(bench.steps[3]["next"], c.key == "netbird_expiry.warn" ? json("tavrel netbird renew --if-due") : json(nullptr));
    EXPECT_EQ(outcome.expiry["source"], "recorded_login");
  }
}

// Covers the two settings in which the client is not judged: no facts to compare it with, and a
// workspace that looks after it.
TEST(NetbirdChecks, WithoutFactsAndInsideAWorkspace) {
  Bench bare(false);
  bare.netbird(netbird_status_json("Connected", true));
  Env env = bare.env();
  CheckContext context = build_check_context(env, bare.config_dir(), bare.host, setup_probes());
  NetbirdCheckOutcome outcome = check_netbird(bare.out, context, bare.steps);
  // Gets the connected flag from the check before it. That flag is false here although the client
  // reports Connected, since without facts nothing tells whether it is the lab's server, so range
  // and routes skip too.
  check_netbird_routes(bare.out, context, bare.steps, outcome.connected);
  EXPECT_EQ(bare.lines(), (std::vector<std::string>{
                              "netbird_installed.ok: Netbird is installed", "netbird_connected.skip: needs setup.json",
                              "netbird_session.skip: needs Netbird running", "netbird_range.skip: needs Netbird connected",
                              "netbird_routes.skip: needs Netbird connected"}));
  // The program is found by lookup alone. Without a management URL to compare with, its status is
  // not even asked for.
  EXPECT_TRUE(bare.runner.calls_to("netbird").empty());

  Bench inside;
  inside.workspace.write("workspace.env", "TAVREL_PORTAL_URL=https://portal\nTAVREL_GITLAB_HOST=git\n");
  Env ws_env = inside.env();
  CheckContext ws = build_check_context(ws_env, inside.config_dir(), inside.host, setup_probes());
  outcome = check_netbird(inside.out, ws, inside.steps);
  // Passes true on purpose: the workspace rule has to win even when the caller says Netbird is
  // connected. No client is registered on this bench either, yet the lines are skips and not
  // failures.
  check_netbird_routes(inside.out, ws, inside.steps, true);
  EXPECT_EQ(inside.lines(), (std::vector<std::string>{
                                "netbird_installed.skip: managed by the workspace",
                                "netbird_connected.skip: managed by the workspace",
                                "netbird_range.skip: managed by the workspace",
                                "netbird_routes.skip: managed by the workspace"}));
  EXPECT_TRUE(outcome.expiry.is_null());
}

// Calls the verifier directly with facts held in memory, so no `setup.json` or context is
// involved. Range and routes are judged apart: an address outside the range does not stop the
// routes from being ok, and the other way round.
TEST(NetbirdChecks, RangeAndRoutesThroughNetbird) {
  struct Case {
    std::string what;
    std::string ip;
    std::optional<std::string> range;
    std::optional<std::vector<std::string>> networks;
    std::vector<Ipv4Route> routes;
    NetVerdict range_verdict;
    NetVerdict routes_verdict;
  };
  const Ipv4Route via_wt0{"wt0", {10, 30, 0, 0}, 16};
  const Ipv4Route via_eth{"eth0", {10, 30, 0, 0}, 16};
  const Case cases[] = {
      {"default range, route via wt0", "10.229.3.4/16", std::nullopt, std::vector<std::string>{"10.30.0.0/16"},
       {via_wt0}, {"ok", ""}, {"ok", ""}},
      {"outside the range", "100.64.0.1/10", std::nullopt, std::vector<std::string>{"10.30.0.0/16"}, {via_wt0},
       {"fail", "this peer's address 100.64.0.1 is outside the lab's Netbird range 10.229.0.0/16: it keeps the old "
                "range until it reconnects"},
       {"ok", ""}},
      {"own range, broader route via NetBird-x", "100.64.0.1", "100.64.0.0/10", std::vector<std::string>{"10.30.5.0/24"},
       {Ipv4Route{"NetBird-x", {10, 0, 0, 0}, 8}}, {"ok", ""}, {"ok", ""}},
      {"route elsewhere", "10.229.3.4/16", std::nullopt, std::vector<std::string>{"10.30.0.0/16", "10.31.0.0/16"},
       {via_eth}, {"ok", ""},
       {"fail", "no route to the lab's networks (10.30.0.0/16, 10.31.0.0/16) goes through Netbird"}},
      {"no lab networks", "10.229.3.4/16", std::nullopt, std::nullopt, {via_wt0}, {"ok", ""},
       {"skip", "setup.json has no lab_networks"}},
      {"no routes", "x", std::nullopt, std::vector<std::string>{"10.30.0.0/16"}, {},
       {"skip", "Netbird's address cannot be read"}, {"skip", "the routes cannot be read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner runner;
    SetupHost host{runner, "tavrel", false};
    runner.add_program("netbird", "/usr/bin/netbird");
    runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(json{{"netbirdIp", c.ip}}.dump()));
    runner.set_routes(c.routes);
    Facts facts;
    facts.netbird_range = c.range;
    facts.lab_networks = c.networks;
    auto [range, routes] = verify_netbird_range_and_routes(host, facts);
    EXPECT_EQ(range, c.range_verdict);
    EXPECT_EQ(routes, c.routes_verdict);
  }
}

// Covers the rule that spots an old portal address, then the setup line built on it, then the
// lines of a computer without `setup.json`.
TEST(MachineChecks, SetupLineAndTheOldPortalRule) {
  struct Case {
    std::string address;
    std::optional<std::string> apex;
  };
  const Case cases[] = {
      {"https://labs.example.com/", "https://example.com"},
      {" https://home.lab.example:8443/x// ", "https://lab.example:8443/x"},
      {"https://labs.example", std::nullopt},
      {"labs.example.com", std::nullopt},
      {"https://portal.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(normalize_base_url(c.address), c.apex);
  }

  // Starts without the bench's facts so that the ones written below, with the old address, are
  // what the context reads.
  Bench old(false);
  Facts facts;
  facts.portal = "https://labs.example.com/";
  facts.netbird_management_url = std::string(kLab);
  facts.gitlab_host = "git.lab.example";
  (void)write_state_file(setup_facts_path(old.config_dir()), encode_facts(facts));
  Env env = old.env();
  CheckContext context = build_check_context(env, old.config_dir(), old.host, setup_probes());
  check_setup_state(old.out, context, old.steps);
  // Quotes the address as stored, with its trailing slash, beside the apex in its normalized form,
  // so the user can find the text in the file.
  EXPECT_EQ(old.lines()[0], "setup.fail: setup.json keeps the old portal URL https://labs.example.com/; the apex is https://example.com");
  EXPECT_EQ(old.steps[0]["next"], "tavrel doctor --fix");

  // A missing `setup.json` is reported as one failure with the command to run. The checks that
  // depend on it skip, so one cause does not show up as several faults; the CA check still adds
  // both of its lines.
  Bench none(false);
  Env none_env = none.env();
  CheckContext bare = build_check_context(none_env, none.config_dir(), none.host, setup_probes());
  check_setup_state(none.out, bare, none.steps);
  check_lab_network(none.out, bare, none.steps);
  check_lab_ca(none.out, bare, none.steps);
  EXPECT_EQ(none.lines(), (std::vector<std::string>{"setup.fail: no setup.json: tavrel setup has not run",
                                                    "lab_network.skip: needs setup.json", "ca.skip: needs setup.json",
                                                    "ca_store.skip: needs setup.json"}));
  EXPECT_EQ(none.steps[0]["next"], "tavrel setup --from https://<get-server>");
}

// doctor and setup's plan only look: a pin kept with text around its certificates stays byte for
// byte with its fingerprint file, and neither writes a file of the certificates alone to name.
TEST(MachineChecks, DoctorAndThePlanLeaveThePinAsItIs) {
  const testing::TestCa ca;
  Bench bench;
  // The extra first line makes the stored pin differ from the bare certificate, so a rewrite to
  // the bare form, or a hash taken over the wrong bytes, would show. The fingerprint file holds a
  // word that is no fingerprint for the same reason: recomputing it would change it.
  const std::string stored = "subject: lab\n" + ca.ca_pem();
  bench.builder.temp().write("config/ca.crt", stored);
  bench.builder.temp().write("config/ca.sha256", "kept\n");
  struct Probes final : SetupProbes {
    mutable std::filesystem::path named;
    // Answers that the store does not trust the CA and offers an install command naming the file
    // it was given. The doctor must not pass that command on, which the `tavrel setup` expectation
    // below checks.
    CaStoreView ca_store(const Env&, SetupHost&, const std::filesystem::path& pin, const std::string&) const override {
      named = pin;
      return {CaTrust::kNo, "install " + pin.string()};
    }
  } probes;
  Env env = bench.env();
  CheckContext context = build_check_context(env, bench.config_dir(), bench.host, probes);
  check_lab_ca(bench.out, context, bench.steps);
  // The doctor names no file to install and writes none: setup writes the pin again.
  ASSERT_FALSE(bench.steps.empty());
  EXPECT_EQ(bench.steps.back()["key"], "ca_store.fail");
  EXPECT_EQ(bench.steps.back()["next"], "tavrel setup");
  EXPECT_FALSE(bench.builder.temp().exists("config/ca.canonical.crt"));

  // The plan's command names the pin where it is kept, checked against its certificate alone
  // (the form setup writes it in before root runs that check), and writes nothing.
  const TrustStore store{TrustStore::Kind::kCaCertificates, bench.builder.temp().file("anchor.crt"), "true"};
  const auto command = lab_ca_plan_command(true, store, bench.host, bench.config_dir());
  ASSERT_TRUE(command);
  EXPECT_NE(command->find(bench.builder.temp().file("config/ca.crt").string()), std::string::npos) << *command;
  // Looks for the hash of the certificate alone. The file's own hash would be another one because
  // of the extra line, so this shows which bytes the command checks.
  EXPECT_NE(command->find(sha256_hex(ca.ca_pem())), std::string::npos) << *command;
  EXPECT_FALSE(bench.builder.temp().exists("config/ca.canonical.crt"));
  // Once the anchor holds the certificate, there is nothing left to trust.
  bench.builder.temp().write("anchor.crt", ca.ca_pem());
  EXPECT_FALSE(lab_ca_plan_command(true, store, bench.host, bench.config_dir()));

  EXPECT_EQ(bench.builder.temp().read("config/ca.crt"), stored);
  EXPECT_EQ(bench.builder.temp().read("config/ca.sha256"), "kept\n");
}

// Starts without `setup.json`, so the facts can only come from `workspace.env`; the portal address
// loses its trailing slash on the way.
TEST(MachineChecks, InsideAWorkspaceMostLinesSkip) {
  Bench bench(false);
  bench.workspace.write("workspace.env", "TAVREL_PORTAL_URL=https://portal/\nTAVREL_GITLAB_HOST=git\n");
  Env env = bench.env();
  CheckContext context = build_check_context(env, bench.config_dir(), bench.host, setup_probes());
  ASSERT_TRUE(context.effective_facts);
  EXPECT_EQ(context.effective_facts->portal, "https://portal");
  // Eight checks run but only six lines appear, two of them from the CA check. The long paths,
  // Defender and dev forward checks add nothing here, not even a skip.
  for (auto check : {check_setup_state, check_os, check_long_paths, check_defender, check_dev_forward,
                     check_tailscale, check_lab_network, check_lab_ca})
    check(bench.out, context, bench.steps);
  testing::VmFake hyperv_world;
  HyperVHypervisor hyperv(hyperv_world.vm);
  // Set only after the loop, so the checks above ran as on a computer without Windows. With it on,
  // the restart check stays silent because of the workspace and not because of the platform, and
  // the next expectation shows that it never asked the hypervisor.
  bench.host.windows = true;
  check_reboot_pending(bench.out, context, bench.steps, &hyperv);
  EXPECT_TRUE(hyperv_world.runner.calls().empty());
  EXPECT_EQ(bench.lines(), (std::vector<std::string>{
                               "setup.skip: managed by the workspace", "os.skip: managed by the workspace",
                               "tailscale.skip: managed by the workspace", "lab_network.skip: managed by the workspace",
                               "ca.skip: managed by the workspace", "ca_store.skip: managed by the workspace"}));
}

// An unsupported Linux without Netbird gets the same way out from doctor as from setup: the
// manual install at Netbird's installation page, or setup with --skip-os-check.
TEST(MachineChecks, AnUnsupportedLinuxIsSentWhereSetupSendsIt) {
  Bench bench;
  bench.builder.temp().write("os-release", "ID=ubuntu\nVERSION_ID=\"20.04\"\nPRETTY_NAME=\"Ubuntu 20.04 LTS\"\n");
  // Points the check at the file above in place of the system's own, and has to be set before the
  // Env is built.
  bench.builder.set("TAVREL_OS_RELEASE", (bench.builder.temp().path() / "os-release").string());
  Env env = bench.env();
  CheckContext context = build_check_context(env, bench.config_dir(), bench.host, setup_probes());
  check_os(bench.out, context, bench.steps);
  ASSERT_EQ(bench.steps.size(), 1u);
  EXPECT_EQ(bench.steps[0]["state"], "fail");
  EXPECT_EQ(bench.steps[0]["next"],
            "install Netbird by hand (https://docs.netbird.io/how-to/getting-started#installation), then run tavrel "
            "setup; or try anyway: tavrel setup --skip-os-check");
}

// Either sign is enough. The interface is matched without regard to case, as `TailScale0` shows,
// and `eth0` beside it does not matter. The program is tried on a second runner, because the first
// already has the interface and would answer true anyway.
TEST(MachineChecks, TailscaleInstalledByProgramOrInterface) {
  FakeRunner runner;
  SetupHost host{runner, "tavrel", false};
  EXPECT_FALSE(tailscale_installed(host));
  runner.set_interfaces({{"eth0", {}}, {"TailScale0", {"100.100.1.1"}}});
  EXPECT_TRUE(tailscale_installed(host));
  FakeRunner with_program;
  with_program.add_program("tailscale", "/usr/bin/tailscale");
  SetupHost host2{with_program, "tavrel", false};
  EXPECT_TRUE(tailscale_installed(host2));
}

// Names the copy under `Programs/tavrel` only when `Tavrel/tavrel.exe` is there as well, and only
// as a regular file. With the flag false the answer is none even though both files exist.
TEST(MachineChecks, DesktopShadowCopyNeedsBothFiles) {
  TempDir local;
  Env env = EnvBuilder({{"LOCALAPPDATA", local.path().string()}}).build();
  local.write("Programs/tavrel/tavrel.exe", "x");
  EXPECT_EQ(desktop_cli_shadow_copy(env, true), std::nullopt);
  local.mkdir("Tavrel/tavrel.exe");  // a folder of that name is no program
  EXPECT_EQ(desktop_cli_shadow_copy(env, true), std::nullopt);
  // The folder has to go first, since a file of the same name cannot be written while it is there.
  std::filesystem::remove(local.file("Tavrel/tavrel.exe"));
  local.write("Tavrel/tavrel.exe", "x");
  EXPECT_EQ(desktop_cli_shadow_copy(env, true), local.file("Programs/tavrel/tavrel.exe"));
  EXPECT_EQ(desktop_cli_shadow_copy(env, false), std::nullopt);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Hyper-V answers the restart probe and each VM's statistics from the test's table.
TEST(MachineChecks, CopiesThatDifferAndPinnedBuilds) {
  // Copies are compared by content, not by path: `same` holds the same bytes as the running
  // program and is left out, while `ahead` and the one in the home folder differ.
  TempDir dir;
  const auto self = dir.write("self/tavrel", "build 1");
  dir.write("ahead/tavrel", "build 2");
  dir.write("same/tavrel", "build 1");
  std::filesystem::create_symlink(dir.file("ahead/tavrel"), dir.mkdir("again") / "tavrel");
  dir.write("home/.local/bin/tavrel", "build 3");
  // Mixes in what a real PATH may hold: a folder that does not exist, an empty entry between two
  // colons, the running program's own folder, and a link to a copy already listed. None of these
  // adds a result, so two copies remain.
  const std::string path = dir.file("ahead").string() + ":" + dir.file("missing").string() + "::" +
                           dir.file("self").string() + ":" + dir.file("same").string() + ":" + dir.file("again").string();
  const auto copies = find_cli_copies(path, dir.file("home"), self, false);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].path, dir.file("ahead/tavrel"));
  EXPECT_TRUE(copies[0].first_on_path);
  // Found through the home folder although that folder is not on the PATH, hence not marked as
  // first.
  EXPECT_EQ(copies[1].path, dir.file("home/.local/bin/tavrel"));
  EXPECT_FALSE(copies[1].first_on_path);
  // A copy that cannot be read and a running program that cannot be read count as the same.
  EXPECT_TRUE(find_cli_copies(dir.file("ahead").string(), std::nullopt, dir.file("nowhere/tavrel"), false).size() == 1);

  Bench bench(true, {{"PATH", path}, {"HOME", dir.file("home").string()}});
  bench.host.self_path = self;
  // A `tavrel.pin` beside a program marks that build as pinned. Its first line, trimmed, is shown
  // as the reason and the second is ignored; the empty file next to the running program still pins
  // it and shows as `()`.
  dir.write("home/.local/bin/tavrel.pin", "  holding for the demo \nsecond line\n");
  dir.write("self/tavrel.pin", "");
  Env env = bench.env();
  CheckContext context = build_check_context(env, bench.config_dir(), bench.host, setup_probes());
  check_cli_copies(bench.out, context, bench.steps);
  check_cli_pinned(bench.out, context, bench.steps);
  EXPECT_EQ(bench.lines(),
            (std::vector<std::string>{
                "cli_copies.warn: another tavrel differs from the running " + self.string() + ": " +
                    dir.file("ahead/tavrel").string() + " (first on the PATH), " +
                    dir.file("home/.local/bin/tavrel").string(),
                "cli_pinned.warn: tavrel update leaves a pinned build alone: " + self.string() + " (), " +
                    dir.file("home/.local/bin/tavrel").string() + " (holding for the demo)"}));
  EXPECT_EQ(bench.steps[0]["next"], "tavrel update");
  // The test folder's path holds a blank: the path stays one word of the command.
  EXPECT_EQ(bench.steps[1]["next"], "tavrel update --unpin --bin '" + self.string() + "'");

  Bench alone(true, {{"PATH", dir.file("self").string()}});
  alone.host.self_path = self;
  // With its pin gone, the running program leaves no pinned line at all, not an ok one, so the
  // copies line stands alone.
  std::filesystem::remove(dir.file("self/tavrel.pin"));
  Env alone_env = alone.env();
  CheckContext alone_context = build_check_context(alone_env, alone.config_dir(), alone.host, setup_probes());
  check_cli_copies(alone.out, alone_context, alone.steps);
  check_cli_pinned(alone.out, alone_context, alone.steps);
  EXPECT_EQ(alone.lines(), (std::vector<std::string>{"cli_copies.ok: one tavrel (or identical copies)"}));
}

// Tests the pure step from the agents' status to one line, without a bench. Only `signed_in` false
// counts as not signed in: null, where the answer is unknown, passes as signed in, so the user is
// not sent to log in without cause.
TEST(MachineChecks, AgentsLineFromTheAgentsStatus) {
  struct Case {
    const char* name;
    json status;
    std::string state, message;
    std::optional<std::string> next;
  };
  const json claude_in = {{"kind", "claude"}, {"installed", true}, {"signed_in", true}};
  // When several agents need a login, only the first is named, with its own login command as the
  // next step. An entry without a name or command still gives a warning, with neutral words and no
  // next step.
  const Case cases[] = {
      {"no list", json::object(), "skip", "no agent CLI installed", std::nullopt},
      {"none installed", {{"agents", {{{"kind", "codex"}, {"installed", false}}}}}, "skip", "no agent CLI installed", std::nullopt},
      {"two signed in", {{"agents", {claude_in, {{"kind", "codex"}, {"installed", true}, {"signed_in", nullptr}}}}},
       "ok", "2 agent CLI(s) installed and signed in", std::nullopt},
      {"second not signed in",
       {{"agents", {claude_in, {{"kind", "codex"}, {"installed", true}, {"signed_in", false}, {"login", "codex login"}}}}},
       "warn", "codex is installed but not signed in", "codex login"},
      {"only the first reported",
       {{"agents", {{{"kind", "gemini"}, {"installed", true}, {"signed_in", false}, {"login", "gemini auth"}},
                    {{"kind", "codex"}, {"installed", true}, {"signed_in", false}}}}},
       "warn", "gemini is installed but not signed in", "gemini auth"},
      {"nameless", {{"agents", {{{"installed", true}, {"signed_in", false}}}}}, "warn",
       "an agent is installed but not signed in", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentsLine line = describe_agents(c.status);
    EXPECT_EQ(line.state, c.state);
    EXPECT_EQ(line.message, c.message);
    EXPECT_EQ(line.next, c.next);
  }
}

// Checks that a pending restart is blamed for a VM that does not boot only when the VM's state
// supports it, and that `args` keeps the same five members in each case, null or empty where there
// is nothing to say.
TEST(MachineChecks, APendingRestartAndTheVmItKeepsFromBooting) {
  struct Case {
    const char* what;
    std::optional<std::string> reasons;  // the probe's JSON answer; none: the probe fails
    std::string stats;                   // vm2's statistics (vm1 is off)
    std::string line;
    json args;
  };
  // What is expected when a restart is pending but no VM is held up by it. `servicing` is put into
  // words in the message and `odd_code` is shown as it is, while both stay as raw codes here.
  const json no_vm{{"action", "restart_pc"}, {"hint", "Save your work, then restart this PC when it suits you."},
                   {"reasons", {"servicing", "odd_code"}}, {"cause", nullptr}, {"vm", nullptr}};
  // Heartbeat 13, here the first number of a list, is reported even after 10 seconds. Heartbeat 12
  // may just mean the VM is still starting, so it counts only from 300 seconds of uptime: 300
  // names vm2, 299 does not. A probe that fails gives a skip, not an ok.
  const Case cases[] = {
      {"unreadable", std::nullopt, "", "reboot_pending.skip: could not read whether a restart of this PC is pending",
       {{"action", nullptr}, {"hint", ""}, {"reasons", json::array()}, {"cause", nullptr}, {"vm", nullptr}}},
      {"none pending", "[]", "", "reboot_pending.ok: no restart of this PC is pending",
       {{"action", nullptr}, {"hint", ""}, {"reasons", json::array()}, {"cause", nullptr}, {"vm", nullptr}}},
      {"pending, the VM lost contact", R"(["servicing","odd_code"])",
       R"({"running":true,"heartbeat":[13,2],"uptime_s":10})",
       "reboot_pending.warn: vm2 runs but has not booted: a restart of this PC is pending (a Windows component's "
       "update, odd_code), the likely cause; VMs may not start until then",
       {{"action", "restart_pc"}, {"hint", "Save your work, then restart this PC when it suits you."},
        {"reasons", {"servicing", "odd_code"}}, {"cause", "vm_not_booting"}, {"vm", "vm2"}}},
      {"no contact for 300 s", R"(["servicing","odd_code"])", R"({"running":true,"heartbeat":12,"uptime_s":300})",
       "reboot_pending.warn: vm2 runs but has not booted: a restart of this PC is pending (a Windows component's "
       "update, odd_code), the likely cause; VMs may not start until then",
       {{"action", "restart_pc"}, {"hint", "Save your work, then restart this PC when it suits you."},
        {"reasons", {"servicing", "odd_code"}}, {"cause", "vm_not_booting"}, {"vm", "vm2"}}},
      {"no contact for 299 s", R"(["servicing","odd_code"])", R"({"running":true,"heartbeat":12,"uptime_s":299})",
       "reboot_pending.warn: a restart of this PC is pending (a Windows component's update, odd_code); VMs may not "
       "start until then",
       no_vm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir vms;
    vms.write("vms/vm1/vm.json", "{}");
    vms.write("vms/vm2/vm.json", "{}");
    // A folder without `vm.json` is not a VM. The fake has no statistics prepared for this one,
    // only for vm1 and vm2.
    vms.mkdir("vms/not-a-vm");
    Bench bench(true, {{"TAVREL_VM_DIR", vms.path().string()}});
    bench.host.windows = true;
    testing::VmFake world;
    // The scripts reach PowerShell encoded, so the arguments are decoded before the text is
    // searched; a call that cannot be decoded does not match. `text` is captured by value because
    // the runner keeps the matcher after this lambda has returned.
    auto script_has = [](std::string text) {
      return [text](const testing::FakeCall& call) {
        auto script = testing::decode_encoded_command(call.args);
        return script && script->find(text) != std::string::npos;
      };
    };
    // Each matcher picks its script by a fragment of its text, which ties the test to those
    // fragments: changing them in the scripts leaves the calls without their prepared answers.
    world.runner.on_match("powershell.exe", script_has("@($found)"),
                          c.reasons ? FakeAnswer::ok(*c.reasons) : FakeAnswer::exit(1, "", "denied"));
    world.runner.on_match("powershell.exe", script_has("$name = 'vm1'"), FakeAnswer::ok(R"({"running":false})"));
    world.runner.on_match("powershell.exe", script_has("$name = 'vm2'"), FakeAnswer::ok(c.stats));
    HyperVHypervisor hyperv(world.vm);
    Env env = bench.env();
    CheckContext context = build_check_context(env, bench.config_dir(), bench.host, setup_probes());
    check_reboot_pending(bench.out, context, bench.steps, &hyperv);
    ASSERT_EQ(bench.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(bench.steps[0]["args"], c.args);
    // No command can be offered for a restart, so the advice travels in `args` as action and hint.
    EXPECT_EQ(bench.steps[0]["next"], nullptr);
  }
}

// The components entries of what setup installs, read from the doctor's own checks.
TEST(PrerequisiteComponents, EntriesFromTheQuietChecks) {
  // Gives a null JSON value for an id that is not in the list. Reading a member of a `const json`
  // that is null throws, so a missing entry ends the test there and is not mistaken for an empty
  // one.
  auto entry_of = [](const std::vector<Component>& entries, std::string_view id) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const Component& c) { return c.id == id; });
    return found == entries.end() ? json() : component_json(*found);
  };
  {
    SCOPED_TRACE("a computer that has none of them");
    Bench bench;
    const auto entries = prerequisite_components(bench.env(), bench.config_dir(), bench.host, setup_probes());
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"netbird", "ca", "oras", "cosign"}));
    const json netbird = entry_of(entries, "netbird");
    EXPECT_EQ(netbird["state"], "missing");
    EXPECT_EQ(netbird["message"], "Netbird is not installed");
    EXPECT_EQ(netbird["needs_admin"], true);
    EXPECT_EQ(netbird["update"]["command"], "tavrel setup");
    EXPECT_EQ(netbird["installed"], nullptr);
    EXPECT_EQ(entry_of(entries, "ca")["state"], "missing");
    EXPECT_EQ(entry_of(entries, "ca")["message"], "no CA pinned");
    const json oras = entry_of(entries, "oras");
    EXPECT_EQ(oras["state"], "missing");
    EXPECT_EQ(oras["message"], "oras is not installed");
    EXPECT_EQ(oras["available"], "1.3.1");
    EXPECT_EQ(oras["update"]["command"], "tavrel setup --vm");
    // Asks with `contains` because `oras` is const, and `[]` on a const object requires the key to
    // be there.
    EXPECT_FALSE(oras.contains("admin_reason"));
    EXPECT_EQ(bench.out_text.text() + bench.err_text.text(), "");
  }
  {
    // Shows the states between missing and ok: a program that is found but too old is outdated,
    // and one that is found but fails to answer is broken, not missing.
    SCOPED_TRACE("installed, a pin that is not the lab's, an old oras, a cosign that does not answer");
    Bench bench;
    bench.netbird(netbird_status_json("Connected", true));
    bench.runner.on("ip", {"-j", "address", "show"}, FakeAnswer::ok(R"([{"addr_info":[{"local":"10.229.0.7"}]}])"));
    bench.runner.on("netbird", {"version"}, FakeAnswer::ok("0.36.5\n"));
    const testing::TestCa authority;
    (void)write_state_file(pinned_ca_shown(bench.config_dir()), authority.ca_pem());
    // 1.1.0 is below the 1.2.0 that the message names as the minimum. That minimum is separate
    // from the 1.3.1 offered as available above.
    bench.runner.add_program("oras", "/usr/bin/oras").on_any("oras", FakeAnswer::ok("Version: 1.1.0\n"));
    bench.runner.add_program("cosign", "/usr/bin/cosign").on_any("cosign", FakeAnswer::exit(1));
    const auto entries = prerequisite_components(bench.env(), bench.config_dir(), bench.host, setup_probes());
    const json netbird = entry_of(entries, "netbird");
    EXPECT_EQ(netbird["state"], "ok");
    EXPECT_EQ(netbird["installed"], "0.36.5");
    const json ca = entry_of(entries, "ca");
    EXPECT_EQ(ca["state"], "broken");
    std::string digits;
    // Rebuilds the short form of the fingerprint: colons dropped, letters lowered, the first 16
    // digits kept, so `AB:CD:...` starts as `abcd`. The cast to unsigned char is needed because
    // `tolower` is undefined for negative values.
    for (char c : authority.ca_fingerprint())
      if (c != ':' && digits.size() < 16) digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ca["installed"], digits);
    const json oras = entry_of(entries, "oras");
    EXPECT_EQ(oras["state"], "outdated");
    EXPECT_EQ(oras["installed"], "1.1.0");
    EXPECT_EQ(oras["message"], "oras is older than tavrel vm pull needs: 1.2.0");
    EXPECT_EQ(entry_of(entries, "cosign")["state"], "broken");
    EXPECT_EQ(entry_of(entries, "cosign")["message"], "cosign does not answer `cosign version`");
  }
  {
    SCOPED_TRACE("Windows: the ODBC driver's entry when its lookup answers");
    Bench bench(false);
    // Set before the list is built, since it brings in the ODBC entry that the list of the first
    // block does not have.
    bench.host.windows = true;
    bench.runner.on_any("reg", FakeAnswer::ok("HKEY_LOCAL_MACHINE\\SOFTWARE\\ODBC\\ODBCINST.INI\\ODBC Drivers\r\n"
                                              "    ODBC Driver 18 for SQL Server    REG_SZ    Installed\r\n"));
    bench.runner.on_any("powershell", FakeAnswer::exit(1));
    // Answers are registered by program name, so both spellings need their own failure. The ODBC
    // entry has to come out ok from the `reg` answer alone.
    bench.runner.on_any("powershell.exe", FakeAnswer::exit(1));
    const auto entries = prerequisite_components(bench.env(), bench.config_dir(), bench.host, setup_probes());
    const json odbc = entry_of(entries, "odbc");
    EXPECT_EQ(odbc["state"], "ok");
    EXPECT_EQ(odbc["installed"], "ODBC Driver 18 for SQL Server");
    EXPECT_EQ(odbc["message"], "ODBC Driver 18 for SQL Server is installed");
    EXPECT_EQ(entry_of(entries, "ca")["state"], "missing");
    // Without facts the entry is still missing, but the message gives the earlier cause:
    // `setup.json` has to come first. With facts and no pin it reads `no CA pinned`, as in the
    // first block.
    EXPECT_EQ(entry_of(entries, "ca")["message"], "needs setup.json");
  }
}

}  // namespace
}  // namespace tavrel
