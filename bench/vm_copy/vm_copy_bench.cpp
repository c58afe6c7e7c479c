// How fast a file reaches a libvirt guest through the guest agent: copies a file (256 MiB by
// default; the first argument gives another size in MiB) in one copy as the restore does, through
// a stand-in virsh shell that consumes every message, and prints the rate, the process starts per
// MiB and the ratio to a baseline measured in the same run: one process taking the same bytes on
// its standard input.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"

namespace fs = std::filesystem;

namespace {

std::size_t count_lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0) {
    std::fprintf(stderr, "usage: tavrel_vm_copy_bench [MiB]\n");
    return 2;
  }
  const std::uint64_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("tavrel-vm-copy-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_symlink(TAVREL_FAKE_VIRSH, dir / "bin" / "virsh");

  const fs::path file = dir / "disk.bin";
  std::string payload(size, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
    const auto word = random();
    std::memcpy(payload.data() + i, &word, 8);
  }
  std::ofstream(file, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(size));

  tavrel::Env env({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                   {"FAKE_VIRSH_DIR", dir.string()}},
                  dir.string());
  tavrel::LocalRunner runner(env);
  tavrel::SystemClock clock;
  tavrel::SystemVmRunner vm(runner, clock);
  tavrel::LibvirtHypervisor host("bridge=virbr0", vm);

  auto start = std::chrono::steady_clock::now();
  auto baseline_run = runner.run_with_input("virsh", {}, payload, std::chrono::minutes(10));
  const double baseline = seconds_since(start);
  if (!baseline_run || !baseline_run->success) {
    std::fprintf(stderr, "the stand-in virsh did not run\n");
    return 1;
  }
  payload.clear();
  payload.shrink_to_fit();
  const std::size_t baseline_starts = count_lines(dir / "starts");

  start = std::chrono::steady_clock::now();
  std::uint64_t copied = 0;
  auto done = host.copy_file_into_guest("bench", tavrel::GuestCredential::none(), file, "C:\\bench.bin", 0, size,
                                        [&](std::uint64_t now) { copied = now; });
  if (!done) {
    std::fprintf(stderr, "copy failed at byte %llu: %s\n", static_cast<unsigned long long>(copied),
                 done.error().message.c_str());
    return 1;
  }
  const double copy = seconds_since(start);
  const std::size_t starts = count_lines(dir / "starts") - baseline_starts;
  std::ifstream size_file(dir / "size");
  std::uint64_t guest_size = 0;
  size_file >> guest_size;
  fs::remove_all(dir);
  if (guest_size != size) {
    std::fprintf(stderr, "the guest file holds %llu bytes, not %llu\n",
                 static_cast<unsigned long long>(guest_size), static_cast<unsigned long long>(size));
    return 1;
  }

  std::printf("copied %llu MiB into the guest in %.2f s: %.1f MiB/s\n",
              static_cast<unsigned long long>(mib), copy, static_cast<double>(mib) / copy);
  std::printf("process starts: %zu (%.2f per MiB)\n", starts,
              static_cast<double>(starts) / static_cast<double>(mib));
  std::printf("baseline, one process reading the same bytes: %.2f s (%.1f MiB/s)\n", baseline,
              static_cast<double>(mib) / baseline);
  std::printf("copy / baseline: %.1fx\n", copy / baseline);
  return 0;
}
