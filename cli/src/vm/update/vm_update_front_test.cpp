// `vm config set`, `vm update`, `vm checkpoint` and `vm rollback` as the vm front runs them, over
// the kit's scripted hypervisor and the loopback portal. Each fleet request is written into the
// hypervisor's log with what the VM's files and state were at that moment, so one list shows
// the order of the command's calls.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "testing/vm_fake/update_fixture.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"
#include "testing/vm_fake/vm_fake.hpp"
#include "testing/vm_fake/vm_line.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

constexpr std::int64_t kFrontNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// The agent's answer with quarlen deployed at `version`.
std::string agent_state(const std::string& version) {
  const json activity = {{"pending", nullptr}, {"run", nullptr}};
  const json state = {{"service", "Running"},
                      {"interval", "5m"},
                      {"deployments", {{"quarlen", {{"state", "succeeded"}, {"version", version}, {"digest", ""}}},
                                       {"ovlog", {{"state", "succeeded"}, {"version", "1.0.0"}, {"digest", ""}}}}},
                      {"downgrades", ""},
                      {"reconciled", json::object()},
                      {"pending", nullptr},
                      {"run", nullptr}};
  return "agent-activity|" + activity.dump() + "\nagent-state|" + state.dump() + "\n";
}

class VmUpdateFrontTest : public ::testing::Test {
 protected:
  VmUpdateFrontTest() : portal_(ca_), fleet_(portal_) {
    // A checkpoint, an update and a rollback take their time from the run's clock; TAVREL_NOW_UNIX,
    // over a year off, is not theirs.
    clock_.set_unix_seconds(static_cast<std::uint64_t>(kFrontNow));
    env_.set("TAVREL_VM_DIR", root().string()).set("TAVREL_NOW_UNIX", std::to_string(kFrontNow - 400 * kDay));
    testing::sign_in_for_test(env_.config_dir(), ca_, portal_.url(), clock_.unix_seconds());
    portal_.on("GET", "/api/devvm/lines",
               Reply{200, json{{"applications", {{{"name", "quarlen"}, {"released", {{{"version", "3.2.0"}}}}}}}}.dump()});
    // Each fleet request joins the log with whether the VM ran and the record's mark just then.
    fleet_.on_join([this](const std::string& host, const std::string& body) {
      const auto record = read_rollback_record(root(), "dev1");
      hv_.log.push_back("PUT " + host + " " + json::parse(body)["apps"].dump() +
                        (hv_.vms["dev1"].running ? " running" : " off") +
                        (record && record->unfinished ? " unfinished" : ""));
      if (cut_after_put_) hv_.on_guest_next("agent-state|", std::unexpected(testing::guest_error("the guest stopped answering")));
      cut_after_put_ = false;
    });
    fleet_.add_host("eph-1", {"registered", 1, "registered", {}, static_cast<std::uint64_t>(kFrontNow + 40 * kDay)});
    hv_.vms["dev1"] = testing::FakeHypervisor::Vm{true, "172.31.250.10", true, Tristate::kUnknown};
    hv_.checkpoint_kind = "live";
    EXPECT_TRUE(write_vm_record(lock_vm(root(), "dev1").value(), root(), VmRecord{"dev1", "ws2025-core", "libvirt", "/b.qcow2", "/o.qcow2", 4096, 2,
                                                 {{"ovlog", "1.0.0"}, {"quarlen", "3.1.4"}}}));
    std::filesystem::create_directories(root() / "eph");
    std::ofstream(root() / "eph" / "dev1.json")
        << json{{"host", "eph-1"},        {"env", "eph"},          {"domain", "eph-1.eph.example"},
                {"host_key", "x25519:k"}, {"created_at", kFrontNow - kDay}, {"expires_at", kFrontNow + 40 * kDay},
                {"installed", true}}
               .dump();
    hv_.on_guest("host status -c", std::string(R"({"root":"C:\\ov"})"));
    hv_.on_guest("service|$a|", std::string("service|quarlen|OvantisQuarlen|Running\n"));
  }

