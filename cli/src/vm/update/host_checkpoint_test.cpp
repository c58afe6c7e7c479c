// `vm checkpoint` and `vm rollback` over the two real hosts: libvirt with the real qemu-img on
// tiny disks (the disk really comes back), and Hyper-V as the scripts it hands to PowerShell.

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/hypervisor/hyperv.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "testing/vm_fake/update_fixture.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/vm_fake/vm_fake.hpp"
#include "testing/external_programs.hpp"

namespace tavrel {
namespace {

// The real hosts read the real free space; the room rule itself is tested over the fake.
bool room_for_a_checkpoint(const std::filesystem::path& root) {
  return free_disk_bytes_at(root).value_or(0) >= (5ull << 30);
}

// virsh -c qemu:///session with one domain whose run state lives in a file; no live snapshots
// (so checkpoints are the disk's own) and no guest agent.
constexpr const char* kFakeVirsh = R"(#!/bin/sh
shift 2
state="$(dirname "$0")/state"
case "$1" in
  domstate) cat "$state" ;;
  destroy|shutdown) echo "shut off" > "$state" ;;
  start) echo "running" > "$state"; echo "Domain '$2' started" ;;
  snapshot-create-as) echo "error: Operation not supported: internal snapshots of a VM with pflash" >&2; exit 1 ;;
  snapshot-list|list) ;;
  *) echo "error: unexpected $1" >&2; exit 1 ;;
esac
)";

TEST(HostCheckpoints, LibvirtDiskComesBackWithRealQemuImg) {
  testing::EnvBuilder builder;
  builder.temp().write("bin/virsh", kFakeVirsh, 0755);
  builder.temp().write("bin/state", "running\n");
  builder.set("PATH", builder.temp().file("bin").string() + ":/usr/bin:/bin");
  const Env env = builder.build();
  LocalRunner local(env);
  testing::require_program("qemu-img");
  testing::require_program("qemu-io");
  testing::FakeClock clock;
  SystemVmRunner runner(local, clock);
  LibvirtHypervisor host("bridge=virbr0", runner);

  testing::UpdateWorldFixture w;
  if (!room_for_a_checkpoint(w.root)) GTEST_SKIP() << "less than 5 GiB free here";
  w.write_vm({{"quarlen", "3.1.4"}}, 0);
  const auto overlay = overlay_path(w.root, "dev1", true);
  const auto base = w.temp.file("base.qcow2");
  auto qemu = [&](std::vector<std::string> args) {
    auto run = local.run_program(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    EXPECT_TRUE(run && run->success) << (run ? run->stderr_text : "not started");
    return run ? run->stdout_text : std::string();
  };
  qemu({"qemu-img", "create", "-f", "qcow2", base.string(), "1M"});
  qemu({"qemu-img", "create", "-f", "qcow2", "-F", "qcow2", "-b", base.string(), overlay.string()});
  qemu({"qemu-io", "-c", "write -P 0xaa 0 4k", overlay.string()});

  VmUpdateTarget vm{host, w.root, "dev1", GuestCredential::none(), 1, 0};
  auto taken = take_vm_checkpoint(w.out, host, w.root, "dev1", true, w.now);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->data["checkpoint"]["kind"], "disk");
  EXPECT_EQ(host.list_checkpoints("dev1", overlay), std::vector<std::string>{update_checkpoint_name(w.now)});
  qemu({"qemu-io", "-c", "write -P 0xbb 0 4k", overlay.string()});

  RollbackWorld world = w.rollback_world();
  // The disk comes back and the VM starts; without a guest agent its host-only address cannot be
  // waited for, and the rollback says that the start failed after the restore.
  auto back = run_vm_rollback(world, vm, true, [] { return std::expected<FleetPort*, CommandError>(nullptr); });
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().message.starts_with("dev1 was restored but startup failed: ")) << back.error().message;
  EXPECT_EQ((*back.error().data)["restored"], true);
  EXPECT_EQ(qemu({"qemu-io", "-c", "read -P 0xaa 0 4k", overlay.string()}).find("Pattern verification failed"),
            std::string::npos);
  EXPECT_EQ(host.list_checkpoints("dev1", overlay), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));
  EXPECT_EQ(builder.temp().read("bin/state"), "running\n");
}

TEST(HostCheckpoints, HyperVScriptsTakeAProductionCheckpointAndDropOnlyOurOlderOne) {
  testing::VmFake fake;
  const std::string older = "tavrel-before-update-20261101T120000Z";
  fake.runner.on_match(
      "powershell.exe",
      [](const testing::FakeCall& call) {
        auto script = testing::decode_encoded_command(call.args);
        return script && script->find("Get-VMSnapshot -VMName 'dev1' | ForEach-Object") != std::string::npos;
      },
      testing::FakeAnswer::ok(older + "\nby-hand\n"));
  fake.runner.on_any("powershell.exe", testing::FakeAnswer::ok("kind|production\n"));
  HyperVHypervisor host(fake.vm);
  testing::UpdateWorldFixture w;
  if (!room_for_a_checkpoint(w.root)) GTEST_SKIP() << "less than 5 GiB free here";
  w.write_vm({{"quarlen", "3.1.4"}}, 0);
  auto taken = take_vm_checkpoint(w.out, host, w.root, "dev1", true, w.now);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->data["checkpoint"]["kind"], "production");
  std::optional<std::string> take;
  for (const auto& call : fake.runner.calls_to("powershell.exe"))
    if (auto script = testing::decode_encoded_command(call.args); script && script->find("Checkpoint-VM") != std::string::npos)
      take = script;
  ASSERT_TRUE(take);
  EXPECT_NE(take->find("Checkpoint-VM -VM $vm -SnapshotName '" + update_checkpoint_name(w.now) + "'"), std::string::npos);
  EXPECT_NE(take->find("foreach ($old in @('" + older + "'))"), std::string::npos);
  EXPECT_EQ(take->find("by-hand"), std::string::npos);
  EXPECT_EQ(read_rollback_record(w.root, "dev1")->checkpoint->kind, "production");
}

}  // namespace
}  // namespace tavrel
