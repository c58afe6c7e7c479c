// The refusals of `vm recreate` and its plan from the pulled image.

#include "cli/src/vm/state/vm_recreate.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/image_fixture.hpp"
#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Follows one VM through each refusal in turn and then to its plan, changing the files in a
// temporary directory between the steps. Each step removes or adds just what the next one needs,
// so the order matters: no record, no --yes, an unfinished update, no image, and at last a plan.
// The hypervisor is a fake whose checkpoints the test sets directly.
TEST(VmRecreate, RefusalsThenThePlanFromTheImage) {
  testing::TempDir dir;
  const auto& root = dir.path();
  testing::FakeHypervisor hypervisor("libvirt");
  auto refused = confirm_vm_recreate(hypervisor, root, "dev1", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no VM named dev1 was made by tavrel vm");

  VmRecord record;
  record.name = "dev1";
  record.variant = "ws2025-core";
  record.memory_mib = 4096;
  record.cpus = 8;
  record.apps = {{"quarlen", "1.0"}};
  ASSERT_TRUE(write_vm_record(lock_vm(root, record.name).value(), root, record));
  const std::vector<std::string> given{"vm", "recreate", "dev1"};
  // Gives the confirmation hint the command line it builds on: the expected next is these words
  // with --yes added.
  const CommandLineScope line(given);
  refused = confirm_vm_recreate(hypervisor, root, "dev1", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().next, "tavrel vm recreate dev1 --yes");
  EXPECT_EQ(*refused.error().data, (json{{"name", "dev1"}, {"variant", "ws2025-core"}, {"loses", kRecreateLoses}, {"keeps", kRecreateKeeps}}));

  std::ofstream(vm_dir(root, "dev1") / "rollback.json")
      << R"({"checkpoint":{"name":"tavrel-before-update-1","taken_at":1,"kind":"disk"},"apps":{},"unfinished":true})";
  // The same name as in the rollback file, so that the unfinished update has its checkpoint on the
  // hypervisor.
  hypervisor.checkpoints["dev1"] = {"tavrel-before-update-1"};
  // Passes yes, which shows that confirming does not get past an unfinished update.
  refused = confirm_vm_recreate(hypervisor, root, "dev1", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ((*refused.error().data)["state"], "update_interrupted");
  EXPECT_EQ(refused.error().next, "tavrel vm update dev1 --continue --yes, or tavrel vm rollback dev1 --yes");
  // Removing the file alone lifts the refusal; the checkpoint stays on the fake.
  std::filesystem::remove(vm_dir(root, "dev1") / "rollback.json");
  ASSERT_TRUE(confirm_vm_recreate(hypervisor, root, "dev1", true));

  auto missing = plan_recreate_from_image(root, record, hypervisor);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 6);
  EXPECT_EQ(missing.error().message, "the image ws2025-core is not pulled here");

  json manifest = testing::valid_manifest("ws2025-core", testing::kQcow2Sha, 10);
  manifest["apps"] = {{"quarlen", "2.0"}};
  std::filesystem::create_directories(image_dir(root, "ws2025-core"));
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the plan reads them.
  std::ofstream(image_manifest_path(root, "ws2025-core")) << manifest.dump();
  std::ofstream(image_disk_path(root, "ws2025-core", true, testing::kQcow2Sha)) << std::string(10, 'q');
  auto plan = plan_recreate_from_image(root, record, hypervisor);
  ASSERT_TRUE(plan) << plan.error().message;
  // 4096 MiB against the image's 8 GiB: the plan wants 8192; 8 vCPUs stay above its 4.
  EXPECT_EQ(plan->memory_mib, 8192u);
  EXPECT_EQ(plan->vcpus, 8u);
  const json j = plan_to_json(*plan);
  EXPECT_EQ(j["action"], "recreate");
  EXPECT_EQ(j["reasons"], json::array({"made again from its image"}));
  // From is what the record lists and to is what the image carries, so the plan shows 1.0 becoming
  // 2.0 though nobody chose a version.
  EXPECT_EQ(j["apps"][0]["from"], "1.0");
  EXPECT_EQ(j["apps"][0]["to"], "2.0");
}

}  // namespace
}  // namespace tavrel
