// The disk phase of `vm pull` for the Hyper-V disk: a synthetic zstd-compressed disk (2 GiB
// decoded by default) downloaded from the loopback registry into the store and decoded under
// both hashes, against the same work done by the fastest stock tools one after the other:
// `curl -o FILE` of the same blob, then `zstd -dc FILE | openssl dgst -sha256`, measured in the
// same run. Aim: the pull at most 1.2x the sum of the two, with its memory bounded whatever the
// size; the ratio to the slower of the two alone is printed beside it. Run by hand:
//   build/bench/vm_pull/tavrel_vm_pull_bench [decoded MiB]

#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/vm/images/disk_download.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/registry_client.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/fake_image.hpp"
#include "testing/fake_registry.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double timed_shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  tavrel::testing::TempDir dir("vm-pull-bench");
  tavrel::testing::TestCa ca;

  // A disk that compresses like a real one: runs of zeros between blocks of noise.
  const std::filesystem::path blob_path = dir.file("disk.vhdx.zst");
  std::string disk_sha;
  std::uint64_t disk_size = mib << 20;
  {
    std::ofstream out(blob_path, std::ios::binary);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    std::mt19937_64 random(42);
    std::string block(1u << 20, '\0');
    std::string packed(ZSTD_compressBound(block.size()) + 1024, '\0');
    tavrel::Sha256Stream hash;
    for (std::uint64_t i = 0; i < mib; ++i) {
      std::fill(block.begin(), block.end(), '\0');
      for (std::size_t j = 0; j < block.size() / 2; j += 8) {
        const std::uint64_t r = random();
        std::memcpy(block.data() + j, &r, 8);
      }
      hash.update(block);
      ZSTD_inBuffer input{block.data(), block.size(), 0};
      const ZSTD_EndDirective mode = i + 1 == mib ? ZSTD_e_end : ZSTD_e_continue;
      std::size_t left = 0;
      do {
        ZSTD_outBuffer output{packed.data(), packed.size(), 0};
        left = ZSTD_compressStream2(cctx, &output, &input, mode);
        out.write(packed.data(), static_cast<std::streamsize>(output.pos));
      } while (mode == ZSTD_e_end ? left != 0 : input.pos < input.size);
    }
    ZSTD_freeCCtx(cctx);
    auto d = hash.finish();
    disk_sha = tavrel::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  std::string blob_sha;
  {
    tavrel::Sha256Stream hash;
    std::ifstream in(blob_path, std::ios::binary);
    std::string buffer(1u << 20, '\0');
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    auto d = hash.finish();
    blob_sha = tavrel::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  const std::uint64_t blob_size = std::filesystem::file_size(blob_path);
  const std::string digest = "sha256:" + blob_sha;

  tavrel::testing::FakeRegistry registry(ca);
  registry.add_blob_file(digest, blob_path);
  const std::string url = "https://" + registry.host() + "/v2/devvm/devvm-image/blobs/" + digest;

  const std::filesystem::path fetched_blob = dir.file("fetched.vhdx.zst");
  const double curl =
      timed_shell("curl -sSf --cacert " + ca.ca_path().string() + " -o " + fetched_blob.string() + " " + url);
  const double zstd = timed_shell("zstd -qdc " + fetched_blob.string() + " | openssl dgst -sha256 > /dev/null");
  std::filesystem::remove(fetched_blob);

  tavrel::Env env({{"SSL_CERT_FILE", ca.ca_path().string()}}, "/");
  tavrel::HttpRegistryBlobs blobs(tavrel::curl_client_factory(), env);
  tavrel::BlobSource source{blobs, registry.host() + "/devvm/devvm-image", std::nullopt};
  tavrel::LayerRef layer{"application/vnd.tavrel.devvm.disk.v1.vhdx+zstd", "disk.vhdx.zst", digest, blob_size};
  tavrel::DiskInfo info{"disk.vhdx", "application/vnd.tavrel.devvm.disk.v1.vhdx+zstd", disk_sha, disk_size};
  const auto disk = tavrel::image_disk_path(dir.path(), "ws2025-core", false, disk_sha);
  std::filesystem::create_directories(disk.parent_path());
  tavrel::StringWriter progress;
  tavrel::ProgressTarget target{tavrel::ProgressMode::kPlain, &progress, nullptr};
  const auto start = std::chrono::steady_clock::now();
  auto fetched = tavrel::fetch_disk(source, layer, info, disk, false, target);
  const double pull = seconds_since(start);
  if (!fetched) {
    std::fprintf(stderr, "pull failed: %s\n", fetched.error().message.c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("disk %.2f GB decoded, %.2f GB compressed\n", static_cast<double>(disk_size) / 1e9,
              static_cast<double>(blob_size) / 1e9);
  std::printf("curl -o FILE                         %8.2f s\n", curl);
  std::printf("zstd -dc FILE | openssl dgst -sha256 %8.2f s\n", zstd);
  std::printf("pull (download+decode)               %8.2f s\n", pull);
  std::printf("ratio to the two in a row: %.2f (aim: at most 1.20)\n", pull / (curl + zstd));
  std::printf("ratio to the slower of the two alone: %.2f\n", pull / std::max(curl, zstd));
  std::printf("peak memory: %ld MiB\n", usage.ru_maxrss / 1024);
  return 0;
}
