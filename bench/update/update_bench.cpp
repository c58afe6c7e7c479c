// What a person waits for when `tavrel update` replaces a 100 MiB binary: the whole run from a
// loopback HTTPS server (signed lists, download, digest, staged file flushed, swap, receipt)
// against `curl --cacert` + `openssl dgst -sha256` (the library the program hashes with) +
// `install -m 755` + `sync` of the same bytes from the same server, in the same run. Aims: at most 1.3x the time, and a peak memory of at most 1.3x
// the asset. Run by hand: build/bench/update/tavrel_update_bench [runs] (needs /usr/bin/time).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/lib/middle_mean.hpp"
#include "bench/lib/bench_size.hpp"
#include "bench/lib/shell_line.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"
#include "testing/test_ca.hpp"

namespace {

using tavrel::testing::ProgramDriver;
using tavrel::testing::Reply;

const std::size_t kAssetBytes = tavrel::bench::sized<std::size_t>(100u << 20, 1u << 20);
constexpr const char* kAsset = "tavrel-linux-x86_64";

double timed_run(const ProgramDriver& driver, const std::vector<std::string>& args, const tavrel::Env& env,
                 const char* name) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = driver.run(args, env, {}, std::chrono::minutes(5));
  const auto took = std::chrono::steady_clock::now() - start;
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed (exit %d): %s%s\n", name, result.exit_code, result.out.c_str(), result.err.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(took).count();
}

tavrel::testing::ReleaseFiles serve(tavrel::testing::LoopbackServer& server, const tavrel::testing::TestKey& key,
                                    char source, std::uint64_t iid, const std::string& asset) {
  tavrel::testing::ManifestFields f;
  f.source_sha = std::string(40, source);
  if (source != '1') f.older_ancestors = {std::string(40, '1')};
  f.pipeline_iid = iid;
  f.assets = {{kAsset, tavrel::sha256_hex(asset)}};
  auto files = tavrel::testing::sign_release(key, f);
  server.on("GET", "/cli/SHA256SUMS", Reply{200, files.sums, "text/plain"});
  server.on("GET", "/cli/SHA256SUMS.sig", Reply{200, files.signature, "text/plain"});
  server.on("GET", "/cli/release.json", Reply{200, files.manifest});
  server.on("GET", std::string("/cli/") + kAsset, Reply{200, asset, "application/octet-stream"});
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : tavrel::bench::sized(8, 1);
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  tavrel::testing::TestKey key;
  server.on("GET", "/api/version", Reply{404, "{}"});
  tavrel::testing::EnvBuilder env;
  env.inherit("PATH");
  env.temp().write("config/ca.crt", ca.ca_pem());
  env.temp().write("config/cosign.pub", key.public_pem());
  const tavrel::Env snapshot = env.build();
  const std::string bin = env.temp().file("bin/tavrel").string();
  const std::string url = server.url() + "/cli";

  // The binary anchored to a first release, as every run starts from.
  const std::string old_bytes = "#!old\n";
  serve(server, key, '1', 10, old_bytes);
  env.temp().write("bin/tavrel", old_bytes, 0755);
  const ProgramDriver tavrel_driver(tavrel::testing::tavrel_program());
  const std::vector<std::string> update_args{"update", "--json", "--bin", bin, "--from", url};
  timed_run(tavrel_driver, update_args, snapshot, "anchoring");
  const std::string receipt = env.temp().read("bin/tavrel.promotion.json");
  std::string asset(kAssetBytes, '\0');
  for (std::size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<char>((i * 2654435761u) >> 13);
  serve(server, key, '2', 11, asset);
  auto reset = [&] {
    env.temp().write("bin/tavrel", old_bytes, 0755);
    env.temp().write("bin/tavrel.promotion.json", receipt);
  };

  // The peak of the update alone, as GNU time reads it from the kernel when the run ends (the
  // children of this process would count its own pages from before their exec).
  reset();
  std::vector<std::string> timed{"-f", "%M", tavrel::testing::tavrel_program().string()};
  timed.insert(timed.end(), update_args.begin(), update_args.end());
  const auto measured = ProgramDriver("/usr/bin/time").run(timed, snapshot, {}, std::chrono::minutes(5));
  if (measured.exit_code != 0) {
    std::fprintf(stderr, "/usr/bin/time (Debian package time) failed: %s\n", measured.err.c_str());
    return 1;
  }
  const auto last_line = measured.err.substr(measured.err.find_last_of('\n', measured.err.size() - 2) + 1);
  const double peak_mib = std::atof(last_line.c_str()) / 1024.0;

  const ProgramDriver sh("/bin/sh");
  const std::string out = env.temp().file("download").string();
  const std::string installed = env.temp().file("installed").string();
  const std::vector<std::string> baseline = tavrel::bench::shell_line(
      "curl --silent --show-error --fail --cacert \"$1\" -o \"$2\" \"$3\" && openssl dgst -sha256 \"$2\" >/dev/null && "
      "install -m 755 \"$2\" \"$4\" && sync",
      {ca.ca_path().string(), out, url + "/" + kAsset, installed});
  std::vector<double> tavrel_ms, baseline_ms;
  for (int i = 0; i < runs; ++i) {
    reset();
    tavrel_ms.push_back(timed_run(tavrel_driver, update_args, snapshot, "tavrel update"));
    baseline_ms.push_back(timed_run(sh, baseline, snapshot, "curl + openssl dgst + install + sync"));
  }
  const double t = tavrel::bench::middle_mean(tavrel_ms);
  const double b = tavrel::bench::middle_mean(baseline_ms);
  const double asset_mib = static_cast<double>(kAssetBytes) / (1 << 20);
  std::printf("tavrel update (%.0f MiB):            %8.1f ms\n", asset_mib, t);
  std::printf("curl + openssl dgst + install + sync: %7.1f ms\n", b);
  std::printf("ratio:                              %8.2fx (aim: at most 1.3x)\n", t / b);
  std::printf("peak memory of the update:          %8.1f MiB, %.2fx the asset (aim: at most 1.3x)\n", peak_mib,
              peak_mib / asset_mib);
  server.stop();
  return 0;
}
