// The administrator batch, the lab CA's trust and the network overlap rule against a fake runner
// and small fixtures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/ipv4_routes.hpp"
#include "testing/image_fixture.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "cli/src/setup/admin_batch.hpp"
#include "cli/src/setup/anchoring.hpp"
#include "cli/src/setup/lab_ca.hpp"
#include "cli/src/setup/lab_network.hpp"
#include "cli/src/setup/machine_steps.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/setup/setup_survey.hpp"
#include "cli/src/setup/setup_vm.hpp"
#include "cli/src/setup/shared_routines.hpp"
#include "cli/src/services/hypervisor/site_probes.hpp"
#include "cli/src/vm/host/managed_tools.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeRunner;
using testing::EnvBuilder;
using testing::TempDir;

class StepsWriter final : public Writer {
 public:
  void write(std::string_view bytes) noexcept override { text.append(bytes); }
  std::string text;
};

class BatchTest : public ::testing::Test {
 protected:
  BatchTest() { runner_.add_program("pkexec", "/usr/bin/pkexec"); }
  AdminBatch polkit_batch(bool interactive = false, bool asked = false) {
    runner_.set_interactive(interactive);
    AdminBatch batch = new_admin_batch(testing::EnvBuilder().set("DISPLAY", ":0").build(), host_, asked);
    EXPECT_EQ(batch.mode, ElevationMode::kPolkit);
    batch.record(AdminId::kNetbird, std::string("install netbird"));
    batch.record(AdminId::kGit, std::string("install git"));
    return batch;
  }
  std::vector<testing::FakeCall> pkexec_calls() const { return runner_.calls_to("pkexec"); }
  FakeRunner runner_;
  SetupHost host_{runner_, "tavrel", false};
  StepsWriter out_, err_;
  Output output_{out_, err_, true};
};

TEST_F(BatchTest, OnePolkitDialogRunsEveryKnownScript) {
  runner_.on("pkexec", {"/bin/sh", "-s"},
             FakeAnswer::ok("tavrel-admin-done netbird\ntavrel-admin-done git\ntavrel-admin-done support\ntavrel-admin-done"));
  AdminBatch batch = polkit_batch();
  int direct = 0;
  auto direct_run = [&] { return ++direct > 0; };
  EXPECT_TRUE(run_admin_step(batch, output_, host_, AdminId::kGit, "install git", direct_run));
  EXPECT_TRUE(run_admin_step(batch, output_, host_, AdminId::kNetbird, "install netbird", direct_run));
  ASSERT_EQ(pkexec_calls().size(), 1u);
  const std::string input = *pkexec_calls()[0].stdin_bytes;
  EXPECT_TRUE(input.starts_with("{\n( install netbird ) </dev/null >&2 && echo 'tavrel-admin-done netbird'\n"));
  EXPECT_TRUE(input.ends_with("exit 0\n}\n"));
  EXPECT_EQ(batch.succeeded, (std::set<AdminId>{AdminId::kNetbird, AdminId::kGit}));
  EXPECT_EQ(direct, 0);
}

TEST_F(BatchTest, ADeclinedDialogIsNotAskedAgain) {
  runner_.on("pkexec", {"/bin/sh", "-s"}, FakeAnswer::exit(126));
  AdminBatch batch = polkit_batch();
  EXPECT_FALSE(run_admin_step(batch, output_, host_, AdminId::kGit, "install git", [] { return true; }));
  EXPECT_FALSE(run_admin_step(batch, output_, host_, AdminId::kDevForward, "rule", [] { return true; }));
  EXPECT_EQ(pkexec_calls().size(), 1u);
  EXPECT_TRUE(batch.failed);
  EXPECT_NE(out_.text.find(R"("key":"admin.declined")"), std::string::npos);
  EXPECT_NE(out_.text.find(R"("ids":["netbird","git"])"), std::string::npos);
}

TEST_F(BatchTest, NoPolkitAgentFallsBackToOneSudoAtTheTerminal) {
  runner_.on("pkexec", {"/bin/sh", "-s"}, FakeAnswer::exit(127));
  runner_.add_program("sudo", "/usr/bin/sudo");
  runner_.on("sudo", {"-v"}, FakeAnswer::ok());
  AdminBatch batch = polkit_batch(true, true);
  int direct = 0;
  EXPECT_TRUE(run_admin_step(batch, output_, host_, AdminId::kGit, "install git", [&] { return ++direct > 0; }));
  EXPECT_TRUE(run_admin_step(batch, output_, host_, AdminId::kNetbird, "install netbird", [&] { return ++direct > 0; }));
  EXPECT_EQ(batch.mode, ElevationMode::kSudo);
  EXPECT_EQ(runner_.calls_to("sudo").size(), 1u);
  EXPECT_EQ(direct, 2);
  EXPECT_EQ(output_.warnings().front(),
            "pkexec could not ask for the password (no polkit agent, or not authorized): asking without the dialog");
}

TEST_F(BatchTest, ModesFollowTheSessionAndTheQuestion) {
  EXPECT_EQ(new_admin_batch(Env(), host_, false).mode, ElevationMode::kDirect);
  runner_.set_interactive(true);
  EXPECT_EQ(new_admin_batch(Env(), host_, false).mode, ElevationMode::kDirect);
  EXPECT_EQ(new_admin_batch(Env(), host_, true).mode, ElevationMode::kSudo);
  FakeRunner bare;
  SetupHost no_pkexec{bare, "tavrel", false};
  EXPECT_EQ(new_admin_batch(testing::EnvBuilder().set("WAYLAND_DISPLAY", "w").build(), no_pkexec, false).mode,
            ElevationMode::kDirect);
}

