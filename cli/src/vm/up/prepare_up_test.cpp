// `vm up`'s preparation: its refusals in order, existing and new VMs, the pull and the minimums.

#include "cli/src/vm/up/prepare_up.hpp"

#include <gtest/gtest.h>

#include "testing/image_fixture.hpp"
#include "cli/src/vm/images/image_prune.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using testing::FakeHypervisor;

// A pulled image of `variant` for the libvirt host.
void pull_into(const testing::TempDir& dir, const std::string& variant = "ws2025-core") {
  dir.write(variant + "/manifest.json", testing::valid_manifest(variant).dump());
  // The disk's file name carries the first 12 characters of its hash. The content is a mere word,
  // as these tests look the image up without reading the disk.
  dir.write(variant + "/disk-" + testing::kQcow2Sha.substr(0, 12) + ".qcow2", "disk");
}

// Saves a VM's record under that VM's lock, which is a temporary and so is let go when the
// statement ends. The base and overlay paths are made up. A failed ASSERT here leaves only this
// helper, not the test that called it.
void record(const testing::TempDir& dir, const std::string& name, const std::string& variant, std::uint64_t mib) {
  VmRecord r{name, variant, "libvirt", "/b", "/o", mib, 4, {}};
  ASSERT_TRUE(write_vm_record(lock_vm(dir.path(), r.name).value(), dir.path(), r));
}

// One fresh setting for each prepare call: an empty folder, a fake hypervisor and captured output.
// `out` refers to `o` and `e`, so they must stay declared before it. `pull` captures `this`, so a
// world must not be copied or moved.
struct PrepareWorld {
  testing::TempDir dir;
  FakeHypervisor hv;
  StringWriter o, e;
  Output out{o, e, true};
  // Counted by the default pull only; a test that puts in its own pull leaves this at 0.
  int pulls = 0;
  PullImage pull = [this](std::string_view variant) -> std::expected<PulledImage, CommandError> {
    ++pulls;
    // Checked inside the pull, because afterwards the order of the progress line and the pull
    // could no longer be seen.
    EXPECT_NE(o.text().find("\"key\":\"vm.pulling\""), std::string::npos) << "the pull line comes first";
    pull_into(dir, std::string(variant));
    // Returns the image without a lock, so a plan made through this pull holds none.
    return read_pulled_image(dir.path(), variant, hv).value();
  };

  bool windows_host = false;

  std::expected<UpPlan, CommandError> prepare(VmUpArgs args) {
    // The empty environment leaves TAVREL_VM_MARGIN_GB unset, so the 2048 MiB margin in the
    // expected texts is the default one.
    return prepare_vm_up(out, hv, pull, dir.path(), make_up_settings(Env({}), args, std::nullopt, windows_host));
  }
};

// Puts the whole outcome on one line, "E<code>: <message> | <next step>" or "ok", so that a single
// comparison covers the code, the text and the hint.
std::string error_text(const std::expected<UpPlan, CommandError>& got) {
  if (got) return "ok";
  return "E" + std::to_string(got.error().code) + ": " + got.error().message +
         (got.error().next ? " | " + *got.error().next : "");
}

VmUpArgs named(std::string name, std::string variant = "ws2025-core") {
  VmUpArgs args;
  args.name = std::move(name);
  args.windows = std::move(variant);
  return args;
}

