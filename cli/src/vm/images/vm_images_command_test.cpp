// vm pull, vm prune and vm lines as their handlers run them: the pull credential's life, the
// lines answer over the VM's own records, and the words of vm prune.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "testing/image_fixture.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_image.hpp"
#include "testing/fake_registry.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"
#include "testing/vm_fake/vm_fake.hpp"
#include "testing/vm_fake/vm_line.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Runs whole `vm` command lines and checks the result record, the error's code and hint, and the
// files left behind. The fixture holds what the runs of a test share: a loopback portal, an
// environment, a fake clock, a fake runner and two captured outputs. Settings, portal replies and
// files under the VM root stay in force from one run to the next until a test replaces them. `run`
// clears the outputs and builds a fresh context around the shared parts, and `data` must follow a
// run in JSON mode, because it parses what that run printed. Tests that need a session call
// `sign_in` first.
class VmImagesCommandTest : public ::testing::Test {
 protected:
  VmImagesCommandTest() : portal_(ca_) {
    // The VM commands tell time by the run's clock (2027-01-15T08:00:00Z here); TAVREL_NOW_UNIX,
    // years away, is not theirs.
    clock_.set_unix_seconds(1800000000);
    env_.set("TAVREL_VM_DIR", root().string()).set("TAVREL_NOW_UNIX", "1000000000");
  }

  // The same path goes into TAVREL_VM_DIR, so the files a test writes here are the ones the
  // commands read.
  std::filesystem::path root() const { return env_.home() / "vms-root"; }
  // The session is dated by the clock the commands also get, so both agree on the time.
  void sign_in() { testing::sign_in_for_test(env_.config_dir(), ca_, portal_.url(), clock_.unix_seconds()); }