TEST_F(BatchTest, ADeclinedUacPromptLeavesTheStepsTheirCommands) {
  SetupHost windows{runner_, "tavrel", true};
  runner_.on_any("powershell", FakeAnswer::exit(1223));  // the person refused the prompt
  AdminBatch batch = new_admin_batch(Env(), windows, false);
  batch.record(AdminId::kLongPaths, std::string("Set-ItemProperty x"));
  EXPECT_FALSE(run_admin_step(batch, output_, windows, AdminId::kLongPaths, "Set-ItemProperty x", [] { return true; }));
  EXPECT_FALSE(run_admin_step(batch, output_, windows, AdminId::kDefenderDev, "Add-MpPreference", [] { return true; }));
  EXPECT_EQ(runner_.calls_to("powershell").size(), 1u);
  EXPECT_EQ(output_.warnings(), (std::vector<std::string>{"Windows declined the approval: the steps left give their command instead"}));
  EXPECT_EQ(elevated_failure_text("$ProgressPreference = 'SilentlyContinue' : Access denied.\n+ CategoryInfo\nAt line:1\n"
                                  "token=abc failed\nsecond."),
            "Access denied. | second");
}

TEST(LabCaTrust, AnchorsUnderTheSysrootAndCompareTrimmed) {
  testing::TempDir dir;
  FakeRunner runner;
  runner.add_program("update-ca-certificates", "/usr/sbin/update-ca-certificates");
  runner.add_program("update-ca-trust", "/usr/bin/update-ca-trust");
  SetupHost host{runner, "tavrel", false};
  const TrustStore store = detect_trust_store(host, testing::EnvBuilder().set("TAVREL_SYSROOT", "/tmp/root").build());
  EXPECT_EQ(store.kind, TrustStore::Kind::kCaCertificates);
  EXPECT_EQ(store.anchor, "/tmp/root/usr/local/share/ca-certificates/tavrel-lab.crt");
  // The person's command checks the pin's digest before root installs it (run in
  // RootInstallsOnlyTheCheckedBytes); nothing pinned yet, it says what will be run.
  const auto command = lab_ca_trust_command(store, "/home/o'neil/ca.crt", std::string_view("PEM"));
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->starts_with("sudo sh -c 'set -e; d=$(mktemp -d /var/tmp/tavrel-ca.XXXXXX);")) << *command;
  EXPECT_NE(command->find(sha256_hex("PEM")), std::string::npos) << *command;
  EXPECT_EQ(command->find("cp "), std::string::npos) << *command;
  EXPECT_EQ(lab_ca_trust_command(store, "/home/o'neil/ca.crt", std::nullopt),
            "root copies /home/o'neil/ca.crt to /tmp/root/usr/local/share/ca-certificates/tavrel-lab.crt once its "
            "SHA-256 is checked, then runs update-ca-certificates");

  TrustStore local{TrustStore::Kind::kCaCertificates, dir.file("anchor.crt"), "update-ca-certificates"};
  EXPECT_EQ(lab_ca_trusted(host, local, "PEM"), false);
  dir.write("anchor.crt", "PEM\n");
  EXPECT_EQ(lab_ca_trusted(host, local, "PEM"), true);
  EXPECT_EQ(lab_ca_trusted(host, TrustStore{}, "PEM"), std::nullopt);
  EXPECT_EQ(lab_ca_trust_command(TrustStore{}, "x", std::string_view("PEM")), std::nullopt);
}

// Windows tells by the certificate's thumbprint: the user's Root store, then the machine's; a
// certutil that does not start, or a text without a certificate, cannot tell.
TEST(LabCaTrust, WindowsAsksCertutilUserStoreThenMachine) {
  testing::TestCa ca;
  const std::string thumbprint = *certificate_thumbprint(ca.ca_pem());
  struct Case {
    std::string name;
    std::optional<FakeAnswer> user, machine;
    std::optional<bool> trusted;
  };
  const Case cases[] = {
      {"user store", FakeAnswer::ok(), std::nullopt, true},
      {"machine store", FakeAnswer::exit(1), FakeAnswer::ok(), true},
      {"neither", FakeAnswer::exit(1), FakeAnswer::exit(1), false},
      {"machine certutil does not start", FakeAnswer::exit(1), FakeAnswer::not_started(), false},
      {"no certutil", FakeAnswer::not_started(), std::nullopt, std::nullopt},
  };
  const TrustStore windows{TrustStore::Kind::kWindows, {}, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.on("certutil", {"-user", "-verifystore", "Root", thumbprint}, *c.user);
    if (c.machine) runner.on("certutil", {"-verifystore", "Root", thumbprint}, *c.machine);
    SetupHost host{runner, "tavrel", true};
    EXPECT_EQ(lab_ca_trusted(host, windows, ca.ca_pem()), c.trusted);
    EXPECT_EQ(runner.calls_to("certutil").size(), c.machine ? 2u : 1u);
  }
  FakeRunner runner;
  SetupHost host{runner, "tavrel", true};
  EXPECT_EQ(lab_ca_trusted(host, windows, "no certificate"), std::nullopt);
  EXPECT_EQ(runner.calls_to("certutil").size(), 0u);
}

