// The VPN commands and doctor as a whole process, with a fake Netbird client (and `ip`) on PATH
// that answers from files the test writes, in a temporary HOME.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>
#include <map>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"
#include "testing/signed_in.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// The tests run the VPN, `netbird renew` and `doctor` commands as child processes and compare
// their records, exit codes and files with what a staged machine should give. A test first writes
// the fake client's answers and the setup facts into the temporary directory, then runs a command,
// then reads the result record, the log of client calls or the changed config. The files persist
// between runs of one test, so a later run sees what an earlier one left unless the test removes
// it. The second fixture builds on the first and adds a live HTTPS portal, whose request log shows
// what was asked and how often.
constexpr const char* kLab = "https://nb.lab.example";

// Builds the JSON status answer of the fake client. The address has the same host part as the one
// ip.json gives wt0, so by default the interface carries Netbird's address. A `url` other than
// kLab makes it the profile of some other network.
std::string status(std::string_view daemon, bool connected, std::string_view url = kLab) {
  return json{{"daemonStatus", daemon}, {"netbirdIp", "10.229.0.7/16"},
              {"management", {{"connected", connected}, {"url", url}}}}
      .dump();
}

class VpnE2eTest : public ::testing::Test {
 protected:
  VpnE2eTest() {
    env_.set("TAVREL_WORKSPACE_DIR", workspace_.path().string());
    env_.set("FAKE_NETBIRD_DIR", (env_.temp().path() / "nb").string());
    env_.set("PATH", ::tavrel::testing::source_dir() + "/testing/fake_programs:/usr/bin:/bin");
    env_.set("TAVREL_NO_ERROR_REPORTS", "1");
    env_.temp().mkdir("nb");
    env_.temp().write("nb/ip.json", R"([{"ifname":"wt0","addr_info":[{"local":"10.229.0.7"}]}])");
    // The default portal is a loopback address at port 1, where no test server is started, so a
    // doctor run fails its portal check unless a test or a derived fixture writes other facts.
    set_up_facts("https://127.0.0.1:1");
  }
  // Rewrites the whole of setup.json, so a later call replaces the portal and the authority's hash
  // together. Leaving out the second argument puts "00" back as the hash.
  void set_up_facts(std::string_view portal, std::string_view ca_sha256 = "00") {
    env_.temp().write("config/setup.json", json{{"format", 1}, {"portal", portal}, {"netbird_management_url", kLab},
                                                {"gitlab_host", "git.lab.example"}, {"ca_sha256", ca_sha256},
                                                {"from", nullptr}}
                                               .dump(2));
  }
  // Sets the answer the client gives now and, if wanted, the one it gives after a `down`. An empty
  // `after_down` writes nothing, so a status.down from an earlier call in the same test stays in
  // force.
  void netbird(std::string_view now, std::string_view after_down = {}) {
    env_.temp().write("nb/status", now);
    if (!after_down.empty()) env_.temp().write("nb/status.down", after_down);
  }
  // A missing log reads as no calls, which lets a test search the text for a command without first
  // checking that the client was run at all.
  std::string calls() const { return env_.temp().exists("nb/calls.log") ? env_.temp().read("nb/calls.log") : ""; }
  // The environment is built anew for each run, so variables a test sets between two runs reach
  // the second one.
  ProgramResult run(const std::vector<std::string>& args) { return run_tavrel(args, env_.build()); }
  // Progress or other records may come before the result, so the lines are searched by type. When
  // there is no result the test is marked failed but goes on with a null json; indexing a
  // non-const null gives null again, so the comparisons that follow fail instead of stopping the
  // process.
  static json result_of(const ProgramResult& result) {
    for (const auto& line : result.json_lines())
      if (line.value("type", "") == "result") return line;
    ADD_FAILURE() << "no result record: " << result.out;
    return {};
  }

  TempDir workspace_;
  EnvBuilder env_;
};

