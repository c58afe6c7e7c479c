// How fast `vm restore` stages a backup in the guest, against reading the same file directly:
// copies a file (512 MiB by default; the first argument gives another size in MiB) with the
// restore's copy routine through a stand-in transport that reads every range it is handed, in the
// libvirt host's 1 MiB chunks, and prints the rate, the progress lines with their time left, and
// the ratio to a baseline measured in the same run: the same file read in the same chunks. A
// second argument holds the transport to that many MB/s, so that the lines written every 2 seconds
// show the rate and the time left as a person sees them.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "bench/lib/bench_size.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/restore/restore_guest.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : tavrel::bench::sized<std::uint64_t>(512, 8);
  if (mib == 0) {
    std::fprintf(stderr, "usage: tavrel_vm_restore_copy_bench [MiB [MB/s]]\n");
    return 2;
  }
  const double limit = argc > 2 ? std::strtod(argv[2], nullptr) : 0;
  const std::uint64_t size = mib << 20, chunk = 1 << 20;
  const fs::path dir = fs::temp_directory_path() / ("tavrel-restore-copy-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path file = dir / "sales.bak";
  {
    std::vector<char> block(chunk);
    std::mt19937_64 random(42);
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += chunk) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const auto word = random();
        std::memcpy(block.data() + i, &word, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(chunk));
    }
  }

  // Baseline: the same bytes read in the same chunks, with nothing around them.
  std::vector<char> buffer(chunk);
  std::uint64_t sum = 0;
  auto start = Clock::now();
  {
    std::ifstream in(file, std::ios::binary);
    for (std::uint64_t at = 0; at < size; at += chunk) {
      in.read(buffer.data(), static_cast<std::streamsize>(chunk));
      sum += static_cast<unsigned char>(buffer[0]);
    }
  }
  const double baseline = seconds_since(start);

  // The restore's copy through a transport that opens the file and reads each range, as a
  // guest channel must.
  tavrel::testing::FakeHypervisor hv;
  hv.vms["dev1"].running = true;
  hv.chunk_bytes = chunk;
  hv.on_guest("'tavrel-stage|'", std::string("tavrel-stage|-1|") + std::to_string(size * 4 + (8ULL << 30)) + "\n");
  hv.on_copy = [&](const fs::path& pc, const tavrel::testing::FakeHypervisor::Copy& range) -> tavrel::VmDone {
    std::ifstream in(pc, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(range.offset));
    in.read(buffer.data(), static_cast<std::streamsize>(range.length));
    sum += static_cast<unsigned char>(buffer[0]);
    if (limit > 0) std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(range.length) / (limit * 1e6)));
    return {};
  };
  tavrel::StringWriter out_text, err_text;
  tavrel::Output out(out_text, err_text, false);
  tavrel::vm_restore::GuestAccess guest{hv, dir, "dev1", tavrel::GuestCredential::none(), 20, nullptr, [] { return Clock::now(); }};
  tavrel::vm_restore::BackupSource source{"sales.bak", file, std::nullopt, size, 1700000000};
  start = Clock::now();
  auto staged = tavrel::vm_restore::copy_backup_files(out, guest, {source});
  const double measured = seconds_since(start);
  fs::remove_all(dir);
  if (!staged) {
    std::fprintf(stderr, "copy failed: %s\n", staged.error().message.c_str());
    return 1;
  }
  std::printf("copied %llu MiB in %zu copies: %.1f MB/s (%.3f s); baseline read %.1f MB/s (%.3f s); ratio %.2f\n",
              static_cast<unsigned long long>(mib), hv.copies.size(), static_cast<double>(size) / measured / 1e6, measured,
              static_cast<double>(size) / baseline / 1e6, baseline, measured / baseline);
  std::printf("progress lines (byte sample %llu):\n%s", static_cast<unsigned long long>(sum), err_text.text().c_str());
  return 0;
}