// On Windows the person's own certutil adds the CA when the batch does not cover it; when the
// store still does not trust it, the warning says how certutil ended.
TEST(LabCaTrust, WindowsWarningNamesHowCertutilEnded) {
  testing::TestCa ca;
  const std::string thumbprint = *certificate_thumbprint(ca.ca_pem());
  struct Case {
    std::string name;
    FakeAnswer certutil;
    std::string reason;
  };
  const Case cases[] = {
      {"an exit code", FakeAnswer::exit(5), "certutil exited 0x00000005"},
      {"a negative exit code", FakeAnswer::exit(-2147024891), "certutil exited 0x80070005"},
      {"not started", FakeAnswer::not_started(), "certutil could not be started"},
      {"no exit code", FakeAnswer::killed(9), "certutil ended without an exit code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("lab-ca-windows");
    ASSERT_TRUE(save_pinned_ca(dir.path(), ca.ca_pem()));
    Facts facts;
    facts.ca_sha256 = normalize_fingerprint(ca_fingerprint(ca.ca_pem()));
    FakeRunner runner;
    runner.on("certutil", {"-user", "-verifystore", "Root", thumbprint}, FakeAnswer::exit(1));
    runner.on("certutil", {"-verifystore", "Root", thumbprint}, FakeAnswer::exit(1));
    runner.on_match("certutil", [](const testing::FakeCall& call) { return call.args.at(1) == "-addstore"; },
                    c.certutil);
    SetupHost host{runner, "tavrel", true};
    StepsWriter out, err;
    Output output(out, err, true);
    SetupRun run;
    trust_lab_ca(output, dir.path(), run, host, TrustStore{TrustStore::Kind::kWindows, {}, {}}, facts);
    ASSERT_EQ(output.warnings().size(), 1u);
    EXPECT_TRUE(output.warnings()[0].starts_with("the certificate was not installed (" + c.reason +
                                                 "; the Windows dialog was declined or did not appear): run "))
        << output.warnings()[0];
    EXPECT_EQ(run.steps.back()["key"], "ca_store.manual");
    EXPECT_EQ(run.commands.size(), 1u);
  }
}

// The root step runs while the approval dialog is up, long after the pin was checked: it installs
// only bytes with the checked digest, never reads the pin through a link, and never waits on a
// pipe put in its place. Run here as the batch runs it (through sudo when not root), and as the
// command handed to the person runs, which takes the same checked copy.
TEST(LabCaTrust, RootInstallsOnlyTheCheckedBytes) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string pin;  // what is at the pin's path when root runs: "same", "other", "link", "pipe", "none", "large"
    bool installed;
  };
  const Case cases[] = {{"unchanged", "same", true}, {"swapped", "other", false}, {"linked", "link", false},
                        {"a pipe", "pipe", false},   {"removed", "none", false},  {"oversized", "large", false}};
  for (const Case& c : cases) {
    for (const bool person : {false, true}) {
      SCOPED_TRACE(c.name + (person ? ", the person's command" : ", the batch's script"));
      TempDir dir("lab-ca");
      const std::filesystem::path pin = dir.file("config/ca.crt");
      dir.mkdir("config");
      dir.mkdir("store");
      dir.mkdir("admin");
      if (c.pin == "same") dir.write("config/ca.crt", pem);
      if (c.pin == "other") dir.write("config/ca.crt", pem + "\n");
      if (c.pin == "large") dir.write("config/ca.crt", pem + std::string(kMaxPinnedCaBytes, '\n'));
      if (c.pin == "link") std::filesystem::create_symlink(dir.write("elsewhere.crt", pem), pin);
      if (c.pin == "pipe") {
        ASSERT_EQ(::mkfifo(pin.c_str(), 0600), 0);
      }
      const TrustStore store{TrustStore::Kind::kCaCertificates, dir.file("store/tavrel-lab.crt"),
                             "touch " + shell_quote(dir.file("refreshed").string())};
      const auto script =
          person ? lab_ca_trust_command(store, pin, std::string_view(pem)) : lab_ca_admin_script(store, pin, pem);
      ASSERT_TRUE(script);
      EXPECT_EQ(script->find("cp "), std::string::npos) << *script;
      EnvBuilder builder;
      const Env env = builder.set("PATH", testing::source_dir() + "/testing/fake_programs:/usr/bin:/bin")
                          .set("FAKE_PKEXEC_DIR", dir.file("admin").string())
                          .build();
      const auto ran = testing::ProgramDriver(testing::require_program("dash")).run({"-c", *script}, env);
      EXPECT_EQ(ran.exit_code == 0, c.installed) << ran.err;
      EXPECT_EQ(dir.exists("store/tavrel-lab.crt"), c.installed);
      EXPECT_EQ(dir.exists("refreshed"), c.installed);
      if (c.installed) {
        EXPECT_EQ(dir.read("store/tavrel-lab.crt"), pem);
      }
    }
  }
}

// A refresh that fails leaves the system store as it found it, in the batch's script and in the
// command handed to the person: the anchor that was there comes back, none stays where there
// was none, so the next run, which compares the anchor, tries again.
TEST(LabCaTrust, AFailedRefreshPutsBackTheAnchorItFound) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("older\n")}) {
    for (const bool person : {false, true}) {
      SCOPED_TRACE(std::string(before ? "an older anchor" : "no anchor") + (person ? ", the person's command" : ", the batch's script"));
      TempDir dir("lab-ca");
      const std::filesystem::path pin = dir.write("config/ca.crt", pem);
      dir.mkdir("store");
      if (before) dir.write("store/tavrel-lab.crt", *before);
      const TrustStore store{TrustStore::Kind::kCaCertificates, dir.file("store/tavrel-lab.crt"), "false"};
      const auto script =
          person ? lab_ca_trust_command(store, pin, std::string_view(pem)) : lab_ca_admin_script(store, pin, pem);
      ASSERT_TRUE(script);
      EnvBuilder builder;
      const Env env = builder.set("PATH", testing::source_dir() + "/testing/fake_programs:/usr/bin:/bin")
                          .set("FAKE_PKEXEC_DIR", dir.mkdir("admin").string())
                          .build();
      const auto ran = testing::ProgramDriver(testing::require_program("dash")).run({"-c", *script}, env);
      EXPECT_NE(ran.exit_code, 0);
      EXPECT_NE(ran.err.find("false failed: the lab CA is not trusted"), std::string::npos) << ran.err;
      EXPECT_EQ(dir.exists("store/tavrel-lab.crt"), before.has_value());
      if (before) {
        EXPECT_EQ(dir.read("store/tavrel-lab.crt"), *before);
      }
    }
  }
}

// The name wait counts from the first attempt: a first attempt that ran into its own limits
// leaves that much less of the wait, and the attempts pause `poll` apart within it.
TEST(JoinLabNetwork, TheNameWaitCountsFromTheFirstAttempt) {
  struct Case {
    std::chrono::milliseconds first_took;
    int attempts_after;
  };
  const Case cases[] = {{std::chrono::milliseconds(0), 4}, {std::chrono::milliseconds(8000), 3},
                        {std::chrono::milliseconds(30000), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_took.count());
    testing::FakeClock clock;
    const auto first = clock.steady_now();
    clock.advance(c.first_took);
    int attempts = 0;
    const DnsWait wait{std::chrono::seconds(30), std::chrono::milliseconds(7500)};
    EXPECT_FALSE(attempt_again_since(clock, first, wait, [&] {
      ++attempts;
      return false;
    }));
    EXPECT_EQ(attempts, c.attempts_after);
  }
}

