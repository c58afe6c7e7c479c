// A one-file edit during a person's in-site run (the built `tavrel dev frontend --target site
// --in-site --run`, as a process, watching a folder of 500 sources): from the save to the file's
// new text in the guest folder, against a direct `tar | ssh` of that file to the same loopback
// sshd whose tar is the kit's stand-in for the VM's, measured in turns in the same run. The
// run's side includes its wait for the next watch cycle, as a person's edit does.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dev_lab.hpp"
#include "bench/lib/middle_mean.hpp"
#include "bench/lib/run_quiet.hpp"
#include "bench/lib/shell_line.hpp"

namespace fs = std::filesystem;
using namespace tavrel;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  bench::InSiteLab lab(bench::sized(500, 50));
  bench::DevRun run(bench::InSiteLab::run_args(), lab.env());
  if (!run.wait_for("started in the VM")) {
    std::fprintf(stderr, "the in-site run did not start its service:\n%s", run.said().c_str());
    return 1;
  }
  const fs::path edited = lab.local_folder() / "src" / "d3" / "s3" / "f3.ts";
  const fs::path landed = lab.in_vm("src/d3/s3/f3.ts");
  fs::create_directories(lab.guest_root() / "src" / "direct");
  const auto direct = bench::shell_command("tar -c -f - -C \"$1\" src/d3/s3/f3.ts | \"$2\" vm \"tar -x -f - -C 'C:\\src\\direct'\"",
                                          {lab.local_folder().string(), lab.ssh()});

  const int kRounds = bench::sized(20, 2);
  std::vector<double> pushes, directs;
  for (int i = 0; i < kRounds; ++i) {
    const std::string text = "export const n = " + std::to_string(i) + "; // edited\n";
    std::ofstream(edited) << text;
    const auto saved = std::chrono::steady_clock::now();
    while (testing::read_file(landed) != text) {
      if (seconds_since(saved) > 60) {
        std::fprintf(stderr, "the edit did not reach the guest folder within a minute:\n%s", run.said().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pushes.push_back(seconds_since(saved));
    const auto start = std::chrono::steady_clock::now();
    if (bench::run_quiet(direct) != 0) {
      std::fprintf(stderr, "the direct tar | ssh failed\n");
      return 1;
    }
    directs.push_back(seconds_since(start));
  }
  if (testing::read_file(lab.guest_root() / "src" / "direct" / "src" / "d3" / "s3" / "f3.ts") !=
      "export const n = " + std::to_string(kRounds - 1) + "; // edited\n") {
    std::fprintf(stderr, "the direct tar | ssh did not land its file\n");
    return 1;
  }
  if (!run.finish()) {
    std::fprintf(stderr, "the in-site run did not end with exit 0 on its input's end:\n%s", run.said().c_str());
    return 1;
  }
  const double push = bench::middle_mean(pushes), baseline = bench::middle_mean(directs);
  std::printf("one-file edit to the guest folder: the run %.4f s from the save, direct tar | ssh %.4f s (middle means "
              "of %d), ratio %.2f (limit 1.30)\n",
              push, baseline, kRounds, push / baseline);
  return 0;
}