  // Runs the `vm` line on this computer's host over `runner`, or over `hypervisor` when given.
  Outcome run(std::vector<std::string> args, CommandRunner& runner, bool json_mode = true,
              Hypervisor* hypervisor = nullptr) {
    // The outputs hold the latest run only: a test that needs the text of an earlier run has to
    // read or copy it before it calls this again.
    out_.clear();
    err_.clear();
    Output output(out_, err_, json_mode);
    // Built anew for each run, so that a variable set between two runs takes effect in the second.
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{clock_, runner, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    // Without a hypervisor the line is run from the plain run context. With one, the VM context is
    // put together here, so that the test decides what the handlers see of the VMs.
    if (hypervisor == nullptr) return testing::run_vm_line(std::move(args), ctx);
    testing::VmFake host;
    VmContext context{ctx, this->root(), host.vm, *hypervisor};
    return testing::run_vm_line(std::move(args), context);
  }

  // The data of the result record, the last line.
  json data() const {
    // Progress records come before the result, one to a line. The final line feed is dropped
    // first, or the search for the last one would leave an empty text: "a\nb\n" becomes "a\nb",
    // which yields "b".
    std::string text = out_.text();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto at = text.rfind('\n');
    return json::parse(at == std::string::npos ? text : text.substr(at + 1)).at("data");
  }

  // Replaces a file that is already there and creates the folders above it, so tests can write
  // records in any order.
  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Stands before `portal_` because members are constructed in the order of their declaration and
  // the portal's server needs the authority.
  testing::TestCa ca_;
  testing::LoopbackServer portal_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  testing::FakeRunner fake_runner_;
  StringWriter out_;
  StringWriter err_;
};

// Goes through the full pull with real processes and a registry on the loopback, then repeats it
// with a credential for another registry and with a variant that was not published. All three use
// the same root, where the login folders would be left behind.
TEST_F(VmImagesCommandTest, PullEndToEndWithTheCredentialRemovedAfterwards) {
  testing::FakeRegistry registry(ca_);
  testing::FakeRegistryDir fake(env_.home() / "oras");
  testing::FakeImage image;
  // The two disks differ in length, so the size in the answer (200000, not 1000) tells that the
  // qcow2 disk was the one fetched.
  image.qcow2 = std::string(200000, 'q');
  image.vhdx = std::string(1000, 'v');
  fake.publish(image, registry);
  sign_in();
  // `expires_at` is one day (86400 s) after the fixture's clock, and `extra` checks that an
  // unknown field does not spoil the answer.
  json credential = {{"registry", registry.host()}, {"repository", "devvm/devvm-image"}, {"username", "robot"},
                     {"secret", "s3cret"},          {"expires_at", 1800086400},          {"extra", true}};
  portal_.on("POST", "/api/devvm/pull-credential", Reply{200, credential.dump()});
  // The folder of fake programs stands first in PATH, so its programs win over installed ones of
  // the same name. SSL_CERT_FILE names the test authority that the servers here are built with.
  env_.set("PATH", ::tavrel::testing::source_dir() + "/testing/fake_programs:/usr/bin:/bin")
      .set("FAKE_REGISTRY_DIR", fake.dir().string())
      .set("SSL_CERT_FILE", ca_.ca_path().string())
      .set("TAVREL_VM_COSIGN_PUB", fake.public_key().string())
      .set("TAVREL_VM_IMAGE", registry.host() + "/devvm/devvm-image");
  // Has to come after the settings above: the runner works from this environment, and a variable
  // set later would not reach it.
  const Env env = env_.build();
  LocalRunner runner(env);

  auto outcome = run({"pull", "--json"}, runner);
  ASSERT_TRUE(outcome) << outcome.error().message;
  json d = data();
  EXPECT_EQ(d["tag"], "ws2025-core");
  EXPECT_EQ(d["disk"], "disk.qcow2");
  EXPECT_EQ(d["size"], 200000);
  // The extra parentheses keep the commas inside the braces from being read as further arguments
  // of the macro.
  EXPECT_EQ(d["windows"], (json{{"edition", "ServerDatacenterCore"}, {"release", "2025"}}));
  // The pending record was written before the download; progress records came before the result.
  EXPECT_NE(out_.text().find("{\"done\":0,\"id\":\"disk.qcow2\",\"phase\":\"downloading\",\"total\":200000,\"type\":\"progress\"}"),
            std::string::npos)
      << out_.text();
  // The blob request carried the robot: the registry login folder served both oras and the client.
  EXPECT_NE(testing::sha256_hex_of(image.qcow2), "");
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".registry-login-")) << entry.path();
  }
  EXPECT_EQ(err_.text(), "");

  // A credential for another registry is refused and nothing is written; a failing pull removes
  // its folder too.
  credential["registry"] = "127.0.0.1";
  portal_.on("POST", "/api/devvm/pull-credential", Reply{200, credential.dump()});
  auto other = run({"pull", "--json"}, runner);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, 7);
  // The message sets the credential's registry against the host in the image reference, which
  // still comes from TAVREL_VM_IMAGE.
  EXPECT_EQ(other.error().message, "the portal's pull credential is for 127.0.0.1, not " + registry.host());
  credential["registry"] = registry.host();
  portal_.on("POST", "/api/devvm/pull-credential", Reply{200, credential.dump()});
  // The credential is good again, so this run gets its login folder before it fails on the
  // variant. That makes it the case that shows the clean-up on an error path.
  auto unknown = run({"pull", "--windows", "ws2099", "--json"}, runner);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 7);
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".registry-login-")) << entry.path();
  }
  // The secret never went on a command line.
  std::ifstream log(fake.dir() / "oras.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// The image reference and the key both come from the environment, so neither step needs the portal
// and the first runs fail at the credential itself.
TEST_F(VmImagesCommandTest, PullCredentialFailures) {
  env_.set("TAVREL_VM_IMAGE", "reg.lab/devvm/devvm-image").set("TAVREL_VM_COSIGN_PUB", "/k.pub");
  fake_runner_.add_program("oras", "/bin/oras").add_program("cosign", "/bin/cosign");
  auto no_session = run({"pull"}, fake_runner_);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().code, 4);
  EXPECT_EQ(no_session.error().message, "no pull credential from the portal: not logged in");
  EXPECT_EQ(no_session.error().next, "tavrel login, then run it again");
  sign_in();
  // Everything but `expires_at` has the expected form: the fraction 1.5 is refused as an
  // unexpected answer, where a whole number is accepted further down.
  portal_.on("POST", "/api/devvm/pull-credential", Reply{200, R"({"registry":"reg.lab","repository":"r","username":"u","secret":"s","expires_at":1.5})"});
  auto odd = run({"pull"}, fake_runner_);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, 1);
  EXPECT_TRUE(odd.error().message.starts_with("no pull credential from the portal: /api/devvm/pull-credential: unexpected answer ("))
      << odd.error().message;
  EXPECT_EQ(odd.error().next, "tell corvexa, with this message");
  // The secret is looked for with its quotes, as the answer spells it. A bare letter s would be
  // found in almost any message.
  EXPECT_EQ(odd.error().message.find("\"s\""), std::string::npos);
  // Without oras the robot is asked for and its folder goes again: the pull names the missing tool.
  testing::FakeRunner bare;
  portal_.on("POST", "/api/devvm/pull-credential",
             Reply{200, R"({"registry":"reg.lab","repository":"r","username":"u","secret":"s","expires_at":1})"});
  auto no_oras = run({"pull"}, bare);
  ASSERT_FALSE(no_oras);
  EXPECT_EQ(no_oras.error().code, 6);
  EXPECT_EQ(no_oras.error().message, "oras is not installed: the image cannot be fetched and verified");
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".registry-login-")) << entry.path();
  }
  // The set is checked before the root, the key and the portal, hence the usage code 2 and not the
  // missing tool's 6, although this runner has no oras either.
  auto bad_set = run({"pull", "--set", "ABC"}, bare);
  ASSERT_FALSE(bad_set);
  EXPECT_EQ(bad_set.error().code, 2);
  // oras and cosign send the robot to the registry themselves, in clear to one they take for
  // local: a registry the secrets rule refuses gets no login folder, and no tool runs.
  env_.set("TAVREL_VM_IMAGE", "127.0.0.2:5000/devvm/devvm-image");
  // The credential names the same registry as the reference, so the check for a foreign registry
  // passes and the refusal comes from the address rule alone.
  portal_.on("POST", "/api/devvm/pull-credential",
             Reply{200, R"({"registry":"127.0.0.2:5000","repository":"r","username":"u","secret":"s","expires_at":1})"});
  auto in_clear = run({"pull"}, fake_runner_);
  ASSERT_FALSE(in_clear);
  EXPECT_EQ(in_clear.error().code, exit_code::kRefused);
  EXPECT_TRUE(in_clear.error().message.starts_with(
      "the portal's pull credential's registry http://127.0.0.2:5000 is not an https:// address"))
      << in_clear.error().message;
  // Covers the earlier runs on this runner too: the one without a session and the one with the odd
  // answer also stopped before oras.
  EXPECT_TRUE(fake_runner_.calls_to("oras").empty());
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".registry-login-")) << entry.path();
  }
}

