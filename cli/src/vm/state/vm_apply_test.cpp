// A plan carried out over the scripted hypervisor: the memory counted, the users kept, the old
// VM removed with its folder, then the new one made.

#include "cli/src/vm/state/vm_apply.hpp"

#include <gtest/gtest.h>

#include "testing/guest_words.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

class VmApplyTest : public ::testing::Test {
 protected:
  // Puts the VM in both places that apply_vm_plan looks at, the record on disk and the fake
  // hypervisor, and copies the record into the plan, which is what selects the removal. Sizes
  // match the old VM; only "applications" changes.
  VmPlan recreate_plan(bool running) {
    VmRecord record;
    record.name = "dev1";
    record.variant = "ws2025-core";
    record.memory_mib = 8192;
    record.cpus = 4;
    EXPECT_TRUE(write_vm_record(lock_vm(dir_.path(), record.name).value(), dir_.path(), record));
    hypervisor_.vms["dev1"].running = running;
    VmPlan plan;
    plan.name = "dev1";
    plan.variant = "ws2025-core";
    plan.record = record;
    plan.memory_mib = 8192;
    plan.vcpus = 4;
    plan.action = PlanAction::kRecreate;
    plan.changes = {"applications"};
    return plan;
  }

  // Keeps each request for later checks and reports success without creating a folder or record,
  // so whatever is on disk after a run was left by the removal.
  MakeVmStep maker() {
    return [this](const MadeVm& make) -> std::expected<json, CommandError> {
      made_.push_back(make);
      return json{{"name", make.name}};
    };
  }

  testing::TempDir dir_;
  testing::FakeHypervisor hypervisor_{"libvirt"};
  std::vector<MadeVm> made_;
  StringWriter out_;
  StringWriter err_;
  // Built from the two writers, so it has to be declared after them: members are initialised in
  // declaration order.
  Output output_{out_, err_, true};
};

TEST_F(VmApplyTest, RecreateCountsTheFreedMemoryAndKeepsTheUsers) {
  VmPlan plan = recreate_plan(true);
  hypervisor_.available_mib = 2048;  // only the margin: the running VM's 8192 MiB come back
  hypervisor_.growth_mib = 0;
  const auto users = site_users_path(hypervisor_, dir_.path(), "dev1");
  EnvUser ann;
  ann.login = testing::guest_text("ann");
  ann.password = "pw-1";
  ASSERT_TRUE(hypervisor_.write_secret(users, serialize_env_users({ann})));
  auto result = apply_vm_plan(output_, hypervisor_, dir_.path(), plan, 2048, maker());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["applied"], true);
  EXPECT_EQ((*result)["plan"]["action"], "recreate");
  ASSERT_EQ(made_.size(), 1u);
  // The plan counts in MiB and the maker in GiB: 8192 / 1024 = 8.
  EXPECT_EQ(made_[0].memory_gib, 8u);
  ASSERT_EQ(made_[0].kept_users.size(), 1u);
  // The password was written only to the old VM's users file, so finding it here proves that it
  // was read before the folder was deleted.
  EXPECT_EQ(made_[0].kept_users[0].password, "pw-1");
  EXPECT_NE(out_.text().find("\"key\":\"vm.turning_off\""), std::string::npos);
  EXPECT_NE(out_.text().find("removing dev1 to make it again (applications)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(vm_dir(dir_.path(), "dev1")));
}

TEST_F(VmApplyTest, StoppedVmAndRefusals) {
  VmPlan plan = recreate_plan(false);
  hypervisor_.available_mib = 10000;
  // Growth of 12000 MiB exceeds the 10000 available. The message must say 0 MiB free, not a
  // negative or wrapped number.
  hypervisor_.growth_mib = 12000;
  auto refused = apply_vm_plan(output_, hypervisor_, dir_.path(), plan, 2048, maker());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_NE(refused.error().message.find("0 MiB free"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(made_.empty());
  // The memory check runs before anything is removed, so a refusal must leave the old VM's record
  // in place.
  EXPECT_TRUE(std::filesystem::exists(vm_dir(dir_.path(), "dev1") / "vm.json"));

  hypervisor_.memory_error = "the host did not answer";
  refused = apply_vm_plan(output_, hypervisor_, dir_.path(), plan, 2048, maker());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot read the memory of this machine (the host did not answer): refusing to start dev1");
  hypervisor_.memory_error.reset();

  hypervisor_.available_mib = 10240;  // a stopped VM frees nothing: 8192 + 2048 must be free
  hypervisor_.growth_mib = 0;
  auto result = apply_vm_plan(output_, hypervisor_, dir_.path(), plan, 2048, maker());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(out_.text().find("vm.turning_off"), std::string::npos);
  EXPECT_NE(out_.text().find("vm.removing"), std::string::npos);
  // No users file was written for this VM, which gives an empty list and not a failure.
  EXPECT_TRUE(made_.at(0).kept_users.empty());

  // A create has no record: nothing is removed.
  VmPlan create = plan;
  // Clearing the record is what makes this a create: apply_vm_plan branches on the record, not on
  // the action set next.
  create.record.reset();
  create.action = PlanAction::kCreate;
  ASSERT_TRUE(apply_vm_plan(output_, hypervisor_, dir_.path(), create, 2048, maker()));
  EXPECT_EQ(made_.size(), 2u);
}

}  // namespace
}  // namespace tavrel