  std::filesystem::path root() const { return env_.home() / "vms-root"; }

  Outcome run(std::vector<std::string> args) {
    args.push_back("--json");
    out_.clear();
    Output output(out_, err_, true);
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{clock_, runner_, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    VmContext context{ctx, root(), host_.vm, hv_};
    return testing::run_vm_line(std::move(args), context);
  }

  std::vector<std::string> seen(const std::vector<std::string>& prefixes) const { return testing::only(hv_.log, prefixes); }

  testing::TestCa ca_;
  testing::LoopbackServer portal_;
  testing::FakeFleetPortal fleet_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  testing::VmFake host_;
  testing::FakeHypervisor hv_;
  bool cut_after_put_ = false;
  StringWriter out_;
  StringWriter err_;
};

TEST_F(VmUpdateFrontTest, RefusalsComeBeforeTheAdminPasswordIsSought) {
  // On Hyper-V without a kept password file the password comes from Vault, which this portal
  // does not serve: each refusal must be reached before it is asked.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool running;
    bool enrolled;
    std::string refusal;  // "<code> <message> | <next>"
    bool local_checkpoint = false;
  } cases[] = {
      {"nothing named", {"update", "dev1"}, true, true, "2 name the applications (--app APP) or use --all | tavrel vm lines dev1"},
      {"stopped", {"update", "dev1", "--app", "quarlen"}, false, true, "5 dev1 is not running | tavrel vm up --name dev1"},
      // dev2 is only described by a desired state: without a name the one VM made here is meant.
      {"the only VM made", {"update", "--app", "quarlen"}, false, true, "5 dev1 is not running | tavrel vm up --name dev1"},
      {"a VM only described", {"update", "dev2", "--all"}, true, true,
       "5 no VM named dev2 was made by tavrel vm | tavrel vm list"},
      // Last: it takes the VM out of the fleet for good.
      {"not enrolled", {"update", "dev1", "--app", "quarlen"}, true, false,
       "5 dev1 is not enrolled in the ov fleet: its applications change only with a new VM | "},
      // A rollback's guard and state check come before the guest, whatever --yes says.
      {"local checkpoint after enrolment", {"rollback", "dev1", "--yes"}, true, true,
       "5 Cannot restore a local checkpoint after fleet enrollment or an update | ", true},
      {"local rollback of a stopped VM", {"rollback", "dev1", "--yes"}, false, false, "5 dev1 is not running | ", true},
      {"update's rollback outside the fleet", {"rollback", "dev1", "--yes"}, true, false,
       "5 dev1 is not enrolled in the ov fleet"},
      // A rollback, like an update, means only a VM made here.
      {"rollback of a VM only described", {"rollback", "dev2", "--yes"}, true, true,
       "5 no VM named dev2 was made by tavrel vm | tavrel vm list"},
      {"rollback of the only VM made", {"rollback", "--yes"}, false, false, "5 dev1 is not running | ", true},
  };
  std::ostringstream enrolment;
  enrolment << std::ifstream(root() / "eph" / "dev1.json").rdbuf();
  std::filesystem::create_directories(root() / "desired");
  std::ofstream(root() / "desired" / "dev2.json") << R"({"apps":{"quarlen":"next"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hv_ = testing::FakeHypervisor("hyperv");
    hv_.vms["dev1"] = testing::FakeHypervisor::Vm{c.running, "172.31.250.10", true, Tristate::kUnknown};
    if (c.enrolled) {
      std::ofstream(root() / "eph" / "dev1.json") << enrolment.str();
    } else {
      std::filesystem::remove(root() / "eph" / "dev1.json");
    }
    std::filesystem::remove(rollback_record_path(root(), "dev1"));
    if (c.args.front() == "rollback") {
      RollbackRecord record;
      record.local_only = c.local_checkpoint;
      record.checkpoint = VmCheckpoint{"tavrel-local-20270115T080000Z", kFrontNow, "live"};
      ASSERT_TRUE(write_rollback_record(lock_vm(root(), "dev1").value(), root(), record));
    }
    auto refused = run(c.args);
    ASSERT_FALSE(refused);
    const std::string got = std::to_string(refused.error().code) + " " + refused.error().message + " | " +
                            refused.error().next.value_or("");
    EXPECT_EQ(got.substr(0, c.refusal.size()), c.refusal);
  }
}