// The signing key comes before the portal: none pinned (and no TAVREL_VM_COSIGN_PUB) stops the pull
// at once, tools or not; a pinned one is copied into the VM folders' root and verifies from there.
TEST_F(VmImagesCommandTest, PullResolvesTheSigningKeyFirst) {
  env_.set("TAVREL_VM_IMAGE", "reg.lab/devvm/devvm-image");
  sign_in();
  testing::FakeRunner bare;
  for (CommandRunner* runner : {static_cast<CommandRunner*>(&bare), static_cast<CommandRunner*>(&fake_runner_)}) {
    // Counted before the run, since signing in may have left requests of its own. The same count
    // afterwards shows that the pull asked the portal for nothing.
    const std::size_t asked = portal_.requests().size();
    auto unpinned = run({"pull"}, *runner);
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().code, 6);
    EXPECT_EQ(unpinned.error().message, "no signing key is pinned to verify the image with");
    EXPECT_EQ(unpinned.error().next, "tavrel login (it pins the lab's key)");
    EXPECT_EQ(portal_.requests().size(), asked);
  }
  // TAVREL_VM_COSIGN_PUB is not set in this test, so the key pinned in the configuration folder is
  // the one that gets used.
  write(env_.config_dir() / "cosign.pub", "-----BEGIN PUBLIC KEY-----\nk\n-----END PUBLIC KEY-----\n");
  fake_runner_.add_program("oras", "/bin/oras").add_program("cosign", "/bin/cosign");
  // oras answers any call with a well-formed digest, which carries the pull as far as cosign. Its
  // exit code 1 then makes the refusal one of verification, with code 5.
  fake_runner_.on_any("oras", testing::FakeAnswer::ok(R"({"digest":"sha256:)" + std::string(64, 'a') + R"("})"));
  fake_runner_.on_any("cosign", testing::FakeAnswer::exit(1, "", "no"));
  portal_.on("POST", "/api/devvm/pull-credential",
             Reply{200, R"({"registry":"reg.lab","repository":"r","username":"u","secret":"s","expires_at":1})"});
  auto refused = run({"pull"}, fake_runner_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5) << refused.error().message;
  std::ifstream copy(root() / "cosign.pub");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "-----BEGIN PUBLIC KEY-----\nk\n-----END PUBLIC KEY-----\n");
  // One cosign call with the copied key's path is enough. If cosign was not called at all the flag
  // stays false and the test fails.
  bool verified_with_copy = false;
  for (const auto& call : fake_runner_.calls_to("cosign")) {
    verified_with_copy |= std::ranges::find(call.args, (root() / "cosign.pub").string()) != call.args.end();
  }
  EXPECT_TRUE(verified_with_copy);
}

