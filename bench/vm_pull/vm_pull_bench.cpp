// `tavrel vm pull` as a person runs it, the built program as a process: on this machine
// (libvirt) it signs in to the loopback portal for a pull credential, reads the image's manifest
// through `oras`, checks its signature with `cosign` (the kit's stand-ins on PATH) and downloads
// the one disk libvirt runs (a synthetic qcow2, 1 GiB by default) from the loopback registry into
// the store under its hash. Against the same disk's work done by the stock tools one after the
// other: `curl -o FILE` of the same blob, then `openssl dgst -sha256 FILE` (the same library's
// SHA-256 the pull hashes with; coreutils' sha256sum is several times slower where the processor
// has SHA instructions, and would hide a slow pull), alternated with the pulls in the same run,
// the best of each. Aim: the pull at most 1.2x the sum of the two, with its memory
// bounded whatever the size (GNU time reports the pull's peak); the ratio to the slower of the two
// alone is printed beside it. A pull that fails, or leaves no disk of the published hash, fails
// the bench. Run by hand:
//   build/bench/vm_pull/tavrel_vm_pull_bench [disk MiB] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_image.hpp"
#include "testing/fake_registry.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kNow = 1800000000;

double seconds_of(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  if (!work()) std::exit(1);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A disk that looks like a real one to the transfer: runs of zeros between blocks of noise.
std::string synthetic_disk(std::uint64_t mib) {
  std::string disk(mib << 20, '\0');
  std::mt19937_64 random(42);
  for (std::size_t block = 0; block < disk.size(); block += 1u << 20) {
    for (std::size_t j = 0; j < (1u << 19); j += 8) {
      const std::uint64_t r = random();
      std::memcpy(disk.data() + block + j, &r, 8);
    }
  }
  return disk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : tavrel::bench::sized<std::uint64_t>(1024, 4);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : tavrel::bench::sized(3, 1);
  if (mib == 0) {
    std::fprintf(stderr, "usage: tavrel_vm_pull_bench [disk MiB] [rounds]\n");
    return 2;
  }
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer portal(ca);
  tavrel::testing::EnvBuilder env;
  tavrel::testing::FakeRegistry registry(ca);
  tavrel::testing::FakeRegistryDir fake(env.temp().mkdir("oras"));

  // The image: the libvirt disk, and a Hyper-V disk of one byte that this machine never fetches.
  tavrel::testing::FakeImage image;
  image.qcow2 = synthetic_disk(mib);
  image.vhdx = "v";
  {
    // Published into a registry of its own, so that the disk is not held twice: the served one
    // is read from its file as it is sent.
    tavrel::testing::FakeRegistry scratch(ca);
    fake.publish(image, scratch);
  }
  const fs::path blob = env.temp().file("disk.qcow2.blob");
  std::ofstream(blob, std::ios::binary).write(image.qcow2.data(), static_cast<std::streamsize>(image.qcow2.size()));
  const std::string disk_hex = tavrel::testing::sha256_hex_of(image.qcow2);
  std::string().swap(image.qcow2);
  registry.add_blob_file(image.qcow2_digest, blob);

  tavrel::testing::sign_in_for_test(env.config_dir(), ca, portal.url(), kNow);
  portal.on("POST", "/api/devvm/pull-credential",
            tavrel::testing::Reply{200, nlohmann::json{{"registry", registry.host()},
                                                       {"repository", "devvm/devvm-image"},
                                                       {"username", "robot"},
                                                       {"secret", "s3cret"},
                                                       {"expires_at", kNow}}
                                            .dump()});
  const fs::path root = env.temp().path() / "vms";
  env.set("PATH", tavrel::testing::source_dir() + "/testing/fake_programs:/usr/bin:/bin")
      .set("FAKE_REGISTRY_DIR", fake.dir().string())
      .set("SSL_CERT_FILE", ca.ca_path().string())
      .set("TAVREL_VM_COSIGN_PUB", fake.public_key().string())
      .set("TAVREL_VM_IMAGE", registry.host() + "/devvm/devvm-image")
      .set("TAVREL_VM_DIR", root.string())
      .set("TAVREL_NO_ERROR_REPORTS", "1")
      .set("TAVREL_NOW_UNIX", std::to_string(kNow));
  const tavrel::Env run_env = env.build();
  const fs::path disk = root / image.variant / ("disk-" + disk_hex.substr(0, 12) + ".qcow2");

  // The pull runs under GNU time, which reports its resident peak: a program started by the bench
  // itself would count the bench's own pages (the image it published) as its peak.
  const tavrel::testing::ProgramDriver timed("/usr/bin/time");
  long pull_peak_kib = 0;
  auto pull = [&] {
    fs::remove_all(root);
    const auto run = timed.run({"-f", "tavrel-peak-kib %M", tavrel::testing::tavrel_program().string(), "vm", "pull"},
                               run_env, {}, std::chrono::minutes(10));
    if (const auto at = run.err.rfind("tavrel-peak-kib "); at != std::string::npos)
      pull_peak_kib = std::max(pull_peak_kib, std::atol(run.err.c_str() + at + 16));
    std::error_code size_error;
    if (run.exit_code != 0 || run.out != image.variant + " pulled: " + disk.string() + "\n" ||
        fs::file_size(disk, size_error) != (mib << 20)) {
      std::fprintf(stderr, "the pull failed (exit %d): %.2000s%.2000s\n", run.exit_code, run.out.c_str(), run.err.c_str());
      return false;
    }
    return true;
  };
  const std::string url = "https://" + registry.host() + "/v2/devvm/devvm-image/blobs/" + image.qcow2_digest;
  const fs::path fetched = env.temp().file("fetched.qcow2");
  const tavrel::testing::ProgramDriver curl_driver("/usr/bin/curl");
  const tavrel::testing::ProgramDriver sha_driver("/usr/bin/openssl");
  auto curl = [&] {
    const auto run = curl_driver.run({"-sSf", "--cacert", ca.ca_path().string(), "-o", fetched.string(), url}, run_env,
                                     {}, std::chrono::minutes(10));
    if (run.exit_code != 0) std::fprintf(stderr, "curl failed (exit %d): %.400s\n", run.exit_code, run.err.c_str());
    return run.exit_code == 0;
  };
  auto hash = [&] {
    const auto run = sha_driver.run({"dgst", "-sha256", "-r", fetched.string()}, run_env, {}, std::chrono::minutes(10));
    if (run.exit_code != 0 || !run.out.starts_with(disk_hex)) {
      std::fprintf(stderr, "openssl dgst failed (exit %d): %.400s\n", run.exit_code, run.err.c_str());
      return false;
    }
    return true;
  };

  if (!pull()) return 1;  // once first, so a failure shows before anything is measured
  double pull_s = 1e9, curl_s = 1e9, hash_s = 1e9;
  for (int i = 0; i < rounds; ++i) {
    pull_s = std::min(pull_s, seconds_of(pull));
    fs::remove(fetched);
    curl_s = std::min(curl_s, seconds_of(curl));
    hash_s = std::min(hash_s, seconds_of(hash));
  }
  std::printf("disk %.2f GB (qcow2), best of %d rounds each\n", static_cast<double>(mib << 20) / 1e9, rounds);
  std::printf("curl -o FILE                 %8.2f s\n", curl_s);
  std::printf("openssl dgst -sha256 FILE     %8.2f s\n", hash_s);
  std::printf("tavrel vm pull               %8.2f s\n", pull_s);
  const double ratio = pull_s / (curl_s + hash_s);
  std::printf("ratio to the two in a row: %.2f (aim: at most 1.20)%s\n", ratio, ratio > 1.2 ? " MISSED" : "");
  std::printf("ratio to the slower of the two alone: %.2f\n", pull_s / std::max(curl_s, hash_s));
  std::printf("peak memory of the pull: %ld MiB\n", pull_peak_kib / 1024);
  return 0;
}