TEST_F(VmUpdateFrontTest, TheGuestWaitIsReadAsEveryVmCommandReadsIt) {
  struct Case {
    const char* value;
    std::uint32_t minutes;
  } cases[] = {{"+7", 7}, {" 7 ", 7}, {"0", 20}, {"-7", 20}, {"7x", 20}, {"4294967296", 4294967295u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("TAVREL_VM_BOOT_MINUTES", c.value);
    hv_.guest_runs.clear();
    ASSERT_FALSE(run({"update", "dev1", "--app", "quarlen"}));
    ASSERT_FALSE(hv_.guest_runs.empty());
    EXPECT_EQ(hv_.guest_runs.front().minutes, c.minutes);
  }
}

TEST_F(VmUpdateFrontTest, AnUpdateFromTheDesiredStateInterruptedThenContinued) {
  ASSERT_TRUE(run({"config", "set", "dev1", "--app", "quarlen=3.2.0"}));

  auto unconfirmed = run({"update", "dev1", "--app", "quarlen"});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().code, 5);
  EXPECT_EQ(unconfirmed.error().next, "tavrel vm update dev1 --app quarlen --yes");
  EXPECT_EQ((*unconfirmed.error().data)["name"], "dev1");
  EXPECT_EQ((*unconfirmed.error().data)["plan"][0]["to"], "3.2.0");
  EXPECT_TRUE(seen({"take_checkpoint", "PUT"}).empty());

  // The agent's answers: before the update (the refresh and the baseline), then the run is cut
  // off right after the fleet was told.
  hv_.on_guest_next("agent-state|", agent_state("3.1.4"));
  hv_.on_guest_next("agent-state|", agent_state("3.1.4"));
  hv_.on_guest("agent-state|", agent_state("3.2.0"));
  cut_after_put_ = true;
  hv_.log.clear();
  auto cut = run({"update", "dev1", "--app", "quarlen", "--yes"});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "the guest stopped answering");
  const std::string checkpoint = "tavrel-before-update-20270115T080000Z";
  EXPECT_EQ(seen({"take_checkpoint", "PUT", "run_in_guest agent-state|"}),
            (std::vector<std::string>{"run_in_guest agent-state|", "run_in_guest agent-state|",
                                      "take_checkpoint dev1 " + checkpoint,
                                      R"(PUT eph-1 {"ovlog":"1.0.0","quarlen":"3.2.0"} running unfinished)",
                                      "run_in_guest agent-state|"}));

  // The unfinished update blocks a new checkpoint and offers to continue or roll back.
  auto blocked = run({"checkpoint", "dev1", "--yes"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, 5);
  EXPECT_EQ(blocked.error().next, "tavrel vm update dev1 --continue --yes, or tavrel vm rollback dev1 --yes");

  hv_.log.clear();
  hv_.on_guest_next("agent-state|", agent_state("3.1.4"));  // the agent has not reached 3.2.0 yet
  hv_.on_guest_next("agent-state|", agent_state("3.1.4"));
  auto continued = run({"update", "dev1", "--continue", "--yes"});
  ASSERT_TRUE(continued) << continued.error().message;
  EXPECT_EQ(seen({"take_checkpoint", "PUT", "run_in_guest agent-state|", "run_in_guest service|$a|"}),
            (std::vector<std::string>{"run_in_guest agent-state|", "run_in_guest agent-state|",
                                      R"(PUT eph-1 {"ovlog":"1.0.0","quarlen":"3.2.0"} running unfinished)",
                                      "run_in_guest agent-state|", "run_in_guest service|$a|"}));
  EXPECT_EQ(read_vm_record(root(), "dev1")->apps.at("quarlen"), "3.2.0");
  const auto record = read_rollback_record(root(), "dev1");
  ASSERT_TRUE(record && record->checkpoint);
  EXPECT_FALSE(record->unfinished);
  EXPECT_EQ(record->checkpoint->name, checkpoint);
  EXPECT_EQ(record->apps.at("quarlen").version, "3.1.4");
}

