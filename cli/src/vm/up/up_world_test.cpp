// `vm up --name dev1 --json` whole, through the `vm` front's grammar and the real hosts over a
// scripted VM world: libvirt from a new VM to its answer and its fleet enrolment, and Hyper-V's
// boot watch giving up on a VM that does not boot.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "testing/image_fixture.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/vm/front/vm_command.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/up_command/up_command.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"
#include "testing/vm_fake/vm_fake.hpp"
#include "testing/vm_fake/vm_world.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Runs `vm up` from its words to its JSON records and checks what it prints and what it leaves on
// disk and in the scripted world. SetUp() writes a device key, a pinned CA and a session, and puts
// Vault answers on a loopback server; a test then pulls an image, scripts guest or host answers
// and calls up(). Each call builds its own output, environment and hypervisor, while the folder,
// the world and the recorded calls carry over, so a second call acts as a rerun. records() and
// progress_keys() read what was printed since out_ was last cleared.
std::string host_key() {
  // The length is given because the text starts with a NUL byte and would otherwise end at once.
  // 19 is a 4-byte length, the 11 bytes of `ssh-ed25519` and another 4-byte length; that last one
  // says 0x20, the 32 key bytes appended below.
  std::string wire("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  return base64_encode(wire + std::string(32, 'k'));
}

class UpWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TAVREL_DEVICE_NAME", "devbox").set("COMPUTERNAME", "DevBox").set("TAVREL_VM_DIR", root_.string());
    const auto& dir = env_.temp();
    dir.write("home/.ssh/tavrel/devbox_ed25519", "private");
    dir.write("home/.ssh/tavrel/devbox_ed25519.pub", "ssh-ed25519 AAAAkey tavrel-devbox\n");
    std::filesystem::create_directories(env_.config_dir());
    // The loopback server is built from ca_, so its CA has to be pinned in the configuration
    // folder before a client of this run can trust the server. The folder must exist by then.
    ASSERT_TRUE(save_pinned_ca(env_.config_dir(), ca_.ca_pem()));
    // The token expires an hour after the fake clock's present. up() hands the same clock_ to the
    // services, so the session stays usable whatever the real time is.
    Tokens tokens{"person-token", "r", clock_.unix_seconds() + 3600, std::nullopt, "https://kc/t", std::nullopt, "c"};
    ASSERT_TRUE(save_session(env_.config_dir(), Session{server_.url(), tokens, "ann"}));
    testing::serve_dev_vault(server_);
    server_.on("GET", "/v1/kv/data/tavrel/dev/errors", Reply{200, R"({"data":{"data":{"billing":"https://k@sentry/1"}}})"});
    server_.on("GET", "/v1/kv/data/tavrel/devvm/admin", Reply{200, R"({"data":{"data":{"password":"image-pw"}}})"});
    // The portal enrols no developer VMs unless a test says so.
    fleet_.set_enabled(false);
  }

  // The fixture's image, pulled whole for the host's disk kind.
  void pull(bool qcow2) {
    const auto& dir = env_.temp();
    dir.write("vms-root/ws2025-core/manifest.json", testing::valid_manifest().dump());
    const std::string sha = qcow2 ? testing::kQcow2Sha : testing::kVhdxSha;
    // The disk's name carries the first 12 characters of its digest, and the file beside it with
    // `.sha256` added holds the whole digest. Both come from one constant, so they cannot drift
    // apart.
    const std::string disk = "vms-root/ws2025-core/disk-" + sha.substr(0, 12) + (qcow2 ? ".qcow2" : ".vhdx");
    dir.write(disk, std::string(qcow2 ? 1000 : 2000, 'd'));  // the manifest's sizes
    dir.write(disk + ".sha256", sha);
  }

  // Runs one fixed command line as a fresh process would. A line the grammar refuses comes back as
  // an error of code 2, so the test fails on its outcome. `windows` has to agree with the disk
  // kind given to pull() and the flag given to VmWorld: true goes with pull(false), false with
  // pull(true).
  Outcome up(testing::VmWorld& world, bool windows) {
    grammar::Command root("tavrel");
    // Global, since the words give `--json` after `up` and not straight after the root command.
    root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command vm("vm", "VMs");
    add_vm_grammar(vm);
    root.with_subcommand(std::move(vm.requiring_subcommand()));
    grammar::Parsed parsed;
    const std::vector<std::string> words{"vm", "up", "--name", "dev1", "--json"};
    if (auto error = grammar::parse(root, words, parsed))
      return std::unexpected(new_command_error(2, error->message));
    Output output(out_, err_, true);
    // Built anew on each call, so a variable counts only when a test sets it on env_ before
    // calling up().
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{clock_, runner_, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    testing::WorldVmRunner vm_runner(runner_, clock_, world.files);
    auto hypervisor = select_hypervisor(windows, env, vm_runner);
    VmContext context{ctx, root_, vm_runner, *hypervisor};
    VmUpSeams seams = make_up_seams();
    // A fixed query replaces the lookup of the site's own one, so the users found depend only on
    // what the scripted guest answers.
    seams.try_users = [] {
      return std::expected<powershell::SiteUsersQuery, CommandError>(
          powershell::SiteUsersQuery{"site", "SELECT login FROM users", "Users", "Login", "Hash"});
    };
    const grammar::Matches& vm_matches = *parsed.matches.subcommand();
    return run_vm_up_with(*vm_matches.subcommand(), context, std::move(seams));
  }

  // Reads the output as one JSON value a line. A last line without a newline is taken to the end
  // of the text; an empty line or one that is not JSON makes json::parse throw, which fails the
  // test.
  std::vector<json> records() const {
    std::vector<json> out;
    std::string_view text = out_.text();
    while (!text.empty()) {
      auto end = text.find('\n');
      out.push_back(json::parse(text.substr(0, end)));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
  }
  // Gives each progress record as key@done, such as `vm.creating@1`. The number is the step's
  // fixed place and not a count of records: a rerun that skips steps reports 2, 4 and 6.
  std::vector<std::string> progress_keys() const {
    std::vector<std::string> keys;
    for (const auto& r : records())
      if (r["type"] == "progress") keys.push_back(r["key"].get<std::string>() + "@" + std::to_string(r["done"].get<int>()));
    return keys;
  }

  // Members are built in the order they are declared, and later ones use earlier ones: server_
  // takes ca_, fleet_ takes server_, and root_ is a path inside env_'s temporary folder. Moving
  // one above what it uses would read a member that does not exist yet.
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::FakeFleetPortal fleet_{server_};
  testing::EnvBuilder env_;
  std::filesystem::path root_ = env_.temp().file("vms-root");
  testing::FakeRunner runner_;
  testing::FakeClock clock_;
  StringWriter out_, err_;
};

TEST_F(UpWorldTest, LibvirtNewVmFromStartToAnswer) {
  pull(true);
  testing::VmWorld world(runner_, false);
  world.made.ipv4 = "192.168.122.40";
  // These answers come back in the checks below: the host key in known_hosts, the 64 characters in
  // rdp.sha256, the two user lines as a site_users_set of 2, and `billing` as the application that
  // reports errors.
  world.guest("Tavrel PC access", "ssh-host=ssh-ed25519 " + host_key() + " root@vm\nrdp-sha256=" + std::string(64, 'a'))
      .guest("listing the users failed (sqlcmd)", "ana|1|/billing=admin\nbob|0|\n")
      .guest("SENTRY_DSN", "errors|on|billing|OvBilling|restarted\n");

  auto done = up(world, false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(progress_keys(), (std::vector<std::string>{"vm.creating@1", "vm.waiting_guest@2", "vm.rotating_admin@3",
                                                       "vm.hostonly_address@4", "vm.site_users@5", "vm.wait_address@6"}));
  const json result = records().back();
  EXPECT_EQ(result["type"], "result");
  const json& data = result["data"];
  for (const char* key : {"name", "variant", "hypervisor", "memory_mib", "cpus", "created", "ipv4", "apps", "windows",
                          "admin_rotated", "site_users_set", "site", "labels", "logs", "errors", "capacity", "ov", "eph"})
    EXPECT_TRUE(data.contains(key)) << key;
  EXPECT_EQ(data["hypervisor"], "libvirt");
  EXPECT_EQ(data["ipv4"], "192.168.122.40");
  EXPECT_EQ(data["site_users_set"], 2);
  EXPECT_EQ(data["errors"]["reporting"][0], "billing");

  // What the run left: the record, the kept secrets and pins, and the domain running.
  const auto& dir = env_.temp();
  EXPECT_TRUE(dir.exists("vms-root/vms/dev1/vm.json"));
  EXPECT_EQ(dir.read("vms-root/vms/dev1/admin.password").size(), 47u);
  EXPECT_TRUE(dir.exists("vms-root/vms/dev1/users.json"));
  EXPECT_EQ(dir.read("vms-root/vms/dev1/known_hosts"), "172.31.250.10 ssh-ed25519 " + host_key() + "\n");
  EXPECT_EQ(dir.read("vms-root/vms/dev1/rdp.sha256"), std::string(64, 'a') + "\n");
  EXPECT_EQ(world.domains.at("dev1").state, "running");

  // Secrets travel on standard input only: the new Administrator password, the device key and
  // the DSNs are never in a script or an argument.
  const std::string password = dir.read("vms-root/vms/dev1/admin.password");
  for (const auto& call : runner_.calls()) {
    for (const auto& arg : call.args) {
      EXPECT_EQ(arg.find(password), std::string::npos);
      EXPECT_EQ(arg.find("https://k@sentry/1"), std::string::npos);
    }
  }
  for (const auto& run : world.guest_runs) EXPECT_EQ(run.script.find(password), std::string::npos);

  // A second up resumes as an existing VM: nothing made or rotated again, known_hosts kept.
  out_.clear();
  // out_ had to be cleared first: records() reads all the text it holds, so the first run's
  // progress would otherwise appear in this run's list.
  auto again = up(world, false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(progress_keys(), (std::vector<std::string>{"vm.waiting_guest@2", "vm.hostonly_address@4", "vm.wait_address@6"}));
  EXPECT_EQ(records().back()["data"]["created"], false);
  // Null and not 0, because step 5, which sets the site's users, did not run at all.
  EXPECT_EQ(records().back()["data"]["site_users_set"], nullptr);
  EXPECT_EQ(dir.read("vms-root/vms/dev1/admin.password"), password);

  // A kept users file that no longer parses is no users: the up goes on and checks the site
  // without them, as a VM with no users file.
  dir.write("vms-root/vms/dev1/users.json", "not json");
  out_.clear();
  auto broken = up(world, false);
  ASSERT_TRUE(broken) << broken.error().message;
  EXPECT_EQ(records().back()["data"]["created"], false);
}

// The guest's fleet tool as the enrolment's scripts meet it: no host file yet, the purge, the
// key printed after enrolling, no rename needed, and an install report that started the agent.
constexpr std::int64_t kNow = 1'800'000'000;

// Call this before up(). The `x25519:newkey` printed by the enrolment answer is the key the portal
// must then receive as host_key.
void fresh_fleet_guest(testing::VmWorld& world) {
  world.guest("else { 'none' }", "none\n", 0, 1)
      .guest("identity: purged", "identity: purged\n", 0, 1)
      .guest("credentials set enrollment_user", "enrolled\n{\"public_key\": \"x25519:newkey\"}\n", 0, 1)
      .guest("Rename-Computer", "")
      .guest("host install -c", R"({"started":true,"services":["VUZazaRoriv"]})", 0, 1)
      .guest("listing the users failed (sqlcmd)", "ana|1|\n");
}

TEST_F(UpWorldTest, UpEnrolsTheVmInTheFleetAndARerunKeepsIt) {
  env_.set("TAVREL_NOW_UNIX", std::to_string(kNow));
  fleet_.set_enabled(true);
  // 86400 seconds are one day, so the identity runs from a day before kNow to 60 days after it.
  // TAVREL_NOW_UNIX holds the same kNow, which keeps the test independent of the real date.
  fleet_.next_identity("eph-0001", kNow - 86400, kNow + 60 * 86400);
  pull(true);
  testing::VmWorld world(runner_, false);
  fresh_fleet_guest(world);

  auto done = up(world, false);
  ASSERT_TRUE(done) << done.error().message;
  json eph = records().back()["data"]["eph"];
  EXPECT_EQ(eph["state"], "enrolled") << eph.dump();
  EXPECT_EQ(eph["action"], "enrolled");
  EXPECT_EQ(eph["host"], "eph-0001");
  EXPECT_EQ(eph["installed"], true);
  // A successful enrolment leaves this field out; the failing test below finds it as false, beside
  // the `next` command.
  EXPECT_FALSE(records().back()["data"].contains("enrolled"));
  // Declared with the image's applications, then the wait: registering, then registered.
  ASSERT_EQ(fleet_.joins().size(), 1u);
  EXPECT_NE(fleet_.joins()[0].find("\"host_key\":\"x25519:newkey\""), std::string::npos);
  EXPECT_EQ(fleet_.host("eph-0001")->state, "registered");
  EXPECT_TRUE(env_.temp().exists("vms-root/eph/dev1.json"));
  // The robot's password reached the guest on standard input only.
  for (const auto& run : world.guest_runs) EXPECT_EQ(run.script.find("robot-secret-1"), std::string::npos);
  EXPECT_EQ(out_.text().find("robot-secret-1"), std::string::npos);

  // The rerun finds the guest under its host, registered and installed: the enrolment is kept.
  world.guest("else { 'none' }", "EPH-0001\n");
  out_.clear();
  auto again = up(world, false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(records().back()["data"]["eph"]["action"], "unchanged");
  EXPECT_EQ(world.runs_with("host install -c").size(), 1u);
  EXPECT_EQ(fleet_.joins().size(), 1u);
}

TEST_F(UpWorldTest, AFailedEnrolmentLeavesTheVmUpWithAWarningAndTheWayAgain) {
  fleet_.set_enabled(true);
  // The host stands in the fleet as failed from the start, and the next identity names that same
  // host. The VM therefore gets as far as waiting for its registration and meets the failure
  // there.
  fleet_.add_host("eph-0001", {"registering", 0, "failed", "pipeline broke", 0});
  fleet_.next_identity("eph-0001", kNow, kNow + 30 * 86400);
  env_.set("TAVREL_NOW_UNIX", std::to_string(kNow));
  pull(true);
  testing::VmWorld world(runner_, false);
  fresh_fleet_guest(world);

  auto done = up(world, false);
  ASSERT_TRUE(done) << done.error().message;
  const json data = records().back()["data"];
  EXPECT_EQ(data["eph"]["state"], "failed");
  EXPECT_EQ(data["eph"]["step"], "vm.eph_registering");
  // The outcome above is still a success: a failed enrolment is told through these fields and a
  // warning, and `next` is the same command again, since a rerun takes up an existing VM.
  EXPECT_EQ(data["enrolled"], false);
  EXPECT_EQ(data["next"], "tavrel vm up --name dev1");
  EXPECT_EQ(world.domains.at("dev1").state, "running");
  EXPECT_NE(out_.text().find("not enrolled in the ov fleet: the fleet refused eph-0001: pipeline broke"), std::string::npos)
      << out_.text();
}

TEST_F(UpWorldTest, HyperVBootWatchGivesUpOnAVmThatDoesNotBootAndLeavesItRunning) {
  pull(false);
  testing::VmWorld world(runner_, true);
  // The heartbeat answer is one fixed sample: its uptime, CPU time and disk figures do not move
  // between polls, so the VM looks idle. The reason listed for `RebootRequired` has to come back
  // in the error's data.
  world.host("hyperv_admins=", testing::FakeAnswer::ok("admin=True\nmodule=True\nvmms=True\nswitch=True\nhostonly=True\n"))
      .host("FreePhysicalMemory", testing::FakeAnswer::ok("33554432"))
      .host("New-VM -Name 'dev1'", testing::FakeAnswer::ok())
      .host("Msvm_HeartbeatComponent",
            testing::FakeAnswer::ok(R"({"running":true,"heartbeat":[12],"uptime_s":30,"load":0,"cpu_ms":100,"disk":1000})"))
      .host("RebootRequired", testing::FakeAnswer::ok(R"(["windows_update"])"));

  auto done = up(world, true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, 1);
  EXPECT_EQ(done.error().data->at("state"), "vm_not_booting");
  EXPECT_EQ(done.error().data->at("reboot_reasons"), json::array({"windows_update"}));
  EXPECT_EQ(progress_keys(), (std::vector<std::string>{"vm.creating@1", "vm.waiting_guest@2"}));
  // Ten idle samples 30 s apart after the first; nothing stops or removes the VM.
  for (const auto& call : runner_.calls()) {
    // PowerShell scripts travel encoded in the arguments, so a search of the raw arguments would
    // find nothing even if a script did stop the VM. A call that carries no such script gives
    // empty text and passes.
    auto script = testing::decode_encoded_command(call.args).value_or("");
    EXPECT_EQ(script.find("Stop-VM"), std::string::npos);
    EXPECT_EQ(script.find("Remove-VM"), std::string::npos);
  }
  EXPECT_TRUE(env_.temp().exists("vms-root/vms/dev1/vm.json"));
}

TEST_F(UpWorldTest, AnInterruptedCreationResumesAndNothingTavrelDidNotMakeIsWrittenOver) {
  // What a run killed at each step of a creation left, and what lies in the VM's place without
  // being tavrel's: the rerun makes again only a VM whose disk never held a guest.
  pull(true);
  testing::VmWorld world(runner_, false);
  world.guest("listing the users failed (sqlcmd)", "ana|1|\n");
  const auto& dir = env_.temp();
  // A complete record, whose overlay is the same disk path the cases below write to.
  const std::string record = json{{"name", "dev1"},  {"variant", "ws2025-core"}, {"hypervisor", "libvirt"},
                                  {"base", "/b"},     {"overlay", (root_ / "vms/dev1/disk.qcow2").string()},
                                  {"memory_mib", 8192}, {"cpus", 4}}
                                 .dump();
  // The four flags say what lies in place before the run: the `creating` marker, vm.json, the
  // overlay disk and the libvirt domain.
  struct Case {
    const char* label;
    bool marker, recorded, disk, domain;
    std::string want;  // "made", "resumed", or the refusal's start
  };
  // The marker decides what a disk means. With the marker and no domain, the disk never started a
  // guest, so the VM is made again; without the marker the same disk may hold a guest's data, and
  // the run refuses with code 5. A domain beside the marker and record is resumed. A damaged
  // record with no disk puts nothing at risk, so the VM is made.
  const Case cases[] = {
      {"killed before its record", true, false, false, false, "made"},
      {"killed before the domain", true, true, true, false, "made"},
      {"killed before autostart was turned off", true, true, true, true, "resumed"},
      {"a recorded VM libvirt lost", false, true, true, false, "E5: dev1 is recorded but libvirt does not know it"},
      {"a disk without its record", false, false, true, false, "E5: " + (root_ / "vms/dev1").string() + " holds"},
      {"a damaged record", false, false, true, false, "E5: " + (root_ / "vms/dev1").string() + " holds"},
      {"a damaged record alone", false, false, false, false, "made"},
      {"a domain without a record", false, false, false, true, "E5: dev1 exists in libvirt, but tavrel vm has no record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only `vms` is emptied, so the image pulled once above serves all the cases. runner_ keeps
    // its calls across the loop, which is why the counts taken before each run are compared with
    // those after it.
    std::filesystem::remove_all(root_ / "vms");
    world.domains.clear();
    if (c.marker) dir.write("vms-root/vms/dev1/creating", "");
    if (c.recorded) dir.write("vms-root/vms/dev1/vm.json", record);
    // These cases leave `recorded` false, so the label is what selects the cut-off JSON; renaming
    // them would change what they test.
    if (std::string_view(c.label).starts_with("a damaged record")) dir.write("vms-root/vms/dev1/vm.json", "{\"name\":");
    if (c.disk) dir.write("vms-root/vms/dev1/disk.qcow2", "guest");
    if (c.domain) {
      // Autostart is left on as a run killed before its last step would leave it; the resumed run
      // has to turn it off.
      world.domains["dev1"].autostart = true;
      world.domains["dev1"].ipv4 = "192.168.122.40";
    }
    const std::size_t overlays = runner_.calls_to("qemu-img").size();
    const std::size_t installs = runner_.calls_to("virt-install").size();
    out_.clear();

    auto done = up(world, false);
    if (c.want == "made" || c.want == "resumed") {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(records().back()["data"]["created"], c.want == "made");
      EXPECT_EQ(runner_.calls_to("virt-install").size() - installs, c.want == "made" ? 1u : 0u);
      ASSERT_TRUE(world.domains.contains("dev1"));
      EXPECT_FALSE(world.domains["dev1"].autostart);
      EXPECT_FALSE(dir.exists("vms-root/vms/dev1/creating"));
      EXPECT_TRUE(read_vm_record(root_, "dev1"));
    } else {
      ASSERT_FALSE(done);
      // The error is flattened to `E5: ` and its message, then cut to the length of `want`, so a
      // case fixes only how the refusal starts.
      EXPECT_EQ(("E" + std::to_string(done.error().code) + ": " + done.error().message).substr(0, c.want.size()), c.want);
      EXPECT_EQ(runner_.calls_to("qemu-img").size(), overlays);
      EXPECT_EQ(runner_.calls_to("virt-install").size(), installs);
      EXPECT_EQ(world.domains.contains("dev1"), c.domain);
      if (c.disk) {
        EXPECT_EQ(dir.read("vms-root/vms/dev1/disk.qcow2"), "guest");
      }
    }
  }
}

TEST_F(UpWorldTest, AFailedCreationRemovesOnlyWhatItMade) {
  // virt-install fails: the record, the disk and the marker this run wrote go, while what the
  // VM's folder held before (the site users a remake keeps) stays; a folder the run made goes.
  pull(true);
  testing::VmWorld world(runner_, false);
  world.refuse_install = "ERROR    no room";
  const auto& dir = env_.temp();
  // The first round starts without a folder, so the run made it and must remove it. In the second,
  // users.json was there before, so that file and its folder stay. The run's own three files are
  // gone in both.
  for (bool kept_users : {false, true}) {
    SCOPED_TRACE(kept_users ? "a folder with kept site users" : "no folder yet");
    std::filesystem::remove_all(root_ / "vms");
    if (kept_users) dir.write("vms-root/vms/dev1/users.json", "[]");
    auto done = up(world, false);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("virt-install could not create dev1"), std::string::npos) << done.error().message;
    EXPECT_FALSE(world.domains.contains("dev1"));
    for (const char* gone : {"vm.json", "disk.qcow2", "creating"}) EXPECT_FALSE(dir.exists(std::string("vms-root/vms/dev1/") + gone)) << gone;
    EXPECT_EQ(dir.exists("vms-root/vms/dev1/users.json"), kept_users);
    EXPECT_EQ(dir.exists("vms-root/vms/dev1"), kept_users);
  }
}

// `Msvm_` begins the names of Hyper-V's WMI classes, such as the one the heartbeat query above
// asks for. The users are answered so that the run reaches its end and the check covers all its
// calls.
TEST_F(UpWorldTest, LibvirtHasNoBootWatch) {
  pull(true);
  testing::VmWorld world(runner_, false);
  world.guest("listing the users failed (sqlcmd)", "ana|1|\n");
  ASSERT_TRUE(up(world, false));
  for (const auto& call : runner_.calls())
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("Msvm_"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