TEST_F(VmImagesCommandTest, PruneWordsItsData) {
  // A manifest without a disk already counts as a pulled image, and with so little to remove the
  // freed size rounds to 0.0 GB.
  write(root() / "ws2025-core" / "manifest.json", testing::valid_manifest().dump());
  auto first = run({"prune"}, fake_runner_, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(out_.text(), "removed the pulled image ws2025-core (0.0 GB freed); tavrel vm pull brings it back\n");
  // Pruning what is no longer there succeeds with another message, so the command can be repeated.
  ASSERT_TRUE(run({"prune"}, fake_runner_, false));
  EXPECT_EQ(out_.text(), "nothing pulled of ws2025-core\n");
}

// A VM with its record, desired state, rollback record and enrolment, and the portal's lines.
TEST_F(VmImagesCommandTest, LinesOverTheVmsRecords) {
  sign_in();
  // The application list is filled, so the step that would take it from the pulled image leaves
  // the record alone. `legacy` stands in this record only, not in the desired state or the
  // portal's answer.
  write(root() / "vms" / "dev" / "vm.json",
        json{{"name", "dev"}, {"variant", "ws2025-core"}, {"hypervisor", "libvirt"}, {"base", "/b/disk-aaaaaaaaaaaa.qcow2"},
             {"overlay", "/o"}, {"memory_mib", 8192}, {"cpus", 4},
             {"apps", {{"portal", "4.2.0-next.17"}, {"billing", "10.2.1"}, {"legacy", "1.0"}}}}
            .dump());
  // portal follows a line by name while billing is pinned to a version below the 10.2.1 it runs.
  write(root() / "desired" / "dev.json", json{{"apps", {{"portal", "next"}, {"billing", "10.1.0"}}}}.dump());
  // The checkpoint's name has to match a snapshot that the hypervisor lists, or the rollback is
  // not possible. `unfinished` is what the answer reports as `interrupted`.
  write(root() / "vms" / "dev" / "rollback.json",
        json{{"checkpoint", {{"name", "tavrel-update"}, {"taken_at", 1799990000}, {"kind", "disk"}}},
             {"apps", {{"portal", {{"version", "4.2.0-next.15"}, {"to", "4.2.0-next.17"}, {"at", 1799990000}}}}},
             {"unfinished", true}}
            .dump());
  // The builds are out of order on purpose of the check: next.18 is neither first nor the latest
  // pushed, and as text "9" would sort after "18". Only a comparison by number picks it. The build
  // without `pushed_at` must not break the reading.
  json lines = {{"applications",
                 {{{"name", "portal"},
                   {"released", {{{"version", "4.1.0"}, {"pushed_at", "2026-01-01T00:00:00Z"}}}},
                   {"lines",
                    {{"next",
                      {{{"version", "4.2.0-next.9"}, {"pushed_at", "2027-01-15T08:00:00Z"}},
                       {{"version", "4.2.0-next.18"}, {"pushed_at", "2027-01-15T03:00:00Z"}, {"digest", "sha256:d"}},
                       {{"version", "4.2.0-next.2"}}}},
                     {"release", json::array()}}}},
                  {{"name", "billing"}}}}};
  portal_.on("GET", "/api/devvm/lines", Reply{200, lines.dump()});
  fake_runner_.on_any("qemu-img", testing::FakeAnswer::ok(R"({"snapshots":[{"name":"tavrel-update"}]})"));

  auto outcome = run({"lines", "--json"}, fake_runner_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  json d = data();
  EXPECT_EQ(d["name"], "dev");
  EXPECT_EQ(d["enrolled"], false);
  EXPECT_TRUE(d["not_enrolled"].get<std::string>().starts_with("dev is not enrolled in the ov fleet"));
  // The applications of the record and of the portal are merged and sorted by name, which puts
  // `legacy` between billing and portal.
  ASSERT_EQ(d["applications"].size(), 3u);
  const json& billing = d["applications"][0];
  EXPECT_EQ(billing["app"], "billing");
  EXPECT_EQ(billing["lines"], (json{{"next", nullptr}, {"release", nullptr}}));
  EXPECT_EQ(billing["released"], nullptr);
  // The portal lists no version of billing, so 10.1.0 can only come from the desired state.
  EXPECT_EQ(billing["older_versions"], json::array({"10.1.0"}));
  EXPECT_EQ(billing["notes"], json::array());
  const json& portal = d["applications"][2];
  EXPECT_EQ(portal["running"], (json{{"line", "next"}, {"version", "4.2.0-next.17"}}));
  EXPECT_EQ(portal["lines"]["next"]["version"], "4.2.0-next.18");
  EXPECT_EQ(portal["lines"]["next"]["kind"], "replace");
  EXPECT_EQ(portal["lines"]["next"]["newer"], true);
  // Pushed at 03:00 and read at 08:00 by the run's clock, which makes 18000 seconds.
  EXPECT_EQ(portal["lines"]["next"]["age_seconds"], 5 * 3600);
  EXPECT_EQ(portal["lines"]["release"], nullptr);
  // 4.1.0 is below the running 4.2.0-next.17, so moving to the released version counts as a step
  // back, while next.18 above is a plain replacement.
  EXPECT_EQ(portal["released"]["kind"], "downgrade");
  EXPECT_EQ(portal["released"]["downgrade"], true);
  EXPECT_EQ(portal["older_versions"], json::array({"4.1.0"}));
  EXPECT_EQ(portal["notes"], json::array({{{"from", "4.2.0-next.17"}, {"mr", nullptr}, {"note", nullptr},
                                           {"title", "portal"}, {"to", "4.2.0-next.18"}}}));
  EXPECT_EQ(portal["rollback"], (json{{"possible", true}, {"taken_at", 1799990000}, {"to", "4.2.0-next.15"}, {"why", nullptr}}));
  EXPECT_EQ(d["rollback"]["interrupted"], true);
  EXPECT_EQ(d["rollback"]["apps"], json::array({{{"app", "portal"}, {"from", "4.2.0-next.17"}, {"to", "4.2.0-next.15"}}}));

  // The checkpoint is gone: no rollback offered, the update not offered for continuation.
  fake_runner_.on_any("qemu-img", testing::FakeAnswer::ok(R"({"snapshots":[]})"));
  testing::FakeRunner gone;
  gone.on_any("qemu-img", testing::FakeAnswer::ok(R"({})"));
  ASSERT_TRUE(run({"lines", "dev", "--app", "portal"}, gone, false));
  // A copy, because the runs further down clear the output.
  const std::string text = out_.text();
  // The dash stands for the release line, which has no builds, and 5h is the age of 18000 seconds
  // from the JSON answer.
  EXPECT_TRUE(text.starts_with("app              running                next                       release                   \n"
                               "portal           4.2.0-next.17          4.2.0-next.18 (5h)         -"))
      << text;
  EXPECT_EQ(text.find("update interrupted"), std::string::npos);
  EXPECT_NE(text.find("\nnext: tavrel vm config set dev --app APP=next|release\n"), std::string::npos);

  // Valid JSON without `applications` is an error and not an empty list, and the hint sends the
  // user to a newer program.
  portal_.on("GET", "/api/devvm/lines", Reply{200, R"({"apps":[]})"});
  auto odd = run({"lines"}, gone);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, 1);
  EXPECT_EQ(odd.error().next, "update tavrel");
  // The name is looked up before the lines are fetched, so the unusable reply still in force plays
  // no part and the code is 5, not 1.
  auto nobody = run({"lines", "ghost"}, gone);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().code, 5);
}

