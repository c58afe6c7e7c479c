// A stand-in for `tavrel vm up`: 20,000 lines that walk the VM's steps, each step's download or
// install progress between its step lines, then the result.

#include <array>
#include <cstdio>

#include "bench/lib/bench_size.hpp"

// Takes no arguments, so whatever command line the runner passes gets the same stream.
int main() {
  constexpr std::array<const char*, 12> kSteps = {
      "vm.pulling",     "vm.creating",     "vm.waiting_guest", "vm.rotating_admin", "vm.hostonly_address",
      "vm.site_users",  "vm.wait_address", "vm.eph_identity",  "vm.eph_enrolling",  "vm.renaming",
      "vm.eph_registering", "vm.eph_install"};
  const int kLines = tavrel::bench::sized(20000, 240);
  // 20,000 / 12 rounds down to 1,666, which covers 19,992 lines; a small run's 240 gives 20
  // exactly. Fewer than 12 lines would make this zero and the divisions below fail.
  const int kPerStep = kLines / static_cast<int>(kSteps.size());
  for (int i = 0; i < kLines; ++i) {
    // The modulo keeps the 8 left-over lines in range: 19,992 / 1,666 is 12, which wraps to the
    // first step and announces it again.
    const char* step = kSteps[static_cast<std::size_t>(i / kPerStep) % kSteps.size()];
    if (i % kPerStep == 0) {
      std::printf("{\"type\":\"step\",\"key\":\"%s\",\"message\":\"now %s\"}\n", step, step);
    } else if (i < kPerStep) {
      std::printf("{\"type\":\"progress\",\"id\":\"image\",\"phase\":\"downloading\",\"done\":%d,\"total\":%d,\"rate\":1024}\n",
                  i, kPerStep);
    } else {
      // Steps after the first nest their progress under "data", unlike the flat download lines
      // above. "done" stops one short of "total", at 1,665 of 1,666.
      std::printf("{\"type\":\"progress\",\"data\":{\"id\":\"vm\",\"phase\":\"%s\",\"done\":%d,\"total\":%d}}\n", step,
                  i % kPerStep, kPerStep);
    }
  }
  std::printf("{\"type\":\"result\",\"ok\":true,\"code\":0,\"data\":{\"name\":\"dev\",\"site\":{\"url\":\"https://dev.site\"}}}\n");
  return 0;
}