TEST_F(VpnE2eTest, StatusInEveryNetbirdState) {
  // `reason` and `next` are json and not strings because some states expect null there, which
  // differs from an empty text.
  struct Case {
    std::string what;
    std::string status;
    std::string state;
    json reason;
    json next;
  };
  // The pairs that look alike matter most. An expired session is "expired" even though the
  // management link says connected, and a plain text "Connected" is still "down", since it has no
  // management part to confirm it. A foreign profile gets no next command, because `vpn up` would
  // not help there.
  const Case cases[] = {
      {"connected", status("Connected", true), "connected", nullptr, nullptr},
      {"needs login", status("NeedsLogin", false), "down", "needs_login", "tavrel vpn up"},
      {"login failed", status("LoginFailed", false), "down", "needs_login", "tavrel vpn up"},
      {"session expired", status("SessionExpired", true), "expired", "session_expired", "tavrel vpn up"},
      {"disconnected", status("Idle", false), "down", "disconnected", "tavrel vpn up"},
      {"text form", "Daemon status: NeedsLogin\n", "down", "needs_login", "tavrel vpn up"},
      {"daemon silent", "Daemon status: Connected\n", "down", "disconnected", "tavrel vpn up"},
      {"another profile", status("Connected", true, "https://other.example"), "down", "other_profile", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    netbird(c.status);
    auto result = run({"vpn", "status", "--json"});
    // Being down is an answer and not a failure of the command, so every case expects exit code 0.
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    json data = result_of(result)["data"];
    EXPECT_EQ(data["state"], c.state);
    EXPECT_EQ(data["reason"], c.reason);
    EXPECT_EQ(data["next"], c.next);
    // No login record is written in this test, so there is no end date from which a renewal could
    // be due.
    EXPECT_EQ(data["renew_due"], false);
  }
  netbird(status("NeedsLogin", false));
  auto human = run({"vpn", "status"});
  EXPECT_EQ(human.out, "Tavrel VPN: down (needs login)\nnext: tavrel vpn up\n");
}

TEST_F(VpnE2eTest, ARunAsksNetbirdsStatusOnce) {
  netbird(status("Connected", true));
  const std::vector<std::string> lines[] = {
      {"vpn", "status", "--json"}, {"doctor", "--no-workspace", "--json"}, {"connect", "--no-workspace", "--json"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line[0]);
    // The log grows from run to run, so it is removed to make the count below belong to one
    // command.
    std::filesystem::remove(env_.temp().file("nb/calls.log"));
    auto result = run(line);
    // The portal does not answer here, so some of these commands may well report failure. The
    // number of status reads is the point of the test, and the exit code is hardly restricted.
    EXPECT_NE(result.exit_code, -1);
    std::size_t reads = 0;
    const std::string log = calls();
    // Each search starts one character after the last match, so the loop moves forward and ends at
    // npos. A log with two "status --json" lines would give 2 and fail.
    for (std::size_t at = log.find("status --json\n"); at != std::string_view::npos; at = log.find("status --json\n", at + 1))
      ++reads;
    EXPECT_EQ(reads, 1u) << calls() << result.out << result.err;
  }
}

TEST_F(VpnE2eTest, AStatusPastTheOutputCapIsAnUnreadableAnswer) {
  // Leading spaces are legal in JSON, so the answer would parse as connected if it were read
  // whole. Only its size, 17 MiB of padding against a limit of 16 MiB, makes it unreadable.
  netbird(std::string(17u << 20, ' ') + status("Connected", true));
  auto result = run({"vpn", "status", "--json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  json data = result_of(result)["data"];
  EXPECT_EQ(data["state"], "down");
  std::string connected;
  for (const auto& check : data["checks"])
    if (check["id"] == "netbird_connected") connected = check["message"];
  EXPECT_EQ(connected, "netbird status cannot be read: netbird printed more than 16 MiB: it was stopped and its output dropped");
}

TEST_F(VpnE2eTest, AnotherProfileIsNeverTouched) {
  netbird(status("Connected", true, "https://other.example"));
  auto up = run({"vpn", "up", "--json"});
  // The two commands treat a foreign profile differently: `up` cannot do its work and exits with
  // 12, while `down` has nothing of the lab's to take down and succeeds with `changed` false.
  EXPECT_EQ(up.exit_code, 12) << up.out << up.err;
  EXPECT_EQ(result_of(up)["data"]["reason"], "other_profile");
  auto down = run({"vpn", "down", "--json"});
  ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
  EXPECT_EQ(result_of(down)["data"]["changed"], false);
  EXPECT_EQ(result_of(down)["data"]["reason"], "other_profile");
  // The bare words are searched for, without arguments or line ends, so a `down` or `up` in any
  // form would be found. The status calls contain neither word.
  EXPECT_EQ(calls().find("down"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("up"), std::string::npos) << calls();
}

TEST_F(VpnE2eTest, DownDisconnectsTheLabsProfileAndUpReconnectsALostAddress) {
  netbird(status("Connected", true), status("Idle", false));
  auto down = run({"vpn", "down", "--json"});
  ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
  EXPECT_EQ(result_of(down)["data"]["changed"], true);
  EXPECT_EQ(result_of(down)["data"]["state"], "down");

  // Connected, but the interface no longer carries Netbird's address: taken down first.
  netbird(status("Connected", true), status("Idle", false));
  env_.temp().write("nb/ip.json", R"([{"ifname":"eth0","addr_info":[{"local":"192.168.1.5"}]}])");
  // The first half logged a `down` of its own. Without this removal that entry would be found
  // below and taken for one made by `vpn up`.
  std::filesystem::remove(env_.temp().file("nb/calls.log"));
  // The .up files stage the state after the client's `up`: connected, with the address back on
  // wt0. Without them the reconnect would have nothing good to find.
  env_.temp().write("nb/status.up", status("Connected", true));
  env_.temp().write("nb/ip.json.up", R"([{"ifname":"wt0","addr_info":[{"local":"10.229.0.7"}]}])");
  auto up = run({"vpn", "up", "--json"});
  const auto down_at = calls().find("down\n");
  EXPECT_NE(down_at, std::string::npos) << calls();
  EXPECT_GT(calls().find("up --management-url https://nb.lab.example --no-browser\n"), down_at) << calls();
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(result_of(up)["data"]["changed"], true);
  EXPECT_EQ(result_of(up)["data"]["message"], "your Tavrel VPN is connected");
}

TEST_F(VpnE2eTest, UpSignsInFromNeedsLogin) {
  netbird(status("NeedsLogin", false));
  // The client starts signed out and reports connected after its `up`, which is the change the
  // command has to notice within the login wait set below.
  env_.temp().write("nb/status.up", status("Connected", true));
  env_.temp().write("answers", "");
  env_.set("TAVREL_ANSWERS_FILE", env_.temp().file("answers").string());
  env_.set("TAVREL_LOGIN_WAIT_SECS", "5");
  env_.set("TAVREL_NOW_UNIX", "1800000000");
  auto up = run({"vpn", "up", "--json"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  json data = result_of(up)["data"];
  EXPECT_EQ(data["changed"], true);
  EXPECT_EQ(data["message"], "Netbird needed a login; signed in");
  EXPECT_EQ(data["state"], "connected");
  // The sign-in was recorded: the login is taken to last seven days from now.
  EXPECT_EQ(data["source"], "recorded_login");
  // The clock is fixed so that this sum is exact: 1800000000 plus 604800 seconds gives 1800604800.
  EXPECT_EQ(data["expires_at"], 1800000000u + 604800u);
  EXPECT_NE(calls().find("up --management-url https://nb.lab.example --no-browser\n"), std::string::npos) << calls();
}

TEST_F(VpnE2eTest, RenewIfDueWithoutATerminal) {
  // Connected, and the recorded login ends in an hour: due.
  netbird(status("Connected", true));
  env_.set("TAVREL_NOW_UNIX", "1800000000");
  env_.set("TAVREL_RENEW_PROBE_SECS", "5");
  // The login time is worked back from the wanted end: 1800003600 less 604800 is 1799398800. Seven
  // days after that is 3600 seconds past the fixed clock.
  env_.temp().write("config/netbird-login.json",
                    json{{"logged_at_unix", 1800000000u + 3600u - 604800u}}.dump());
  // The address stands in the middle of a sentence, and the record is expected to hold it alone,
  // without the words before and after it.
  env_.temp().write("nb/up.out", "Please open https://sso.lab.example/activate?user_code=ABCD to sign in\n");
  env_.temp().write("nb/up.wait", "20");
  auto browser = run({"netbird", "renew", "--if-due", "--json"});
  // Exit code 13 tells a caller without a terminal that a person must open the address. The record
  // gives the address and a command as two ways to go on.
  ASSERT_EQ(browser.exit_code, 13) << browser.out << browser.err;
  json record = result_of(browser);
  EXPECT_EQ(record["data"]["url"], "https://sso.lab.example/activate?user_code=ABCD");
  EXPECT_EQ(record["data"]["needs_browser"], true);
  EXPECT_EQ(record["next"], "netbird login --management-url https://nb.lab.example --extend");
  EXPECT_EQ(record["data"]["instruction"],
            "open https://sso.lab.example/activate?user_code=ABCD and sign in; or run: "
            "netbird login --management-url https://nb.lab.example --extend");

  // Netbird extends the login by itself: nothing was renewed here, and the end is an estimate.
  std::filesystem::remove(env_.temp().file("nb/up.out"));
  std::filesystem::remove(env_.temp().file("nb/up.wait"));
  // The login record still says one hour is left, so this run also finds the renewal due and does
  // ask the client. With no address printed, the outcome is a success that claims no renewal.
  auto quiet = run({"netbird", "renew", "--if-due", "--json"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(result_of(quiet)["data"]["reason"], "netbird_did_not_start_a_login");
  EXPECT_EQ(result_of(quiet)["data"]["renewed"], false);
}

TEST_F(VpnE2eTest, GatesInsideAWorkspaceAndWithoutSetup) {
  netbird(status("Connected", true));
  // A workspace.env in the workspace directory is what makes the program believe it runs inside a
  // workspace. The fixture points that directory at a temporary one, so the machine running the
  // tests has no say in it.
  workspace_.write("workspace.env", "TAVREL_PORTAL_URL=https://portal\nTAVREL_GITLAB_HOST=git\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"vpn", "status", "--json"}, {"vpn", "up", "--json"}, {"vpn", "down", "--json"}, {"netbird", "renew", "--json"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result_of(result)["error"], "inside a workspace Netbird is managed by the workspace");
  }
  // The workspace gate has to go before the second gate can be seen, since it refuses these
  // commands while setup.json is still in place. With both files gone, `vpn up` exits with 12 for
  // the missing setup, not with 2.
  std::filesystem::remove(workspace_.file("workspace.env"));
  std::filesystem::remove(env_.temp().file("config/setup.json"));
  auto unset = run({"vpn", "up", "--json"});
  EXPECT_EQ(unset.exit_code, 12);
  EXPECT_EQ(result_of(unset)["error"], "this machine is not set up for the lab (no setup.json)");
  EXPECT_EQ(result_of(unset)["next"], "tavrel setup --from https://<get-server>");
}

TEST_F(VpnE2eTest, RenewIfDueKnowsWhenNothingIsDue) {
  netbird(status("Connected", true));
  // Connected but with no login record and no portal to ask, the end is unknown. That counts as
  // nothing to do: exit code 0 with a null `expires_at`, not an error.
  auto unknown = run({"netbird", "renew", "--if-due", "--json"});
  ASSERT_EQ(unknown.exit_code, 0) << unknown.out << unknown.err;
  EXPECT_EQ(result_of(unknown)["data"]["renewed"], false);
  EXPECT_EQ(result_of(unknown)["data"]["expires_at"], nullptr);

  netbird(status("Connected", true, "https://other.example"));
  auto other = run({"netbird", "renew", "--if-due", "--json"});
  // Under a foreign profile even `--if-due` fails, with exit code 10, and the next step names the
  // lab's own management address.
  EXPECT_EQ(other.exit_code, 10);
  EXPECT_EQ(result_of(other)["next"], "netbird up --management-url https://nb.lab.example");
}

TEST_F(VpnE2eTest, DoctorNamesTheLoginOfAnInstalledAgentThatIsSignedOut) {
  netbird(status("NeedsLogin", false));
  env_.temp().mkdir("agents");
  env_.temp().mkdir("agent-state");
  // The directory holds just this link and comes first on PATH, so the fake agent is found under
  // the name codex. The link target is a program shared by name, and its state is kept in a
  // separate directory.
  std::filesystem::create_symlink(::tavrel::testing::source_dir() + "/testing/fake_programs/coding_agent",
                                  env_.temp().file("agents/codex"));
  env_.set("PATH", env_.temp().file("agents").string() + ":" + ::tavrel::testing::source_dir() +
                       "/testing/fake_programs:/usr/bin:/bin")
      .set("FAKE_AGENT_DIR", env_.temp().file("agent-state").string())
      .set("TAVREL_AGENTS_MANIFEST", env_.temp().file("no-manifest.json").string());
  auto result = run({"doctor", "--no-workspace", "--json"});
  const json record = result_of(result);
  json agents;
  for (const auto& check : record["data"]["checks"])
    if (check["id"] == "agents") agents = check;
  // An agent that is signed out is a warning and not a failure, so this line alone would not make
  // doctor fail.
  EXPECT_EQ(agents["state"], "warn");
  EXPECT_EQ(agents["message"], "codex is installed but not signed in");
  EXPECT_EQ(agents["next"], "tavrel agents login codex");
}

TEST_F(VpnE2eTest, DoctorReportsEachCheckAndFailsWithElevenWhenOneFails) {
  netbird(status("NeedsLogin", false));
  auto result = run({"doctor", "--no-workspace", "--json"});
  // Exit code 11 means that doctor ran to its end and at least one check failed, so the full
  // record is still printed and can be read below.
  ASSERT_EQ(result.exit_code, 11) << result.out << result.err;
  json record = result_of(result);
  json data = record["data"];
  EXPECT_EQ(data["ok"], false);
  EXPECT_EQ(data["overall"], "netbird_down");
  EXPECT_EQ(data["error_reports"], "off");
  EXPECT_EQ(data["netbird_login"], nullptr);
  std::vector<std::string> ids;
  for (const auto& check : data["checks"]) {
    ids.push_back(check["id"]);
    if (check["id"] == "netbird_connected") {
      EXPECT_EQ(check["fix"]["command"], "tavrel connect --no-workspace");
      EXPECT_EQ(check["fix"]["doc"], "docs/runbooks/connect.md");
    }
    if (check["id"] == "portal") {
      EXPECT_EQ(check["state"], "fail");
    }
  }
  // The whole list is compared, so a check that is added, dropped or moved fails here. It has no
  // netbird_expiry, as no login end is known, and no workspace checks, because of
  // `--no-workspace`.
  const std::vector<std::string> order{"setup", "os", "netbird_installed", "netbird_connected", "netbird_session",
                                       "netbird_range", "netbird_routes", "tailscale", "lab_network", "portal", "ca", "ca_store", "session", "gitlab", "git_helper",
                                       "git_identity", "cli_copies", "agents"};
  EXPECT_EQ(ids, order);
  // rfind with position 0 tests for a prefix: it returns 0 only if the text begins with these
  // words. The names after the third failed check are left open.
  EXPECT_EQ(std::string(record["error"]).rfind("7 check(s) failed: netbird_connected, netbird_session, portal", 0), 0u)
      << record["error"];

  auto human = run({"doctor", "--no-workspace"});
  // The human form writes its report to stderr, unlike the JSON record on stdout, and keeps the
  // same exit code.
  EXPECT_EQ(human.exit_code, 11);
  EXPECT_NE(human.err.find("[fail] Netbird connected         Netbird is not signed in (NeedsLogin)\n"
                           "       next: tavrel connect --no-workspace\n"),
            std::string::npos)
      << human.err;
  // The search is in the JSON output of the first run, where the ids of the workspace checks must
  // not appear anywhere, not even in a message.
  for (const char* word : {"device_key", "ssh_config", "herdr"}) EXPECT_EQ(result.out.find(word), std::string::npos);
}

TEST_F(VpnE2eTest, DoctorsSiteLineCarriesTheRepairOfTheLocalVm) {
  netbird(status("Connected", true));
  // One local VM on a libvirt host, off and without its host-only adapter.
  env_.set("TAVREL_VM_DIR", (env_.temp().path() / "vms-root").string());
  env_.set("FAKE_VIRSH_DIR", (env_.temp().path() / "virsh").string());
  // The libvirt directory is put before the general one so that its programs win when both have
  // one of the same name.
  env_.set("PATH", ::tavrel::testing::source_dir() + "/testing/fake_programs/libvirt:" + ::tavrel::testing::source_dir() +
                       "/testing/fake_programs:/usr/bin:/bin");
  env_.temp().write("vms-root/vms/dev1/vm.json",
                    R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"b","overlay":"o","memory_mib":4096,"cpus":2})");
  // The VM has a single interface, on the network called default, and that is what the check
  // reports as having no host-only adapter.
  env_.temp().write("virsh/dev1.domiflist", "vnet0 network default virtio 52:54:00:aa:bb:cc\n");
  env_.temp().write("virsh/dev1.domstate", "shut off\n");
  auto result = run({"doctor", "--no-workspace", "--json"});
  const json record = result_of(result);
  json site;
  for (const auto& check : record["data"]["checks"])
    if (check["id"] == "site") site = check;
  ASSERT_TRUE(site.is_object()) << result.out;
  EXPECT_EQ(site["state"], "fail");
  EXPECT_NE(site["message"].get<std::string>().find("(the VM has no host-only adapter)"), std::string::npos) << site.dump();
  // The order is part of the contract: the host's network is set up first and the VM is started
  // after it, as the hint tells the user.
  EXPECT_EQ(site["args"]["fix"], json({"tavrel setup --vm", "tavrel vm up"}));
  EXPECT_EQ(site["args"]["services"], json::array());
  EXPECT_EQ(site["args"]["reinstall"], json::array());
  EXPECT_EQ(site["hint"], "Press Repair: it fixes this PC's network and then the VM's (Windows asks once for permission).");
  // A VM that is off is not entered: no guest script ran.
  EXPECT_EQ(env_.temp().read("virsh/calls.log").find("qemu-agent-command"), std::string::npos);
}

TEST_F(VpnE2eTest, DoctorFixRewritesAnOldPortalAddressOnce) {
  netbird(status("Connected", true));
  set_up_facts("https://labs.lab.example/");
  // `--fix` also edits git's global config, as the git helper test shows. This variable makes git
  // use a file in the temporary directory, so the developer's own config is not touched.
  env_.set("GIT_CONFIG_GLOBAL", (env_.temp().path() / "gitconfig").string());
  auto first = run({"doctor", "--fix", "--no-workspace"});
  EXPECT_NE(first.err.find("setup.json: portal https://labs.lab.example/ rewritten to https://lab.example\n"),
            std::string::npos)
      << first.err;
  json facts = json::parse(env_.temp().read("config/setup.json"));
  // Both the leading "labs." and the final slash are gone, and the GitLab host beside it keeps its
  // value, so the rewrite changes the portal without losing the other facts.
  EXPECT_EQ(facts["portal"], "https://lab.example");
  EXPECT_EQ(facts["gitlab_host"], "git.lab.example");
  auto second = run({"doctor", "--fix", "--no-workspace"});
  EXPECT_EQ(second.err.find("rewritten"), std::string::npos) << second.err;
}

TEST_F(VpnE2eTest, DoctorFixSetsGitsHelperAndNothingElse) {
  netbird(status("Connected", true));
  const std::string gitconfig = (env_.temp().path() / "gitconfig").string();
  env_.set("GIT_CONFIG_GLOBAL", gitconfig);
  // The config starts with an unrelated setting and a different helper for the lab's host, so the
  // test can tell an addition from a replacement.
  env_.temp().write("gitconfig", "[user]\n\temail = ann@lab.example\n[credential \"https://git.lab.example\"]\n"
                                 "\thelper = store\n");
  const std::string facts_before = env_.temp().read("config/setup.json");
  auto fixed = run({"doctor", "--fix", "--no-workspace", "--json"});
  json data = result_of(fixed)["data"];
  // The portal is unreachable and other checks fail in this run too, yet the list of fixes has
  // just the one entry. The exit code is left unchecked for the same reason.
  ASSERT_EQ(data["fixed"].size(), 1u) << data["fixed"];
  EXPECT_EQ(data["fixed"][0]["name"], "git_helper");
  for (const auto& check : data["checks"])
    if (check["id"] == "git_helper") {
      EXPECT_EQ(check["state"], "ok") << check;
    }
  // git now asks this program, after the other helper was kept; nothing else changed.
  const std::string after = env_.temp().read("gitconfig");
  EXPECT_NE(after.find("git-credential"), std::string::npos) << after;
  EXPECT_NE(after.find("helper = store"), std::string::npos) << after;
  EXPECT_NE(after.find("email = ann@lab.example"), std::string::npos) << after;
  EXPECT_EQ(env_.temp().read("config/setup.json"), facts_before);

  auto again = run({"doctor", "--fix", "--no-workspace", "--json"});
  // The second run must find the helper in place. An empty list and a config that is equal byte
  // for byte show that repeated fixes do not pile up entries.
  EXPECT_EQ(result_of(again)["data"]["fixed"], json::array());
  EXPECT_EQ(env_.temp().read("gitconfig"), after);
}

// The lab's facts, the pinned authority and a session as setup and a sign-in leave them, with an
// HTTPS fake in the portal's place.
class DoctorPortalE2eTest : public VpnE2eTest {
 protected:
  // The base fixture has already written facts with a dead portal and switched error reports off,
  // so this constructor overwrites the first and unsets the second. It uses the real time, because
  // the program's clock is not fixed here and the token times must lie ahead of it.
  DoctorPortalE2eTest() : server_(ca_) {
    now_ = static_cast<std::uint64_t>(std::time(nullptr));
    std::string sha;
    // Turns a fingerprint such as "AB:CD" into "abcd", the form without colons and in lower case
    // that setup.json gets. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (char c : ca_.ca_fingerprint())
      if (c != ':') sha.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    set_up_facts(server_.url(), sha);
    sign_in_for_test(env_.config_dir(), ca_, server_.url(), now_, "ann");
    // A session whose refresh token ends at a known time: that is when the session ends.
    json session{{"portal", server_.url() + "/"},
                 {"tokens",
                  {{"access_token", "access-secret"}, {"refresh_token", "refresh-secret"}, {"expires_at", now_ + 3600},
                   {"refresh_expires_at", now_ + 7200}, {"token_endpoint", server_.url() + "/token"},
                   {"revocation_endpoint", nullptr}, {"client_id", "tavrel-cli"}}},
                 {"username", "ann"}};
    // Written after sign_in_for_test so that these token times are the ones in force. The access
    // token ends after 3600 seconds and the refresh token after 7200, and the later time is the
    // one the session check must show.
    env_.temp().write("config/session.json", session.dump(2), 0600);
    env_.unset("TAVREL_NO_ERROR_REPORTS");
    server_.on("GET", "/api/dev/cli", Reply{200, "{}"});
    server_.on("GET", "/api/config",
               Reply{200, json{{"errors_tunnel", "/api/errors/tunnel"},
                               {"errors_dsns", {{"cli", "https://pub123@errors.lab.example/7"}}}}
                              .dump()});
    server_.on("GET", "/api/me", Reply{200, R"({"username":"ann"})"});
    server_.on("GET", "/api/me/vpn",
               Reply{200, json{{"peers",
                                {{{"id", "p1"}, {"ip", "10.229.0.7"}, {"name", "laptop"},
                                  {"last_login", now_ - 3600}, {"expires_at", now_ + 30 * 3600}}}}}
                              .dump()});
    server_.on("GET", "/cli/release.json", Reply{200, R"({"version":"0.0.1"})"});
    server_.on("GET", "/api/gitlab/token",
               Reply{403, R"({"code":"gitlab_not_connected","error":"connect your GitLab account first"})"});
  }
  // Counts the requests whose path is exactly this one; each comparison adds 0 or 1. The log
  // covers all runs of a test, so the counts add up across them.
  std::size_t asked(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.path == path;
    return count;
  }

  // ca_ must stay above server_, which is constructed from it.
  TestCa ca_;
  LoopbackServer server_;
  std::uint64_t now_ = 0;
};

TEST_F(DoctorPortalE2eTest, RefreshesTheReportSettingsAndTheLoginRecord) {
  netbird(status("Connected", true));
  auto result = run({"doctor", "--no-workspace", "--json"});
  json data = result_of(result)["data"];
  std::map<std::string, json> checks;
  // A map gives access by id, and an id that doctor did not report reads as null, so the
  // comparison fails cleanly.
  for (const auto& check : data["checks"]) checks[check["id"]] = check;
  EXPECT_EQ(checks["portal"]["state"], "ok") << checks["portal"];
  EXPECT_EQ(checks["session"]["message"], "logged in as ann");
  // The end shown is that of the refresh token, 7200 seconds ahead, and not that of the access
  // token at 3600.
  EXPECT_EQ(checks["session"]["expires_at"], now_ + 7200);
  EXPECT_EQ(checks["gitlab"]["state"], "fail");
  EXPECT_EQ(checks["gitlab"]["action"], "connect_gitlab");
  EXPECT_EQ(checks["gitlab"]["hint"], "Press Connect GitLab and accept in the browser.");
  EXPECT_EQ(checks["gitlab"]["fix"]["command"], "tavrel gitlab connect");
  EXPECT_EQ(checks["ca"]["state"], "ok") << checks["ca"];
  EXPECT_EQ(data["error_reports"], "on");
  EXPECT_TRUE(env_.temp().exists("config/error-reports.json"));
  for (const auto& request : server_.requests()) {
    // The settings go through the short client, which sends no default header.
    if (request.path != "/api/config" && request.path != "/api/dev/cli") continue;
    EXPECT_EQ(request.header("x-request-id").has_value(), request.path == "/api/dev/cli") << request.path;
  }

  // The management server's figure was fetched (the VPN is up) and is the login's end.
  json record = json::parse(env_.temp().read("config/netbird-login.json"));
  EXPECT_EQ(record["management"]["expires_at"], now_ + 30 * 3600);
  EXPECT_EQ(record["management_tried_at"].is_number_unsigned(), true);
  EXPECT_EQ(data["netbird_login"]["source"], "management");
  EXPECT_EQ(data["netbird_login"]["expires_at"], now_ + 30 * 3600);
  // With 30 hours left, 108000 seconds, no renewal is due yet, whereas the renewal test above
  // counts one hour left as due.
  EXPECT_EQ(data["netbird_login"]["renew_due"], false);
  EXPECT_EQ(checks["netbird_expiry"]["state"], "ok");
  EXPECT_EQ(checks["netbird_expiry"]["expires_at"], now_ + 30 * 3600);

  // Within the hour the management server is not asked again; the version line is human-only,
  // and with no signing key pinned it has only the portal's word, which it shows as such.
  server_.on("GET", "/api/version", Reply{200, R"({"version":"9.9.9"})"});
  auto human = run({"doctor", "--no-workspace"});
  EXPECT_EQ(asked("/api/me/vpn"), 1u);
  EXPECT_EQ(asked("/api/version"), 1u);
  EXPECT_NE(human.err.find("the current release version is unknown (the portal says v9.9.9, not verified)"),
            std::string::npos)
      << human.err;
  EXPECT_NE(human.err.find("\nyou have v"), std::string::npos) << human.err;
  EXPECT_EQ(result.out.find("you have v"), std::string::npos);
}

// The version line says "up to date" only when this program's bytes are the signed release's:
// the portal answering the running version hides no newer signed release.
TEST_F(DoctorPortalE2eTest, TheVersionLineIsUpToDateOnlyOnTheSignedBytes) {
  netbird(status("Connected", true));
  testing::TestKey key;
  // This file pins the test's own key, so the release files signed with it below can be verified.
  // The fixture has no such file, which is why the version was unknown in the test before.
  env_.temp().write("config/cosign.pub", key.public_pem());
  const std::string running(build_identity().version);
  server_.on("GET", "/api/version", Reply{200, json{{"version", running}}.dump()});
  const std::optional<std::string> ours = sha256_file_hex(testing::tavrel_program());
  ASSERT_TRUE(ours);
  for (const bool signed_bytes : {true, false}) {
    SCOPED_TRACE(signed_bytes);
    testing::ManifestFields f;
    // The number is set apart from what the portal reports, as the verdict has to come from the
    // bytes: with a matching hash the line says "up to date" whatever version the program itself
    // carries.
    f.version = "1.7.0";
    f.source_sha = std::string(40, 'c');
    // The first round lists the real hash of the program under test, the second a well-formed hash
    // of 64 digits that does not belong to it. All three files are signed and served anew in each
    // round so that they agree.
    f.assets = {{"tavrel-linux-x86_64", signed_bytes ? *ours : std::string(64, 'e')}};
    const auto files = testing::sign_release(key, f);
    server_.on("GET", "/cli/SHA256SUMS", Reply{200, files.sums, "text/plain"});
    server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, files.signature, "text/plain"});
    server_.on("GET", "/cli/release.json", Reply{200, files.manifest});
    auto human = run({"doctor", "--no-workspace"});
    EXPECT_EQ(human.err.find(", up to date") != std::string::npos, signed_bytes) << human.err;
    if (!signed_bytes) {
      EXPECT_NE(human.err.find("the current release is v1.7.0 (the portal says v" + running + ", not verified)"),
                std::string::npos)
          << human.err;
    }
  }
}

// The portal's refusal of a GitLab token is its own words: a "code" that is no text is just
// another failure, told on the gitlab line.
TEST_F(DoctorPortalE2eTest, AGitLabRefusalWithANumericCodeIsALine) {
  netbird(status("Connected", true));
  // Replaces the fixture's refusal, whose code is text and leads to the connect action. A number
  // in that field must neither crash the program nor be taken for that case, so the line offers
  // `tavrel login` and no action.
  server_.on("GET", "/api/gitlab/token", Reply{403, R"({"code":403,"error":"no token for you"})"});
  auto result = run({"doctor", "--no-workspace", "--json"});
  EXPECT_EQ(result.exit_code, 11) << result.out << result.err;
  const json checks = result_of(result)["data"]["checks"];
  json gitlab;
  for (const auto& check : checks)
    if (check["id"] == "gitlab") gitlab = check;
  EXPECT_EQ(gitlab["state"], "fail") << result.out << result.err;
  EXPECT_EQ(gitlab["next"], "tavrel login");
  EXPECT_TRUE(gitlab.value("message", "").starts_with("no GitLab token: ")) << gitlab;
  EXPECT_FALSE(gitlab.contains("action"));
}

TEST_F(DoctorPortalE2eTest, AnUnansweredRefreshWaitsAnHour) {
  netbird(status("Connected", true));
  server_.on("GET", "/api/me/vpn", Reply{503, R"({"error":"busy"})"});
  // The clock is held still so that both runs happen at the same moment and the stored time can be
  // compared exactly.
  env_.set("TAVREL_NOW_UNIX", std::to_string(now_));
  for (int run_number = 0; run_number < 2; ++run_number) {
    auto result = run({"vpn", "status", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
  EXPECT_EQ(asked("/api/me/vpn"), 1u);
  json record = json::parse(env_.temp().read("config/netbird-login.json"));
  // The failed attempt leaves just its time. No `management` entry is made up from a 503 reply,
  // and the time alone is what keeps the second run from asking.
  EXPECT_EQ(record, (json{{"management_tried_at", now_}}));

  // At exactly 3600 seconds after the attempt the wait is over, so the limit itself already counts
  // as due and the count rises to 2.
  env_.set("TAVREL_NOW_UNIX", std::to_string(now_ + 3600));
  run({"vpn", "status", "--json"});
  EXPECT_EQ(asked("/api/me/vpn"), 2u);
}

TEST_F(DoctorPortalE2eTest, AStoppedWorkspaceIsReportedNotStarted) {
  netbird(status("Connected", true));
  server_.on("GET", "/api/workspaces",
             Reply{200, json{{"workspaces", {{{"id", "ws-ann-dev"}, {"name", "dev"}, {"state", "stopped"}}}}}.dump()});
  // Run without `--no-workspace`, so the workspace checks are part of the report this time.
  auto result = run({"doctor", "--json"});
  EXPECT_EQ(result.exit_code, 11) << result.out << result.err;
  std::vector<std::string> workspace_lines;
  json workspace;
  const json checks = result_of(result)["data"]["checks"];
  for (const auto& check : checks) {
    const std::string id = check["id"];
    if (id == "device_key" || id == "ssh_config" || id == "workspace" || id == "herdr") workspace_lines.push_back(id);
    if (id == "workspace") workspace = check;
  }
  ASSERT_FALSE(workspace_lines.empty()) << result.out;
  // The device key comes first and the workspace last. With the workspace stopped, no herdr line
  // may follow it.
  EXPECT_EQ(workspace_lines.front(), "device_key");
  EXPECT_EQ(workspace_lines.back(), "workspace");
  EXPECT_EQ(workspace["state"], "fail");
  EXPECT_EQ(workspace["message"], "ws-ann-dev is stopped");
  EXPECT_EQ(workspace["next"], "tavrel ws start ws-ann-dev");
  // Read-only: no device key was made (and the strict fake saw no start request).
  EXPECT_FALSE(env_.temp().exists("home/.ssh/tavrel"));
}

TEST_F(DoctorPortalE2eTest, ReportsOffAndAPortalThatDoesNotAnswer) {
  netbird(status("Connected", true));
  // The derived fixture removed this variable, so it has to be set again to turn reports off.
  env_.set("TAVREL_NO_ERROR_REPORTS", "1");
  // The portal does answer here, but with a 503, and doctor is expected to call it unreachable
  // just as if the connection had failed.
  server_.on("GET", "/api/dev/cli", Reply{503, "{}"});
  auto result = run({"doctor", "--no-workspace", "--json"});
  EXPECT_EQ(result.exit_code, 11);
  json data = result_of(result)["data"];
  EXPECT_EQ(data["error_reports"], "off");
  for (const auto& check : data["checks"])
    if (check["id"] == "portal") {
      EXPECT_EQ(check["message"], server_.url() + " is unreachable");
      EXPECT_EQ(check["fix"]["command"], "netbird status");
    }
  // With reports off there is no use for their settings, so the portal must not be asked for them
  // even once.
  EXPECT_EQ(asked("/api/config"), 0u);
}

}  // namespace
}  // namespace tavrel::testing