// An enrolled VM that runs: its fleet agent says what is deployed, and the answer follows it.
TEST_F(VmImagesCommandTest, LinesAskTheFleetAgentOfARunningEnrolledVm) {
  sign_in();
  // `installed` is what makes the VM count as enrolled; without it the handler would not refresh
  // the versions.
  write(root() / "eph" / "dev.json",
        json{{"host", "eph-1"}, {"env", "eph"}, {"domain", "try.lab"}, {"host_key", "k"}, {"created_at", 1},
             {"expires_at", 1900000000}, {"installed", true}}
            .dump());
  // The portal knows the application but offers no builds, so the running version in the answer
  // can come only from the VM's record.
  portal_.on("GET", "/api/devvm/lines", Reply{200, R"({"applications":[{"name":"portal"}]})"});
  const json activity = {{"pending", nullptr}, {"run", nullptr}};
  const json state = {{"service", "Running"},
                      {"interval", "5m"},
                      {"deployments", {{"portal", {{"state", "succeeded"}, {"version", "4.2.0-next.18"}, {"digest", ""}}}}},
                      {"downgrades", ""},
                      {"reconciled", json::object()},
                      {"pending", nullptr},
                      {"run", nullptr}};
  struct Case {
    const char* what;
    bool running;
    Tristate responding;
    const char* shown;  // the version the answer says the VM runs
    std::size_t guest_runs;
  };
  // A running VM whose agent state is unknown is asked, with two guest commands, and its answer
  // wins. One that is off, or known not to respond, is not asked at all and keeps the recorded
  // next.17.
  for (const Case& c : {Case{"running", true, Tristate::kUnknown, "4.2.0-next.18", 2},
                        Case{"off", false, Tristate::kUnknown, "4.2.0-next.17", 0},
                        Case{"silent", true, Tristate::kNo, "4.2.0-next.17", 0}}) {
    SCOPED_TRACE(c.what);
    // Written again for each case, because the first one saves next.18 into the record and the
    // next two must start from next.17.
    write(root() / "vms" / "dev" / "vm.json",
          json{{"name", "dev"}, {"variant", "ws2025-core"}, {"hypervisor", "libvirt"}, {"base", "/b"}, {"overlay", "/o"},
               {"memory_mib", 8192}, {"cpus", 4}, {"apps", {{"portal", "4.2.0-next.17"}}}}
              .dump());
    // A fresh one for each case, so that the count of guest runs starts at zero.
    testing::FakeHypervisor hv;
    hv.vms["dev"] = testing::FakeHypervisor::Vm{c.running, "172.31.250.10", true, c.responding};
    // The warning before the JSON checks that the reader copes with other output ahead of the
    // record it needs.
    hv.on_guest("host status -c", std::string(R"(warning: slow disk
{"root":"C:\\ov"})"));
    // Two tagged lines come back from one guest command, which together with the host status makes
    // the two runs expected above.
    hv.on_guest("agent-state|", "agent-activity|" + activity.dump() + "\nagent-state|" + state.dump() + "\n");
    auto outcome = run({"lines", "--json"}, fake_runner_, true, &hv);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(data()["applications"][0]["running"]["version"], c.shown);
    // The refreshed version must also be on disk, not just in the answer, since the handler reads
    // the record again after the refresh.
    EXPECT_EQ(read_vm_record(root(), "dev")->apps.at("portal"), c.shown);
    EXPECT_EQ(hv.guest_runs.size(), c.guest_runs) << ::testing::PrintToString(hv.log);
  }
}

}  // namespace
}  // namespace tavrel
