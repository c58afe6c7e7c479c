// How fast a file reaches a real libvirt guest through the guest agent: boots the kit's guest
// (testing/libvirt_guest/guest.sh), copies a file (64 MiB by default; the first argument gives
// another size in MiB) with the program's copy, as `vm restore` does, and prints its rate against
// the floor measured in the same run: the same bytes written by a plain loop of guest-file-write
// calls through libvirt's API in blocks of the same size (agent_floor.py under Debian's /usr/bin/python3 with its
// python3-libvirt). It also prints the pace of virsh's interactive shell over a smaller file (the
// second argument in MiB, 4 by default), the road the copy no longer takes. No speed is asserted.
// in-process-bench: the one command that copies a file into a guest, `vm restore`, asks the
// guest's PowerShell what it already holds before its copy and the guest's SQL Server to read the
// backups after it; the kit's real guest (busybox and qemu-ga) has neither, so the command cannot
// reach its copy there. The copy it calls, `copy_into_guest_file`, is timed here on its own.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/lib/bench_size.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/hypervisor/guest_agent.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "testing/build_dirs.hpp"
#include "testing/libvirt_guest/real_guest.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_random(const fs::path& file, std::uint64_t size) {
  std::string payload(size, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
    const auto word = random();
    std::memcpy(payload.data() + i, &word, 8);
  }
  std::ofstream(file, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(size));
}

// The floor script's seconds, or a negative number when it failed.
double floor_seconds(tavrel::CommandRunner& runner, const std::string& name, const fs::path& file, const std::string& guest,
                     bool shell) {
  tavrel::RunRequest floor;
  floor.program = "/usr/bin/python3";
  floor.args = {tavrel::testing::source_dir() + "/bench/vm_copy/agent_floor.py", name, file.string(), guest,
                std::to_string(tavrel::kAgentWriteBytes)};
  if (shell) floor.args.push_back("--shell");
  floor.time_limit = tavrel::kNoTimeLimit;
  const auto done = runner.run(floor);
  if (!done || !done->success || done->stdout_text.empty()) return -1;
  return std::strtod(done->stdout_text.c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : tavrel::bench::sized<std::uint64_t>(64, 1);
  const std::uint64_t shell_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : tavrel::bench::sized<std::uint64_t>(4, 1);
  if (mib == 0) {
    std::fprintf(stderr, "usage: tavrel_vm_copy_bench [MiB] [MiB through virsh's shell]\n");
    return 2;
  }
  if (auto why = tavrel::testing::libvirt_guest_unavailable()) {
    std::fprintf(stderr, "the kit's guest cannot run here: %s\n", why->c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("tavrel-vm-copy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string name = "tavrel-bench-" + std::to_string(::getpid());
  int status = 0;
  try {
    const std::string booted = tavrel::testing::run_guest_script({"up", name, dir.string()});
    std::printf("guest %s: agent answered %s s after its start\n", name.c_str(), booted.substr(0, booted.find('\n')).c_str());
    const fs::path file = dir / "disk.bin";
    write_random(file, mib << 20);

    tavrel::Env env = tavrel::Env::from_process();
    tavrel::LocalRunner runner(env);
    tavrel::SystemClock clock;
    tavrel::SystemVmRunner vm(runner, clock);
    const auto start = std::chrono::steady_clock::now();
    auto copied = tavrel::copy_into_guest_file(vm, name, file, "/tmp/program.bin", 0, mib << 20);
    const double program = seconds_since(start);
    if (!copied) {
      std::fprintf(stderr, "the copy failed: %s\n", copied.error().message.c_str());
      status = 1;
    }
    const double api = floor_seconds(runner, name, file, "/tmp/floor.bin", false);
    const double mibs = static_cast<double>(mib);
    std::printf("program's copy: %llu MiB in %.2f s, %.2f MiB/s (%llu-byte writes)\n",
                static_cast<unsigned long long>(mib), program, mibs / program,
                static_cast<unsigned long long>(tavrel::kAgentWriteBytes));
    if (api > 0)
      std::printf("floor, guest-file-write through libvirt's API: %.2f s, %.2f MiB/s; program/floor %.2f\n", api,
                  mibs / api, program / api);
    else
      std::printf("floor: agent_floor.py failed (python3-libvirt installed?)\n");
    if (shell_mib > 0) {
      const fs::path small = dir / "small.bin";
      write_random(small, shell_mib << 20);
      const double shell = floor_seconds(runner, name, small, "/tmp/shell.bin", true);
      if (shell > 0)
        std::printf("virsh's interactive shell: %llu MiB in %.2f s, %.2f MiB/s\n",
                    static_cast<unsigned long long>(shell_mib), shell, static_cast<double>(shell_mib) / shell);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  try {
    tavrel::testing::run_guest_script({"down", name});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
