// A person's in-site run (the built `tavrel dev frontend --target site --in-site --run`, as a
// process) over a 20,000-file app folder. While it watches the unchanged folder it rescans it
// every cycle (a 200 ms pause): the run's own processor time per second of watching against a
// loop of `find -printf '%s %T@\n'` over the same tree with the same pause (at most 1.2x), and the
// watch must send nothing. Its first mirror (from the run's start until the service started in the VM) is
// printed beside `find` and a `tar | ssh` of the whole tree to the same sshd.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dev_lab.hpp"
#include "bench/lib/run_quiet.hpp"
#include "bench/lib/shell_line.hpp"

namespace fs = std::filesystem;
using namespace tavrel;

namespace {

const int kFiles = bench::sized(20000, 200);
constexpr const char* kStarted = "started in the VM";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  bench::InSiteLab lab(kFiles);
  const fs::path tree = lab.local_folder();

  const auto started = std::chrono::steady_clock::now();
  bench::DevRun run(bench::InSiteLab::run_args(), lab.env());
  if (!run.wait_for(kStarted)) {
    std::fprintf(stderr, "the in-site run did not start its service:\n%s", run.said().c_str());
    return 1;
  }
  const double first_mirror = seconds_since(started);
  if (!fs::exists(lab.in_vm("src/d7/s0/f7.ts"))) {
    std::fprintf(stderr, "the first mirror did not reach the guest folder:\n%s", run.said().c_str());
    return 1;
  }

  // The watch of the unchanged folder: a few seconds of the run's own processor time.
  std::this_thread::sleep_for(bench::sized(std::chrono::milliseconds(1000), std::chrono::milliseconds(300)));
  const std::size_t syncs = run.count("dev.in_site.sync");
  const double kWatchSeconds = bench::sized(6.0, 1.0);
  const auto cpu_before = bench::own_cpu_seconds(run.pid());
  const auto watch_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWatchSeconds));
  const auto cpu_after = bench::own_cpu_seconds(run.pid());
  const double watched = seconds_since(watch_start);
  if (!cpu_before || !cpu_after) {
    std::fprintf(stderr, "the in-site run ended while it watched:\n%s", run.said().c_str());
    return 1;
  }
  if (run.count("dev.in_site.sync") != syncs) {
    std::fprintf(stderr, "a watch over the unchanged folder sent something:\n%s", run.said().c_str());
    return 1;
  }
  const double run_per_second = (*cpu_after - *cpu_before) / watched;

  // What a person would run instead: a loop of find over the same tree, pausing the watch's
  // cycle (200 ms) between finds, for as long.
  const double find_cpu_before = bench::children_cpu_seconds();
  const auto find_start = std::chrono::steady_clock::now();
  int finds = 0;
  while (seconds_since(find_start) < kWatchSeconds) {
    if (bench::run_quiet({"find", tree.string(), "-printf", "%s %T@\\n"}) != 0) {
      std::fprintf(stderr, "find failed (package findutils)\n");
      return 1;
    }
    ++finds;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double find_elapsed = seconds_since(find_start);
  const double find_cpu = bench::children_cpu_seconds() - find_cpu_before;
  const double find_per_second = find_cpu / find_elapsed;
  const double find_wall = find_cpu / finds;

  // What the first mirror is beside: the tree listed and sent whole by hand.
  const auto by_hand = bench::shell_command(
      "find \"$1\" -printf '%s %T@\\n' > /dev/null && tar -c -f - -C \"$1\" . | \"$2\" vm \"tar -x -f - -C 'C:\\src\\direct'\"",
      {tree.string(), lab.ssh()});
  fs::create_directories(lab.guest_root() / "src" / "direct");
  const auto hand_start = std::chrono::steady_clock::now();
  if (bench::run_quiet(by_hand) != 0) {
    std::fprintf(stderr, "the tar | ssh of the tree failed\n");
    return 1;
  }
  const double hand = seconds_since(hand_start);

  if (!run.finish()) {
    std::fprintf(stderr, "the in-site run did not end with exit 0 on its input's end:\n%s", run.said().c_str());
    return 1;
  }
  const double ratio = run_per_second / find_per_second;
  std::printf("watch of %d unchanged files: the run %.1f ms of processor time a second, a loop of find with 200 ms "
              "pauses %.1f ms (%.1f ms a find): ratio %.2f (limit 1.20); nothing sent\n",
              kFiles, run_per_second * 1e3, find_per_second * 1e3, find_wall * 1e3, ratio);
  std::printf("first mirror: the run's start to its service started %.2f s; find and tar | ssh of the tree %.2f s\n",
              first_mirror, hand);
  return 0;
}