// The "Ws2025" case has a bad name as well, "1bad": it shows that the variant is judged first.
TEST(PrepareUp, RefusesBadVariantsAndNamesFirst) {
  struct Case {
    std::string variant, name, want;
  };
  // One letter and 39 more make 40 characters, the longest name allowed; the case that adds "c"
  // has 41 and is refused.
  const std::string long_name = "a" + std::string(39, 'b');
  const Case cases[] = {
      {std::string(65, 'a'), "dev1", "E2: " + std::string(65, 'a') + " is no image variant"},
      {"", "dev1", "E2:  is no image variant"},
      {".ws", "dev1", "E2: .ws is no image variant"},
      {"Ws2025", "1bad", "E2: Ws2025 is no image variant"},
      {"ws2025-core", "1dev", "E2: 1dev is no VM name: letters, digits and -, up to 40, starting with a letter"},
      {"ws2025-core", "-dev", "E2: -dev is no VM name: letters, digits and -, up to 40, starting with a letter"},
      {"ws2025-core", "dev_1", "E2: dev_1 is no VM name: letters, digits and -, up to 40, starting with a letter"},
      {"ws2025-core", "dév", "E2: dév is no VM name: letters, digits and -, up to 40, starting with a letter"},
      {"ws2025-core", long_name + "c",
       "E2: " + long_name + "c is no VM name: letters, digits and -, up to 40, starting with a letter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant + " " + c.name);
    PrepareWorld w;
    EXPECT_EQ(error_text(w.prepare(named(c.name, c.variant))), c.want);
    // An empty log proves that the refusal came before check_ready and status.
    EXPECT_TRUE(w.hv.log.empty()) << "the hypervisor is not asked";
  }
  PrepareWorld ok;
  pull_into(ok.dir, "a.b-9");
  EXPECT_EQ(error_text(ok.prepare(named(long_name, "a.b-9"))), "ok") << "a 40-character name and a dotted variant pass";
}

// On Windows the VM's folder, disk and records would be named so, and Windows opens the device.
TEST(PrepareUp, RefusesWindowsDeviceNamesOnAWindowsHostBeforeAnyStep) {
  // The mixed letter cases show that the comparison with device names ignores case.
  for (const std::string name : {"con", "NUL", "aux", "Prn", "com1", "LPT9"}) {
    SCOPED_TRACE(name);
    PrepareWorld w;
    w.windows_host = true;
    EXPECT_EQ(error_text(w.prepare(named(name))),
              "E2: " + name + " is no VM name on Windows, which opens a file of that name as a device");
    EXPECT_TRUE(w.hv.log.empty()) << "the hypervisor is not asked";
    EXPECT_EQ(w.pulls, 0);
    // The same name with `windows_host` false: only that flag makes the difference.
    PrepareWorld linux_host;
    pull_into(linux_host.dir, "ws2025-core");
    EXPECT_EQ(error_text(linux_host.prepare(named(name))), "ok") << "elsewhere it is a name like any";
  }
}

// Each case builds the state of "dev1" in a fresh world, then asks for the same up. The common
// arguments contradict the record on purpose, to show that the record wins.
TEST(PrepareUp, ExistingVms) {
  struct Case {
    std::string name;
    std::function<void(PrepareWorld&)> setup;
    std::string want;
    // Both flags are compared only when a plan comes back; for a refusal they are not read.
    bool start;
    bool memory;
  };
  const Case cases[] = {
      {"running: no memory check, nothing to start",
       [](PrepareWorld& w) {
         pull_into(w.dir);
         // Far more than the 65536 MiB the fake reports, so this case would fail if a running VM's
         // memory were checked.
         record(w.dir, "dev1", "ws2025-core", 999999);
         w.hv.vms["dev1"] = {true};
       },
       "ok", false, false},
      {"off: started after the memory check",
       [](PrepareWorld& w) {
         pull_into(w.dir);
         record(w.dir, "dev1", "ws2025-core", 8192);
         w.hv.vms["dev1"] = {false};
       },
       "ok", true, true},
      {"off and too big: the refusal carries the image minimum",
       [](PrepareWorld& w) {
         pull_into(w.dir);
         // 70000 plus the 2048 margin is 72048 MiB, over the 65536 available.
         record(w.dir, "dev1", "ws2025-core", 70000);
         w.hv.vms["dev1"] = {false};
       },
       "E5: Not enough memory for dev1: 65536 MiB free (available 65536 MiB minus 0 MiB the running VMs may still "
       "take), 70000 MiB for the VM plus the 2048 MiB margin | close programs or stop a VM (tavrel vm stop <name>), or "
       "give it less with --memory (not below the image's minimum)",
       false, false},
      {"unknown to the hypervisor",
       [](PrepareWorld& w) { record(w.dir, "dev1", "ws2025-core", 8192); },
       "E5: dev1 is recorded but libvirt does not know it | tavrel vm rm dev1, then tavrel vm up again", false, false},
      {"its image is gone, even while it runs",
       [](PrepareWorld& w) {
         // No image is put in the folder here, which is the point of the case.
         record(w.dir, "dev1", "ws2025-core", 8192);
         w.hv.vms["dev1"] = {true};
       },
       "E6: the image ws2025-core is not pulled | tavrel vm pull --windows ws2025-core", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareWorld w;
    c.setup(w);
    auto args = named("dev1", "other-variant");  // the record's variant stands
    // 1 GiB is below the image's 8 GiB minimum and would be refused for a new VM; for a recorded
    // one it is ignored.
    args.memory = 1;
    auto got = w.prepare(args);
    EXPECT_EQ(error_text(got), c.want);
    // Holds for the missing image too: an existing VM gets a refusal that names the pull command,
    // not a pull.
    EXPECT_EQ(w.pulls, 0);
    if (!got) {
      if (c.want.find("Not enough") != std::string::npos) {
        // The refusal's data carries the image's minimum, 8 GiB times 1024, and not the 70000 MiB
        // of the record.
        EXPECT_EQ(got.error().data->at("min_mib"), 8192);
      }
      continue;
    }
    EXPECT_FALSE(got->created);
    EXPECT_EQ(got->start, c.start);
    EXPECT_EQ(got->memory.has_value(), c.memory);
    EXPECT_EQ(got->record.variant, "ws2025-core");
  }
}

TEST(PrepareUp, NewVmPullsWhenNeededAndTakesTheImageMinimums) {
  PrepareWorld w;
  // The folder is empty, so the default pull has to run and supply the image.
  auto got = w.prepare(named("dev1"));
  ASSERT_TRUE(got) << error_text(got);
  EXPECT_EQ(w.pulls, 1);
  // The arguments stand in alphabetical order in the output, so this text depends on the order of
  // the keys.
  EXPECT_NE(w.o.text().find(R"("args":{"disk":"disk.qcow2","variant":"ws2025-core"},"done":0,"id":"dev1","key":"vm.pulling")"),
            std::string::npos)
      << w.o.text();
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->record.memory_mib, 8192u);
  EXPECT_EQ(got->record.cpus, 4u);
  EXPECT_EQ(got->record.hypervisor, "libvirt");
  EXPECT_EQ(got->record.overlay, (w.dir.path() / "vms/dev1/disk.qcow2").string());
  EXPECT_EQ(got->record.apps.at("billing"), "10.2.1+b7");
  // The pair is what is available and what running VMs may still take, as the fake reports them.
  EXPECT_EQ(got->memory, (std::pair<std::uint64_t, std::uint64_t>(65536, 0)));
  // Preparing a new VM must leave no folder behind, or a refusal at a later step would leave
  // traces.
  EXPECT_FALSE(std::filesystem::exists(w.dir.file("vms/dev1")));

  PrepareWorld again;  // pulled already: no pull
  pull_into(again.dir);
  ASSERT_TRUE(again.prepare(named("dev1")));
  EXPECT_EQ(again.pulls, 0);

  PrepareWorld unnamed;
  pull_into(unnamed.dir);
  EXPECT_EQ(unnamed.prepare(VmUpArgs{})->record.name, "tavrel-ws2025-core");
}

// Runs both ways a plan can get its lock: taken by prepare_vm_up for an image already there, or
// handed on by the pull.
TEST(PrepareUp, ANewVmKeepsItsImageFromAPruneUntilItsRecordNamesTheDisk) {
  for (bool pulled_before : {true, false}) {
    SCOPED_TRACE(pulled_before);
    PrepareWorld w;
    if (pulled_before) pull_into(w.dir);
    // The pull hands on the lock it held, as the lab registry's pull does.
    w.pull = [&w](std::string_view variant) -> std::expected<PulledImage, CommandError> {
      // With no time to wait, this succeeds only if prepare_vm_up has let go of its own lock
      // before it calls the pull.
      auto lock = std::make_shared<LockFile>(TAVREL_TRY(lock_image(w.dir.path(), variant, std::chrono::milliseconds(0))));
      pull_into(w.dir, std::string(variant));
      PulledImage image = read_pulled_image(w.dir.path(), variant, w.hv).value();
      image.image_lock = std::move(lock);
      return image;
    };
    auto plan = w.prepare(named("dev1"));
    ASSERT_TRUE(plan) << error_text(plan);
    // The plan is still alive and holds the lock, so a prune that does not wait is refused with
    // code 3 and the manifest stays.
    auto prune = prune_image(w.dir.path(), "ws2025-core", std::chrono::milliseconds(0));
    ASSERT_FALSE(prune);
    EXPECT_EQ(prune.error().code, 3);
    EXPECT_TRUE(w.dir.exists("ws2025-core/manifest.json"));
    // The plan is the lock's last owner, as the pull moved its own pointer away; the reset frees
    // the image and the same prune goes through.
    plan->image_lock.reset();
    EXPECT_TRUE(prune_image(w.dir.path(), "ws2025-core", std::chrono::milliseconds(0)));
  }
}

TEST(PrepareUp, NewVmMinimumsAndMemory) {
  struct Case {
    std::string name;
    // Empty means the option was not given, which takes the image's minimum; 0 is a given value
    // and is refused.
    std::optional<std::uint64_t> memory;
    std::optional<std::uint32_t> cpus;
    std::uint64_t available;
    std::string want;
  };
  const Case cases[] = {
      {"memory 0 is below the minimum", 0, std::nullopt, 65536, "E2: 0 MiB is below the image's minimum of 8 GiB"},
      {"7 GiB is below", 7, std::nullopt, 65536, "E2: 7168 MiB is below the image's minimum of 8 GiB"},
      {"cpus below", std::nullopt, 3, 65536, "E2: --cpus 3 is below the image's minimum of 4"},
      {"exactly need plus margin", 8, 4, 8192 + 2048, "ok"},
      {"one MiB short", 8, 4, 8192 + 2047,
       "E5: Not enough memory for dev1: 10239 MiB free (available 10239 MiB minus 0 MiB the running VMs may still "
       "take), 8192 MiB for the VM plus the 2048 MiB margin | close programs or stop a VM (tavrel vm stop <name>), or "
       "give it less with --memory (not below the image's minimum)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareWorld w;
    pull_into(w.dir);
    // Sets the two sides of the limit: 8192 + 2048 = 10240 MiB passes, while 8192 + 2047 = 10239
    // does not.
    w.hv.available_mib = c.available;
    auto args = named("dev1");
    args.memory = c.memory;
    args.cpus = c.cpus;
    auto got = w.prepare(args);
    EXPECT_EQ(error_text(got), c.want);
    // Only the memory refusal, code 5, carries the minimum in its data; the usage refusals, code
    // 2, are compared by text alone.
    if (!got && got.error().code == 5) {
      EXPECT_EQ(got.error().data->at("min_mib"), 8192);
    }
  }
}

TEST(PrepareUp, ReadinessAndPullFailuresPassUnchanged) {
  PrepareWorld w;
  // Nothing is pulled in this world, yet the readiness error is what comes back: the check stands
  // before the image is looked for.
  w.hv.ready_error = with_next_hint(new_command_error(6, "libvirt is not installed"), "run tavrel setup --vm");
  EXPECT_EQ(error_text(w.prepare(named("dev1"))), "E6: libvirt is not installed | run tavrel setup --vm");

  PrepareWorld p;
  // Takes the place of the default pull and is reached because the folder holds no image. Its code
  // 7 has to come through as it is.
  p.pull = [](std::string_view) -> std::expected<PulledImage, CommandError> {
    return std::unexpected(new_command_error(7, "the registry is down"));
  };
  EXPECT_EQ(error_text(p.prepare(named("dev1"))), "E7: the registry is down");
}

}  // namespace
}  // namespace tavrel