TEST_F(VmUpdateFrontTest, CheckpointThenARollbackThatTellsTheFleetWhileTheVmIsOff) {
  // Unnamed, the VM is the only one made here: one that vm config set only describes is none.
  ASSERT_TRUE(run({"config", "set", "dev2", "--memory", "8"}));
  auto unnamed = run({"checkpoint"});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "dev1: no checkpoint taken without --yes");
  // Its confirmation names the VM the refusal is about, as one given with the name does.
  EXPECT_EQ(unnamed.error().next, "tavrel vm checkpoint dev1 --yes");
  auto unconfirmed = run({"checkpoint", "dev1"});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().code, 5);
  EXPECT_FALSE(read_rollback_record(root(), "dev1"));
  ASSERT_TRUE(run({"checkpoint", "dev1", "--yes"}));
  ASSERT_TRUE(read_rollback_record(root(), "dev1"));

  // An update's way back: quarlen went from 3.1.4 to 3.2.0 behind this checkpoint.
  const std::string checkpoint = "tavrel-before-update-20270115T080000Z";
  RollbackRecord record;
  record.checkpoint = VmCheckpoint{checkpoint, kFrontNow, "live"};
  record.apps["quarlen"] = SavedApp{"3.1.4", "3.2.0", kFrontNow, false};
  ASSERT_TRUE(write_rollback_record(lock_vm(root(), "dev1").value(), root(), record));
  hv_.checkpoints["dev1"] = {checkpoint};
  auto vm = read_vm_record(root(), "dev1");
  vm->apps["quarlen"] = "3.2.0";
  ASSERT_TRUE(write_vm_record(lock_vm(root(), vm->name).value(), root(), *vm));

  // The fleet refuses the request: nothing is lost, the same command can run again.
  fleet_.add_host("eph-1", {"registered", 1, "failed", "pipeline broke", static_cast<std::uint64_t>(kFrontNow + 40 * kDay)});
  hv_.log.clear();
  auto refused = run({"rollback", "dev1", "--yes"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().next, "tavrel vm rollback dev1 --yes (again)");
  EXPECT_EQ(seen({"restore_checkpoint", "PUT", "delete_checkpoint", "start_vm"}),
            (std::vector<std::string>{"restore_checkpoint dev1 " + checkpoint,
                                      R"(PUT eph-1 {"ovlog":"1.0.0","quarlen":"3.1.4"} off)"}));
  EXPECT_FALSE(hv_.vms["dev1"].running);
  EXPECT_TRUE(read_rollback_record(root(), "dev1"));
  EXPECT_EQ(hv_.checkpoints["dev1"], std::vector<std::string>{checkpoint});

  hv_.log.clear();
  fleet_.add_host("eph-1", {"registered", 1, "registered", {}, static_cast<std::uint64_t>(kFrontNow + 40 * kDay)});
  auto rolled = run({"rollback", "dev1", "--yes"});
  ASSERT_TRUE(rolled) << rolled.error().message;
  EXPECT_EQ(seen({"restore_checkpoint", "PUT", "delete_checkpoint", "start_vm"}),
            (std::vector<std::string>{"restore_checkpoint dev1 " + checkpoint,
                                      R"(PUT eph-1 {"ovlog":"1.0.0","quarlen":"3.1.4"} off)",
                                      "delete_checkpoint dev1 " + checkpoint, "start_vm dev1"}));
  EXPECT_FALSE(read_rollback_record(root(), "dev1"));
  EXPECT_EQ(read_vm_record(root(), "dev1")->apps.at("quarlen"), "3.1.4");
}

}  // namespace
}  // namespace tavrel