TEST(NetworkOverlap, FindsTheFirstLocalClaimOnTheLabsRanges) {
  auto net = [](std::string name, const std::string& cidr) {
    auto parsed = parse_ipv4_cidr(cidr);
    const auto& a = parsed->first;
    return Ipv4Network{std::move(name), (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) |
                                             (std::uint32_t(a[2]) << 8) | a[3],
                        std::uint8_t(parsed->second)};
  };
  struct Case {
    bool windows;
    std::vector<Ipv4Network> interfaces;
    std::vector<Ipv4Network> routes;
    std::vector<std::string> ranges;
    std::optional<std::string> message;
    std::string first_command;
  };
  const std::vector<Case> cases{
      {false, {net("eth1", "10.40.7.9/24")}, {}, {"10.40.0.0/16"},
       "the interface eth1 has 10.40.7.9/24, which overlaps the lab network 10.40.0.0/16: traffic to the lab stays local",
       "change that interface's subnet or turn it off"},
      {false, {net("wt0", "10.40.0.2/16"), net("lo", "127.0.0.1/8")}, {net("eth0", "0.0.0.0/0"), net("eth0", "10.0.0.0/8")},
       {"10.40.0.0/16"}, std::nullopt, ""},
      {false, {}, {net("tailscale0", "10.40.4.0/24")}, {"10.40.0.0/16"},
       "the route 10.40.4.0/24 on tailscale0 overlaps the lab network 10.40.0.0/16: traffic to the lab stays local",
       "sudo ip route del 10.40.4.0/24 dev tailscale0"},
      {false, {net("incusbr0", "10.40.1.1/24")}, {}, {"10.40.0.0/33", "10.40.0.0/16"}, std::nullopt,
       "incus network set incusbr0 ipv4.address 10.254.254.1/24"},
      {true, {net("lxdbr0", "10.40.1.1/24")}, {}, {"10.40.0.0/16"}, std::nullopt, "disable the adapter lxdbr0"},
      {false, {net("eth1", "10.40.7.9/24")}, {}, {"10.40.0.0", "10.40.0.0/x"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_command);
    auto conflict = find_network_overlap(c.windows, c.interfaces, c.routes, std::nullopt, "the lab network", c.ranges,
                                         "traffic to the lab stays local");
    EXPECT_EQ(conflict.has_value(), !c.first_command.empty());
    if (!conflict) continue;
    if (c.message) {
      EXPECT_EQ(conflict->message, *c.message);
    }
    EXPECT_EQ(conflict->commands.front(), c.first_command);
  }
}

TEST(MachineSteps, TextsOfTheSharedCommands) {
  EXPECT_EQ(winget_command_text("Git.Git"),
            "winget install --id Git.Git -e --source winget --disable-interactivity --accept-source-agreements "
            "--accept-package-agreements");
  EXPECT_EQ(join_root_commands({"a", "b"}).script,
            "if [ \"$(id -u)\" = 0 ]; then a && b; else sudo -n a && sudo -n b; fi >&2");
  EXPECT_TRUE(defender_folder_covered({"c:\\users\\x\\"}, "C:\\Users\\x\\src"));
  EXPECT_FALSE(defender_folder_covered({"C:\\Users\\x\\src"}, "C:\\Users\\x\\source"));
  EXPECT_EQ(admin_script_summary("# tavrel: the host-only network\r\nNew-VMSwitch"), "the host-only network");
  EXPECT_EQ(admin_script_summary("New-VMSwitch"), "New-VMSwitch");
}

// The one confirmation names every change the run is about to make: a git that setup installs
// first still gets its credential helper written afterwards.
TEST(MachineSteps, TheConfirmationNamesTheHelperOfAGitStillToInstall) {
  FakeRunner runner;
  runner.add_program("apt-get", "/usr/bin/apt-get");
  SetupHost host{runner, "/usr/local/bin/tavrel", false};
  TempDir config;
  Facts facts;
  facts.portal = "https://portal.lab.example";
  facts.netbird_management_url = "https://netbird.lab.example";
  facts.gitlab_host = "gitlab.lab.example";
  const auto lines = list_planned_changes(SetupSurvey{}, host, config.path(), facts, false);
  auto has = [&](std::string_view wanted) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(wanted); }) !=
           lines.end();
  };
  EXPECT_TRUE(has("install git: ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("configure git's credential helper for gitlab.lab.example")) << ::testing::PrintToString(lines);
  // Off Windows mise's installer is handed to the person, and the list says so.
  EXPECT_TRUE(has("hand you mise's installer to run yourself (developer tools): curl -fsSL "))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(has("install mise")) << ::testing::PrintToString(lines);
}

// On Windows each administrator fragment is named by its summary, not shown as its script.
TEST(MachineSteps, TheWindowsConfirmationNamesEachAdministratorFragmentBySummary) {
  FakeRunner runner;
  SetupHost host{runner, "C:\\tavrel\\tavrel.exe", true};
  TempDir config;
  Facts facts;
  facts.gitlab_host = "gitlab.lab.example";
  SetupSurvey survey;
  HypervState hyperv;
  hyperv.feature = true;
  hyperv.ready = true;
  hyperv.member = true;
  survey.vm_host = VmHostPlan{};
  survey.vm_host->hypervisor = hyperv;
  const auto fragments = hyperv_admin_commands(hyperv);
  ASSERT_FALSE(fragments.empty());
  const auto lines = list_planned_changes(survey, host, config.path(), facts, false);
  std::vector<std::string> admin;
  for (const auto& line : lines)
    if (line.starts_with("as administrator")) admin.push_back(line);
  ASSERT_EQ(admin.size(), fragments.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < admin.size(); ++i) {
    EXPECT_EQ(admin[i], "as administrator (Windows asks to confirm): " + admin_script_summary(fragments[i]));
    EXPECT_EQ(admin[i].find('\n'), std::string::npos) << admin[i];
  }
  const auto has_mise = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("install mise (developer tools): winget ");
  });
  EXPECT_NE(has_mise, lines.end()) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST(SharedRoutines, ReadTheirAnswers) {
  using nlohmann::json;
  EXPECT_TRUE(has_no_workspaces(json{{"workspaces", nullptr}}));
  EXPECT_TRUE(has_no_workspaces(json{{"workspaces", json::array()}}));
  EXPECT_TRUE(has_no_workspaces(json{{"workspaces", json::object()}}));
  EXPECT_TRUE(has_no_workspaces(json::array({1})));
  EXPECT_FALSE(has_no_workspaces(json{{"workspaces", {0}}}));

  for (const auto& [value, text] : std::vector<std::pair<json, std::string>>{
           {json(0), "0"}, {json(18446744073709551615ull), "18446744073709551615"}, {json(-1), "-"}, {json(3.0), "-"},
           {json::parse("1e3"), "-"}, {json::parse("18446744073709551616"), "-"}, {json("7"), "-"}, {json(nullptr), "-"}})
    EXPECT_EQ(count_text(value), text) << value.dump();

  FakeRunner runner;
  runner.on("git", {"-C", "/w", "merge-base", "--is-ancestor", "HEAD", "origin/main"}, FakeAnswer::exit(1));
  runner.on("git", {"-C", "/w", "rev-parse", "HEAD"}, FakeAnswer::ok());
  EXPECT_FALSE(run_git_in_folder(runner, "/w", {"merge-base", "--is-ancestor", "HEAD", "origin/main"}));
  auto head = run_git_in_folder(runner, "/w", {"rev-parse", "HEAD"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->stdout_text, "");
}

TEST(SharedRoutines, HooksGitLabClientKeepsWhatItIsGiven) {
  const std::set<std::string> people = {"ann", "bob"};
  auto client = new_hooks_gitlab_client(
      "https://git.lab.example/", {{"labs_group_tokens", R"({"north":"t-n","south":"","east":7})"}}, people, "tok",
      "ann");
  EXPECT_EQ(client.api_root, "https://git.lab.example//api/v4");
  EXPECT_EQ(client.labs_group_tokens, (std::map<std::string, std::string>{{"north", "t-n"}}));
  EXPECT_EQ(client.token, "tok");
  EXPECT_EQ(&client.people.get(), &people);
  EXPECT_EQ(client.only, "ann");
  EXPECT_TRUE(client.cached.empty());
  for (const auto& secret : std::vector<std::map<std::string, std::string>>{
           {}, {{"labs_group_tokens", "not json"}}, {{"labs_group_tokens", R"(["north"])"}}})
    EXPECT_TRUE(new_hooks_gitlab_client("https://g", secret, people, "t", std::nullopt).labs_group_tokens.empty());
}

// name: state est_seconds, for a compact comparison.
std::vector<std::string> plan_lines(const std::vector<nlohmann::json>& steps) {
  std::vector<std::string> lines;
  for (const auto& step : steps)
    lines.push_back(step["name"].get<std::string>() + ": " + step["state"].get<std::string>() + " " +
                    std::to_string(step["est_seconds"].get<std::uint64_t>()));
  return lines;
}

TEST(SetupPlanVm, HostRowsFromTheHypervisorReading) {
  HypervState fresh;
  HypervState enabled;
  enabled.feature = true;
  enabled.member = true;
  HypervState ready;
  ready.feature = ready.ready = ready.member = ready.token = true;
  ready.network.ready = true;
  struct Case {
    const char* name;
    HypervState state;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"nothing yet", fresh, {"hypervisor: needs_admin 600", "hyperv_group: needs_admin 10", "vm_network: done 0"}},
      {"enabled, not restarted", enabled,
       {"hypervisor: needs_reboot 600", "hyperv_group: needs_reboot 10", "vm_network: done 0"}},
      {"ready", ready, {"hypervisor: done 0", "hyperv_group: done 0", "vm_network: done 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmHostPlan plan;
    plan.hypervisor = c.state;
    auto rows = plan_lines(vm_status_items(plan));
    rows.resize(3);
    EXPECT_EQ(rows, c.rows);
  }
  // Hyper-V runs but the host-only network does not exist yet; an older hosts block is removed.
  VmHostPlan network;
  HypervState running = ready;
  running.network.ready = false;
  network.hypervisor = running;
  EXPECT_EQ(plan_lines(vm_status_items(network))[2], "vm_network: needs_admin 30");
  HypervState stale = ready;
  stale.network.old_hosts_block = true;
  network.hypervisor = stale;
  EXPECT_EQ(plan_lines(vm_status_items(network))[2], "vm_network: needs_admin 30");

  VmHostPlan linux_plan;
  LinuxHypervisorPart missing;
  missing.missing_programs = {"virsh"};
  missing.network.commands = {"sudo virsh net-start tavrel"};
  linux_plan.hypervisor = missing;
  linux_plan.missing_tools = {&managed_tools()[1]};
  ToolVersion old{1, 1, 0};
  linux_plan.outdated_tools = {{&managed_tools()[0], old}};
  EXPECT_EQ(plan_lines(vm_status_items(linux_plan)),
            (std::vector<std::string>{"hypervisor: needs_admin 300", "vm_network: needs_admin 30", "oras: todo 30",
                                      "cosign: todo 30"}));
  linux_plan.hypervisor = LinuxHypervisorPart{};
  linux_plan.missing_tools.clear();
  linux_plan.outdated_tools.clear();
  EXPECT_EQ(plan_lines(vm_status_items(linux_plan)),
            (std::vector<std::string>{"hypervisor: done 0", "vm_network: done 0", "oras: done 0", "cosign: done 0"}));
}

// The dev forward rule lives on the host-only network: a run that is about to make that network
// counts the rule as needed rather than waiting for a network it makes itself.
TEST(SetupPlanVm, TheHostOnlyNetworkThisRunMakes) {
  HypervState running;
  running.feature = running.ready = running.member = running.token = true;
  HypervState network_there = running;
  network_there.network.ready = true;
  HypervState before_restart = running;
  before_restart.ready = false;
  HypervState in_conflict = running;
  in_conflict.network.conflict = NetworkConflict{"the route 172.31.250.0/24 overlaps", {"ip route del 172.31.250.0/24"}};
  LinuxHypervisorPart to_make;
  to_make.network.commands = {"virsh -c qemu:///system net-start tavrel"};
  LinuxHypervisorPart made;
  made.network.ready = true;
  struct Case {
    std::string name;
    std::variant<HypervState, LinuxHypervisorPart> hypervisor;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"Hyper-V runs, no network yet", running, true},
      {"the network is there", network_there, false},
      {"Hyper-V starts only after a restart", before_restart, false},
      {"its range is taken", in_conflict, false},
      {"libvirt has the network to make", to_make, true},
      {"libvirt has it", made, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmHostPlan plan;
    if (const auto* hyperv = std::get_if<HypervState>(&c.hypervisor)) plan.hypervisor = *hyperv;
    else plan.hypervisor = std::get<LinuxHypervisorPart>(c.hypervisor);
    EXPECT_EQ(hostonly_network_pending(plan), c.pending);
  }
}

TEST(SetupPlanVm, DiskTheDefaultImageStillNeeds) {
  TempDir dir;
  const auto root = dir.path() / "devvm";
  auto disk = [&](EnvBuilder::Vars vars) {
    auto [step, needed] = plan_vm_image_disk(EnvBuilder(vars).build(), false);
    return plan_lines({step})[0] + " " + needed.dump();
  };
  const std::string root_text = root.string();
  const EnvBuilder::Vars vm_dir = {{"TAVREL_VM_DIR", root_text}};
  EXPECT_EQ(disk({{"HOME", ""}, {"XDG_CACHE_HOME", ""}}),
            R"(vm_image: todo 1600 {"bytes":40000000000,"source":"estimate"})");
  EXPECT_EQ(disk(vm_dir), R"(vm_image: todo 1600 {"bytes":40000000000,"source":"estimate"})");

  const auto manifest = testing::valid_manifest("ws2025-core", testing::kQcow2Sha, 50'000'000);
  dir.write("devvm/ws2025-core/manifest.json", manifest.dump());
  EXPECT_EQ(disk(vm_dir), R"(vm_image: todo 2 {"bytes":50000000,"source":"manifest"})");
  const auto image = image_disk_path(root, "ws2025-core", true, testing::kQcow2Sha);
  std::filesystem::resize_file(dir.write("devvm/ws2025-core/" + image.filename().string(), ""), 50'000'000);
  dir.write("devvm/ws2025-core/" + image.filename().string() + ".sha256", testing::kQcow2Sha + "\n");
  EXPECT_EQ(disk(vm_dir), R"(vm_image: done 0 {"bytes":0,"source":"pulled"})");

  // A newer image on its way wins: what is left of its layer.
  const auto newer = testing::valid_manifest("ws2025-core", std::string(64, 'b'));
  ASSERT_TRUE(write_pending_download(root, "ws2025-core", newer.dump(), 30'000'000'000, "tavrel vm pull"));
  const auto partial = partial_disk_path(image_disk_path(root, "ws2025-core", true, std::string(64, 'b')), true);
  std::filesystem::resize_file(dir.write("devvm/ws2025-core/" + partial.filename().string(), ""), 5'000'000'000);
  EXPECT_EQ(disk(vm_dir), R"(vm_image: todo 1000 {"bytes":25000000000,"source":"pending"})");
  std::filesystem::resize_file(partial, 31'000'000'000);
  EXPECT_EQ(disk(vm_dir), R"(vm_image: done 0 {"bytes":0,"source":"pending"})");
}

TEST(SetupPlanVm, TheVmHostsAdministratorWorkJoinsTheOneBatch) {
  VmHostPlan linux_plan;
  LinuxHypervisorPart part;
  part.missing_programs = {"virsh"};
  part.install = PackageInstall{"sudo -n apt-get install -y libvirt-clients", "apt-get install -y libvirt-clients"};
  part.network.commands = {"virsh -c qemu:///system net-start tavrel"};
  linux_plan.hypervisor = part;
  AdminBatch batch;
  plan_vm_items(linux_plan, batch);
  ASSERT_EQ(batch.items.size(), 2u);
  EXPECT_EQ(batch.items.at(AdminId::kHypervisor).script, part.install->script);
  EXPECT_EQ(batch.items.at(AdminId::kHostonlyNetwork).script,
            join_root_commands(part.network.commands).script);

  // Hyper-V's one script goes under the hypervisor while Hyper-V or its group is missing, else
  // under the network; nothing when nothing is left.
  HypervState fresh;
  HypervState ready;
  ready.feature = ready.ready = ready.member = ready.token = true;
  HypervState done = ready;
  done.network.ready = true;
  for (const auto& [state, id] : std::vector<std::pair<HypervState, std::optional<AdminId>>>{
           {fresh, AdminId::kHypervisor}, {ready, AdminId::kHostonlyNetwork}, {done, std::nullopt}}) {
    VmHostPlan plan;
    plan.hypervisor = state;
    AdminBatch windows;
    plan_vm_items(plan, windows);
    if (!id) {
      EXPECT_TRUE(windows.items.empty());
      continue;
    }
    ASSERT_EQ(windows.items.size(), 1u);
    EXPECT_EQ(windows.items.at(*id).script, hyperv_admin_script(state));
  }

  // Work the one script already does is still an item of its own, without a script: the group
  // and the network together on Windows, and packages no manager here can install on Linux.
  HypervState outsider = ready;
  outsider.member = outsider.token = false;
  VmHostPlan both;
  both.hypervisor = outsider;
  AdminBatch windows;
  plan_vm_items(both, windows);
  ASSERT_EQ(windows.items.size(), 2u);
  EXPECT_EQ(windows.items.at(AdminId::kHypervisor).script, hyperv_admin_script(outsider));
  EXPECT_EQ(windows.items.at(AdminId::kHostonlyNetwork).script, std::nullopt);
  part.install.reset();
  part.network.commands.clear();
  linux_plan.hypervisor = part;
  AdminBatch manual;
  plan_vm_items(linux_plan, manual);
  ASSERT_EQ(manual.items.size(), 1u);
  EXPECT_EQ(manual.items.at(AdminId::kHypervisor).script, std::nullopt);
}

}  // namespace
}  // namespace tavrel

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/setup/netbird_join.hpp"
#include "cli/src/services/netbird/netbird_commands.hpp"
#include "testing/fake_clock.hpp"

namespace tavrel {
namespace {

// The network join asks nothing of HTTP before its names stage.
class NoHttp final : public HttpClientFactory {
 public:
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
    return std::unexpected(ClientBuildError{});
  }
};

TEST(JoinLabNetwork, UnderJsonANetbirdThatIsNotConnectedIsLeftToThePerson) {
  using nlohmann::json;
  constexpr const char* kUrl = "https://nb.lab.example";
  auto status = [&](bool connected) {
    return json{{"daemonStatus", connected ? "Connected" : "Idle"}, {"management", {{"connected", connected}, {"url", kUrl}}}}
        .dump();
  };
  FakeRunner runner;
  runner.add_program("netbird", "/usr/bin/netbird");
  // Connected when the sign-in looks, gone when the connect stage looks again.
  runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(status(true)), 1);
  runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(status(false)));
  SetupHost host{runner, "tavrel", false};
  testing::FakeClock clock;
  testing::TempDir dir;
  StepsWriter o, e;
  Output out(o, e, true);
  const Env env;
  NoHttp http;
  SetupContext ctx{out, env, dir.path(), host, clock, http, {}};
  Facts facts;
  facts.netbird_management_url = kUrl;
  SetupRun run;
  SetupSurvey survey;
  survey.netbird = netbird::Problem{"Netbird is not connected"};
  auto joined = join_lab_network(ctx, run, facts, false, false, survey);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().code, 12);
  EXPECT_EQ(joined.error().message,
            "Netbird is not connected: run the command (it opens your browser), then run tavrel setup again");
  // The failure names the command as its next and holds it with the run's steps.
  EXPECT_EQ((*joined.error().data)["commands"], json({"netbird up --management-url https://nb.lab.example"}));
  EXPECT_EQ((*joined.error().data)["steps"], run.steps);
  EXPECT_EQ(joined.error().next, "netbird up --management-url https://nb.lab.example");
  EXPECT_EQ(run.steps.back()["key"], "netbird.manual");
  EXPECT_EQ(run.steps.back()["next"], "netbird up --management-url https://nb.lab.example");
  EXPECT_TRUE(runner.calls_to("netbird").size() == 2u);
}

// A sign-in that failed is left to the person: its step names the first command (none when the
// sign-in gave none), and the failure holds its commands, code and the run's steps, with the same next.
TEST(JoinLabNetwork, AFailedSignInIsLeftToThePersonWithItsCommands) {
  using nlohmann::json;
  struct Case {
    std::vector<std::string> commands;
    json step_next;
  };
  const std::vector<Case> cases = {
      {{"netbird up --management-url https://nb.lab.example", "tavrel setup"},
       "netbird up --management-url https://nb.lab.example"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    StepsWriter o, e;
    Output out(o, e, true);
    SetupRun run;
    const CommandError error = hand_off_netbird_login(out, run, "the Netbird login failed", c.commands, 10);
    EXPECT_EQ(error.code, 10);
    EXPECT_EQ(error.message, "the Netbird login failed");
    EXPECT_EQ(error.next ? json(*error.next) : json(nullptr), c.step_next);
    EXPECT_EQ((*error.data)["commands"], json(c.commands));
    EXPECT_EQ((*error.data)["steps"], run.steps);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.steps.back()["key"], "netbird_login.manual");
    EXPECT_EQ(run.steps.back().value("next", json(nullptr)), c.step_next);
  }
}

// Setup's anchoring: the update is asked only when the receipt does not already verify under the
// pinned key, and a receipt it wrote or changed is announced once.
TEST(SetupAnchoring, AsksTheUpdateOnlyWhenTheReceiptDoesNotVerify) {
  struct Case {
    std::string name;
    bool from = true;
    bool pinned = false;
    bool receipt = false;      // a verifying receipt is already in place
    bool update_writes = true;  // the update writes a (new) receipt
    std::optional<std::string> update_fails;
    bool asked = true;
    std::string line;  // what reaches the output, "" for nothing
  };
  const std::string anchored = R"("key":"update.anchored")";
  const std::string unpublished = "the installed bytes are not the published signed release: nothing anchored";
  const std::vector<Case> cases = {
      {"no get address", false, false, false, true, std::nullopt, false, ""},
      {"no pinned key", true, false, false, true, std::nullopt, true, anchored},
      {"no pinned key, the receipt already there", true, false, true, false, std::nullopt, true, ""},
      {"pinned key and a verifying receipt", true, true, true, true, std::nullopt, false, ""},
      {"pinned key, no receipt", true, true, false, true, std::nullopt, true, anchored},
      {"an unpublished build", true, true, false, false, unpublished, true,
       unpublished + "; tavrel update may ask for --bootstrap-reason"},
      {"no self-update in this build", true, false, false, false, "tavrel update is not part of this build: nothing anchored",
       true, "tavrel update is not part of this build: nothing anchored; tavrel update may ask for --bootstrap-reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::TestKey key;
    testing::ManifestFields fields;
    const auto exe = dir.write("bin/tavrel", "the signed build");
    fields.assets = {{std::string(platform_asset()), sha256_hex("the signed build")}};
    const auto files = testing::sign_release(key, fields);
    const std::string receipt = testing::receipt_text(files, files, fields, "anchored_existing");
    if (c.pinned) dir.write("config/cosign.pub", key.public_pem());
    if (c.receipt) dir.write("bin/tavrel.promotion.json", receipt);
    FakeRunner runner;
    SetupHost host{runner, exe, false};
    Facts facts;
    if (c.from) facts.from = "https://get.lab.test";
    std::optional<UpdateArgs> asked;
    UpdateEntry update = [&](const UpdateArgs& args, Output& quiet) -> std::expected<void, CommandError> {
      asked = args;
      quiet.emit_step("the update's own line");
      if (c.update_fails) return fail(exit_code::kPathUnreachable, *c.update_fails);
      if (c.update_writes) dir.write("bin/tavrel.promotion.json", receipt);
      return {};
    };
    StepsWriter out, err;
    Output output(out, err, true);
    anchor_installed_program(output, host, facts, dir.path() / "config", update);
    EXPECT_EQ(asked.has_value(), c.asked);
    if (asked) {
      EXPECT_EQ(asked->bin, exe);
      EXPECT_EQ(asked->from, "https://get.lab.test");
      EXPECT_TRUE(asked->anchor_only);
      EXPECT_FALSE(asked->check || asked->force || asked->bootstrap_reason || asked->adopt_with_app);
    }
    if (c.line.empty()) {
      EXPECT_EQ(out.text + err.text, "");
    } else {
      EXPECT_NE(out.text.find(c.line), std::string::npos) << out.text;
      EXPECT_EQ(out.text.find("the update's own line"), std::string::npos);
    }
  }
}

// Installing Netbird: off Windows the install pipeline is the person's to run (it is not run
// here, in either output); on Windows winget runs, and what counts is whether netbird is found
// afterwards, whatever the installer said.
TEST(NetbirdInstall, HandsOffOrInstallsAndTrustsWhatIsFoundAfterwards) {
  using nlohmann::json;
  struct Case {
    const char* name;
    bool windows;
    bool json_output;
    std::optional<int> winget_exit;  // none: winget is not expected to run
    bool found_afterwards;
    std::string step_key;
    std::string message;  // the failure's; empty for success
    json commands;
    bool warned;
  };
  const std::string pipeline = netbird_install_command(false);
  const std::string winget = netbird_install_command(true);
  const Case cases[] = {
      {"Linux, human output", false, false, std::nullopt, false, "netbird.manual",
       "Netbird is not installed: run the command in a terminal (it asks for sudo), then run tavrel setup again",
       {pipeline}, false},
      {"Linux, JSON output", false, true, std::nullopt, false, "netbird.manual",
       "Netbird is not installed: run the command in a terminal (it asks for sudo), then run tavrel setup again",
       {pipeline}, false},
      {"Windows, installer failed but netbird is there", true, true, 1, true, "netbird_install.done", "",
       nullptr, true},
      {"Windows, installed", true, false, 0, true, "netbird_install.done", "", nullptr, false},
      {"Windows, installer failed", true, false, 1, false, "netbird.manual",
       "installing Netbird failed: run the command yourself, then run tavrel setup again", {winget}, false},
      {"Windows, installed but not findable", true, false, 0, false, "netbird.manual",
       "Netbird is installed: open a new terminal (so it is on PATH), then run tavrel setup again", json::array(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    if (c.winget_exit) runner.on_any("winget", FakeAnswer::exit(*c.winget_exit));
    if (c.found_afterwards) runner.add_program("netbird", "C:\\Program Files\\NetBird\\netbird.exe");
    SetupHost host{runner, "tavrel", c.windows};
    StepsWriter o, e;
    Output out(o, e, c.json_output);
    SetupRun run;
    const auto installed = install_netbird(out, run, host);
    EXPECT_EQ(runner.calls_to("winget").size(), c.winget_exit ? 1u : 0u);
    EXPECT_TRUE(runner.calls_to("sh").empty());
    ASSERT_FALSE(run.steps.empty());
    EXPECT_EQ(run.steps.back()["key"], c.step_key);
    EXPECT_EQ((o.text + e.text).find("the Netbird installer reported an error, but netbird is installed; continuing") !=
                  std::string::npos,
              c.warned);
    if (c.message.empty()) {
      EXPECT_TRUE(installed);
      ASSERT_TRUE(run.admin);
      EXPECT_EQ(run.admin->items.at(AdminId::kNetbird).done, std::optional<bool>(true));
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code, 12);
    EXPECT_EQ(installed.error().message, c.message);
    EXPECT_EQ((*installed.error().data)["commands"], c.commands);
    EXPECT_EQ((*installed.error().data)["steps"], json(run.steps));
  }
}

// Claiming Netbird's profile: only on Linux, with --yes, at a terminal and with a sudo that asks
// for no password; every other case, and a claim that fails, hands the command to the person.
TEST(NetbirdClaim, ClaimsWithPasswordlessSudoElseHandsOff) {
  using nlohmann::json;
  struct Case {
    const char* name;
    bool windows;
    bool yes;
    bool json_output;
    bool sudo_needs_no_password;
    bool claim_succeeds;
    bool claimed;
    bool warned;
  };
  const Case cases[] = {
      {"Linux, --yes, passwordless sudo", false, true, false, true, true, true, false},
      {"the claim fails", false, true, false, true, false, false, true},
      {"sudo asks for a password", false, true, false, false, true, false, false},
      {"without --yes", false, false, false, true, true, false, false},
      {"JSON output", false, true, true, true, true, false, false},
      {"Windows", true, true, false, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.add_program("sudo", "/usr/bin/sudo");
    runner.on("sudo", {"-n", "true"}, FakeAnswer::exit(c.sudo_needs_no_password ? 0 : 1));
    runner.on("sudo", {"-n", "netbird", "profile", "claim", "default"}, FakeAnswer::exit(c.claim_succeeds ? 0 : 1));
    SetupHost host{runner, "tavrel", c.windows};
    StepsWriter o, e;
    Output out(o, e, c.json_output);
    SetupRun run;
    const auto claimed = claim_netbird_profile(out, run, host, c.yes);
    EXPECT_EQ(claimed.has_value(), c.claimed);
    EXPECT_EQ(e.text.find("sudo netbird profile claim default failed") != std::string::npos, c.warned);
    ASSERT_FALSE(run.steps.empty());
    if (c.claimed) {
      EXPECT_EQ(run.steps.back()["key"], "netbird_claim.done");
      continue;
    }
    EXPECT_EQ(run.steps.back()["key"], "netbird_claim.manual");
    const std::string command = c.windows ? "netbird profile claim default" : "sudo netbird profile claim default";
    EXPECT_EQ(claimed.error().code, 12);
    EXPECT_EQ(claimed.error().next, command);
    EXPECT_EQ((*claimed.error().data)["commands"], json({command, "tavrel setup"}));
    EXPECT_NE(claimed.error().message.find("Netbird refuses to change its profile: it has no owner on record"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel
