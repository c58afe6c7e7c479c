// The boot watch: when it waits, when it gives up, and what its failure says.

#include "cli/src/vm/up/boot_watch.hpp"

#include <gtest/gtest.h>

#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

// A sample without heartbeat contact: code 12 first.
VmStats silent(std::optional<std::int64_t> cpu_ms, std::optional<std::int64_t> load = 0,
               std::optional<std::int64_t> disk = 1000) {
  // The default load 0 and constant disk 1000 make two such samples idle when their processor time
  // is equal too.
  VmStats s;
  s.running = true;
  s.heartbeat = {12};
  s.cpu_ms = cpu_ms;
  s.load = load;
  s.disk = disk;
  return s;
}

// Activity stays unset: the watch returns on contact before it compares any.
VmStats contact() {
  VmStats s;
  s.running = true;
  s.heartbeat = {2};
  return s;
}

// The first sample is only the baseline, so `count` samples give count - 1 idle turns: 11 are
// needed to reach 300 seconds.
std::deque<std::optional<VmStats>> idle_samples(int count) {
  std::deque<std::optional<VmStats>> out;
  for (int i = 0; i < count; ++i) out.push_back(silent(100));
  return out;
}

TEST(BootWatch, Verdicts) {
  struct Case {
    std::string name;
    std::deque<std::optional<VmStats>> stats;
    std::uint32_t minutes;
    bool fails;
    std::int64_t slept_s;
  };
  auto nine_idle_then_busy = idle_samples(10);  // first sample + 9 idle turns
  nine_idle_then_busy.push_back(silent(5000));  // busy: the count starts again
  // Nine more idle turns reach only 270 seconds. The 20 samples cover 19 turns; the twentieth
  // sleeps, finds no sample and ends the watch at 600.
  for (int i = 0; i < 9; ++i) nine_idle_then_busy.push_back(silent(5000));
  auto undecided = idle_samples(6);
  undecided.push_back(silent(std::nullopt, std::nullopt));  // no cpu_ms, no load: resets
  // Sixteen samples cover 15 turns, 450 seconds, and the missing one ends the watch at 480. The
  // first turn after the undecided sample already counts as idle, because its load is known.
  for (int i = 0; i < 9; ++i) undecided.push_back(silent(100));
  auto falling = idle_samples(1);
  falling.push_back(silent(50));  // a restarted worker: no rise, not busy
  // Eleven samples in all: the verdict at 300 seconds needs the turn from 100 down to 50 to count
  // as idle.
  for (int i = 0; i < 9; ++i) falling.push_back(silent(50));
  std::deque<std::optional<VmStats>> twelve_two{silent(1)};
  twelve_two.front()->heartbeat = {12, 2};
  for (int i = 0; i < 10; ++i) twelve_two.push_back(silent(1));

  const Case cases[] = {
      {"no sample: go on at once", {}, 20, false, 0},
      {"contact at the first sample", {contact()}, 20, false, 0},
      {"ten idle samples after the first fail", idle_samples(11), 20, true, 300},
      {"nine idle then busy, then nine: no verdict", nine_idle_then_busy, 20, false, 600},
      {"an undecided sample resets the count", undecided, 20, false, 480},
      {"falling processor time counts as idle", falling, 20, true, 300},
      {"only the first heartbeat code is read", twelve_two, 20, true, 300},
      {"boot minutes 0 skip the watch", idle_samples(11), 0, false, 0},
      {"boot minutes 1: one turn, no verdict", idle_samples(11), 1, false, 30},
      {"contact comes back", {silent(1), silent(1), contact()}, 20, false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHypervisor hv("hyperv");
    hv.stats = c.stats;
    auto done = watch_vm_boot(hv, "dev1", "/v/dev1", c.minutes);
    EXPECT_EQ(!done, c.fails);
    // The fake adds up the requested sleeps, so this checks the exact turn at which the watch
    // ended.
    EXPECT_EQ(hv.slept_ms, c.slept_s * 1000);
    EXPECT_EQ(std::count(hv.log.begin(), hv.log.end(), "shutdown dev1"), 0) << "the VM is left as it is";
  }
}

TEST(BootWatch, DefaultBootMinutesGiveThirtyNineTurns) {
  testing::FakeHypervisor hv("hyperv");
  // The watch needs 40 samples, the first and one for each turn, so 50 do not run out. A fall from
  // 2000 to 100 is idle and the rise back by 1900 is busy, so the idle count does not pass 30.
  for (int i = 0; i < 50; ++i) hv.stats.push_back(silent(i % 2 ? 100 : 2000));  // busy every other turn
  EXPECT_TRUE(watch_vm_boot(hv, "dev1", "/v/dev1", 20));
  EXPECT_EQ(hv.slept_ms, 39 * 30000);
}

TEST(BootWatch, LibvirtAnswersNoSample) {
  testing::FakeHypervisor hv("libvirt");
  // Without a first sample there is nothing to compare, so the watch returns before its first
  // sleep.
  EXPECT_TRUE(watch_vm_boot(hv, "dev1", "/v/dev1", 20));
  EXPECT_EQ(hv.slept_ms, 0);
}

TEST(BootWatch, FailureNamesAPendingRestart) {
  testing::FakeHypervisor hv("hyperv");
  hv.stats = idle_samples(11);
  // The message puts these codes into words, while the error data keeps them as they are.
  hv.restart_reasons = std::vector<std::string>{"servicing", "windows_update"};
  auto done = watch_vm_boot(hv, "dev1", "/v/dev1", 20);
  ASSERT_FALSE(done);
  const auto& e = done.error();
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.message,
            "dev1 does not boot: no heartbeat, its disk and processors idle for 5 minutes; a restart of this PC is "
            "pending (a Windows component's update, Windows Update), the likely cause: VMs may not start until then");
  EXPECT_EQ(e.next, "restart this PC when it suits you (the desktop's Restart this PC), then tavrel vm up --name dev1");
  EXPECT_EQ(*e.data, (nlohmann::json{{"name", "dev1"}, {"state", "vm_not_booting"}, {"reboot_pending", true},
                                     {"reboot_reasons", {"servicing", "windows_update"}}}));

  // No answer about a restart and an answer with no reasons read the same: no restart is claimed,
  // and the hint is to stop the VM and start it again.
  for (const auto& reasons : {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{})}) {
    auto plain = vm_not_booting_error("dev1", reasons);
    EXPECT_EQ(plain.message, "dev1 does not boot: no heartbeat, its disk and processors idle for 5 minutes");
    EXPECT_EQ(plain.next, "tavrel vm stop dev1, then tavrel vm up --name dev1; Hyper-V Manager shows its console");
    EXPECT_EQ(plain.data->at("reboot_pending"), false);
    EXPECT_EQ(plain.data->at("reboot_reasons"), nlohmann::json::array());
  }
}

}  // namespace
}  // namespace tavrel
