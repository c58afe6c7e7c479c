// The libvirt host's disk work with the real qemu-img (Debian's qemu-utils) on tiny disks in a
// temporary folder: the overlay on its base, and checkpoints taken, listed, applied and deleted
// inside the overlay. virsh and virt-install are small stand-ins that answer as a session
// without a running domain does (no live snapshots, the domain shut off).

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/host/clock.hpp"
#include "cli/src/host/local_runner.hpp"
#include "cli/src/hypervisor/libvirt.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"

namespace tavrel {
namespace {

// `shift 2` drops "-c" and the connection address, so $1 is the subcommand. The refused
// snapshot-create-as pushes the host to its disk checkpoints, and an unknown subcommand fails so
// that a new virsh call gets noticed. The raw string begins right at "#!", which must be the first
// two bytes of the script.
constexpr const char* kFakeVirsh = R"(#!/bin/sh
# Stand-in for virsh -c qemu:///session with one defined domain that is shut off.
shift 2
case "$1" in
  snapshot-create-as) echo "error: Operation not supported: internal snapshots of a VM with pflash" >&2; exit 1 ;;
  domstate) echo "shut off" ;;
  snapshot-list) ;;
  autostart) echo "Domain '$2' unmarked as autostarted" ;;
  start) echo "Domain '$2' started" ;;
  *) echo "error: unexpected $1" >&2; exit 1 ;;
esac
)";

// Keeps a list that couldn't be read ("none") apart from an empty one (""); cp1 and cp2 would give
// "[cp1][cp2]".
std::string names(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "none";
  std::string s;
  for (const auto& n : *list) s += "[" + n + "]";
  return s;
}

// One run through a checkpoint's life, in which each step builds on the disk state that the step
// before left behind.
TEST(QemuImg, OverlayAndCheckpointsOnRealDisks) {
  testing::EnvBuilder builder;
  builder.temp().write("bin/virsh", kFakeVirsh, 0755);
  builder.temp().write("bin/virt-install", "#!/bin/sh\nexit 0\n", 0755);
  builder.set("PATH", builder.temp().file("bin").string() + ":/usr/bin:/bin");
  const Env env = builder.build();
  LocalRunner local(env);
  testing::require_program("qemu-img");
  SystemClock clock;
  SystemVmRunner runner(local, clock);
  LibvirtHypervisor host("bridge=virbr0", runner);

  const auto base = builder.temp().file("base.qcow2");
  const auto overlay = builder.temp().mkdir("vms/dev1") / "disk.qcow2";
  // The base must exist before create_vm, which puts the overlay on top of it.
  ASSERT_TRUE(run_program_checked(runner, "qemu-img", {"create", "-f", "qcow2", base.string(), "1M"}, "base"));
  ASSERT_TRUE(std::filesystem::exists(base));

  VmSpec wanted{"dev1", "ws2025-core", base, overlay, {}, 2048, 2};
  auto made = host.create_vm(wanted);
  ASSERT_TRUE(made) << made.error().message;
  // Asks qemu-img itself what create_vm made, so the format and the backing file are read from the
  // disk and not from the host's answer. -U reads the image without taking its lock.
  auto info = run_qemu_img(runner, {"info", "-U", "--output=json", overlay.string()}, "info");
  ASSERT_TRUE(info) << info.error().message;
  auto json = nlohmann::json::parse(*info);
  EXPECT_EQ(json["format"], "qcow2");
  EXPECT_EQ(json["backing-filename"], base.string());

  // An empty text, not "none": the overlay can be read and holds no checkpoints yet.
  EXPECT_EQ(names(host.list_checkpoints("dev1", overlay)), "");
  auto first = host.take_checkpoint("dev1", overlay, "cp1", {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kind, "disk");
  EXPECT_EQ(names(host.list_checkpoints("dev1", overlay)), "[cp1]");

  // The last argument names older checkpoints to remove along with taking the new one. cp1 goes
  // away; ghost never existed, which doesn't fail the call but puts it into `kept`.
  auto second = host.take_checkpoint("dev1", overlay, "cp2", {"cp1", "ghost"});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->kept, std::vector<std::string>{"ghost"});
  EXPECT_EQ(names(host.list_checkpoints("dev1", overlay)), "[cp2]");

  auto restored = host.restore_checkpoint("dev1", overlay, "cp2");
  EXPECT_TRUE(restored) << restored.error().message;
  // cp9 was never taken, so the error must name both the checkpoint and the machine.
  auto missing = host.restore_checkpoint("dev1", overlay, "cp9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("cannot restore the checkpoint cp9 of dev1: "))
      << missing.error().message;

  EXPECT_TRUE(host.delete_checkpoint("dev1", overlay, "cp2"));
  EXPECT_EQ(names(host.list_checkpoints("dev1", overlay)), "");
  // A second delete is an error, not a silent success, and its message passes on qemu-img's own
  // words.
  auto again = host.delete_checkpoint("dev1", overlay, "cp2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("cannot delete the checkpoint cp2 of dev1: qemu-img: "))
      << again.error().message;

  // The file doesn't exist, so there is no list at all, unlike the empty list above.
  EXPECT_EQ(names(host.list_checkpoints("dev1", builder.temp().file("none.qcow2"))), "none");
}

}  // namespace
}  // namespace tavrel
